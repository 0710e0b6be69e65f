#include "services/handover_batch.h"

#include <iterator>

namespace {

// The old folder is removed only once the new "App" is there, and renamed back when the archive
// gave none, so a failed expansion never leaves the user without a program. Nothing is ended by
// image name but the program itself: another program's processes are not ours to end.
const char* const UPDATER_BAT[] = {
    "@echo off",
    "chcp 866 >nul",
    "title Обновление Wavelark...",
    "echo Завершение работы программы...",
    "timeout /t 3 /nobreak > nul",
    "",
    ":: Закрываем все процессы плеера и программы",
    "taskkill /f /im Wavelark.exe /t >nul 2>&1",
    "",
    "echo Удаление старых файлов...",
    ":: Удаляем старый инфо-файл",
    "if exist \"info.txt\" del /f /q \"info.txt\"",
    "",
    ":: Безопасная замена основной папки через переименование",
    "if exist \"App_old\" rd /s /q \"App_old\"",
    "if exist \"App\" ren \"App\" \"App_old\"",
    "",
    "echo Распаковка нового архива...",
    ":: Распаковываем App и info.txt в текущую папку (.)",
    "powershell -Command \"Expand-Archive -Path 'Wavelark.zip' -DestinationPath '.' -Force\"",
    "",
    "if exist \"App\" (",
    "    echo Обновление завершено!",
    "    rd /s /q \"App_old\" >nul 2>&1",
    "    del \"Wavelark.zip\" >nul 2>&1",
    "    start \"\" \"App\\Wavelark.exe\"",
    ") else (",
    "    if exist \"App_old\" ren \"App_old\" \"App\"",
    "    echo Ошибка: Файлы не найдены после распаковки.",
    "    pause",
    ")",
    "del \"%~f0\"",
};

}  // namespace

const std::vector<std::string>& handover_batch_lines()
{
    static const std::vector<std::string> lines(std::begin(UPDATER_BAT), std::end(UPDATER_BAT));
    return lines;
}
