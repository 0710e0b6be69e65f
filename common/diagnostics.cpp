#include "common/diagnostics.h"

#include <cstdio>
#include <mutex>

void diag(const QString& line)
{
    static std::mutex mutex;  // the crawl worker prints while the GUI thread does
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}
