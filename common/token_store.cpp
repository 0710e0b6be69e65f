#include "common/token_store.h"

#include "common/fernet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace token_store {
namespace {

[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

// Qt's file error texts do not name the file; the user may hear this one in a message box.
[[noreturn]] void fail_file(const QString& path, const QFileDevice& file)
{
    fail(QDir::toNativeSeparators(path) + QStringLiteral(": ") + file.errorString());
}

QByteArray read_whole_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail_file(path, file);
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        fail_file(path, file);
    return content;
}

// Far deeper than either store nests (a catalogue is 11 levels of maps and a list), and shallow
// enough for nlohmann's writer, which recurses once per level and would exhaust the stack.
constexpr int MAX_NESTING = 64;

[[noreturn]] void fail_nesting()
{
    fail(QStringLiteral("serialized value nests deeper than %1 levels").arg(MAX_NESTING));
}

// Maps, lists and texts only, at most MAX_NESTING levels; walked without recursion.
void check_shape(const Value& value)
{
    std::vector<std::pair<const Value*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (current->is_object() || current->is_array()) {
            if (depth >= MAX_NESTING)
                fail_nesting();
            for (const auto& child : *current)
                pending.emplace_back(&child, depth + 1);
        } else if (!current->is_string()) {
            fail(QStringLiteral("cannot serialize a value of type ") + QString::fromUtf8(current->type_name()));
        }
    }
}

}  // namespace

QByteArray get_key(const QString& key_file)
{
    if (QFileInfo::exists(key_file))
        return read_whole_file(key_file);

    const QByteArray key = fernet::generate_key();
    if (key.isEmpty())
        fail(QStringLiteral("no random bytes for a new key"));
    // A temporary file is created owner-only on POSIX, so the key is never readable by others,
    // not even for a moment; it then takes the key file's name.
    QTemporaryFile file(key_file + QStringLiteral(".XXXXXX"));
    if (!file.open())
        fail_file(key_file, file);
    if (file.write(key) != key.size() || !file.flush())
        fail_file(key_file, file);
    file.close();
    if (!file.rename(key_file)) {
        // Another key routine made the file meanwhile: its key is the one on disk.
        if (QFileInfo::exists(key_file))
            return read_whole_file(key_file);
        fail_file(key_file, file);
    }
    file.setAutoRemove(false);
    return key;
}

void write(const QString& data_file, const QByteArray& key, const Value& value)
{
    write_plaintext(data_file, key, serialize(value));
}

Value read(const QString& data_file, const QByteArray& key)
{
    return deserialize(read_plaintext(data_file, key));
}

void write_plaintext(const QString& data_file, const QByteArray& key, const QByteArray& plaintext)
{
    QString error;
    const std::optional<QByteArray> token = fernet::encrypt(key, plaintext, &error);
    if (!token)
        fail(error);
    QSaveFile file(data_file);
    // Unbuffered: Qt 5's commit() ignores a failure of the buffer's final flush and would put a
    // cut token in place of the previous one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail_file(data_file, file);
    if (file.write(*token) != token->size())
        fail_file(data_file, file);
    if (!file.commit())
        fail_file(data_file, file);
}

QByteArray read_plaintext(const QString& data_file, const QByteArray& key)
{
    QByteArray token = read_whole_file(data_file);
    QString error;
    if (!fernet::decrypt_in_place(key, token, &error))
        fail(error);
    return token;
}

QByteArray serialize(const Value& value)
{
    check_shape(value);
    try {
        const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return QByteArray(text.data(), static_cast<int>(text.size()));
    } catch (const nlohmann::json::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
}

Value deserialize(const QByteArray& bytes)
{
    // keys_at[d] holds the keys already met in the object whose members lie at depth d.
    std::vector<std::set<std::string>> keys_at;
    const auto check = [&keys_at](int depth, nlohmann::json::parse_event_t event, Value& parsed) {
        const auto level = static_cast<size_t>(depth);
        switch (event) {
        case nlohmann::json::parse_event_t::array_start:
            // What loads must save again, and the writer refuses what nests deeper.
            if (depth >= MAX_NESTING)
                fail_nesting();
            break;
        case nlohmann::json::parse_event_t::object_start:
            if (depth >= MAX_NESTING)
                fail_nesting();
            if (keys_at.size() < level + 2)
                keys_at.resize(level + 2);
            keys_at[level + 1].clear();
            break;
        case nlohmann::json::parse_event_t::key:
            // A map holds each key once; a second one would silently replace the first.
            if (!keys_at[level].insert(parsed.get<std::string>()).second)
                throw std::runtime_error("serialized map holds a key twice");
            break;
        case nlohmann::json::parse_event_t::value:
            if (!parsed.is_string())
                throw std::runtime_error(std::string("serialized value holds a ") + parsed.type_name());
            break;
        default: break;
        }
        return true;
    };
    try {
        return Value::parse(bytes.constBegin(), bytes.constEnd(), check);
    } catch (const nlohmann::json::exception& e) {
        fail(QString::fromUtf8(e.what()));
    }
}

}  // namespace token_store
