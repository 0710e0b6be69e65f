#include "catalogue/station_structure.h"

#include "common/hex.h"

#include <QSet>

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

// Reads the stored JSON text straight into the structure, accepting exactly what a strict JSON
// parser reads as one: white space, a byte order mark at the very start, the full string syntax
// with its escapes and surrogate pairs, strict UTF-8; every other kind of value is refused, as it
// is no part of a structure. Objects nest at most MAX_NESTING deep, so the recursion is bounded.
class StationStructureJson::Reader {
public:
    Reader(const char* begin, const char* end)
        : p_(reinterpret_cast<const unsigned char*>(begin)), end_(reinterpret_cast<const unsigned char*>(end))
    {
    }

    std::optional<StationStructure> read()
    {
        if (end_ - p_ >= 1 && p_[0] == 0xEF) {
            if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF)
                return fail("invalid byte order mark");
            p_ += 3;
        }
        skip_space();
        StationStructure structure;
        if (!object(structure, 1))
            return std::nullopt;
        skip_space();
        // The JSON library that wrote and read caches before takes a NUL byte for the end of its
        // input; what follows one is passed over, as it always was.
        if (p_ != end_ && *p_ != 0)
            return fail("bytes after the structure");
        return structure;
    }

    QString error;

private:
    // Below this many keys a linear search beats building a hash set.
    static constexpr int kLinearKeys = 16;

    std::nullopt_t fail(const char* text)
    {
        if (error.isEmpty())
            error = QString::fromLatin1(text);
        return std::nullopt;
    }
    bool refuse(const char* text)
    {
        fail(text);
        return false;
    }

    void skip_space()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }
    bool take(unsigned char c)
    {
        skip_space();
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }
    bool next_is(unsigned char c)
    {
        skip_space();
        return p_ != end_ && *p_ == c;
    }

    bool object(StationStructure& structure, int nesting)
    {
        if (nesting > StationStructure::MAX_NESTING) {
            error = QStringLiteral("folders nested deeper than %1 levels").arg(StationStructure::MAX_NESTING);
            return false;
        }
        if (!take('{'))
            return refuse("not a station structure: a map expected");
        if (take('}'))
            return true;
        QSet<QString> key_set;
        do {
            QString key;
            skip_space();
            if (!string(key))
                return false;
            // A map holds each key once; a second one would silently replace the first.
            const QStringList& keys = structure.keys_;
            bool seen = false;
            if (keys.size() < kLinearKeys) {
                seen = keys.contains(key);
            } else {
                if (key_set.isEmpty())
                    key_set = QSet<QString>(keys.begin(), keys.end());
                seen = key_set.contains(key);
                key_set.insert(key);
            }
            if (seen) {
                error = QStringLiteral("a map holds the key \"%1\" twice").arg(key);
                return false;
            }
            if (!take(':'))
                return refuse("':' expected");
            if (key == StationStructure::FILES_KEY) {
                structure.keys_.append(StationStructure::FILES_KEY);
                if (!station_list(structure.files_))
                    return false;
            } else {
                StationStructure folder;
                if (!object(folder, nesting + 1))
                    return false;
                structure.keys_.append(key);
                structure.folder_keys_.append(key);
                structure.folders_.push_back(std::move(folder));
            }
        } while (take(','));
        if (!take('}'))
            return refuse("',' or '}' expected");
        return true;
    }

    bool station_list(QStringList& files)
    {
        if (!take('['))
            return refuse("not a station structure: a list of texts expected");
        if (take(']'))
            return true;
        do {
            skip_space();
            QString url;
            if (!string(url))
                return false;
            files.append(std::move(url));
        } while (take(','));
        if (!take(']'))
            return refuse("',' or ']' expected");
        return true;
    }

    // The four hex digits after "\u"; -1 when they are not.
    int code_unit()
    {
        if (end_ - p_ < 4)
            return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit_value(p_[i]);
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        p_ += 4;
        return value;
    }

    // A JSON string at p_, decoded into text.
    bool string(QString& text)
    {
        if (p_ == end_ || *p_ != '"')
            return refuse("not a station structure: a text expected");
        ++p_;
        // UTF-16 never needs more units than UTF-8 has bytes, up to the closing quote.
        const unsigned char* close = p_;
        while (close != end_ && *close != '"')
            close += (*close == '\\' && close + 1 != end_) ? 2 : 1;
        text.resize(static_cast<int>(close - p_));
        ushort* out = reinterpret_cast<ushort*>(text.data());
        ushort* const start = out;
        for (;;) {
            if (p_ == end_)
                return refuse("text not closed");
            const unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                break;
            }
            if (c < 0x20)
                return refuse("control character in a text");
            if (c < 0x80 && c != '\\') {
                *out++ = c;
                ++p_;
                continue;
            }
            if (c == '\\') {
                ++p_;
                if (p_ == end_)
                    return refuse("text not closed");
                const unsigned char e = *p_++;
                switch (e) {
                case '"': *out++ = '"'; break;
                case '\\': *out++ = '\\'; break;
                case '/': *out++ = '/'; break;
                case 'b': *out++ = '\b'; break;
                case 'f': *out++ = '\f'; break;
                case 'n': *out++ = '\n'; break;
                case 'r': *out++ = '\r'; break;
                case 't': *out++ = '\t'; break;
                case 'u': {
                    const int unit = code_unit();
                    if (unit < 0)
                        return refuse("\\u not followed by four hex digits");
                    if (unit >= 0xDC00 && unit <= 0xDFFF)
                        return refuse("unpaired low surrogate");
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                            return refuse("unpaired high surrogate");
                        p_ += 2;
                        const int low = code_unit();
                        if (low < 0xDC00 || low > 0xDFFF)
                            return refuse("unpaired high surrogate");
                        *out++ = static_cast<ushort>(unit);
                        *out++ = static_cast<ushort>(low);
                    } else {
                        *out++ = static_cast<ushort>(unit);
                    }
                    break;
                }
                default: return refuse("invalid escape");
                }
                continue;
            }
            // Multi-byte UTF-8, checked as RFC 3629 has it: no overlong forms, no surrogates,
            // nothing above U+10FFFF.
            int length = 0;
            unsigned char low = 0x80;
            unsigned char high = 0xBF;
            uint code = 0;
            if (c >= 0xC2 && c <= 0xDF) {
                length = 2;
                code = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                length = 3;
                code = c & 0x0F;
                if (c == 0xE0)
                    low = 0xA0;
                else if (c == 0xED)
                    high = 0x9F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                length = 4;
                code = c & 0x07;
                if (c == 0xF0)
                    low = 0x90;
                else if (c == 0xF4)
                    high = 0x8F;
            } else {
                return refuse("invalid UTF-8");
            }
            if (end_ - p_ < length)
                return refuse("invalid UTF-8");
            for (int i = 1; i < length; ++i) {
                const unsigned char b = p_[i];
                if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF))
                    return refuse("invalid UTF-8");
                code = (code << 6) | (b & 0x3F);
            }
            p_ += length;
            if (code >= 0x10000) {
                *out++ = QChar::highSurrogate(code);
                *out++ = QChar::lowSurrogate(code);
            } else {
                *out++ = static_cast<ushort>(code);
            }
        }
        text.resize(static_cast<int>(out - start));
        return true;
    }

    const unsigned char* p_;
    const unsigned char* const end_;
};

QByteArray StationStructure::to_json_text() const
{
    QByteArray out;
    StationStructureJson::write(out, *this);
    return out;
}

std::optional<StationStructure> StationStructure::from_json_text(const QByteArray& text, QString* error)
{
    StationStructureJson::Reader reader(text.constData(), text.constData() + text.size());
    std::optional<StationStructure> structure = reader.read();
    if (!structure && error)
        *error = reader.error.isEmpty() ? QStringLiteral("not a station structure") : reader.error;
    return structure;
}

bool StationStructure::operator==(const StationStructure& other) const
{
    // Equal keys give equal folder keys in the same order, so the folders compare by position.
    return keys_ == other.keys_ && files_ == other.files_ && folders_ == other.folders_;
}
