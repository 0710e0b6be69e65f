#pragma once

#include <QString>

// The one way diagnostics leave the program: one line on standard output. In the running
// program standard output is the null device; tests read it.
void diag(const QString& line);
