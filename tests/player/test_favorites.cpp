#include "window_fixture.h"

#include "common/fernet.h"
#include "common/token_store.h"
#include "platform/paths.h"
#include "speech/speech.h"
#include "tests/support/fake_server.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>

// Stands outside the unnamed namespace because GoogleTest finds a PrintTo by argument-dependent
// lookup, which for QString searches the global namespace.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using wavelark_test::FakeServer;

// Requests whose agent begins like this came from libmpv, which is how a test tells them from the
// window's own fetch.
const QString kMpvAgentPrefix = QStringLiteral("Marvik/");

// The root folder above the program folder, private to this test program.
QString root()
{
    // cleanPath resolves the ".." in the text itself, so /a/b/.. becomes /a without a look at the
    // disk.
    return QDir::cleanPath(QString::fromStdString(platform::program_folder()) + QStringLiteral("/.."));
}

QString favorites_path()
{
    return QDir(root()).filePath(QStringLiteral("encrypted_favorites.dat"));
}

// The key that opens the data file. The two belong together: a data file beside another key cannot
// be read.
QString key_path()
{
    return QDir(root()).filePath(QStringLiteral("secret.key"));
}

// Where a store that could not be read is kept: ".bak", then ".bak.2", ".bak.3" ...
QString backup_of(const QString& path, int number = 1)
{
    return path + QStringLiteral(".bak") + (number > 1 ? QStringLiteral(".%1").arg(number) : QString());
}

// Sets or clears the immutable attribute (as chattr +i does), which refuses every change of the
// file, also to root. False where the file system or the process's rights do not allow it.
bool set_immutable(const QString& path, bool immutable)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

void remove_any(const QString& path)
{
    set_immutable(path, false);
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// Gives empty bytes when the file is missing or cannot be opened, so an empty result does not tell
// such a file from one without content.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Creates the folders on the way and replaces old content. A failed assertion leaves this helper
// but not the calling test.
void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

// The favorites store that the program wrote into tests/data, and what it holds.
const QString kStoredStore = QStringLiteral(WAVELARK_SOURCE_DIR "/tests/data/favorites/");

QByteArray stored_token()
{
    return file_bytes(kStoredStore + QStringLiteral("encrypted_favorites.dat"));
}

QByteArray stored_key()
{
    return file_bytes(kStoredStore + QStringLiteral("secret.key"));
}

Favorites stored_entries()
{
    return {{QStringLiteral("Радио \"Волна\" FM"), QStringLiteral("http://127.0.0.1:8080/stream/волна?x=1&y=2")},
            {QStringLiteral("Zebra FM"), QStringLiteral("https://radio.example.org:8443/zebra.mp3")},
            {QStringLiteral("  alpha  "), QStringLiteral("/home/user/Музыка/song.mp3")},
            {QStringLiteral("Alpha"), QStringLiteral("C:\\Музыка\\list.m3u")},
            {QStringLiteral("Café 😀\ttab"), QStringLiteral("http://127.0.0.1:8080/café")},
            {QStringLiteral("Джаз"), QStringLiteral("http://127.0.0.1:8080/server/db/Джаз/Jazz Club.m3u")}};
}

// What the favorites store holds, opened with its own key file.
token_store::Value stored_favorites()
{
    // The key is read afresh at each call, because a save after a failed load puts a new key in
    // place.
    return token_store::read(favorites_path(), file_bytes(key_path()));
}

// The expected content of a store. Names are given as UTF-8, and a name given twice keeps its last
// stream.
token_store::Value object_of(std::initializer_list<std::pair<const char*, QString>> entries)
{
    token_store::Value value = token_store::Value::object();
    for (const auto& [name, stream] : entries)
        value[name] = stream.toStdString();
    return value;
}

// Twenty seconds of 8 kHz silence: still playing when a test looks at what libmpv has loaded.
QByteArray silence_wav()
{
    const quint32 rate = 8000, samples = 20 * rate;
    QByteArray wav;
    auto le32 = [&](quint32 v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [&](quint16 v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    wav.append("RIFF");
    le32(36 + samples);
    wav.append("WAVEfmt ");
    le32(16);
    le16(1);
    le16(1);
    le32(rate);
    le32(rate);
    le16(1);
    le16(8);
    wav.append("data");
    le32(samples);
    wav.append(QByteArray(static_cast<int>(samples), char(0x80)));
    return wav;
}

// What a box showed, copied while it was open, because the box itself may be gone when the test
// looks.
struct SeenBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    // Compared with the window's address and not followed; it says nothing once that window is
    // destroyed.
    QWidget* parent = nullptr;
    bool modal = false;
    QMessageBox::StandardButtons buttons;
    // The speech taken while the box was open. Anything spoken after it closed stays for the
    // test's next take_spoken, so the order of box and speech can be checked.
    QStringList spoken_while_open;
};

// Closes every message box that becomes the active modal widget, recording what it showed.
// Arm it before the action that may open one (the constructor included).
class BoxCloser {
public:
    // A modal box runs its own event loop inside the call that opened it, and this timer goes on
    // firing there. Without it that call would not return to the test.
    explicit BoxCloser(std::function<QStringList()> take_spoken) : take_spoken_(std::move(take_spoken))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(10);
    }

    // Hands over the boxes seen since the last call and empties the record, so that an empty
    // result means that no box opened in between.
    std::vector<SeenBox> take()
    {
        std::vector<SeenBox> result;
        result.swap(boxes_);
        return result;
    }

private:
    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Other modal widgets are left alone, and so is a message box that is already hidden but
        // not yet destroyed, which would otherwise be recorded twice.
        if (!box || !box->isVisible())
            return;
        SeenBox seen;
        seen.icon = box->icon();
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.parent = box->parentWidget();
        seen.modal = box->isModal();
        seen.buttons = box->standardButtons();
        // Taken before the button is clicked, since the code behind the box may speak as soon as
        // it closes.
        seen.spoken_while_open = take_spoken_();
        boxes_.push_back(seen);
        // A click on OK ends the box as a user would. A box without that button is rejected, so
        // that it cannot block the test.
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    std::function<QStringList()> take_spoken_;
    QTimer timer_;
    std::vector<SeenBox> boxes_;
};

class FavoritesTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        remove_store();
        // The catalogue cache would put a catalogue on screen before the test's own load.
        remove_any(QDir(program_folder()).filePath(QStringLiteral("cached_streams.bin")));
        remove_any(QDir(program_folder()).filePath(QStringLiteral("key.key")));
        // Armed last in the set-up and still before a test can make a window, whose constructor
        // may open the load box.
        boxes = std::make_unique<BoxCloser>([this] { return take_spoken(); });
    }

    // The closer stays armed through the base class's teardown, so a box opened there would still
    // be closed. The store goes last, after anything that might still write it.
    void TearDown() override
    {
        WindowTest::TearDown();
        boxes.reset();
        remove_store();
    }

    static void remove_store()
    {
        remove_any(favorites_path());
        remove_any(key_path());
        const QDir folder(root());
        // Backups, and what a save that was killed left under its temporary names.
        for (const QString& name :
             folder.entryList({QStringLiteral("encrypted_favorites.dat*"), QStringLiteral("secret.key*")},
                              QDir::AllEntries | QDir::Hidden | QDir::System))
            remove_any(folder.filePath(name));
    }

    // The backups in the root folder, by name.
    static QStringList backups()
    {
        // Sorted by name, so that a test can compare the list with a fixed one.
        return QDir(root()).entryList({QStringLiteral("*.bak*")}, QDir::AllEntries | QDir::Hidden | QDir::System,
                                      QDir::Name);
    }

    // The window with its first (failing) catalogue load delivered, so that no late delivery of
    // it rebuilds the tree under a test. A slow name lookup can hold that load for seconds.
    void open_window()
    {
        // SetUp removed the catalogue cache, so the tree starts empty and its first top-level item
        // is the sign that the load was delivered.
        window = make_window();
        ASSERT_TRUE(wait_until([&] { return window->tree_widget->topLevelItemCount() >= 1; }, 30000));
    }

    void press(int key) { QTest::keyClick(window.get(), static_cast<Qt::Key>(key)); }

    // Searches all levels of the tree for the exact text. Returns null when there is no match and
    // also when there are several, so a test cannot pick one of two namesakes by chance.
    QTreeWidgetItem* item_named(const QString& text) const
    {
        const QList<QTreeWidgetItem*> found =
            window->tree_widget->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
        return found.size() == 1 ? found.first() : nullptr;
    }

    QStringList top_level_texts() const
    {
        QStringList texts;
        for (int i = 0; i < window->tree_widget->topLevelItemCount(); ++i)
            texts << window->tree_widget->topLevelItem(i)->text(0);
        return texts;
    }

    // The tree read as a favorites list: names and streams in display order. It also expects every
    // item to be without children, since favorites are shown flat.
    Favorites favorites_view() const
    {
        Favorites shown;
        for (int i = 0; i < window->tree_widget->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = window->tree_widget->topLevelItem(i);
            EXPECT_EQ(item->childCount(), 0);
            shown.emplace_back(item->text(0), item->data(0, Qt::UserRole).toString());
        }
        return shown;
    }

    // A top-level item made current with a stream that plays, then F3's action.
    void add_directly(const QString& name, const QString& stream)
    {
        // Calls the action itself instead of sending the key, so the confirmation that F3 speaks
        // afterwards is absent and only the action's own speech is heard. The tree takes ownership
        // of the item.
        auto* item = new QTreeWidgetItem(QStringList{name});
        window->tree_widget->addTopLevelItem(item);
        window->tree_widget->setCurrentItem(item);
        window->current_stream = stream;
        window->add_to_favorites();
    }

    std::unique_ptr<BoxCloser> boxes;
};

// A small catalogue on the fake server: a folder with one station and a station at the root, each
// playlist pointing at a short WAV on the same server.
class FavoritesCatalogueTest : public FavoritesTest {
protected:
    void SetUp() override
    {
        FavoritesTest::SetUp();
        ASSERT_TRUE(tree.isValid());
        server.set_reply(QStringLiteral("/streams/jazz.wav"), 200, silence_wav(), "audio/wav");
        server.set_reply(QStringLiteral("/streams/news.wav"), 200, silence_wav(), "audio/wav");
        jazz_stream = server.url(QStringLiteral("/streams/jazz.wav"));
        news_stream = server.url(QStringLiteral("/streams/news.wav"));
        write_file(tree.filePath(QStringLiteral("Джаз/Jazz Club.m3u")), "#EXTM3U\n" + jazz_stream.toUtf8() + "\n");
        write_file(tree.filePath(QStringLiteral("News.m3u")), "#EXTM3U\n" + news_stream.toUtf8() + "\n");
        server.serve_tree(tree.path());
        news_playlist = server.catalogue_url() + QStringLiteral("News.m3u");

        // Who fetched the playlist: libmpv names itself, the window's own fetch sends no agent.
        server.handle(QStringLiteral("/server/db/News.m3u"),
                      [this](const httplib::Request& request, httplib::Response& response) {
                          {
                              std::lock_guard<std::mutex> lock(agents_mutex);
                              news_agents << QString::fromStdString(request.get_header_value("User-Agent"));
                          }
                          response.set_content("#EXTM3U\n" + news_stream.toStdString() + "\n", "audio/x-mpegurl");
                      });
    }

    void load_catalogue()
    {
        // The constructor's failing load has to be over before the address is changed, or its late
        // delivery could interfere with the catalogue loaded here.
        open_window();
        // Without a sound card libmpv would drop the audio and end each stream at once.
        window->player->set_property(QStringLiteral("ao"), QStringLiteral("null"));
        window->show();
        window->server_url = server.catalogue_url();
        window->load_streams();
        // The News item can only come from the fake server, since the first load fails and the
        // cache was removed.
        ASSERT_TRUE(wait_until([&] { return item_named(QStringLiteral("News")) != nullptr; }));
        // Kept so that tests can show later that the catalogue is unchanged on screen.
        catalogue_texts = top_level_texts();
        ASSERT_TRUE(item_named(QStringLiteral("Jazz Club")));
        take_spoken();
    }

    // Enter on a catalogue station, through its folder when it has one, until libmpv has it.
    void play(const QString& station, const QString& expected_stream)
    {
        QTreeWidgetItem* item = item_named(station);
        ASSERT_NE(item, nullptr);
        if (QTreeWidgetItem* folder = item->parent()) {
            window->tree_widget->setCurrentItem(folder);
            press(Qt::Key_Return);
        }
        window->tree_widget->setCurrentItem(item);
        press(Qt::Key_Return);
        ASSERT_EQ(window->current_stream, expected_stream);
        ASSERT_TRUE(wait_until([&] { return window->player->get_property(QStringLiteral("path")) == expected_stream; }))
            << window->player->get_property(QStringLiteral("path")).value_or(QStringLiteral("<none>")).toStdString();
        take_spoken();
    }

    // Returns a copy made under the lock, so the caller can go through it while the server goes on
    // adding.
    QStringList agents_of_news()
    {
        std::lock_guard<std::mutex> lock(agents_mutex);
        return news_agents;
    }

    QTemporaryDir tree;
    QString jazz_stream;
    QString news_stream;
    QString news_playlist;
    QStringList catalogue_texts;
    std::mutex agents_mutex;
    QStringList news_agents;
    // Last, so that it stops before what its handler touches goes away.
    FakeServer server;
};

// For boxes whose whole text is known. Load and save failures end in a reason that varies, so
// their tests check the beginning of the text instead.
void expect_box(const SeenBox& box, QMessageBox::Icon icon, const QString& title, const QString& text,
                const QWidget* parent)
{
    EXPECT_EQ(box.icon, icon);
    EXPECT_EQ(box.title, title);
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.parent, parent);
    EXPECT_TRUE(box.modal);
    EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

const QString kNoFavoritesText = QStringLiteral("В избранном нет станций.");

}  // namespace

// ---- Favorites as a user meets them ------------------------------------------------------------

TEST_F(FavoritesCatalogueTest, F2WithoutFavoritesKeepsTheCatalogueAndPlaysDirectly)
{
    load_catalogue();

    press(Qt::Key_F2);
    std::vector<SeenBox> seen = boxes->take();
    ASSERT_EQ(seen.size(), 1u);
    expect_box(seen[0], QMessageBox::Information, QStringLiteral("Избранное"), kNoFavoritesText, window.get());
    EXPECT_FALSE(seen[0].spoken_while_open.contains(QStringLiteral("Избранное")));
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Избранное")});
    EXPECT_TRUE(window->in_favorites_mode);
    EXPECT_EQ(top_level_texts(), catalogue_texts);

    // In favorites mode the playlist URL goes to libmpv as it is; the window fetches nothing.
    window->tree_widget->setCurrentItem(item_named(QStringLiteral("News")));
    take_spoken();
    press(Qt::Key_Return);
    EXPECT_EQ(window->current_stream, news_playlist);
    ASSERT_TRUE(wait_until([&] { return !agents_of_news().isEmpty(); }));
    for (const QString& agent : agents_of_news())
        EXPECT_TRUE(agent.startsWith(kMpvAgentPrefix))
            << "fetched by another than libmpv, agent \"" << agent.toStdString() << '"';

    // F3 adds nothing in favorites mode, yet confirms as always.
    take_spoken();
    press(Qt::Key_F3);
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("News добавлено в избранное")});
    EXPECT_TRUE(window->favorites.empty());
    EXPECT_FALSE(QFileInfo::exists(favorites_path()));

    press(Qt::Key_F2);
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_FALSE(window->in_favorites_mode);
    EXPECT_EQ(top_level_texts(), catalogue_texts);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Главное меню программы")});
}

TEST_F(FavoritesCatalogueTest, F3BeforeAnythingPlayedWarnsThenConfirmsTheName)
{
    // An item is selected but nothing has been played, so there is no stream to store. The warning
    // comes first, and the key's usual confirmation follows once it is closed.
    load_catalogue();
    window->tree_widget->setCurrentItem(item_named(QStringLiteral("News")));
    take_spoken();

    press(Qt::Key_F3);
    std::vector<SeenBox> seen = boxes->take();
    ASSERT_EQ(seen.size(), 1u);
    expect_box(seen[0], QMessageBox::Warning, QStringLiteral("Ошибка"),
               QStringLiteral("Сначала запустите станцию перед добавлением в избранное."), window.get());
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("News добавлено в избранное")});
    EXPECT_TRUE(window->favorites.empty());
    EXPECT_FALSE(QFileInfo::exists(favorites_path()));
    // A refused addition must not create a key either.
    EXPECT_FALSE(QFileInfo::exists(key_path()));
}

TEST_F(FavoritesCatalogueTest, F3StoresThePlayingStreamOnceAndAFolderByItsName)
{
    load_catalogue();
    play(QStringLiteral("Jazz Club"), jazz_stream);

    press(Qt::Key_F3);
    EXPECT_TRUE(boxes->take().empty());
    // Two messages: the first from the addition itself, the second from the F3 key, which speaks
    // whether or not something was added.
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Станция Jazz Club добавлена в избранное"),
                                          QStringLiteral("Jazz Club добавлено в избранное")}));
    EXPECT_EQ(window->favorites, (Favorites{{QStringLiteral("Jazz Club"), jazz_stream}}));
    EXPECT_EQ(stored_favorites(), object_of({{"Jazz Club", jazz_stream}}));

    // A second F3 on the same name writes nothing: every write would make a new token.
    const QByteArray token = file_bytes(favorites_path());
    press(Qt::Key_F3);
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Jazz Club добавлено в избранное")});
    EXPECT_EQ(window->favorites.size(), 1u);
    // Fernet puts a random vector into each token, so even unchanged favorites would give other
    // bytes if they were written again. Equal bytes mean that no write took place.
    EXPECT_EQ(file_bytes(favorites_path()), token);

    // The folder is stored under its own name with the stream that still plays.
    window->tree_widget->setCurrentItem(item_named(QStringLiteral("Джаз")));
    take_spoken();
    press(Qt::Key_F3);
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Станция Джаз добавлена в избранное"),
                                          QStringLiteral("Джаз добавлено в избранное")}));
    // Both names carry the jazz stream: the name comes from the selected item, the address from
    // what is playing.
    const Favorites expected{{QStringLiteral("Jazz Club"), jazz_stream}, {QStringLiteral("Джаз"), jazz_stream}};
    EXPECT_EQ(window->favorites, expected);
    EXPECT_EQ(stored_favorites(), object_of({{"Jazz Club", jazz_stream}, {"Джаз", jazz_stream}}));

    // Shown by F2 in the same order, each playing its stored stream.
    press(Qt::Key_F2);
    EXPECT_EQ(favorites_view(), expected);
    // Entering the mode selects nothing, so tests that remove a favorite first have to make an
    // item current.
    EXPECT_EQ(window->tree_widget->currentItem(), nullptr);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Избранное")});
}

TEST_F(FavoritesCatalogueTest, F4OutsideFavoritesModeRemovesNothing)
{
    // One favorite is stored, then F4 is pressed in the catalogue on the item of the same name.
    // The key speaks its confirmation, while list, file and tree stay as they were.
    load_catalogue();
    play(QStringLiteral("News"), news_stream);
    press(Qt::Key_F3);
    const QByteArray token = file_bytes(favorites_path());
    take_spoken();

    press(Qt::Key_F4);
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("News удалено из избранного")});
    EXPECT_EQ(window->favorites, (Favorites{{QStringLiteral("News"), news_stream}}));
    EXPECT_EQ(file_bytes(favorites_path()), token);
    EXPECT_EQ(top_level_texts(), catalogue_texts);
}

TEST_F(FavoritesCatalogueTest, RemovingTheLastFavoriteLeavesAnEmptyStoreAndTheBox)
{
    // Brings the list down from one entry to none while the mode is on.
    load_catalogue();
    play(QStringLiteral("News"), news_stream);
    press(Qt::Key_F3);
    press(Qt::Key_F2);
    ASSERT_EQ(favorites_view(), (Favorites{{QStringLiteral("News"), news_stream}}));
    window->tree_widget->setCurrentItem(window->tree_widget->topLevelItem(0));
    take_spoken();

    press(Qt::Key_F4);
    std::vector<SeenBox> seen = boxes->take();
    ASSERT_EQ(seen.size(), 1u);
    expect_box(seen[0], QMessageBox::Information, QStringLiteral("Избранное"), kNoFavoritesText, window.get());
    // The box opens during the removal, before the key's confirmation is spoken.
    EXPECT_FALSE(seen[0].spoken_while_open.contains(QStringLiteral("News удалено из избранного")));
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("News удалено из избранного")});
    // The tree ends up empty, whereas entering the mode without favorites leaves the catalogue on
    // screen.
    EXPECT_EQ(window->tree_widget->topLevelItemCount(), 0);
    EXPECT_TRUE(window->in_favorites_mode);
    EXPECT_TRUE(window->favorites.empty());
    // The store is written as an empty map and not deleted, so the removed station does not return
    // at the next start.
    EXPECT_EQ(stored_favorites(), token_store::Value::object());
}

TEST_F(FavoritesCatalogueTest, ANameRemovedAndAddedAgainGoesToTheEnd)
{
    load_catalogue();
    play(QStringLiteral("Jazz Club"), jazz_stream);
    for (const QString& name : {QStringLiteral("Jazz Club"), QStringLiteral("Джаз"), QStringLiteral("News")}) {
        window->tree_widget->setCurrentItem(item_named(name));
        press(Qt::Key_F3);
    }
    ASSERT_EQ(window->favorites.size(), 3u);

    press(Qt::Key_F2);
    window->tree_widget->setCurrentItem(window->tree_widget->topLevelItem(0));
    take_spoken();
    press(Qt::Key_F4);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Jazz Club удалено из избранного")});
    EXPECT_EQ(favorites_view(),
              (Favorites{{QStringLiteral("Джаз"), jazz_stream}, {QStringLiteral("News"), jazz_stream}}));

    press(Qt::Key_F2);
    play(QStringLiteral("News"), news_stream);
    window->tree_widget->setCurrentItem(item_named(QStringLiteral("Jazz Club")));
    press(Qt::Key_F3);
    const Favorites expected{{QStringLiteral("Джаз"), jazz_stream},
                             {QStringLiteral("News"), jazz_stream},
                             {QStringLiteral("Jazz Club"), news_stream}};
    EXPECT_EQ(window->favorites, expected);
    EXPECT_EQ(stored_favorites(),
              object_of({{"Джаз", jazz_stream}, {"News", jazz_stream}, {"Jazz Club", news_stream}}));
    press(Qt::Key_F2);
    EXPECT_EQ(favorites_view(), expected);
    EXPECT_TRUE(boxes->take().empty());
}

TEST_F(FavoritesTest, F3AndF4WithoutACurrentItemChangeNothing)
{
    open_window();
    window->tree_widget->setCurrentItem(nullptr);
    // A stream is set, so the missing selection is the one reason left for the keys to do nothing.
    window->current_stream = QStringLiteral("http://127.0.0.1:9/stream");
    for (const int key : {Qt::Key_F3, Qt::Key_F4}) {
        // Names the key in a failure message, since both run through the same checks.
        SCOPED_TRACE(key);
        take_spoken();
        press(key);
        EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Нет выбранной станции")});
        EXPECT_TRUE(boxes->take().empty());
        EXPECT_TRUE(window->favorites.empty());
        EXPECT_FALSE(QFileInfo::exists(favorites_path()));
    }
}

// ---- The store across runs ---------------------------------------------------------------------

TEST_F(FavoritesTest, SavedFavoritesAreReadBackInOrderByANewWindow)
{
    open_window();
    EXPECT_FALSE(QFileInfo::exists(key_path()));
    // The names are out of alphabetical order and differ in case and in outer blanks, so sorting,
    // trimming or folding them would show. The addresses cover Cyrillic, quotes, blanks and
    // backslashes.
    const Favorites added{{QStringLiteral("Zebra FM"), QStringLiteral("http://127.0.0.1:9/zebra")},
                          {QStringLiteral("Авторадио"), QStringLiteral("http://127.0.0.1:9/авто radio?x=1&y=\"2\"")},
                          {QStringLiteral("  alpha  "), QStringLiteral("/home/user/Музыка/song.mp3")},
                          {QStringLiteral("Alpha"), QStringLiteral("C:\\Музыка\\list.m3u")}};
    for (const auto& [name, stream] : added)
        add_directly(name, stream);
    EXPECT_TRUE(boxes->take().empty());
    ASSERT_EQ(window->favorites, added);
    // Destroying the window ends the first run; the next one has the files alone to start from.
    window.reset();

    // The key file holds the key alone; the data file shows none of the names.
    const QByteArray key = file_bytes(key_path());
    // A Fernet key is 32 bytes in base64: eleven groups of four characters make 44, and the last
    // group ends in one "=".
    EXPECT_EQ(key.size(), 44);
    EXPECT_TRUE(key.endsWith('='));
    const QByteArray token = file_bytes(favorites_path());
    // Searched for in Latin and in Cyrillic letters, the latter as UTF-8 bytes.
    EXPECT_FALSE(token.contains("Zebra"));
    EXPECT_FALSE(token.contains(QStringLiteral("Авторадио").toUtf8()));

    open_window();
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_EQ(window->favorites, added);
    EXPECT_FALSE(window->in_favorites_mode);
    EXPECT_EQ(file_bytes(key_path()), key);
    EXPECT_EQ(file_bytes(favorites_path()), token);  // reading never writes

    window->toggle_favorites_mode();
    EXPECT_EQ(favorites_view(), added);

    // A store that was read is written over in place; nothing is kept aside.
    window->toggle_favorites_mode();
    // A save after a successful load keeps the key and makes no backup, unlike the first save
    // after a failed one.
    add_directly(QStringLiteral("More"), QStringLiteral("http://127.0.0.1:9/more"));
    EXPECT_EQ(window->favorites.size(), added.size() + 1);
    EXPECT_EQ(file_bytes(key_path()), key);
    EXPECT_TRUE(backups().isEmpty());
}

// A store written by the program and kept in tests/data: every user's store is such a pair, and a
// change of the stored form must not leave it unreadable.
TEST_F(FavoritesTest, AStoreWrittenByTheProgramOpensToItsEntries)
{
    const QByteArray token = stored_token();
    const QByteArray key = stored_key();
    ASSERT_FALSE(token.isEmpty());
    ASSERT_EQ(key.size(), 44);
    write_file(favorites_path(), token);
    write_file(key_path(), key);

    open_window();
    EXPECT_TRUE(boxes->take().empty());
    const Favorites expected = stored_entries();
    EXPECT_EQ(window->favorites, expected);
    window->toggle_favorites_mode();
    EXPECT_EQ(favorites_view(), expected);
    EXPECT_EQ(file_bytes(favorites_path()), token);
    EXPECT_EQ(file_bytes(key_path()), key);

    // The next save keeps the store's key and sets nothing aside.
    window->toggle_favorites_mode();
    add_directly(QStringLiteral("More"), QStringLiteral("http://127.0.0.1:9/more"));
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_EQ(file_bytes(key_path()), key);
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_EQ(stored_favorites().size(), expected.size() + 1);
}

TEST_F(FavoritesTest, NoKeyFileBeforeTheFirstAdd)
{
    open_window();
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_TRUE(window->favorites.empty());

    // Showing the empty favorites and a refused add touch no file.
    window->toggle_favorites_mode();
    window->toggle_favorites_mode();
    auto* item = new QTreeWidgetItem(QStringList{QStringLiteral("Rock FM")});
    window->tree_widget->addTopLevelItem(item);
    window->tree_widget->setCurrentItem(item);
    window->add_to_favorites();
    window->current_stream = QString();
    window->add_to_favorites();
    std::vector<SeenBox> seen = boxes->take();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].text, kNoFavoritesText);
    for (const SeenBox& refused : {seen[1], seen[2]})
        expect_box(refused, QMessageBox::Warning, QStringLiteral("Ошибка"),
                   QStringLiteral("Сначала запустите станцию перед добавлением в избранное."), window.get());
    EXPECT_TRUE(window->favorites.empty());
    EXPECT_FALSE(QFileInfo::exists(key_path()));
    EXPECT_FALSE(QFileInfo::exists(favorites_path()));

    window->current_stream = QStringLiteral("http://127.0.0.1:9/rock");
    window->add_to_favorites();
    EXPECT_TRUE(QFileInfo::exists(key_path()));
    // The key is the owner's alone.
    EXPECT_EQ(
        QFileInfo(key_path()).permissions()
            & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser),
        QFileDevice::Permissions());
    EXPECT_EQ(stored_favorites(), object_of({{"Rock FM", QStringLiteral("http://127.0.0.1:9/rock")}}));
}

TEST_F(FavoritesTest, ADataFileWithoutItsKeyStartsEmptyAndIsKeptAsideByTheFirstAdd)
{
    open_window();
    add_directly(QStringLiteral("Old One"), QStringLiteral("http://127.0.0.1:9/old1"));
    add_directly(QStringLiteral("Old Two"), QStringLiteral("http://127.0.0.1:9/old2"));
    window.reset();
    const QByteArray old_key = file_bytes(key_path());
    const QByteArray old_token = file_bytes(favorites_path());
    ASSERT_TRUE(QFile::remove(key_path()));

    open_window();
    std::vector<SeenBox> seen = boxes->take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(seen[0].title, QStringLiteral("Ошибка"));
    EXPECT_TRUE(seen[0].text.startsWith(QStringLiteral("Не удалось загрузить избранное: ")))
        << seen[0].text.toStdString();
    EXPECT_EQ(seen[0].parent, window.get());
    EXPECT_TRUE(window->favorites.empty());
    // Loading makes no key: one made now would be filed later as if it were this data's own.
    EXPECT_TRUE(seen[0].text.contains(QDir::toNativeSeparators(key_path()))) << seen[0].text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(key_path()));
    EXPECT_EQ(file_bytes(favorites_path()), old_token);

    // The data is kept aside alone, so that its own key file can be put back beside it.
    add_directly(QStringLiteral("New"), QStringLiteral("http://127.0.0.1:9/new"));
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_EQ(stored_favorites(), object_of({{"New", QStringLiteral("http://127.0.0.1:9/new")}}));
    EXPECT_NE(file_bytes(key_path()), old_key);
    EXPECT_EQ(backups(), QStringList{QStringLiteral("encrypted_favorites.dat.bak")});
    EXPECT_EQ(file_bytes(backup_of(favorites_path())), old_token);
    EXPECT_EQ(token_store::read(backup_of(favorites_path()), old_key),
              object_of({{"Old One", QStringLiteral("http://127.0.0.1:9/old1")},
                         {"Old Two", QStringLiteral("http://127.0.0.1:9/old2")}}));
}

namespace {

// Backups of earlier failed starts that the next one must step over, and the number it then takes.
struct KeptAsideCase {
    const char* name;
    std::vector<const char*> earlier_backups;
    // The number expected for both files of the new pair; 1 stands for the plain ".bak".
    int number;
};

// Without this GoogleTest would print the bytes of the struct in its messages. It stands in the
// type's own namespace, where the lookup finds it.
void PrintTo(const KeptAsideCase& c, std::ostream* os)
{
    *os << c.name;
}

// Joins the favorites fixture to a parameter, so every case starts from a cleared store.
class FavoritesKeptAsideTest : public FavoritesTest, public ::testing::WithParamInterface<KeptAsideCase> {};

}  // namespace

// Two favorites under their key, then the key file replaced: the load fails, and the first F3 must
// not turn the store into a one-entry map under a new key.
TEST_P(FavoritesKeptAsideTest, F3AfterAFailedLoadKeepsBothFilesAsideByteForByte)
{
    // The store is written with the first key, and then a second, well-formed key takes its place.
    // Both files are sound in themselves but do not belong together.
    const QByteArray key = fernet::generate_key();
    const token_store::Value kept = object_of({{"Radio One", QStringLiteral("http://127.0.0.1:9/one")},
                                               {"Радио Два", QStringLiteral("http://127.0.0.1:9/два")}});
    write_file(key_path(), key);
    token_store::write(favorites_path(), key, kept);
    const QByteArray token = file_bytes(favorites_path());
    const QByteArray other_key = fernet::generate_key();
    write_file(key_path(), other_key);
    // Every earlier backup holds its own name as content, so an overwritten or exchanged one would
    // be noticed below.
    for (const char* name : GetParam().earlier_backups)
        write_file(QDir(root()).filePath(QString::fromUtf8(name)), QByteArray("earlier ") + name);

    open_window();
    // The box of the failed load. Taking it here leaves the record empty for the check after F3.
    ASSERT_EQ(boxes->take().size(), 1u);
    auto* item = new QTreeWidgetItem(QStringList{QStringLiteral("Jazz FM")});
    window->tree_widget->addTopLevelItem(item);
    window->tree_widget->setCurrentItem(item);
    window->current_stream = QStringLiteral("http://127.0.0.1:9/jazz");
    take_spoken();
    QTest::keyClick(window.get(), Qt::Key_F3);

    EXPECT_TRUE(boxes->take().empty());
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Станция Jazz FM добавлена в избранное"),
                                          QStringLiteral("Jazz FM добавлено в избранное")}));
    EXPECT_EQ(stored_favorites(), object_of({{"Jazz FM", QStringLiteral("http://127.0.0.1:9/jazz")}}));
    const int number = GetParam().number;
    EXPECT_EQ(file_bytes(backup_of(favorites_path(), number)), token);
    EXPECT_EQ(file_bytes(backup_of(key_path(), number)), other_key);
    // Opens the kept token with the key it was written under. The key kept beside it is the
    // foreign one that was in place at the load.
    EXPECT_EQ(token_store::read(backup_of(favorites_path(), number), key), kept);
    for (const char* name : GetParam().earlier_backups)
        EXPECT_EQ(file_bytes(QDir(root()).filePath(QString::fromUtf8(name))), QByteArray("earlier ") + name);
    // The earlier backups plus one new data file and one new key file: 0 + 2, or 2 + 2 in the
    // other cases.
    EXPECT_EQ(backups().size(), GetParam().earlier_backups.size() + 2);
}

// In HalfPairs the data file has taken number 1 and the key file number 2, so 3 is the first
// number free for both. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Backups, FavoritesKeptAsideTest,
    ::testing::Values(KeptAsideCase{"None", {}, 1},
                      KeptAsideCase{"APair", {"encrypted_favorites.dat.bak", "secret.key.bak"}, 2},
                      // A number that either file has taken is skipped for both, so that pairs match.
                      KeptAsideCase{"HalfPairs", {"encrypted_favorites.dat.bak", "secret.key.bak.2"}, 3}),
    [](const ::testing::TestParamInfo<KeptAsideCase>& info) { return std::string(info.param.name); });

namespace {

// One kind of unreadable data file. The content is made by a function because the key is generated
// anew in every test and most kinds need a token made with it.
struct DamagedCase {
    const char* name;
    // The data file's content, given the store's key.
    std::function<QByteArray(const QByteArray& key)> content;
};

void PrintTo(const DamagedCase& c, std::ostream* os)
{
    *os << c.name;
}

class FavoritesDamagedTest : public FavoritesTest, public ::testing::WithParamInterface<DamagedCase> {};

// Returns empty bytes if the encryption fails and drops the reason, so that such a case would run
// with an empty data file.
QByteArray token_of(const QByteArray& key, const QByteArray& plaintext)
{
    QString error;
    return fernet::encrypt(key, plaintext, &error).value_or(QByteArray());
}

}  // namespace

TEST_P(FavoritesDamagedTest, ShowsTheLoadBoxAndKeepsTheFilesAsideAtTheNextSave)
{
    const QByteArray key = fernet::generate_key();
    write_file(key_path(), key);
    const QByteArray damaged = GetParam().content(key);
    write_file(favorites_path(), damaged);

    open_window();
    std::vector<SeenBox> seen = boxes->take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(seen[0].title, QStringLiteral("Ошибка"));
    EXPECT_TRUE(seen[0].text.startsWith(QStringLiteral("Не удалось загрузить избранное: ")))
        << seen[0].text.toStdString();
    EXPECT_EQ(seen[0].parent, window.get());
    EXPECT_TRUE(window->favorites.empty());

    // Showing favorites and a removal that finds nothing do not write.
    window->toggle_favorites_mode();
    window->remove_from_favorites();
    window->toggle_favorites_mode();
    boxes->take();
    EXPECT_EQ(file_bytes(favorites_path()), damaged);
    EXPECT_EQ(file_bytes(key_path()), key);

    add_directly(QStringLiteral("Fresh"), QStringLiteral("http://127.0.0.1:9/fresh"));
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_EQ(stored_favorites(), object_of({{"Fresh", QStringLiteral("http://127.0.0.1:9/fresh")}}));
    EXPECT_EQ(file_bytes(backup_of(favorites_path())), damaged);
    EXPECT_EQ(file_bytes(backup_of(key_path())), key);
    // A key that works is kept: the new data alone replaces the old, in one step.
    EXPECT_EQ(file_bytes(key_path()), key);

    // Only the first save after the failed load moves anything.
    add_directly(QStringLiteral("Fresher"), QStringLiteral("http://127.0.0.1:9/fresher"));
    EXPECT_EQ(backups(),
              (QStringList{QStringLiteral("encrypted_favorites.dat.bak"), QStringLiteral("secret.key.bak")}));
}

// The cases fail at successive stages of reading: the token's form, its signature, the text inside
// it, and finally the shape of the value, which must be a map from names to strings.
INSTANTIATE_TEST_SUITE_P(
    Files, FavoritesDamagedTest,
    ::testing::Values(
        DamagedCase{"NotAToken", [](const QByteArray&) { return QByteArray("this is no token at all"); }},
        DamagedCase{"Truncated",
                    [](const QByteArray& key) {
                        // 60 base64 characters hold at most 45 bytes, while a Fernet token has at
                        // least 73: 25 of header, 16 of ciphertext and 32 of signature. The
                        // signature is therefore cut off.
                        return token_of(key, token_store::serialize(object_of({{"A", QStringLiteral("x")}}))).left(60);
                    }},
        DamagedCase{"ForeignKey",
                    [](const QByteArray&) {
                        // A complete token, signed with a key that is not in the key file.
                        return token_of(fernet::generate_key(),
                                        token_store::serialize(object_of({{"A", QStringLiteral("x")}})));
                    }},
        DamagedCase{"NotASerialization", [](const QByteArray& key) { return token_of(key, "{\"A\": \"x\""); }},
        DamagedCase{"AList",
                    [](const QByteArray& key) {
                        // Decrypts and parses, but is a list where a map is expected.
                        return token_of(key, token_store::serialize(token_store::Value::array({"A", "x"})));
                    }},
        DamagedCase{"ANestedMap",
                    [](const QByteArray& key) {
                        token_store::Value value = object_of({{"A", QStringLiteral("x")}});
                        // One good entry stands beside the bad one, so the test also shows that a
                        // partly usable map is refused as a whole.
                        value["B"] = object_of({{"C", QStringLiteral("y")}});
                        return token_of(key, token_store::serialize(value));
                    }}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return std::string(info.param.name); });

namespace {

// Tests may run as root, for whom permission bits stop no write; a directory standing where a file
// must be written refuses it for everyone.
struct UnwritableCase {
    const char* name;
    // A name in the root folder. SetUp clears the store beforehand, and TearDown removes the
    // directory again.
    const char* directory_in_the_way;
    bool load_box;  // a data file path that is a directory cannot be read either
};

void PrintTo(const UnwritableCase& c, std::ostream* os)
{
    *os << c.name;
}

class FavoritesUnwritableTest : public FavoritesTest, public ::testing::WithParamInterface<UnwritableCase> {};

}  // namespace

TEST_P(FavoritesUnwritableTest, EveryChangeShowsTheSaveBoxAndHoldsInMemory)
{
    ASSERT_TRUE(QDir().mkpath(QDir(root_folder()).filePath(QString::fromUtf8(GetParam().directory_in_the_way))));

    open_window();
    EXPECT_EQ(boxes->take().size(), GetParam().load_box ? 1u : 0u);
    take_spoken();

    const QString save_prefix = QStringLiteral("Не удалось сохранить избранное: ");
    auto expect_save_box = [&] {
        std::vector<SeenBox> seen = boxes->take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
        EXPECT_EQ(seen[0].title, QStringLiteral("Ошибка"));
        EXPECT_TRUE(seen[0].text.startsWith(save_prefix)) << seen[0].text.toStdString();
        EXPECT_GT(seen[0].text.size(), save_prefix.size());
        EXPECT_EQ(seen[0].parent, window.get());
    };

    // What could not be saved is not confirmed; the box has told the user.
    add_directly(QStringLiteral("One"), QStringLiteral("http://127.0.0.1:9/one"));
    expect_save_box();
    EXPECT_EQ(take_spoken(), QStringList{});
    add_directly(QStringLiteral("Two"), QStringLiteral("http://127.0.0.1:9/two"));
    expect_save_box();
    const Favorites both{{QStringLiteral("One"), QStringLiteral("http://127.0.0.1:9/one")},
                         {QStringLiteral("Two"), QStringLiteral("http://127.0.0.1:9/two")}};
    EXPECT_EQ(window->favorites, both);

    window->toggle_favorites_mode();
    EXPECT_EQ(favorites_view(), both);
    window->tree_widget->setCurrentItem(window->tree_widget->topLevelItem(0));
    take_spoken();
    // A removal that the store does not hold is not spoken as done either.
    QTest::keyClick(window.get(), Qt::Key_F4);
    expect_save_box();
    EXPECT_EQ(take_spoken(), QStringList{});
    EXPECT_EQ(favorites_view(), (Favorites{both[1]}));
    EXPECT_EQ(window->favorites, (Favorites{both[1]}));
    // Neither file was made beside the folder, nor was the folder moved.
    for (const QString& path : {favorites_path(), key_path()})
        EXPECT_EQ(QFileInfo(path).isDir(), path.endsWith(QString::fromUtf8(GetParam().directory_in_the_way)));
    EXPECT_TRUE(backups().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(RootFolder, FavoritesUnwritableTest,
                         ::testing::Values(UnwritableCase{"KeyFileIsADirectory", "secret.key", false},
                                           UnwritableCase{"DataFileIsADirectory", "encrypted_favorites.dat", true}),
                         [](const ::testing::TestParamInfo<UnwritableCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Saves that fail or are cut short ----------------------------------------------------------

namespace {

const QString kNewName = QStringLiteral("Jazz FM");
const QString kNewStream = QStringLiteral("http://127.0.0.1:9/jazz");
const QString kSaveBoxPrefix = QStringLiteral("Не удалось сохранить избранное: ");
const QStringList kAddedSpeech{QStringLiteral("Станция Jazz FM добавлена в избранное"),
                               QStringLiteral("Jazz FM добавлено в избранное")};

// What one name of the store (or of its backups) holds: nothing, a folder, or a file's bytes.
struct Entry {
    enum Kind { Missing, Folder, File } kind = Missing;
    QByteArray bytes;
    bool operator==(const Entry& other) const { return kind == other.kind && bytes == other.bytes; }
    bool operator!=(const Entry& other) const { return !(*this == other); }
};

void PrintTo(const Entry& entry, std::ostream* os)
{
    static const char* const kinds[] = {"missing", "folder", "file"};
    *os << kinds[entry.kind];
    if (entry.kind == Entry::File)
        *os << " of " << entry.bytes.size() << " bytes";
}

// Every name in the root folder that belongs to the favorites store: the two files, their
// backups, and temporary files of a save.
std::map<QString, Entry> store_on_disk()
{
    std::map<QString, Entry> entries;
    const QDir folder(root());
    for (const QString& name :
         folder.entryList({QStringLiteral("encrypted_favorites.dat*"), QStringLiteral("secret.key*")},
                          QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = folder.filePath(name);
        if (QFileInfo(path).isDir())
            entries[name] = Entry{Entry::Folder, {}};
        else
            entries[name] = Entry{Entry::File, file_bytes(path)};
    }
    return entries;
}

Entry entry_of(const std::map<QString, Entry>& entries, const QString& name)
{
    const auto found = entries.find(name);
    return found == entries.end() ? Entry{} : found->second;
}

QString data_name()
{
    return QStringLiteral("encrypted_favorites.dat");
}

QString key_name()
{
    return QStringLiteral("secret.key");
}

// How the root folder looks before the window starts.
struct StartCase {
    const char* name;
    std::function<void()> prepare;
    bool load_box;                   // the start shows the load box and an empty list
    std::vector<const char*> steps;  // the steps of the first save, in order
    // From which step on a kill leaves the new data beside the key it is to replace (-1: never),
    // and from which step on the names hold the new store.
    int data_before_key;
    int new_store;
};

void PrintTo(const StartCase* c, std::ostream* os)
{
    *os << c->name;
}

// A usable key that is not the store's own, and a key file that holds no usable key.
const QByteArray kForeignKeyText = fernet::generate_key();
const QByteArray kUnusableKeyText = QByteArray("not a key: too short, and not Base64 at all");

const StartCase kReadable{"Readable",
                          [] {
                              write_file(favorites_path(), stored_token());
                              write_file(key_path(), stored_key());
                          },
                          false,
                          {"data written", "data in place"},
                          -1,
                          1};
const StartCase kNoStore{"NoStore", [] {}, false, {"key written", "data written", "key in place", "data in place"},
                         -1,        3};
const StartCase kForeignKey{"ForeignKey",
                            [] {
                                write_file(favorites_path(), stored_token());
                                write_file(key_path(), kForeignKeyText);
                            },
                            true,
                            {"data kept aside", "key kept aside", "data written", "data in place"},
                            -1,
                            3};
const StartCase kKeyMissing{"KeyMissing",
                            [] { write_file(favorites_path(), stored_token()); },
                            true,
                            {"data kept aside", "key written", "data written", "data in place", "key in place"},
                            3,
                            4};
const StartCase kUnusableKey{
    "UnusableKey",
    [] {
        write_file(favorites_path(), stored_token());
        write_file(key_path(), kUnusableKeyText);
    },
    true,
    {"data kept aside", "key kept aside", "key written", "data written", "data in place", "key in place"},
    4,
    5};

// A folder in either file's place, as a user or another program may leave one.
const StartCase kDataFolder{"DataFolder",
                            [] {
                                QDir().mkpath(favorites_path());
                                write_file(key_path(), stored_key());
                            },
                            true,
                            {},
                            -1,
                            -1};
const StartCase kKeyFolder{"KeyFolder",
                           [] {
                               write_file(favorites_path(), stored_token());
                               QDir().mkpath(key_path());
                           },
                           true,
                           {},
                           -1,
                           -1};

class FavoritesSaveTest : public FavoritesTest {
protected:
    void TearDown() override
    {
        set_favorites_save_observer_for_tests({});
        FavoritesTest::TearDown();
    }

    // Starts the window on the prepared folder and notes what it loaded.
    void start(const StartCase& start_case)
    {
        start_case.prepare();
        before = store_on_disk();
        open_window();
        const std::vector<SeenBox> seen = boxes->take();
        ASSERT_EQ(seen.size(), start_case.load_box ? 1u : 0u);
        if (start_case.load_box) {
            EXPECT_TRUE(seen[0].text.startsWith(QStringLiteral("Не удалось загрузить избранное: ")))
                << seen[0].text.toStdString();
            EXPECT_TRUE(window->favorites.empty());
        }
        loaded = window->favorites;
        // Loading writes nothing, and makes no key.
        EXPECT_EQ(store_on_disk(), before);
        take_spoken();
    }

    // F3 as the user presses it, on a new station that plays.
    void press_f3(const QString& name = kNewName, const QString& stream = kNewStream)
    {
        auto* item = new QTreeWidgetItem(QStringList{name});
        window->tree_widget->addTopLevelItem(item);
        window->tree_widget->setCurrentItem(item);
        window->current_stream = stream;
        take_spoken();
        QTest::keyClick(window.get(), Qt::Key_F3);
    }

    // After a save that did not happen: the save box, no word of an addition.
    void expect_refused(const QStringList& spoken)
    {
        const std::vector<SeenBox> seen = boxes->take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(seen[0].text.startsWith(kSaveBoxPrefix)) << seen[0].text.toStdString();
        EXPECT_GT(seen[0].text.size(), kSaveBoxPrefix.size());
        EXPECT_EQ(spoken, QStringList{});
    }

    // A new window on what is on disk now loads what the first one loaded.
    void expect_next_start_as_before(bool load_box)
    {
        window.reset();
        open_window();
        EXPECT_EQ(boxes->take().size(), load_box ? 1u : 0u);
        EXPECT_EQ(window->favorites, loaded);
    }

    // A save that works at last: afterwards the old store is either read back or kept aside
    // whole, byte for byte, beside the new one.
    void expect_nothing_lost(const StartCase& start_case)
    {
        boxes->take();
        press_f3(QStringLiteral("Later FM"), QStringLiteral("http://127.0.0.1:9/later"));
        EXPECT_TRUE(boxes->take().empty());
        EXPECT_TRUE(take_spoken().contains(QStringLiteral("Later FM добавлено в избранное")));
        window.reset();
        open_window();
        EXPECT_TRUE(boxes->take().empty());
        ASSERT_FALSE(window->favorites.empty());
        EXPECT_EQ(window->favorites.back().first, QStringLiteral("Later FM"));
        // The map that this start loaded was stored whole, with the new station.
        QStringList names;
        for (const auto& entry : window->favorites)
            names << entry.first;
        QStringList expected_names;
        for (const auto& entry : loaded)
            expected_names << entry.first;
        expected_names << QStringLiteral("Later FM");
        EXPECT_EQ(names, expected_names);
        EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), window->favorites.begin()));
        if (!start_case.load_box)
            return;
        // Some numbered pair of backups is the first start's pair, its key file only where it had one.
        const std::map<QString, Entry> now = store_on_disk();
        const Entry old_data = entry_of(before, data_name());
        const Entry old_key = entry_of(before, key_name());
        bool found = false;
        for (int number = 1; number < 10 && !found; ++number)
            found = entry_of(now, backup_of(data_name(), number)) == old_data
                    && entry_of(now, backup_of(key_name(), number)) == old_key;
        EXPECT_TRUE(found) << "the first start's store is kept nowhere";
    }

    std::map<QString, Entry> before;
    Favorites loaded;
};

// ---- A fault in the root folder --------------------------------------------------------------

// Size limit of every file the process writes: past it, a write fails as on a full disk. The new
// store is made larger than the limit; the old files and the speech log stay below it.
constexpr rlim_t kFullDiskLimit = 64 * 1024;
const QString kLargeStream = QStringLiteral("http://127.0.0.1:9/") + QString(96 * 1024, QLatin1Char('x'));

class DiskFull {
public:
    DiskFull()
    {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_limit_);
        rlimit limit = old_limit_;
        limit.rlim_cur = kFullDiskLimit;
        active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~DiskFull()
    {
        setrlimit(RLIMIT_FSIZE, &old_limit_);
        std::signal(SIGXFSZ, old_handler_);
    }
    bool active() const { return active_; }

private:
    rlimit old_limit_{};
    void (*old_handler_)(int) = nullptr;
    bool active_ = false;
};

struct FaultCase {
    const char* name;
    const StartCase* start;
    // What stands in the save's way; false when this machine cannot make the fault.
    std::function<bool()> apply;
    std::function<void()> remove;
    bool saved;
    bool large_new_store = false;  // the new station's stream does not fit under the size limit
    bool removable = true;         // after remove(), a save works
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class FavoritesFaultTest : public FavoritesSaveTest, public ::testing::WithParamInterface<FaultCase> {};

bool make_immutable(const QString& path)
{
    return set_immutable(path, true);
}

}  // namespace

TEST_P(FavoritesFaultTest, TheStoreOnDiskIsTheOldOrTheNewAndOnlyASaveIsConfirmed)
{
    const FaultCase& fault = GetParam();
    start(*fault.start);
    if (!fault.apply())
        GTEST_SKIP() << "this machine cannot make the fault " << fault.name;
    const std::map<QString, Entry> at_start = before;
    before = store_on_disk();

    if (fault.large_new_store) {
        std::unique_ptr<DiskFull> disk_full = std::make_unique<DiskFull>();
        ASSERT_TRUE(disk_full->active());
        press_f3(kNewName, kLargeStream);
        // Speech still reaches its log under the limit, so silence below is no lost line.
        speak(QStringLiteral("probe"));
        const QStringList spoken = take_spoken();
        disk_full.reset();
        ASSERT_TRUE(spoken.contains(QStringLiteral("probe")));
        QStringList without_probe = spoken;
        without_probe.removeAll(QStringLiteral("probe"));
        expect_refused(without_probe);
    } else {
        press_f3();
        const QStringList spoken = take_spoken();
        if (fault.saved) {
            EXPECT_TRUE(boxes->take().empty());
            EXPECT_EQ(spoken, kAddedSpeech);
        } else {
            expect_refused(spoken);
        }
    }
    fault.remove();
    if (!fault.saved) {
        // Both files where they were, nothing beside them; the next start loads what this one did.
        EXPECT_EQ(store_on_disk(), before);
        // A second F3 on the name that only the memory holds is not confirmed either.
        fault.apply();
        press_f3();
        EXPECT_EQ(take_spoken(), QStringList{});
        EXPECT_TRUE(boxes->take().empty());
        fault.remove();
        EXPECT_EQ(store_on_disk(), before);
        before = at_start;
        expect_next_start_as_before(fault.start->load_box);
        if (fault.removable)
            expect_nothing_lost(*fault.start);
        return;
    }
    const std::map<QString, Entry> now = store_on_disk();
    Favorites expected = loaded;
    expected.emplace_back(kNewName, kNewStream);
    EXPECT_EQ(token_store::read(favorites_path(), file_bytes(key_path())), [&] {
        token_store::Value value = token_store::Value::object();
        for (const auto& [name, stream] : expected)
            value[name.toStdString()] = stream.toStdString();
        return value;
    }());
    // A key made by the save, also one that replaced an unusable key file, is the owner's alone.
    if (entry_of(now, key_name()) != entry_of(before, key_name())) {
        EXPECT_EQ(
            QFileInfo(key_path()).permissions()
                & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser),
            QFileDevice::Permissions());
    }
    if (fault.start->load_box) {
        EXPECT_EQ(entry_of(now, backup_of(data_name(), 1)), entry_of(before, data_name()));
        EXPECT_EQ(entry_of(now, backup_of(key_name(), 1)), entry_of(before, key_name()));
    }
    window.reset();
    open_window();
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_EQ(window->favorites, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FavoritesFaultTest,
    ::testing::Values(FaultCase{"ImmutableDataReadable", &kReadable, [] { return make_immutable(favorites_path()); },
                                [] { set_immutable(favorites_path(), false); }, false},
                      FaultCase{"ImmutableDataForeignKey", &kForeignKey,
                                [] { return make_immutable(favorites_path()); },
                                [] { set_immutable(favorites_path(), false); }, false},
                      FaultCase{"ImmutableDataKeyMissing", &kKeyMissing,
                                [] { return make_immutable(favorites_path()); },
                                [] { set_immutable(favorites_path(), false); }, false},
                      // A key that works is kept as it is: the immutable file is no obstacle.
                      FaultCase{"ImmutableKeyReadable", &kReadable, [] { return make_immutable(key_path()); },
                                [] { set_immutable(key_path(), false); }, true},
                      FaultCase{"ImmutableKeyForeignKey", &kForeignKey, [] { return make_immutable(key_path()); },
                                [] { set_immutable(key_path(), false); }, true},
                      // A key that must be replaced cannot be.
                      FaultCase{"ImmutableKeyUnusable", &kUnusableKey, [] { return make_immutable(key_path()); },
                                [] { set_immutable(key_path(), false); }, false},
                      FaultCase{"DiskFullReadable", &kReadable, [] { return true; }, [] {}, false, true},
                      FaultCase{"DiskFullNoStore", &kNoStore, [] { return true; }, [] {}, false, true},
                      FaultCase{"DiskFullForeignKey", &kForeignKey, [] { return true; }, [] {}, false, true},
                      FaultCase{"DiskFullKeyMissing", &kKeyMissing, [] { return true; }, [] {}, false, true},
                      FaultCase{"DiskFullUnusableKey", &kUnusableKey, [] { return true; }, [] {}, false, true},
                      // A folder is neither written over nor moved, and the other file stays where it is.
                      // A folder is neither written over nor moved, and the other file stays where it is.
                      FaultCase{"FolderForTheData", &kDataFolder, [] { return true; }, [] {}, false, false, false},
                      FaultCase{"FolderForTheKey", &kKeyFolder, [] { return true; }, [] {}, false, false, false},
                      // Without a fault: what could not be read is kept aside as it was, the key only with its data.
                      FaultCase{"NoneKeyMissing", &kKeyMissing, [] { return true; }, [] {}, true},
                      FaultCase{"NoneForeignKey", &kForeignKey, [] { return true; }, [] {}, true},
                      FaultCase{"NoneUnusableKey", &kUnusableKey, [] { return true; }, [] {}, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---- A save cut off between two of its steps ---------------------------------------------------

namespace {

struct StepCase {
    const StartCase* start;
    int step;  // the index of the step after which the save is cut off
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.start->name << " after \"" << c.start->steps[static_cast<size_t>(c.step)] << '"';
}

std::string step_case_name(const ::testing::TestParamInfo<StepCase>& info)
{
    std::string name = std::string(info.param.start->name) + "After";
    for (const char* c = info.param.start->steps[static_cast<size_t>(info.param.step)]; *c; ++c) {
        if (*c == ' ')
            continue;
        name += (c == info.param.start->steps[static_cast<size_t>(info.param.step)] || c[-1] == ' ')
                    ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c)))
                    : *c;
    }
    return name;
}

const std::vector<const StartCase*> kSaveStarts{&kReadable, &kNoStore, &kForeignKey, &kKeyMissing, &kUnusableKey};

// Every step of every start's first save; without the last when what follows it is to fail,
// since nothing follows the last.
std::vector<StepCase> step_cases(bool with_last)
{
    std::vector<StepCase> cases;
    for (const StartCase* start : kSaveStarts) {
        const int count = static_cast<int>(start->steps.size()) - (with_last ? 0 : 1);
        for (int step = 0; step < count; ++step)
            cases.push_back({start, step});
    }
    return cases;
}

class FavoritesStepsTest : public FavoritesSaveTest, public ::testing::WithParamInterface<const StartCase*> {};
class FavoritesCutTest : public FavoritesSaveTest, public ::testing::WithParamInterface<StepCase> {};
using FavoritesFailingStepTest = FavoritesCutTest;
using FavoritesKilledTest = FavoritesCutTest;

}  // namespace

// The tables below name each step; a save that is not cut off takes exactly these.
TEST_P(FavoritesStepsTest, ASaveTakesItsSteps)
{
    start(*GetParam());
    QStringList steps;
    set_favorites_save_observer_for_tests([&](const QString& step) { steps << step; });
    press_f3();
    EXPECT_TRUE(boxes->take().empty());
    EXPECT_EQ(take_spoken(), kAddedSpeech);
    QStringList expected;
    for (const char* step : GetParam()->steps)
        expected << QString::fromLatin1(step);
    EXPECT_EQ(steps, expected);
}

INSTANTIATE_TEST_SUITE_P(Starts, FavoritesStepsTest, ::testing::ValuesIn(kSaveStarts),
                         [](const ::testing::TestParamInfo<const StartCase*>& info) {
                             return std::string(info.param->name);
                         });

// What follows the step fails: every step taken so far is undone.
TEST_P(FavoritesFailingStepTest, LeavesBothFilesWhereTheyWereAndConfirmsNothing)
{
    const StartCase& start_case = *GetParam().start;
    start(start_case);
    const QString cut_after = QString::fromLatin1(start_case.steps[static_cast<size_t>(GetParam().step)]);
    set_favorites_save_observer_for_tests([cut_after](const QString& step) {
        if (step == cut_after)
            throw std::runtime_error("the next step failed");
    });
    press_f3();
    expect_refused(take_spoken());
    set_favorites_save_observer_for_tests({});
    EXPECT_EQ(store_on_disk(), before);
    expect_next_start_as_before(start_case.load_box);
    expect_nothing_lost(start_case);
}

INSTANTIATE_TEST_SUITE_P(Steps, FavoritesFailingStepTest, ::testing::ValuesIn(step_cases(false)), step_case_name);

// The process is killed (SIGKILL, in a child of the test process) right after the step: no undo
// runs, and temporary files stay behind.
TEST_P(FavoritesKilledTest, TheNextStartFindsTheOldOrTheNewStore)
{
    const StartCase& start_case = *GetParam().start;
    const int step = GetParam().step;
    start(start_case);
    auto* item = new QTreeWidgetItem(QStringList{kNewName});
    window->tree_widget->addTopLevelItem(item);
    window->tree_widget->setCurrentItem(item);
    window->current_stream = kNewStream;
    take_spoken();

    const QString kill_after = QString::fromLatin1(start_case.steps[static_cast<size_t>(step)]);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        set_favorites_save_observer_for_tests([kill_after](const QString& done) {
            if (done == kill_after)
                ::raise(SIGKILL);
        });
        window->add_to_favorites();
        ::_exit(3);
    }
    ASSERT_GT(child, 0) << std::strerror(errno);
    int status = 0;
    bool reaped = false;
    const bool ended = wait_until(
        [&] {
            if (!reaped)
                reaped = ::waitpid(child, &status, WNOHANG) == child;
            return reaped;
        },
        60000);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the save in the child process never ended";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the save in the child process was not killed after \"" << kill_after.toStdString() << '"';
    EXPECT_EQ(take_spoken(), QStringList{});

    const std::map<QString, Entry> now = store_on_disk();
    const Entry old_data = entry_of(before, data_name());
    const Entry old_key = entry_of(before, key_name());
    // A copy kept aside is a whole copy of its original.
    for (const auto& [name, original] :
         {std::pair{backup_of(data_name(), 1), old_data}, std::pair{backup_of(key_name(), 1), old_key}}) {
        const Entry kept = entry_of(now, name);
        EXPECT_TRUE(kept.kind == Entry::Missing || kept == original) << name.toStdString();
    }
    Favorites with_new = loaded;
    with_new.emplace_back(kNewName, kNewStream);
    const bool new_store = step >= start_case.new_store;
    const bool data_before_key = !new_store && start_case.data_before_key >= 0 && step >= start_case.data_before_key;

    window.reset();
    open_window();
    const std::vector<SeenBox> seen = boxes->take();
    if (new_store) {
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(window->favorites, with_new);
    } else if (data_before_key) {
        // The new data beside the key file it was to replace: unreadable like the store before,
        // whose pair is already kept aside whole.
        EXPECT_NE(entry_of(now, data_name()), old_data);
        EXPECT_EQ(entry_of(now, key_name()), old_key);
        EXPECT_EQ(entry_of(now, backup_of(data_name(), 1)), old_data);
        EXPECT_EQ(entry_of(now, backup_of(key_name(), 1)), old_key);
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_TRUE(window->favorites.empty());
    } else {
        // The old store, or before any store a key alone, which the next save uses.
        EXPECT_EQ(entry_of(now, data_name()), old_data);
        const Entry key = entry_of(now, key_name());
        if (old_data.kind == Entry::Missing && key.kind == Entry::File)
            EXPECT_EQ(key.bytes.size(), 44);
        else
            EXPECT_EQ(key, old_key);
        EXPECT_EQ(seen.size(), start_case.load_box ? 1u : 0u);
        EXPECT_EQ(window->favorites, loaded);
    }
    loaded = window->favorites;
    expect_nothing_lost(start_case);
}

INSTANTIATE_TEST_SUITE_P(Steps, FavoritesKilledTest, ::testing::ValuesIn(step_cases(true)), step_case_name);
