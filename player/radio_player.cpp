#include "player/radio_player.h"

#include "catalogue/local_manager.h"
#include "catalogue/station_search.h"
#include "catalogue/stream_loader.h"
#include "common/http_client.h"
#include "platform/paths.h"
#include "platform/std_streams.h"
#include "player/key_bindings.h"
#include "recorder/rec.h"
#include "services/file_uploader.h"
#include "services/service_settings.h"
#include "services/update_manager.h"
#include "speech/speech.h"

#include <QAction>
#include <QDir>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

QString program_folder()
{
    return QString::fromStdString(platform::program_folder());
}

// A window-wide shortcut on the keys that the list of bindings gives the command.
void add_shortcut(RadioPlayer* window, Command command, void (RadioPlayer::*slot)())
{
    QObject::connect(new QShortcut(bound_sequence(BindingPlace::shortcut, command), window), &QShortcut::activated,
                     window, slot);
}

}  // namespace

RadioPlayer::RadioPlayer()
{
    setWindowTitle(QStringLiteral("Wavelark"));
    setGeometry(200, 100, 800, 600);
    platform::silence_std_streams();

    last_spoken_item = nullptr;
    setFocusPolicy(Qt::StrongFocus);

    add_shortcut(this, Command::seek_backward, &RadioPlayer::seek_backward);
    add_shortcut(this, Command::seek_forward, &RadioPlayer::seek_forward);

    recorder = std::make_unique<StreamRecorder>();

    local_manager = std::make_unique<LocalManager>(SpeakCallback(speak));

    add_shortcut(this, Command::start_recording, &RadioPlayer::start_recording);
    add_shortcut(this, Command::toggle_pause_recording, &RadioPlayer::toggle_pause_recording);
    add_shortcut(this, Command::stop_recording, &RadioPlayer::stop_recording);

    QString error;
    if (!sound_mixer::open(&error))
        fail(QStringLiteral("sound mixer: ") + error);

    server_url = maker_server() + QStringLiteral("/server/db/");
    current_stream.reset();

    player = MpvPlayer::create(
        {{"audio-display", "no"}, {"ytdl", "yes"}, {"vo", "gpu"}, {"user-agent", USER_AGENT}, {"volume-max", "200"}},
        &error);
    if (!player)
        fail(QStringLiteral("libmpv: ") + error);

    player->set_option(QStringLiteral("vo"), QStringLiteral("null"));
    player->set_option(QStringLiteral("force-window"), QStringLiteral("no"));
    player->set_option(QStringLiteral("vid"), QStringLiteral("no"));
    video_visible = false;

    volume = 50;
    player->set_property(QStringLiteral("volume"), QString::number(volume));

    const QString root_folder = QDir::cleanPath(QDir(program_folder()).absoluteFilePath(QStringLiteral("..")));
    favorites_file = QDir(root_folder).filePath(QStringLiteral("encrypted_favorites.dat"));
    key_file = QDir(root_folder).filePath(QStringLiteral("secret.key"));
    favorites = load_favorites();
    in_favorites_mode = false;
    seek_seconds = 5;

    const QDir folder(program_folder());
    click_sound = sound_mixer::load_sample(folder.filePath(QStringLiteral("click.wav")), &error);
    if (!click_sound)
        fail(QStringLiteral("click.wav: ") + error);
    remove_sound = sound_mixer::load_sample(folder.filePath(QStringLiteral("remove.wav")), &error);
    if (!remove_sound)
        fail(QStringLiteral("remove.wav: ") + error);

    audio_devices = get_audio_devices();
    current_device_index = 0;
    if (!audio_devices.isEmpty())
        player->set_property(QStringLiteral("audio-device"), audio_devices.at(current_device_index).name);

    // The first network request; accepting an update ends the process in here, before the window
    // is ever shown.
    updater = std::make_unique<UpdateManager>(this);
    updater->check_for_updates();

    setup_ui();
    init_tray_icon();
    file_uploader = std::make_unique<FileUploader>(tree_widget, [this] { refresh_user_stream(); });
    load_streams();

    connect(tree_widget, &QTreeWidget::currentItemChanged, this, &RadioPlayer::on_current_item_changed);
}

// Defined here because the header only forward-declares the owned services, and unique_ptr needs
// their full types to delete them.
RadioPlayer::~RadioPlayer() = default;

void RadioPlayer::setup_ui()
{
    menu_bar = new QMenuBar(this);
    setMenuBar(menu_bar);

    QMenu* file_menu = menu_bar->addMenu(QStringLiteral("Файл"));
    auto* exit_action = new QAction(QStringLiteral("Выход"), this);
    exit_action->setShortcut(bound_sequence(BindingPlace::menu, Command::exit_program));
    connect(exit_action, &QAction::triggered, this, &QWidget::close);
    file_menu->addAction(exit_action);
    auto* hide_action = new QAction(QStringLiteral("Свернуть в трей"), this);
    hide_action->setShortcut(bound_sequence(BindingPlace::menu, Command::hide_to_tray));
    connect(hide_action, &QAction::triggered, this, &QWidget::hide);
    file_menu->addAction(hide_action);

    QMenu* help_menu = menu_bar->addMenu(QStringLiteral("Справка"));
    auto* about_action = new QAction(QStringLiteral("О программе"), this);
    connect(about_action, &QAction::triggered, this, &RadioPlayer::show_about);
    help_menu->addAction(about_action);

    tree_widget = new QTreeWidget();
    tree_widget->setColumnCount(1);
    tree_widget->setHeaderLabels({QStringLiteral("Станции")});
    connect(tree_widget, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { handle_item_click(item); });
    // Qt would toggle the folder right after handle_item_click entered it, hiding its children.
    tree_widget->setExpandsOnDoubleClick(false);
    // Shift+Z and Shift+X must reach the key map before the tree's type-to-find takes them.
    tree_widget->installEventFilter(this);

    search_widget = new StationSearchWidget(tree_widget, SpeakCallback(speak), this);

    auto* layout = new QVBoxLayout();
    layout->addWidget(search_widget);
    layout->addWidget(tree_widget);
    auto* central = new QWidget();
    central->setLayout(layout);
    setCentralWidget(central);

    tree_widget->setFocus();
}

// The throw leaves the constructor, so ~RadioPlayer does not run, but the members built so far are
// destroyed.
void RadioPlayer::fail(const QString& what)
{
    throw StartupError{what};
}

// A failed click sound is ignored here, so the action it accompanies goes on.
void RadioPlayer::play_click()
{
    sound_mixer::play(click_sound);
}
