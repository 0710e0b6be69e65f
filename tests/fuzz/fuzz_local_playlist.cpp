// A playlist file in the user's local media folder: the first line of the input is the file's
// suffix (".m3u", ".M3U8", ".pls", ...), the rest the file's bytes.
#include "catalogue/local_manager.h"
#include "fuzz_support.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

QString as_program_folder(const QTemporaryDir& dir)
{
    set_program_folder_for_tests(dir.path());
    return dir.path();
}

// A program folder of its own, so that the manager's "local" lies in a temporary folder.
struct Folder {
    QTemporaryDir dir;
    QString program_folder = as_program_folder(dir);
    LocalManager manager;
};

bool has_line_break(const QString& text)
{
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

std::optional<QString> resolve(const Folder& folder, const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    fuzz_check(written, "the playlist file can be written");
    file.close();
    return folder.manager.resolve_local_file(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Folder folder;
    const HeadAndBody input = split_head(input_bytes(data, size));
    // Only a plain suffix: the file name must stay inside the folder and be creatable.
    QString suffix = QString::fromLatin1(input.head.left(8));
    for (const QChar c : suffix) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('.'))
            return 0;
    }
    const QString path = folder.manager.local_dir + QStringLiteral("/playlist") + suffix;
    const std::optional<QString> entry = resolve(folder, path, input.body);
    fuzz_check(entry.has_value(), "a readable file always resolves");

    const QString lower = suffix.toLower();
    const bool m3u = lower.endsWith(QLatin1String(".m3u")) || lower.endsWith(QLatin1String(".m3u8"));
    const bool pls = !m3u && lower.endsWith(QLatin1String(".pls"));
    if (*entry != path) {
        fuzz_check(m3u || pls, "only a playlist resolves to something else than its path");
        fuzz_check(!has_line_break(*entry), "an entry is one line");
        fuzz_check(*entry == entry->trimmed(), "an entry has no white space at its ends");
        if (m3u)
            fuzz_check(!entry->isEmpty() && !entry->startsWith(QLatin1Char('#')),
                       "an M3U entry is neither empty nor a comment");
    }

    if (!input.body.startsWith("\xEF\xBB\xBF")) {
        const std::optional<QString> with_mark = resolve(folder, path, "\xEF\xBB\xBF" + input.body);
        fuzz_check(with_mark == entry, "a byte-order mark does not change the entry");
    }
    return 0;
}
