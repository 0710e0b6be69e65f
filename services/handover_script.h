#pragma once

#include "platform/handover.h"

#include <QByteArray>
#include <QString>

// The hand-over script that replaces the program folder once the program has ended.
// "updater.bat": code page 866, CR LF after every line. "updater.sh": UTF-8, LF; started with the
// ended program's process id as its one argument.
QString handover_script_name(platform::HandoverShell shell);
QByteArray handover_script_bytes(platform::HandoverShell shell);

// Writes the script's bytes to path, creating or replacing the file. The bytes go to a new file
// beside it that takes the script's name only once all of them are on disk, so that a failed or
// short write leaves no half of a script that a later start could run. False with *error set,
// the system's text of the failure, when the script is not written.
bool write_handover_script(const QString& path, const QByteArray& bytes, QString* error);
