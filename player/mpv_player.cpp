#include "player/mpv_player.h"

#include "platform/library.h"
#include "platform/paths.h"

#include <QMetaObject>

#include <mpv/client.h>

#include <vector>

namespace {

// The client functions, bound from the libmpv file that start-up found.
struct MpvApi {
    // decltype only takes the type from mpv's header, so no slot creates a link-time reference to
    // libmpv.
    decltype(&mpv_create) create = nullptr;
    decltype(&mpv_initialize) initialize = nullptr;
    decltype(&mpv_set_option_string) set_option_string = nullptr;
    decltype(&mpv_command) command = nullptr;
    decltype(&mpv_set_property_string) set_property_string = nullptr;
    decltype(&mpv_get_property_string) get_property_string = nullptr;
    decltype(&mpv_get_property) get_property = nullptr;
    decltype(&mpv_free_node_contents) free_node_contents = nullptr;
    decltype(&mpv_free) free = nullptr;
    decltype(&mpv_terminate_destroy) terminate_destroy = nullptr;
    decltype(&mpv_wait_event) wait_event = nullptr;
    decltype(&mpv_set_wakeup_callback) set_wakeup_callback = nullptr;
    decltype(&mpv_error_string) error_string = nullptr;
};

MpvApi g_api;
bool g_loaded = false;
// Never unloaded: libmpv's threads and allocations live until the process ends.
platform::Library* g_library = nullptr;
// Both observers run before the request reaches mpv, so they also see requests that mpv then
// refuses. An empty function means no observer.
std::function<void(const QString&, const QString&)> g_write_observer;
std::function<void(const QStringList&)> g_command_observer;

// F is deduced from the slot, so the untyped symbol address is cast to exactly that function's
// type.
template <typename F>
bool bind_symbol(const platform::Library& library, const char* name, F& slot, std::string* error)
{
    slot = reinterpret_cast<F>(library.symbol(name, error));
    return slot != nullptr;
}

QString error_text(int code)
{
    return QString::fromUtf8(g_api.error_string(code));
}

QVariant node_to_variant(const mpv_node& node)
{
    switch (node.format) {
    case MPV_FORMAT_STRING: return QString::fromUtf8(node.u.string);
    case MPV_FORMAT_FLAG: return node.u.flag != 0;
    case MPV_FORMAT_INT64: return static_cast<qlonglong>(node.u.int64);
    case MPV_FORMAT_DOUBLE: return node.u.double_;
    case MPV_FORMAT_NODE_ARRAY: {
        QVariantList list;
        for (int i = 0; i < node.u.list->num; ++i)
            list.append(node_to_variant(node.u.list->values[i]));
        return list;
    }
    case MPV_FORMAT_NODE_MAP: {
        QVariantMap map;
        for (int i = 0; i < node.u.list->num; ++i)
            map.insert(QString::fromUtf8(node.u.list->keys[i]), node_to_variant(node.u.list->values[i]));
        return map;
    }
    default: return {};
    }
}

}  // namespace

bool load_libmpv(std::string* error)
{
    if (g_loaded)
        return true;
    const std::vector<std::string> folders = platform::library_search_path();
    const std::string separator(1, platform::path_separator());
    std::string found;
    for (const std::string& name : platform::libmpv_file_names()) {
        for (const std::string& folder : folders) {
            if (folder.empty())
                continue;
            const std::string candidate = folder + separator + name;
            if (platform::file_exists(candidate)) {
                found = candidate;
                break;
            }
        }
        if (!found.empty())
            break;
    }
    if (found.empty()) {
        *error = "libmpv not found on the library search path";
        return false;
    }
    auto library = platform::Library::load(found, error);
    if (!library)
        return false;
    MpvApi api;
    const bool bound = bind_symbol(*library, "mpv_create", api.create, error)
                       && bind_symbol(*library, "mpv_initialize", api.initialize, error)
                       && bind_symbol(*library, "mpv_set_option_string", api.set_option_string, error)
                       && bind_symbol(*library, "mpv_command", api.command, error)
                       && bind_symbol(*library, "mpv_set_property_string", api.set_property_string, error)
                       && bind_symbol(*library, "mpv_get_property_string", api.get_property_string, error)
                       && bind_symbol(*library, "mpv_get_property", api.get_property, error)
                       && bind_symbol(*library, "mpv_free_node_contents", api.free_node_contents, error)
                       && bind_symbol(*library, "mpv_free", api.free, error)
                       && bind_symbol(*library, "mpv_terminate_destroy", api.terminate_destroy, error)
                       && bind_symbol(*library, "mpv_wait_event", api.wait_event, error)
                       && bind_symbol(*library, "mpv_set_wakeup_callback", api.set_wakeup_callback, error)
                       && bind_symbol(*library, "mpv_error_string", api.error_string, error);
    if (!bound)
        return false;
    g_api = api;
    g_library = library.release();
    g_loaded = true;
    return true;
}

std::unique_ptr<MpvPlayer> MpvPlayer::create(const Options& options, QString* error)
{
    if (!g_loaded) {
        *error = QStringLiteral("libmpv is not loaded");
        return nullptr;
    }
    mpv_handle* handle = g_api.create();
    if (!handle) {
        *error = QStringLiteral("mpv_create failed");
        return nullptr;
    }
    std::unique_ptr<MpvPlayer> player(new MpvPlayer(handle));
    for (const auto& [name, value] : options) {
        const int rc = g_api.set_option_string(handle, name.c_str(), value.c_str());
        if (rc < 0) {
            *error = QString::fromStdString(name) + QStringLiteral(": ") + error_text(rc);
            return nullptr;
        }
    }
    const int rc = g_api.initialize(handle);
    if (rc < 0) {
        *error = error_text(rc);
        return nullptr;
    }
    // The window reacts to no event, but the queue must be emptied or libmpv stalls on it.
    g_api.set_wakeup_callback(
        handle,
        [](void* context) {
            QMetaObject::invokeMethod(static_cast<MpvPlayer*>(context), &MpvPlayer::drain_events, Qt::QueuedConnection);
        },
        player.get());
    return player;
}

MpvPlayer::MpvPlayer(mpv_handle* handle) : handle_(handle) {}

MpvPlayer::~MpvPlayer()
{
    // Cleared first, so that mpv cannot call back with a pointer to a player being destroyed.
    g_api.set_wakeup_callback(handle_, nullptr, nullptr);
    g_api.terminate_destroy(handle_);
}

void MpvPlayer::drain_events()
{
    // One wakeup may stand for several events, so the loop runs until the queue is empty. The
    // timeout of 0 makes wait_event return at once instead of blocking the thread.
    while (true) {
        const mpv_event* event = g_api.wait_event(handle_, 0);
        if (!event || event->event_id == MPV_EVENT_NONE)
            break;
    }
}

bool MpvPlayer::command(const QStringList& args, QString* error)
{
    if (g_command_observer)
        g_command_observer(args);
    // Owns the UTF-8 bytes that argv points to, so it must outlive the command call.
    std::vector<QByteArray> storage;
    storage.reserve(static_cast<size_t>(args.size()));
    std::vector<const char*> argv;
    for (const QString& arg : args) {
        storage.push_back(arg.toUtf8());
        argv.push_back(storage.back().constData());
    }
    // mpv_command takes no count and reads up to a null pointer: two arguments make an argv of
    // three entries.
    argv.push_back(nullptr);
    const int rc = g_api.command(handle_, argv.data());
    if (rc < 0 && error)
        *error = error_text(rc);
    return rc >= 0;
}

void MpvPlayer::set_command_observer(std::function<void(const QStringList& args)> observer)
{
    g_command_observer = std::move(observer);
}

void MpvPlayer::set_write_observer(std::function<void(const QString& name, const QString& value)> observer)
{
    g_write_observer = std::move(observer);
}

bool MpvPlayer::set_property(const QString& name, const QString& value, QString* error)
{
    if (g_write_observer)
        g_write_observer(name, value);
    // The temporary UTF-8 arrays live until the end of this full expression, which covers the
    // call.
    const int rc = g_api.set_property_string(handle_, name.toUtf8().constData(), value.toUtf8().constData());
    if (rc < 0 && error)
        *error = error_text(rc);
    return rc >= 0;
}

std::optional<QString> MpvPlayer::get_property(const QString& name, QString* error)
{
    char* value = g_api.get_property_string(handle_, name.toUtf8().constData());
    if (!value) {
        if (error)
            *error = QStringLiteral("property unavailable: ") + name;
        return std::nullopt;
    }
    QString result = QString::fromUtf8(value);
    // The string was allocated by libmpv and must go back to its own free function, after the copy
    // is made.
    g_api.free(value);
    return result;
}

std::optional<bool> MpvPlayer::get_flag(const QString& name, QString* error)
{
    const auto value = get_property(name, error);
    if (!value)
        return std::nullopt;
    // mpv gives a flag as "yes" or "no". Any text but "yes" reads as false, while an unreadable
    // property stays nullopt, so callers can tell the two apart.
    return *value == QLatin1String("yes");
}

std::optional<QList<QVariantMap>> MpvPlayer::get_map_list(const QString& name, QString* error)
{
    mpv_node node;
    const int rc = g_api.get_property(handle_, name.toUtf8().constData(), MPV_FORMAT_NODE, &node);
    if (rc < 0) {
        if (error)
            *error = error_text(rc);
        return std::nullopt;
    }
    QList<QVariantMap> result;
    const QVariant value = node_to_variant(node);
    // On success the node's contents belong to the caller. They can go now because value holds
    // copies.
    g_api.free_node_contents(&node);
    // An entry that is not a map is kept as an empty map, so positions still match mpv's list.
    for (const QVariant& entry : value.toList())
        result.append(entry.toMap());
    return result;
}

bool MpvPlayer::set_option(const QString& name, const QString& value, QString* error)
{
    // mpv exposes its options as properties under this prefix: "volume" is written as
    // "options/volume", which is also the name the write observer sees.
    return set_property(QStringLiteral("options/") + name, value, error);
}
