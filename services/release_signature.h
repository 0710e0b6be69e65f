#pragma once

#include <QByteArray>
#include <QString>

// True when signature is the raw 64-byte Ed25519 signature of the whole file at path under
// public_key (32 raw bytes). The file is mapped, not read into memory. *error names the reason
// when the check cannot be made or fails.
bool verify_release_signature(const QString& path, const QByteArray& signature, const QByteArray& public_key,
                              QString* error);
