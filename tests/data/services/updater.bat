@echo off
chcp 866 >nul
title Обновление Wavelark...
echo Завершение работы программы...
timeout /t 3 /nobreak > nul

:: Закрываем все процессы плеера и программы
taskkill /f /im Wavelark.exe /t >nul 2>&1

echo Удаление старых файлов...
:: Старый инфо-файл хранится, пока не появится новый
if exist "info_old.txt" del /f /q "info_old.txt"
if exist "info.txt" ren "info.txt" "info_old.txt"

:: Безопасная замена основной папки через переименование
if exist "App_old" rd /s /q "App_old"
if exist "App" ren "App" "App_old"

echo Распаковка нового архива...
:: Распаковываем App и info.txt в текущую папку (.)
powershell -Command "Expand-Archive -Path 'Wavelark.zip' -DestinationPath '.' -Force"

if exist "App" (
    echo Обновление завершено!
    rd /s /q "App_old" >nul 2>&1
    del /f /q "info_old.txt" >nul 2>&1
    del "Wavelark.zip" >nul 2>&1
    start "" "App\Wavelark.exe"
) else (
    if exist "App_old" ren "App_old" "App"
    if exist "info_old.txt" del /f /q "info.txt" >nul 2>&1
    if exist "info_old.txt" ren "info_old.txt" "info.txt"
    echo Ошибка: Файлы не найдены после распаковки.
    pause
)
del "%~nx0"
