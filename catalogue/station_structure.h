#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The station structure of one server folder: an insertion-ordered map whose key "files" holds the
// folder's station URLs and whose every other key names a non-empty sub-folder structure. A server
// folder named exactly "files" is kept under "files/" (no other folder name can end in "/").
class StationStructure {
public:
    static const QString FILES_KEY;         // "files"
    static const QString FILES_FOLDER_KEY;  // "files/"

    bool isEmpty() const { return keys_.isEmpty(); }
    int size() const { return keys_.size(); }

    // All keys in the order they were first stored, "files" included.
    const QStringList& keys() const { return keys_; }
    bool contains(const QString& key) const { return keys_.contains(key); }

    bool has_files() const { return keys_.contains(FILES_KEY); }
    const QStringList& files() const { return files_; }
    // Appends url to the station list unless it holds it already; the key "files" takes its place
    // in the key order at the first call.
    void add_file(const QString& url);

    // The sub-structure under key, or nullptr.
    const StationStructure* folder(const QString& key) const;
    // Every sub-structure, in the order in which their keys stand in keys(): a walk of keys()
    // takes the next of these at each key other than "files".
    const std::vector<StationStructure>& folders() const { return folders_; }
    // Stores a sub-structure; a key already present keeps its place and takes the new value.
    void set_folder(const QString& key, StationStructure value);

    // The key under which a server folder of this name is stored.
    static QString folder_key(const QString& folder_name);

    // The stored form: compact UTF-8 JSON, one object per structure with its keys in order and
    // "files" as an array of texts, as nlohmann's dump of the same value writes it.
    QByteArray to_json_text() const;
    // Reads exactly one such JSON text. nullopt, with *error set, for anything else: bad JSON, a
    // key twice in one object, a value of another shape, or objects nested deeper than a crawl makes.
    static std::optional<StationStructure> from_json_text(const QByteArray& text, QString* error = nullptr);

    // The root and the ten levels of folders below it that a crawl reads.
    static constexpr int MAX_NESTING = 11;

    bool operator==(const StationStructure& other) const;
    bool operator!=(const StationStructure& other) const { return !(*this == other); }

private:
    friend class StationStructureJson;

    QStringList keys_;
    QStringList files_;
    // The first indexed_files_ entries of files_, for a linear-time duplicate test over a whole listing.
    QSet<QString> file_index_;
    int indexed_files_ = 0;
    QStringList folder_keys_;  // folder keys, index-matched with folders_
    std::vector<StationStructure> folders_;
};

Q_DECLARE_METATYPE(StationStructure)
