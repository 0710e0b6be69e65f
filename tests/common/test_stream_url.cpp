#include "common/stream_url.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* url;
    bool network;
};

const Case kCases[] = {
    {"http://example.com/stream.mp3", true},
    {"HTTPS://Example.COM:8443/live?x=1", true},
    {"rtmp://media.example/app/key", true},
    {"rtmps://media.example/app", true},
    {"rtsp://10.0.0.5:554/cam", true},
    {"mms://wm.example/radio", true},
    {"MMSH://wm.example/radio", true},
    {"mmst://wm.example/radio", true},
    {"http://user:secret@host/x", true},
    {"http://[::1]:8000/x", true},
    {"http://host", true},
    {"file:///etc/passwd", false},
    {"FILE://localhost/etc/passwd", false},
    {"/home/user/music.mp3", false},
    {"C:\\Users\\me\\song.mp3", false},
    {"\\\\server\\share\\song.mp3", false},
    {"song.mp3", false},
    {"av://lavfi:amovie=/etc/passwd", false},
    {"lavfi://sine", false},
    {"memory://#EXTM3U", false},
    {"ftp://example.com/a.mp3", false},
    {"smb://server/share/a.mp3", false},
    {"httpx://example.com/a", false},
    {"http:/example.com/a", false},
    {"http:example.com", false},
    {"http:///etc/passwd", false},
    {"http://:80/x", false},
    {"http://user@/x", false},
    {"http://[]/x", false},
    {"http://?q", false},
    {"://host/x", false},
    {"", false},
};

TEST(StreamUrl, OnlyNetworkStreamSchemesWithAHostAreAccepted)
{
    for (const Case& c : kCases)
        EXPECT_EQ(is_network_stream_url(QString::fromUtf8(c.url)), c.network) << c.url;
}

}  // namespace
