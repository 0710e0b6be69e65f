#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mpv_handle;

// Finds libmpv along the library search path (every folder for the first name, then the next
// name), loads the first file found by its full path and binds the client functions.
// Returns false with *error set when no file is found or it cannot be loaded or bound.
bool load_libmpv(std::string* error);

// One libmpv player, talked to from the GUI thread only. Values cross as text; failures come back
// as libmpv's own error text.
class MpvPlayer : public QObject {
    Q_OBJECT
public:
    using Options = std::vector<std::pair<std::string, std::string>>;

    // Creates and initialises a player with the options set in order before initialisation.
    static std::unique_ptr<MpvPlayer> create(const Options& options, QString* error);
    ~MpvPlayer() override;

    bool command(const QStringList& args, QString* error = nullptr);
    bool set_property(const QString& name, const QString& value, QString* error = nullptr);
    std::optional<QString> get_property(const QString& name, QString* error = nullptr);
    // A flag property ("yes"/"no"), nullopt on failure.
    std::optional<bool> get_flag(const QString& name, QString* error = nullptr);
    // A property that libmpv gives as a list of maps (audio-device-list).
    std::optional<QList<QVariantMap>> get_map_list(const QString& name, QString* error = nullptr);
    // An option written at run time through libmpv's option properties ("options/<name>").
    bool set_option(const QString& name, const QString& value, QString* error = nullptr);

    // Test seam: told of every property write (options as "options/<name>"), before it is made,
    // so that tests see what was written even when libmpv changes the value back itself.
    static void set_write_observer(std::function<void(const QString& name, const QString& value)> observer);
    // Test seam: told of every command before it is given, so that tests tell the window's own
    // loads from what libmpv does by itself (such as expanding a playlist it opened).
    static void set_command_observer(std::function<void(const QStringList& args)> observer);

private:
    explicit MpvPlayer(mpv_handle* handle);
    void drain_events();

    mpv_handle* handle_;
};
