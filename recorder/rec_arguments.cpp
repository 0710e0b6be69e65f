// The command lines of the recorder's ffmpeg and ffprobe runs, and the list of parts that the join
// reads.
#include "recorder/rec.h"

#include "platform/paths.h"

namespace {

// What the probe and the encoder read of a stream before they decide what it is. ffmpeg's own
// defaults (a megabyte, five seconds) hold a radio stream for as long as it takes to send that
// much, seconds after the key; a few kilobytes name an MP3 or AAC stream as surely.
const char* const PROBE_BYTES = "4096";
const char* const PROBE_ANALYZE_MICROSECONDS = "100000";
// The encoder as well: ended while it still analyses its input, it writes nothing at all, so a
// short part would be lost.
const char* const ENCODER_PROBE_BYTES = "4096";
const char* const ENCODER_ANALYZE_MICROSECONDS = "100000";

}  // namespace

QStringList StreamRecorder::encoder_arguments(const QString& agent, const QString& url, bool encode,
                                              const QString& part_path)
{
    // An option and its value on one line.
    // clang-format off
    QStringList arguments{QStringLiteral("-hide_banner"),
                          QStringLiteral("-loglevel"), QStringLiteral("error"),
                          QStringLiteral("-user_agent"), agent,
                          QStringLiteral("-reconnect"), QStringLiteral("1"),
                          QStringLiteral("-reconnect_streamed"), QStringLiteral("1"),
                          QStringLiteral("-reconnect_delay_max"), QStringLiteral("5"),
                          QStringLiteral("-formatprobesize"), QLatin1String(ENCODER_PROBE_BYTES),
                          QStringLiteral("-probesize"), QLatin1String(ENCODER_PROBE_BYTES),
                          QStringLiteral("-analyzeduration"), QLatin1String(ENCODER_ANALYZE_MICROSECONDS)};
    // clang-format on
    // A live HLS list is read from its newest segment, not three segments behind the edge.
    if (url.toLower().contains(QLatin1String(".m3u8")))
        arguments << QStringLiteral("-live_start_index") << QStringLiteral("-1");
    arguments << QStringLiteral("-i") << url << QStringLiteral("-vn");
    if (encode)
        arguments << QStringLiteral("-acodec") << QStringLiteral("libmp3lame") << QStringLiteral("-b:a")
                  << QStringLiteral("192k");
    else
        arguments << QStringLiteral("-c:a") << QStringLiteral("copy");
    // Each packet goes to the file as it comes: an end by force loses one packet, not the
    // quarter megabyte ffmpeg would otherwise hold.
    arguments << QStringLiteral("-metadata") << QStringLiteral("copyright=Wavelark") << QStringLiteral("-flush_packets")
              << QStringLiteral("1") << QStringLiteral("-f") << QStringLiteral("mp3") << part_path;
    return arguments;
}

QStringList StreamRecorder::probe_arguments(const QString& agent, const QString& url)
{
    // clang-format off
    return {QStringLiteral("-v"), QStringLiteral("error"),
            QStringLiteral("-user_agent"), agent,
            QStringLiteral("-show_entries"), QStringLiteral("format=format_name"),
            QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1:nokey=1"),
            QStringLiteral("-formatprobesize"), QLatin1String(PROBE_BYTES),
            QStringLiteral("-probesize"), QLatin1String(PROBE_BYTES),
            QStringLiteral("-analyzeduration"), QLatin1String(PROBE_ANALYZE_MICROSECONDS),
            url};
    // clang-format on
}

QStringList StreamRecorder::join_arguments(const QString& list_path, const QString& final_path)
{
    // clang-format off
    return {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-nostdin"),
            QStringLiteral("-f"), QStringLiteral("concat"), QStringLiteral("-safe"), QStringLiteral("0"),
            QStringLiteral("-i"), list_path, QStringLiteral("-c"), QStringLiteral("copy"), final_path};
    // clang-format on
}

QByteArray StreamRecorder::join_list(const QStringList& parts, const std::vector<double>& inpoints)
{
    QByteArray text;
    for (int i = 0; i < parts.size(); ++i) {
        QString path = parts.at(i);
        // The concat script reads "/" on every system; where "\" separates folders it becomes "/".
        if (platform::path_separator() == '\\')
            path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        path.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        text += "file '" + path.toUtf8() + "'\r\n";
        if (static_cast<size_t>(i) < inpoints.size() && inpoints[static_cast<size_t>(i)] > 0)
            text += "inpoint " + QByteArray::number(inpoints[static_cast<size_t>(i)], 'f', 3) + "\r\n";
    }
    return text;
}
