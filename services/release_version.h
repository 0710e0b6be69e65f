#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// A release identifier read into the parts that its order looks at. Numbers are kept as decimal
// digit texts without leading zeros, so that no identifier is too long to compare.
struct ReleaseVersion {
    enum class PreKind { none, a, b, rc };

    QString epoch;        // "0" when absent
    QStringList release;  // at least one number, trailing zeros kept as written
    PreKind pre = PreKind::none;
    QString pre_number;  // "0" when the tag has no number
    bool has_post = false;
    QString post_number;
    bool has_dev = false;
    QString dev_number;
    bool has_local = false;
    QStringList local;  // lower case, split at ".", "-" and "_"
};

// Reads text as a release identifier; nullopt when it is not one. White space around it is ignored.
std::optional<ReleaseVersion> parse_release_version(const QString& text);

// Negative, zero or positive as left comes before, equals or comes after right.
int compare_release_versions(const ReleaseVersion& left, const ReleaseVersion& right);
