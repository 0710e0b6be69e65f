#pragma once

#include "speech/speech.h"

#include <QString>
#include <QStringList>

#include <optional>

// The program folder, or its parent when the program folder is named "app" in any letter case.
QString get_base_path();

// Test seam: the program folder that get_base_path starts from; an empty text restores the real one.
void set_program_folder_for_tests(const QString& folder);

// The local media folder "local" and the resolution of local playlists.
class LocalManager {
public:
    explicit LocalManager(SpeakCallback speak_callback = {});

    const SpeakCallback speak;
    const QString local_dir;
    const QStringList supported_ext;

    // The entry to play for a local file: a playlist's first entry, else the path itself;
    // nullopt for an empty path, no regular file there, or an unreadable playlist.
    std::optional<QString> resolve_local_file(const QString& path) const;
};
