#include "services/handover_script.h"

#include "services/handover_batch.h"

#include <QSaveFile>
#include <QStringList>
#include <QTextCodec>

namespace {

// The same steps for POSIX sh. The ended program is known by its process id, so only it is ever
// ended; without a terminal there is nobody to press a key after the error line.
const char UPDATER_SH[] = R"(#!/bin/sh
# Replaces the program folder "App" by the one in "Wavelark.zip" once the program has ended, and
# starts the new program. Runs from the root folder; $1 is the process id of the ended program.
echo "Завершение работы программы..."
pid="$1"
waited=0
while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 30 ]; do
    sleep 0.1
    waited=$((waited + 1))
done

# Ends the program itself if it is still there, never other programs
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" >/dev/null 2>&1
fi

echo "Удаление старых файлов..."
# Keeps the old release information until the new one is in place
if [ -e "info_old.txt" ]; then rm -f "info_old.txt"; fi
if [ -e "info.txt" ]; then mv "info.txt" "info_old.txt"; fi

# Safe replacement of the program folder by renaming
if [ -e "App_old" ]; then rm -rf "App_old"; fi
if [ -e "App" ]; then mv "App" "App_old"; fi

echo "Распаковка нового архива..."
# Expands App and info.txt into the current folder (.)
unzip -o -q "Wavelark.zip" -d .

if [ -d "App" ]; then
    echo "Обновление завершено!"
    rm -rf "App_old" >/dev/null 2>&1
    rm -f "info_old.txt" >/dev/null 2>&1
    rm -f "Wavelark.zip" >/dev/null 2>&1
    ./App/Wavelark </dev/null >/dev/null 2>&1 &
else
    if [ -e "App_old" ]; then mv "App_old" "App"; fi
    if [ -e "info_old.txt" ]; then mv -f "info_old.txt" "info.txt"; fi
    echo "Ошибка: Файлы не найдены после распаковки."
    if [ -t 0 ]; then read -r _; fi
fi
rm -f "$0"
)";

}  // namespace

QString handover_script_name(platform::HandoverShell shell)
{
    return shell == platform::HandoverShell::windows_batch ? QStringLiteral("updater.bat")
                                                           : QStringLiteral("updater.sh");
}

QByteArray handover_script_bytes(platform::HandoverShell shell)
{
    if (shell == platform::HandoverShell::posix_sh)
        return QByteArray(UPDATER_SH);

    // The batch file switches the console to code page 866 with chcp, so its Cyrillic text has to
    // be stored in that encoding to be shown correctly.
    QTextCodec* cp866 = QTextCodec::codecForName("IBM 866");
    // Qt may lack this codec. The empty array is then the only sign of failure, so a caller has to
    // test for it before writing the script.
    if (!cp866)
        return QByteArray();
    QByteArray bytes;
    for (const std::string& line : handover_batch_lines()) {
        bytes += cp866->fromUnicode(QString::fromStdString(line));
        bytes += "\r\n";
    }
    return bytes;
}

bool write_handover_script(const QString& path, const QByteArray& bytes, QString* error)
{
    QSaveFile file(path);
    // Unbuffered, so that a failing write is seen here: Qt 5's commit() does not look at the result
    // of flushing its buffer.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        *error = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        *error = file.errorString();
        return false;  // the new file goes with file; an earlier script stays as it was
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}
