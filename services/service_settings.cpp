/*
 * Answers each settings query from an override held in file-level state, or from the compiled-in
 * macro while that override is empty. The choice is made anew on every call, so a setter affects
 * the next query. Timeouts have no such fallback.
 */
#include "services/service_settings.h"

namespace {

// GUI thread only, like every service that reads them.
QString server_for_tests;
QString ip_echo_for_tests;
QByteArray key_for_tests;
QString ca_file_for_tests;
ServiceTimeouts timeouts;

}  // namespace

QString maker_server()
{
    return server_for_tests.isEmpty() ? QStringLiteral(WAVELARK_SERVER) : server_for_tests;
}

QString ip_echo_url()
{
    return ip_echo_for_tests.isEmpty() ? QStringLiteral(WAVELARK_IP_ECHO_URL) : ip_echo_for_tests;
}

QByteArray public_key_from_hex(const QByteArray& hex)
{
    const QByteArray trimmed = hex.trimmed();
    if (trimmed.size() != 64)
        return QByteArray();
    // fromHex skips characters that are not hex digits, so 63 digits and one stray letter would
    // still decode to 32 bytes, but of a different key.
    for (const char c : trimmed) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return QByteArray();
    }
    return QByteArray::fromHex(trimmed);
}

QByteArray update_public_key()
{
    // A malformed override yields an empty key, not the built-in one.
    return public_key_from_hex(key_for_tests.isEmpty() ? QByteArray(WAVELARK_UPDATE_PUBLIC_KEY) : key_for_tests);
}

QString https_ca_file()
{
    return ca_file_for_tests.isEmpty() ? QStringLiteral(WAVELARK_CA_FILE) : ca_file_for_tests;
}

const ServiceTimeouts& service_timeouts()
{
    return timeouts;
}

void set_maker_server_for_tests(const QString& server)
{
    server_for_tests = server;
}

void set_ip_echo_url_for_tests(const QString& url)
{
    ip_echo_for_tests = url;
}

void set_update_public_key_for_tests(const QByteArray& hex)
{
    key_for_tests = hex;
}

void set_service_timeouts_for_tests(const ServiceTimeouts& value)
{
    // Replaces all the waits at once, also for holders of the returned reference; a
    // default-constructed value restores the defaults.
    timeouts = value;
}

void set_https_ca_file_for_tests(const QString& path)
{
    ca_file_for_tests = path;
}
