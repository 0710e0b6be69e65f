#include "catalogue/station_structure.h"

#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

const QString StationStructure::FILES_KEY = QStringLiteral("files");
const QString StationStructure::FILES_FOLDER_KEY = QStringLiteral("files/");

void StationStructure::add_file(const QString& url)
{
    if (files_.isEmpty() && !keys_.contains(FILES_KEY))
        keys_.append(FILES_KEY);
    // Entries stored without add_file (read from the cache) join the index here.
    for (; indexed_files_ < files_.size(); ++indexed_files_)
        file_index_.insert(files_.at(indexed_files_));
    if (file_index_.contains(url))
        return;
    files_.append(url);
    file_index_.insert(url);
    ++indexed_files_;
}

const StationStructure* StationStructure::folder(const QString& key) const
{
    const int index = folder_keys_.indexOf(key);
    return index < 0 ? nullptr : &folders_[static_cast<size_t>(index)];
}

void StationStructure::set_folder(const QString& key, StationStructure value)
{
    const int index = folder_keys_.indexOf(key);
    if (index >= 0) {
        folders_[static_cast<size_t>(index)] = std::move(value);
        return;
    }
    keys_.append(key);
    folder_keys_.append(key);
    folders_.push_back(std::move(value));
}

QString StationStructure::folder_key(const QString& folder_name)
{
    return folder_name == FILES_KEY ? FILES_FOLDER_KEY : folder_name;
}

// The JSON text of a structure, written and read without an intermediate JSON tree.
class StationStructureJson {
public:
    static void write(QByteArray& out, const StationStructure& structure);
    class Reader;
};

namespace {

// Room for n more bytes at the end of out, returned as a pointer to the first; the caller
// shrinks out to what it actually wrote.
char* grow(QByteArray& out, int n)
{
    const int used = out.size();
    if (out.capacity() < used + n)
        out.reserve(std::max(used + n, out.capacity() * 2));
    out.resize(used + n);
    return out.data() + used;
}

// The escapes and UTF-8 of nlohmann's strict dump without ensure_ascii, of the text as
// QString::toUtf8 encodes it (an unpaired surrogate becomes "?").
void write_string(QByteArray& out, const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    const int length = text.size();
    char* p = grow(out, length * 6 + 2);  // "\u001f" is the longest form of one UTF-16 unit
    *p++ = '"';
    const ushort* c = text.utf16();
    const ushort* const end = c + length;
    while (c != end) {
        const ushort u = *c++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *p++ = static_cast<char>(u);
                continue;
            }
            *p++ = '\\';
            switch (u) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\b': *p++ = 'b'; break;
            case '\f': *p++ = 'f'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hex[u >> 4];
                *p++ = hex[u & 0xF];
                break;
            }
        } else if (u < 0x800) {
            *p++ = static_cast<char>(0xC0 | (u >> 6));
            *p++ = static_cast<char>(0x80 | (u & 0x3F));
        } else if (QChar::isHighSurrogate(u) && c != end && QChar::isLowSurrogate(*c)) {
            const uint code = QChar::surrogateToUcs4(u, *c++);
            *p++ = static_cast<char>(0xF0 | (code >> 18));
            *p++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (code & 0x3F));
        } else if (QChar::isSurrogate(u)) {
            *p++ = '?';
        } else {
            *p++ = static_cast<char>(0xE0 | (u >> 12));
            *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    *p++ = '"';
    out.resize(static_cast<int>(p - out.constData()));
}

void write_char(QByteArray& out, char c)
{
    *grow(out, 1) = c;
}

// QString::fromUtf8 drops a byte order mark at the start of its input; inside a JSON string it
// is a character of the text (U+FEFF) and is kept.
QString text_of(const std::string& utf8)
{
    static const char bom[] = "\xEF\xBB\xBF";
    size_t marks = 0;
    while (utf8.compare(marks * 3, 3, bom) == 0)
        ++marks;
    const char* rest = utf8.data() + marks * 3;
    const int rest_size = static_cast<int>(utf8.size() - marks * 3);
    if (marks == 0)
        return QString::fromUtf8(rest, rest_size);
    return QString(static_cast<int>(marks), QChar(0xFEFF)) + QString::fromUtf8(rest, rest_size);
}

}  // namespace

void StationStructureJson::write(QByteArray& out, const StationStructure& structure)
{
    write_char(out, '{');
    // The folder keys stand in keys_ in the order of folder_keys_ and folders_.
    size_t next_folder = 0;
    bool first = true;
    for (const QString& key : structure.keys_) {
        if (!first)
            write_char(out, ',');
        first = false;
        write_string(out, key);
        write_char(out, ':');
        if (key == StationStructure::FILES_KEY) {
            write_char(out, '[');
            bool first_file = true;
            for (const QString& url : structure.files_) {
                if (!first_file)
                    write_char(out, ',');
                first_file = false;
                write_string(out, url);
            }
            write_char(out, ']');
        } else {
            write(out, structure.folders_[next_folder++]);
        }
    }
    write_char(out, '}');
}

// Builds the structure from nlohmann's SAX events: its lexer, and so exactly the JSON it accepts,
// without the tree. The stack of open objects is ours, so nesting is bounded by MAX_NESTING
// rather than by the thread's stack.
class StationStructureJson::Reader {
public:
    using json = nlohmann::json;

    std::optional<StationStructure> result;
    QString error;

    bool null() { return refuse("null"); }
    bool boolean(bool) { return refuse("boolean"); }
    bool number_integer(json::number_integer_t) { return refuse("number"); }
    bool number_unsigned(json::number_unsigned_t) { return refuse("number"); }
    bool number_float(json::number_float_t, const json::string_t&) { return refuse("number"); }
    bool binary(json::binary_t&) { return refuse("binary"); }

    bool string(json::string_t& value)
    {
        if (!in_files_)
            return refuse("text outside a station list");
        open_.back().value.files_.append(text_of(value));
        return true;
    }

    bool start_object(std::size_t)
    {
        if (!open_.empty() && pending_key_ == StationStructure::FILES_KEY)
            return refuse("map in place of the station list");
        if (in_files_)
            return refuse("map inside a station list");
        if (static_cast<int>(open_.size()) >= StationStructure::MAX_NESTING)
            return fail(QStringLiteral("folders nested deeper than %1 levels").arg(StationStructure::MAX_NESTING));
        open_.emplace_back();
        open_.back().key = std::move(pending_key_);
        return true;
    }

    bool key(json::string_t& value)
    {
        pending_key_ = text_of(value);
        Open& current = open_.back();
        // A map holds each key once; a second one would silently replace the first.
        const QStringList& keys = current.value.keys_;
        bool seen = false;
        if (keys.size() < kLinearKeys) {
            seen = keys.contains(pending_key_);
        } else {
            if (current.key_set.isEmpty())
                current.key_set = QSet<QString>(keys.begin(), keys.end());
            seen = current.key_set.contains(pending_key_);
        }
        if (seen)
            return fail(QStringLiteral("a map holds the key \"%1\" twice").arg(pending_key_));
        if (!current.key_set.isEmpty())
            current.key_set.insert(pending_key_);
        return true;
    }

    bool end_object()
    {
        Open done = std::move(open_.back());
        open_.pop_back();
        if (open_.empty()) {
            result = std::move(done.value);
            return true;
        }
        StationStructure& parent = open_.back().value;
        parent.keys_.append(done.key);
        parent.folder_keys_.append(done.key);
        parent.folders_.push_back(std::move(done.value));
        return true;
    }

    bool start_array(std::size_t)
    {
        if (open_.empty() || in_files_ || pending_key_ != StationStructure::FILES_KEY)
            return refuse("list in place of a map");
        open_.back().value.keys_.append(StationStructure::FILES_KEY);
        in_files_ = true;
        return true;
    }

    bool end_array()
    {
        in_files_ = false;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        return fail(QString::fromUtf8(e.what()));
    }

private:
    // Below this many keys a linear search beats building a hash set.
    static constexpr int kLinearKeys = 16;

    struct Open {
        QString key;  // its key in the parent
        StationStructure value;
        QSet<QString> key_set;
    };

    bool refuse(const char* what)
    {
        return fail(QStringLiteral("not a station structure: ") + QLatin1String(what));
    }
    bool fail(const QString& text)
    {
        error = text;
        return false;
    }

    std::vector<Open> open_;
    QString pending_key_;
    bool in_files_ = false;
};

QByteArray StationStructure::to_json_text() const
{
    QByteArray out;
    StationStructureJson::write(out, *this);
    return out;
}

std::optional<StationStructure> StationStructure::from_json_text(const QByteArray& text, QString* error)
{
    StationStructureJson::Reader reader;
    const char* begin = text.constData();
    const bool parsed = nlohmann::json::sax_parse(begin, begin + text.size(), &reader);
    if (parsed && reader.result)
        return std::move(reader.result);
    if (error)
        *error = reader.error.isEmpty() ? QStringLiteral("not a station structure") : reader.error;
    return std::nullopt;
}

bool StationStructure::operator==(const StationStructure& other) const
{
    // Equal keys give equal folder keys in the same order, so the folders compare by position.
    return keys_ == other.keys_ && files_ == other.files_ && folders_ == other.folders_;
}
