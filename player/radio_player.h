#pragma once

#include "catalogue/station_structure.h"
#include "player/mpv_player.h"
#include "player/sound_mixer.h"

#include <QList>
#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class LoaderThread;
class FileUploader;
class LocalManager;
class QCloseEvent;
class QKeyEvent;
class QMenuBar;
class QTreeWidget;
class QTreeWidgetItem;
class StationSearchWidget;
class StreamRecorder;
class UpdateManager;

// One audio output as libmpv lists it.
struct AudioDevice {
    QString name;
    QString description;
};

// Station name to stream URL or local path, in insertion order.
using Favorites = std::vector<std::pair<QString, QString>>;

// The main window and owner of every service of the run. Its operations are split by concern
// over several source files: construction and layout, the station tree, navigation, the key map,
// playback, video and outputs, catalogue loading, favorites, tray and close, the instruction,
// the recording controls.
class RadioPlayer : public QMainWindow {
    Q_OBJECT
public:
    RadioPlayer();
    ~RadioPlayer() override;

    // Construction and layout.
    void setup_ui();

    // Station tree building and announcement.
    void populate_tree(const StationStructure& structure);
    void fill_local_node(QTreeWidgetItem* parent_item);
    void on_current_item_changed(QTreeWidgetItem* current, QTreeWidgetItem* previous);

    // Navigation.
    void handle_item_click(QTreeWidgetItem* item);
    void go_back();
    void next_station();
    void prev_station();

    // Playback, volume and seeking.
    void start_stream();
    void play_station(const QString& url);
    void toggle_playback();
    void adjust_volume(int delta);
    void seek_forward();
    void seek_backward();

    // Video window and audio outputs.
    QList<AudioDevice> get_audio_devices();
    void hide_video_window();
    void show_video_window();
    void toggle_video();
    void switch_audio_device();

    // Catalogue loading.
    void load_streams();
    void on_load_finished_safe(const StationStructure& structure);
    void refresh_user_stream();

    // Favorites.
    void populate_favorites();
    void toggle_favorites_mode();
    void add_to_favorites();
    void remove_from_favorites();
    void save_favorites();
    Favorites load_favorites();
    QByteArray favorites_key();

    // Tray icon, visibility, about box.
    void init_tray_icon();
    void on_tray_icon_activated(QSystemTrayIcon::ActivationReason reason);
    void show_window();
    void show_about();

    // Recorded instruction.
    void play_instruction();

    // Recording controls.
    void start_recording();
    void toggle_pause_recording();
    void stop_recording();

    // State, in the order the constructor makes it.
    QTreeWidgetItem* last_spoken_item = nullptr;
    std::unique_ptr<StreamRecorder> recorder;
    std::unique_ptr<LocalManager> local_manager;
    QString server_url;
    std::optional<QString> current_stream;
    std::unique_ptr<MpvPlayer> player;
    bool video_visible = false;
    int volume = 50;
    QString favorites_file;
    QString key_file;
    Favorites favorites;
    bool in_favorites_mode = false;
    int seek_seconds = 5;
    sound_mixer::Sample click_sound;
    sound_mixer::Sample remove_sound;
    QList<AudioDevice> audio_devices;
    int current_device_index = 0;
    std::unique_ptr<UpdateManager> updater;
    QMenuBar* menu_bar = nullptr;
    QTreeWidget* tree_widget = nullptr;
    StationSearchWidget* search_widget = nullptr;
    QSystemTrayIcon* tray_icon = nullptr;
    std::unique_ptr<FileUploader> file_uploader;
    LoaderThread* loader_thread = nullptr;
    StationStructure radio_structure;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The favorites store existed but could not be read; the next save keeps it aside first.
    bool favorites_unreadable = false;

    // Construction failures that end start-up (exit status 1).
    [[noreturn]] void fail(const QString& what);
    void play_click();
};

// Thrown by the constructor when a step that is not guarded fails; main() ends with status 1.
struct StartupError {
    QString what;
};
