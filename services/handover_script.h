#pragma once

#include "platform/handover.h"

#include <QByteArray>
#include <QString>

// The hand-over script that replaces the program folder once the program has ended.
// "updater.bat": code page 866, CR LF after every line. "updater.sh": UTF-8, LF; started with the
// ended program's process id as its one argument.
QString handover_script_name(platform::HandoverShell shell);
QByteArray handover_script_bytes(platform::HandoverShell shell);
