#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken property ends the run the way a crash does, so that libFuzzer keeps the input that
// broke it as an artifact.
inline void fuzz_check(bool holds, const char* property)
{
    if (holds)
        return;
    std::fprintf(stderr, "broken property: %s\n", property);
    std::fflush(stderr);
    std::abort();
}

inline QByteArray input_bytes(const std::uint8_t* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

// Inputs that carry a small header before the body (a Content-Type value, a file suffix) put it
// on the first line; the seeds stay readable that way. Without a line feed, all is body.
struct HeadAndBody {
    QByteArray head;
    QByteArray body;
};

inline HeadAndBody split_head(const QByteArray& input)
{
    const int end = input.indexOf('\n');
    if (end < 0)
        return {QByteArray(), input};
    return {input.left(end), input.mid(end + 1)};
}
