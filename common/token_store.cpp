#include "common/token_store.h"

#include "common/fernet.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>

namespace token_store {
namespace {

[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

// Texts, lists and maps only, at every level.
bool has_store_shape(const Value& value)
{
    if (value.is_string())
        return true;
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) {
            if (!has_store_shape(item))
                return false;
        }
        return true;
    }
    return false;
}

}  // namespace

QByteArray get_key(const QString& key_file)
{
    QFile file(key_file);
    if (!QFileInfo::exists(key_file)) {
        const QByteArray key = fernet::generate_key();
        if (key.isEmpty())
            fail(QStringLiteral("no random bytes for a new key"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(key_file + QStringLiteral(": ") + file.errorString());
        // The key opens the store: readable by its owner only.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (file.write(key) != key.size() || !file.flush())
            fail(key_file + QStringLiteral(": ") + file.errorString());
        return key;
    }
    if (!file.open(QIODevice::ReadOnly))
        fail(key_file + QStringLiteral(": ") + file.errorString());
    return file.readAll();
}

void write(const QString& data_file, const QByteArray& key, const Value& value)
{
    QString error;
    const auto token = fernet::encrypt(key, serialize(value), &error);
    if (!token)
        fail(error);
    QSaveFile file(data_file);
    if (!file.open(QIODevice::WriteOnly))
        fail(data_file + QStringLiteral(": ") + file.errorString());
    if (file.write(*token) != token->size())
        fail(data_file + QStringLiteral(": ") + file.errorString());
    if (!file.commit())
        fail(data_file + QStringLiteral(": ") + file.errorString());
}

Value read(const QString& data_file, const QByteArray& key)
{
    QFile file(data_file);
    if (!file.open(QIODevice::ReadOnly))
        fail(data_file + QStringLiteral(": ") + file.errorString());
    const QByteArray token = file.readAll();
    QString error;
    const auto plaintext = fernet::decrypt(key, token, &error);
    if (!plaintext)
        fail(error);
    return deserialize(*plaintext);
}

QByteArray serialize(const Value& value)
{
    const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

Value deserialize(const QByteArray& bytes)
{
    Value value;
    try {
        // parse() rejects trailing bytes and malformed UTF-8.
        value = Value::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const nlohmann::ordered_json::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
    if (!has_store_shape(value))
        fail(QStringLiteral("stored value holds something other than maps, lists and texts"));
    return value;
}

}  // namespace token_store
