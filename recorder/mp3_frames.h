#pragma once

#include <cstddef>
#include <optional>

// The seconds of audio in MPEG audio data (an MP3 file as ffmpeg writes one: an ID3v2 tag, an
// Info or Xing frame, the frames), counted frame by frame without decoding: each frame header
// gives its length and its samples. Bytes that are no frame (tags, junk, a frame cut short at the
// end) are stepped over; a header counts only when the next one follows where it says, or when it
// is the last. None when no frame is found. Reads only data[0, size).
std::optional<double> mp3_seconds(const unsigned char* data, size_t size);
