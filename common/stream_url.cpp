#include "common/stream_url.h"

#include <QStringList>

bool is_network_stream_url(const QString& url)
{
    static const QStringList schemes = {
        QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("rtmp"), QStringLiteral("rtmps"),
        QStringLiteral("rtsp"), QStringLiteral("mms"),   QStringLiteral("mmsh"), QStringLiteral("mmst"),
    };
    const int separator = url.indexOf(QLatin1String("://"));
    if (separator <= 0 || !schemes.contains(url.left(separator), Qt::CaseInsensitive))
        return false;
    // The authority runs to the first "/", "?" or "#"; the host is what remains of it without the
    // user information in front and the port behind.
    const int start = separator + 3;
    int end = start;
    while (end < url.size() && url.at(end) != QLatin1Char('/') && url.at(end) != QLatin1Char('?')
           && url.at(end) != QLatin1Char('#'))
        ++end;
    QString host = url.mid(start, end - start);
    const int at = host.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        host = host.mid(at + 1);
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        return close > 1;  // an IPv6 literal with something inside its brackets
    }
    const int colon = host.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        host = host.left(colon);
    return !host.trimmed().isEmpty();
}
