#pragma once

#include <QByteArray>
#include <QString>

// The built-in settings that the services use, compiled in from the build's cache variables.
QString maker_server();          // "http://" and a host, no path
QString ip_echo_url();           // an HTTPS service answering the caller's public address
QByteArray update_public_key();  // the maker's raw 32-byte Ed25519 key; empty when the build has none
QString https_ca_file();         // certificates trusted instead of the system's; empty for the system's

// Reads a hex text as a raw Ed25519 public key: 64 hex digits; empty for anything else.
QByteArray public_key_from_hex(const QByteArray& hex);

// Every network wait of the services, in seconds: the connection and each wait for data.
struct ServiceTimeouts {
    int version_file = 10;
    int archive = 60;
    int signature = 10;
    int public_address = 3;
    int limit_check = 5;
    int upload = 15;
};
const ServiceTimeouts& service_timeouts();

// Test seams. An empty text goes back to the built-in value.
void set_maker_server_for_tests(const QString& server);
void set_ip_echo_url_for_tests(const QString& url);
void set_update_public_key_for_tests(const QByteArray& hex);
void set_https_ca_file_for_tests(const QString& path);
void set_service_timeouts_for_tests(const ServiceTimeouts& timeouts);
