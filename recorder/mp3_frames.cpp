#include "recorder/mp3_frames.h"

#include <cstdint>
#include <cstring>

namespace {

struct Frame {
    size_t length = 0;
    int samples = 0;
    int sample_rate = 0;
    bool mpeg1 = false;
    bool mono = false;
};

// kbit/s by [MPEG-1 ? 0 : 1][layer 1..3 - 1][index]; MPEG-2 and 2.5 share the second row.
const int kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
const int kSampleRates[3] = {44100, 48000, 32000};

// The frame whose header starts at p (four bytes there), if it is one.
std::optional<Frame> header_at(const unsigned char* p)
{
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const int version = (p[1] >> 3) & 3;     // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
    const int layer_bits = (p[1] >> 1) & 3;  // 1: layer III, 2: layer II, 3: layer I
    const int bitrate_index = p[2] >> 4;
    const int rate_index = (p[2] >> 2) & 3;
    if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return std::nullopt;
    const int layer = 4 - layer_bits;
    const bool mpeg1 = version == 3;
    const int bitrate = kBitrates[mpeg1 ? 0 : 1][layer - 1][bitrate_index] * 1000;
    int rate = kSampleRates[rate_index];
    if (version == 2)
        rate /= 2;
    else if (version == 0)
        rate /= 4;
    const int padding = (p[2] >> 1) & 1;
    Frame frame;
    frame.sample_rate = rate;
    frame.mpeg1 = mpeg1;
    frame.mono = (p[3] >> 6) == 3;
    if (layer == 1) {
        frame.samples = 384;
        frame.length = static_cast<size_t>((12 * bitrate / rate + padding) * 4);
    } else {
        frame.samples = (layer == 3 && !mpeg1) ? 576 : 1152;
        frame.length = static_cast<size_t>(frame.samples / 8 * bitrate / rate + padding);
    }
    if (frame.length < 4)
        return std::nullopt;
    return frame;
}

// An Info, Xing or VBRI frame: it says how long the file is and holds no audio of its own.
bool is_tag_frame(const unsigned char* p, size_t available, const Frame& frame)
{
    const size_t side = frame.mpeg1 ? (frame.mono ? 17 : 32) : (frame.mono ? 9 : 17);
    for (const size_t at : {4 + side, static_cast<size_t>(4 + 32)}) {
        if (at + 4 > available || at + 4 > frame.length)
            continue;
        if (std::memcmp(p + at, "Xing", 4) == 0 || std::memcmp(p + at, "Info", 4) == 0
            || (at == 36 && std::memcmp(p + at, "VBRI", 4) == 0))
            return true;
    }
    return false;
}

}  // namespace

std::optional<double> mp3_seconds(const unsigned char* data, size_t size)
{
    size_t pos = 0;
    // An ID3v2 tag: "ID3", version, flags, and its size in four bytes of seven bits.
    if (size >= 10 && std::memcmp(data, "ID3", 3) == 0) {
        const size_t tag = (size_t(data[6] & 0x7F) << 21) | (size_t(data[7] & 0x7F) << 14)
                           | (size_t(data[8] & 0x7F) << 7) | size_t(data[9] & 0x7F);
        pos = 10 + tag + ((data[5] & 0x10) ? 10 : 0);
    }
    double seconds = 0;
    bool found = false;
    bool first = true;
    while (pos + 4 <= size) {
        const std::optional<Frame> frame = header_at(data + pos);
        if (!frame) {
            ++pos;
            continue;
        }
        const size_t next = pos + frame->length;
        // A header that no header follows is a chance pattern, unless the data ends with it.
        const bool last = next + 4 > size;
        if (!last && !header_at(data + next)) {
            ++pos;
            continue;
        }
        if (last && next > size)
            break;  // a frame cut short
        if (!(first && is_tag_frame(data + pos, size - pos, *frame))) {
            seconds += static_cast<double>(frame->samples) / frame->sample_rate;
            found = true;
        }
        first = false;
        pos = next;
    }
    if (!found)
        return std::nullopt;
    return seconds;
}
