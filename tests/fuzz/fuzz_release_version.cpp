// Release identifiers as the maker's version file states them. The input's first three lines are
// three identifiers; their comparison must be a total order.
#include "fuzz_support.h"
#include "services/release_version.h"

#include <QList>

#include <vector>

namespace {

// Cuts a comparison result to -1, 0 or 1, so that two results can be compared whatever their size:
// 5 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int sign(int value)
{
    return (value > 0) - (value < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QList<QByteArray> lines = input_bytes(data, size).split('\n');
    std::vector<ReleaseVersion> versions;
    // A refused line is skipped, so zero to three versions reach the order checks below.
    for (int i = 0; i < lines.size() && i < 3; ++i) {
        const QString text = QString::fromUtf8(lines[i]);
        const std::optional<ReleaseVersion> version = parse_release_version(text);
        if (!version)
            continue;
        const QString trimmed = text.trimmed();
        bool ascii = true;
        for (const QChar c : trimmed)
            ascii = ascii && c.unicode() < 0x80;
        // A folding parser could take the Kelvin sign U+212A for a "k". The trimmed text is tested
        // because white space outside ASCII may surround an identifier.
        fuzz_check(ascii, "an identifier's letters are A to Z, never what a case folding makes one of them");
        fuzz_check(!trimmed.endsWith(QLatin1Char('-')) && !trimmed.endsWith(QLatin1Char('_'))
                       && !trimmed.endsWith(QLatin1Char('.')),
                   "a separator is always followed by a number or a tag");
        const std::optional<ReleaseVersion> spaced =
            parse_release_version(QStringLiteral(" \t") + text + QStringLiteral(" "));
        // The optional is tested first: a refusal of the padded text must break the property, not
        // be dereferenced.
        fuzz_check(spaced && compare_release_versions(*spaced, *version) == 0,
                   "white space around an identifier changes nothing");
        fuzz_check(compare_release_versions(*version, *version) == 0, "an identifier equals itself");
        const std::optional<ReleaseVersion> again = parse_release_version(text);
        fuzz_check(again && compare_release_versions(*again, *version) == 0, "equal texts are equal");
        versions.push_back(*version);
    }
    // The loops visit every ordered triple, at most 27, with repeats such as (a, a, b), so ties
    // are tested even when the input holds no equal identifiers.
    for (const ReleaseVersion& a : versions) {
        for (const ReleaseVersion& b : versions) {
            const int ab = sign(compare_release_versions(a, b));
            fuzz_check(ab == -sign(compare_release_versions(b, a)), "the order is antisymmetric");
            for (const ReleaseVersion& c : versions) {
                const int bc = sign(compare_release_versions(b, c));
                const int ac = sign(compare_release_versions(a, c));
                if (ab <= 0 && bc <= 0)
                    fuzz_check(ac <= 0, "the order is transitive");
                if (ab == 0 && bc == 0)
                    fuzz_check(ac == 0, "equality is transitive");
                // Stricter than the first check, which would let a < b and b = c pass with a = c.
                if (ab < 0 && bc <= 0)
                    fuzz_check(ac < 0, "a lesser stays lesser");
            }
        }
    }
    return 0;
}
