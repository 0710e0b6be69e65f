// The NVDA controller client's three functions over speech-dispatcher, the speech service that
// Orca uses, so that the program talks on Linux desktops as it does under NVDA.
#include <libspeechd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct ConnectionDeleter {
    void operator()(SPDConnection* connection) const { spd_close(connection); }
};

std::unique_ptr<SPDConnection, ConnectionDeleter> connection;

std::string to_utf8(const char16_t* text)
{
    std::string out;
    for (const char16_t* p = text; *p; ++p) {
        std::uint32_t code = *p;
        if (code >= 0xD800 && code < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(p[1]) - 0xDC00);
            ++p;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// A kept connection can outlive the service; one cheap question tells, and a dead one is
// dropped so that the next test opens a fresh one.
bool connection_alive()
{
    if (!connection)
        return false;
    std::unique_ptr<char, decltype(&std::free)> module(spd_get_output_module(connection.get()), &std::free);
    if (!module) {
        connection.reset();
        return false;
    }
    return true;
}

SPDConnection* reachable_connection()
{
    if (connection_alive())
        return connection.get();
    connection.reset(spd_open("wavelark", "main", nullptr, SPD_MODE_SINGLE));
    return connection.get();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nvdaController_testIfRunning()
{
    return reachable_connection() ? 0 : 1;
}

__attribute__((visibility("default"))) int nvdaController_cancelSpeech()
{
    if (!connection)
        return 1;
    return spd_cancel(connection.get()) == 0 ? 0 : 1;
}

__attribute__((visibility("default"))) int nvdaController_speakText(const char16_t* text)
{
    if (!connection || !text)
        return 1;
    if (spd_say(connection.get(), SPD_TEXT, to_utf8(text).c_str()) < 0) {
        connection.reset();
        return 1;
    }
    return 0;
}

}  // extern "C"
