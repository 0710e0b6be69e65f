#include "services/release_version.h"

#include <QRegularExpression>

namespace {

// The form of a release identifier, in lower case. A tag's separator is only ever followed by the
// tag's own number: "1.7.0rc-" is no identifier. The tags' spellings are tried in this order, so
// that "alpha" is read as one tag and never as "a" followed by stray letters.
const QRegularExpression& release_pattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^v?"
                       "(?:([0-9]+)!)?"                                                   // 1 epoch
                       "([0-9]+(?:\\.[0-9]+)*)"                                           // 2 release
                       "(?:[-_.]?(a|b|c|rc|alpha|beta|pre|preview)(?:[-_.]?([0-9]+))?)?"  // 3, 4
                       "(?:-([0-9]+)|[-_.]?(post|rev|r)(?:[-_.]?([0-9]+))?)?"             // 5, 6, 7
                       "(?:[-_.]?(dev)(?:[-_.]?([0-9]+))?)?"                              // 8, 9
                       "(?:\\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?"                           // 10 local label
                       "$"));
    return pattern;
}

// The letters A to Z in lower case, every other character as it is. The identifier's letters are
// these alone: a folding of Unicode case would also read "ſ" as "s" and "K" (Kelvin) as "k".
QString ascii_lower(const QString& text)
{
    QString lower = text;
    for (QChar& c : lower) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return lower;
}

// A decimal number without its leading zeros; "0" for none or only zeros.
QString number(const QString& digits)
{
    int first = 0;
    while (first < digits.size() - 1 && digits.at(first) == QLatin1Char('0'))
        ++first;
    return digits.isEmpty() ? QStringLiteral("0") : digits.mid(first);
}

bool is_number(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Numbers of any length, each already without leading zeros.
int compare_numbers(const QString& left, const QString& right)
{
    if (left.size() != right.size())
        return left.size() < right.size() ? -1 : 1;
    return QString::compare(left, right);
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

// One part of the order that may stand before or after every value of its kind.
struct Bounded {
    int rank = 0;  // -1 before every value, 0 a value, 1 after every value
    int kind = 0;  // compared before the number when rank is 0
    QString value;
};

int compare_bounded(const Bounded& left, const Bounded& right)
{
    if (left.rank != right.rank)
        return left.rank < right.rank ? -1 : 1;
    if (left.rank != 0)
        return 0;
    if (left.kind != right.kind)
        return left.kind < right.kind ? -1 : 1;
    return sign(compare_numbers(left.value, right.value));
}

Bounded pre_key(const ReleaseVersion& v)
{
    // A development release of a plain release comes before all of its pre-releases.
    if (v.pre == ReleaseVersion::PreKind::none && !v.has_post && v.has_dev)
        return {-1, 0, {}};
    if (v.pre == ReleaseVersion::PreKind::none)
        return {1, 0, {}};
    return {0, static_cast<int>(v.pre), v.pre_number};
}

Bounded post_key(const ReleaseVersion& v)
{
    return v.has_post ? Bounded{0, 0, v.post_number} : Bounded{-1, 0, {}};
}

Bounded dev_key(const ReleaseVersion& v)
{
    return v.has_dev ? Bounded{0, 0, v.dev_number} : Bounded{1, 0, {}};
}

int compare_local(const ReleaseVersion& left, const ReleaseVersion& right)
{
    if (left.has_local != right.has_local)
        return left.has_local ? 1 : -1;
    const int common = std::min(left.local.size(), right.local.size());
    for (int i = 0; i < common; ++i) {
        const QString& a = left.local.at(i);
        const QString& b = right.local.at(i);
        const bool a_number = is_number(a);
        const bool b_number = is_number(b);
        int order = 0;
        if (a_number != b_number)
            order = a_number ? 1 : -1;  // a numeric segment comes after any alphanumeric one
        else if (a_number)
            order = compare_numbers(number(a), number(b));
        else
            order = sign(QString::compare(a, b));
        if (order != 0)
            return order;
    }
    return sign(left.local.size() - right.local.size());
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(const QString& text)
{
    const QRegularExpressionMatch match = release_pattern().match(ascii_lower(text.trimmed()));
    if (!match.hasMatch())
        return std::nullopt;

    ReleaseVersion v;
    v.epoch = number(match.captured(1));
    for (const QString& part : match.captured(2).split(QLatin1Char('.')))
        v.release.append(number(part));

    const QString pre = match.captured(3);
    if (!pre.isEmpty()) {
        if (pre == QLatin1String("a") || pre == QLatin1String("alpha"))
            v.pre = ReleaseVersion::PreKind::a;
        else if (pre == QLatin1String("b") || pre == QLatin1String("beta"))
            v.pre = ReleaseVersion::PreKind::b;
        else
            v.pre = ReleaseVersion::PreKind::rc;  // "rc", "c", "pre", "preview"
        v.pre_number = number(match.captured(4));
    }
    if (match.capturedLength(5) > 0 || match.capturedLength(6) > 0) {
        v.has_post = true;
        v.post_number = number(match.capturedLength(5) > 0 ? match.captured(5) : match.captured(7));
    }
    if (match.capturedLength(8) > 0) {
        v.has_dev = true;
        v.dev_number = number(match.captured(9));
    }
    if (match.capturedLength(10) > 0) {
        v.has_local = true;
        v.local = match.captured(10).split(QRegularExpression(QStringLiteral("[-_.]")));
    }
    return v;
}

int compare_release_versions(const ReleaseVersion& left, const ReleaseVersion& right)
{
    if (const int order = compare_numbers(left.epoch, right.epoch))
        return sign(order);

    // Missing trailing numbers count as zero: "1.7" equals "1.7.0.0".
    const int length = std::max(left.release.size(), right.release.size());
    const QString zero = QStringLiteral("0");
    for (int i = 0; i < length; ++i) {
        const QString& a = i < left.release.size() ? left.release.at(i) : zero;
        const QString& b = i < right.release.size() ? right.release.at(i) : zero;
        if (const int order = compare_numbers(a, b))
            return sign(order);
    }

    if (const int order = compare_bounded(pre_key(left), pre_key(right)))
        return order;
    if (const int order = compare_bounded(post_key(left), post_key(right)))
        return order;
    if (const int order = compare_bounded(dev_key(left), dev_key(right)))
        return order;
    return compare_local(left, right);
}
