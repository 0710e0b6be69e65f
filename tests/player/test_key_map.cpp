/*
 * Sends keys to a freshly opened window and compares the sounds, the speech, the standard output
 * and the window's state with what the key map promises. Most of the map is a table, ROWS, run by
 * one parameterised test; the separate tests cover sequences of keys, a tree without a current
 * item, and the question of whether the window, the tree or the search field gets a key.
 * KeyMapTest builds the same small tree and device list before each test and empties the sound and
 * speech logs last. The take_ calls also empty the logs they return, so a later check sees only
 * what happened since the previous one.
 */
#include "keys_support.h"
#include "modal_box.h"

#include "catalogue/station_search.h"

#include <QFile>
#include <QLineEdit>
#include <QTest>

#include <functional>

namespace {

// One key press and everything it should lead to on a fresh window whose tree holds
// Alpha (current), Rock (a folder) and Beta, with two audio outputs and nothing played.
struct KeyRow {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    QStringList sounds;
    QStringList spoken;
    const char* diag_prefix;  // the diagnostic line the action writes, or nullptr
    // Runs last, on the window as the key left it; an empty function means the row has nothing
    // more to check.
    std::function<void(RadioPlayer&)> check;
};

// A property that cannot be read gives an empty string, which equals neither "yes" nor "no", so
// the expectations built on this fail instead of passing by chance.
QString pause_of(RadioPlayer& w)
{
    return w.player->get_property(QStringLiteral("pause")).value_or(QString());
}

// Loopback addresses, so pressing a play key in a test does not depend on an outside network.
const QString ALPHA = QStringLiteral("http://127.0.0.1:1/alpha.mp3");
const QString BETA = QStringLiteral("http://127.0.0.1:1/beta.mp3");
const QStringList CLICK{QStringLiteral("click")};
const QStringList NONE;

auto paused = [](RadioPlayer& w) { EXPECT_EQ(pause_of(w), QStringLiteral("yes")); };
auto plays_alpha = [](RadioPlayer& w) { EXPECT_EQ(w.current_stream, ALPHA); };
// Returns a check that holds its own copy of v, since the table keeps it long after this call has
// ended.
auto volume_is = [](int v) { return [v](RadioPlayer& w) { EXPECT_EQ(w.volume, v); }; };
// Compares with the state a test starts from: Alpha current, output 0, volume 50, nothing played.
// Rows for ignored keys use it, and so does Media Previous on the first station.
auto unchanged = [](RadioPlayer& w) {
    EXPECT_EQ(pause_of(w), QStringLiteral("no"));
    EXPECT_EQ(w.volume, 50);
    EXPECT_EQ(w.current_stream, std::nullopt);
    EXPECT_FALSE(w.video_visible);
    EXPECT_FALSE(w.in_favorites_mode);
    EXPECT_EQ(w.current_device_index, 0);
    EXPECT_EQ(w.tree_widget->currentItem()->text(0), QStringLiteral("Alpha"));
};

// The rows copy CLICK and NONE while the table is being initialised, and a file's globals are
// initialised from top to bottom, so those two must stay above it. Expected values follow from the
// starting state: F5 takes the volume from 50 to 40, F6 from 50 to 60, and Media Next leaves
// Alpha, skips the folder Rock and lands on Beta, announced as 3 of 3. The media keys make no
// click, while the function keys do.
const KeyRow ROWS[] = {
    {"MediaPlay", Qt::Key_MediaPlay, Qt::NoModifier, NONE, {QStringLiteral("Пауза")}, nullptr, paused},
    {"MediaTogglePlayPauseWithCtrl", Qt::Key_MediaTogglePlayPause, Qt::ControlModifier, NONE,
     {QStringLiteral("Пауза")}, nullptr, paused},
    {"MediaNext", Qt::Key_MediaNext, Qt::NoModifier, NONE,
     {QStringLiteral("Beta, 3 из 3"), QStringLiteral("Играет Beta")}, nullptr,
     [](RadioPlayer& w) { EXPECT_EQ(w.current_stream, BETA); }},
    {"MediaPreviousAtTheFirstStation", Qt::Key_MediaPrevious, Qt::NoModifier, NONE, {}, nullptr, unchanged},
    {"ShiftZ", Qt::Key_Z, Qt::ShiftModifier, CLICK, {}, "seek_backward error: ", nullptr},
    {"CtrlShiftZ", Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, CLICK, {}, "seek_backward error: ", nullptr},
    {"ShiftX", Qt::Key_X, Qt::ShiftModifier, CLICK, {}, "seek_forward error: ", nullptr},
    {"AltShiftX", Qt::Key_X, Qt::AltModifier | Qt::ShiftModifier, CLICK, {}, "seek_forward error: ", nullptr},
    {"Return", Qt::Key_Return, Qt::NoModifier, CLICK, {QStringLiteral("Играет Alpha")}, nullptr, plays_alpha},
    {"ShiftReturn", Qt::Key_Return, Qt::ShiftModifier, CLICK, {QStringLiteral("Играет Alpha")}, nullptr, plays_alpha},
    {"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier, CLICK, {QStringLiteral("Играет Alpha")}, nullptr, plays_alpha},
    {"Backspace", Qt::Key_Backspace, Qt::NoModifier, CLICK, {QStringLiteral("Главное меню")}, nullptr, nullptr},
    {"F5", Qt::Key_F5, Qt::NoModifier, CLICK, {QStringLiteral("Громкость 40 процентов")}, nullptr, volume_is(40)},
    {"CtrlF5", Qt::Key_F5, Qt::ControlModifier, CLICK, {QStringLiteral("Громкость 40 процентов")}, nullptr,
     volume_is(40)},
    {"F6", Qt::Key_F6, Qt::NoModifier, CLICK, {QStringLiteral("Громкость 60 процентов")}, nullptr, volume_is(60)},
    {"F1", Qt::Key_F1, Qt::NoModifier, CLICK, {QStringLiteral("Пауза")}, nullptr, paused},
    {"F2WithoutFavorites", Qt::Key_F2, Qt::NoModifier, CLICK, {QStringLiteral("Избранное")}, nullptr,
     [](RadioPlayer& w) { EXPECT_TRUE(w.in_favorites_mode); }},
    // Nothing played yet: the favorites' warning, then the row's text all the same.
    {"F3", Qt::Key_F3, Qt::NoModifier, CLICK, {QStringLiteral("Alpha добавлено в избранное")}, nullptr,
     [](RadioPlayer& w) { EXPECT_TRUE(w.favorites.empty()); }},
    {"F4", Qt::Key_F4, Qt::ShiftModifier, {QStringLiteral("remove")}, {QStringLiteral("Alpha удалено из избранного")},
     nullptr, nullptr},
    {"F8", Qt::Key_F8, Qt::NoModifier, CLICK,
     {QStringLiteral("Переключено на устройство Второе"), QStringLiteral("Аудиоустройство: Второе")}, nullptr,
     [](RadioPlayer& w) { EXPECT_EQ(w.current_device_index, 1); }},
    {"F9", Qt::Key_F9, Qt::NoModifier, {QStringLiteral("click"), QStringLiteral("click")},
     {QStringLiteral("Видео включено")}, nullptr, [](RadioPlayer& w) { EXPECT_TRUE(w.video_visible); }},
    {"F12", Qt::Key_F12, Qt::ControlModifier, CLICK, {QStringLiteral("Аудио инструкция")}, nullptr,
     [](RadioPlayer&) {
         // The instruction plays on the music channel outside the window, so the row stops it here
         // and leaves the next test a quiet channel.
         EXPECT_TRUE(sound_mixer::music_busy());
         sound_mixer::pause_music();
     }},
    // Keys outside the map: no sound, no speech, no change.
    {"PlainZ", Qt::Key_Z, Qt::NoModifier, NONE, {}, nullptr, unchanged},
    {"PlainX", Qt::Key_X, Qt::NoModifier, NONE, {}, nullptr, unchanged},
    {"CtrlZ", Qt::Key_Z, Qt::ControlModifier, NONE, {}, nullptr, unchanged},
    {"LetterA", Qt::Key_A, Qt::NoModifier, NONE, {}, nullptr, unchanged},
    {"Insert", Qt::Key_Insert, Qt::NoModifier, NONE, {}, nullptr, unchanged},
    {"Escape", Qt::Key_Escape, Qt::NoModifier, NONE, {}, nullptr, unchanged},
    {"Space", Qt::Key_Space, Qt::NoModifier, NONE, {}, nullptr, unchanged},
    {"Delete", Qt::Key_Delete, Qt::NoModifier, NONE, {}, nullptr, unchanged},
    {"MediaStop", Qt::Key_MediaStop, Qt::NoModifier, NONE, {}, nullptr, unchanged},
};

}  // namespace

class KeyMapTest : public KeysTest {
protected:
    void SetUp() override
    {
        // Favorites of an earlier test would change F2.
        QFile::remove(root_folder() + QStringLiteral("/encrypted_favorites.dat"));
        KeysTest::SetUp();
        open_window();
        clear_tree();
        alpha = top(QStringLiteral("Alpha"), ALPHA);
        // The folder has a station of its own, so stepping from Alpha to Beta shows that the step
        // passes over Rock and does not enter it.
        child(top(QStringLiteral("Rock")), QStringLiteral("r1"), QStringLiteral("http://127.0.0.1:1/r1.mp3"));
        top(QStringLiteral("Beta"), BETA);
        window->tree_widget->setCurrentItem(alpha);
        // Two outputs give F8 somewhere to go: from index 0 it moves to index 1, whose second text
        // is the one spoken.
        window->audio_devices = {{QStringLiteral("auto"), QStringLiteral("Первое")},
                                 {QStringLiteral("null"), QStringLiteral("Второе")}};
        window->current_device_index = 0;
        // Making an item current is announced, so the logs are emptied after the tree is ready;
        // otherwise that phrase would show up in every row.
        take_spoken();
        take_sounds();
    }

    // Belongs to the tree widget, so it must not be used after the tree is cleared.
    QTreeWidgetItem* alpha = nullptr;
};

class KeyRowTest : public KeyMapTest, public ::testing::WithParamInterface<KeyRow> {};

// Runs one row: sends the key, then compares the logs, the output and the state. Speech is
// collected in two parts, during a box and after it, and joined again for the comparison.
TEST_P(KeyRowTest, SoundActionThenText)
{
    const KeyRow& row = GetParam();
    QStringList sounds_at_box;
    QStringList spoken_at_box;
    // Copies the sounds but takes the speech, so what is read after the key press holds only the
    // phrases spoken once the box had gone.
    ModalBoxCloser closer([&] {
        sounds_at_box = sounds;
        spoken_at_box = take_spoken();
    });
    ::testing::internal::CaptureStdout();
    // Only the key press is captured, so output from opening the window cannot satisfy or upset
    // the check for the diagnostic line.
    send_key(window.get(), row.key, row.modifiers);
    const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
    const QStringList spoken = spoken_at_box + take_spoken();

    EXPECT_EQ(take_sounds(), row.sounds);
    EXPECT_EQ(spoken, row.spoken);
    // A row without a prefix must not have touched seeking at all, hence the check that no "seek_"
    // text was written.
    if (row.diag_prefix)
        EXPECT_TRUE(out.contains(QString::fromUtf8(row.diag_prefix))) << out.toStdString();
    else
        EXPECT_FALSE(out.contains(QStringLiteral("seek_"))) << out.toStdString();
    if (!closer.boxes.isEmpty()) {
        // A box of the action is open after the row's sound and before its text.
        EXPECT_EQ(sounds_at_box, row.sounds);
        EXPECT_TRUE(spoken_at_box.isEmpty());
    }
    if (row.check)
        row.check(*window);
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rows, KeyRowTest, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<KeyRow>& info) { return std::string(info.param.name); });

// Two media keys and two F1 presses alternate between pause and playback, which shows that they
// toggle the same state. Only the F1 presses click.
TEST_F(KeyMapTest, MediaPlayKeysToggleBothWays)
{
    send_key(window.get(), Qt::Key_MediaTogglePlayPause);
    send_key(window.get(), Qt::Key_MediaPlay);
    QTest::keyClick(window.get(), Qt::Key_F1);
    QTest::keyClick(window.get(), Qt::Key_F1);
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Пауза"), QStringLiteral("Воспроизведение"),
                                          QStringLiteral("Пауза"), QStringLiteral("Воспроизведение")}));
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click")}));
}

TEST_F(KeyMapTest, F3AndF4WithoutCurrentItem)
{
    window->tree_widget->setCurrentItem(nullptr);
    ASSERT_EQ(window->tree_widget->currentItem(), nullptr);
    ModalBoxCloser closer;
    QTest::keyClick(window.get(), Qt::Key_F3);
    QTest::keyClick(window.get(), Qt::Key_F4);
    // The key's sound does not depend on there being a current item; only the phrase changes, and
    // no box opens.
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("remove")}));
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Нет выбранной станции"), QStringLiteral("Нет выбранной станции")}));
    EXPECT_TRUE(closer.boxes.isEmpty());
    EXPECT_TRUE(window->favorites.empty());
}

TEST_F(KeyMapTest, F2TwiceReturnsToTheMainMenu)
{
    // Closes a box if a key opens one, so that the test does not hang on a modal window.
    ModalBoxCloser closer;
    QTest::keyClick(window.get(), Qt::Key_F2);
    QTest::keyClick(window.get(), Qt::Key_F2);
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Избранное"), QStringLiteral("Главное меню программы")}));
    EXPECT_FALSE(window->in_favorites_mode);
}

// The tree's type-to-find would take these letters; Shift+Z and Shift+X are the window's.
TEST_F(KeyMapTest, ShiftZAndShiftXReachTheMapWhileTheTreeHasTheFocus)
{
    // Two names starting with the letters under test give type-to-find something to jump to; if
    // the tree received Shift+Z, the current item would become Zebra.
    top(QStringLiteral("Zebra"), QStringLiteral("http://127.0.0.1:1/zebra.mp3"));
    top(QStringLiteral("Xylo"), QStringLiteral("http://127.0.0.1:1/xylo.mp3"));
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->tree_widget->setFocus();
    window->tree_widget->setCurrentItem(alpha);
    take_spoken();
    take_sounds();

    ::testing::internal::CaptureStdout();
    // The event carries the text "Z" as a real keyboard would send it, because type-to-find works
    // on the text of the event.
    send_key(window->tree_widget, Qt::Key_Z, Qt::ShiftModifier, QStringLiteral("Z"));
    send_key(window->tree_widget, Qt::Key_X, Qt::ShiftModifier | Qt::ControlModifier, QStringLiteral("X"));
    const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click")}));
    EXPECT_TRUE(out.contains(QStringLiteral("seek_backward error: "))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("seek_forward error: "))) << out.toStdString();
    // Neither letter moved the selection, so both keys went to the window before the tree could
    // use them.
    EXPECT_EQ(window->tree_widget->currentItem(), alpha);
    EXPECT_TRUE(take_spoken().isEmpty());

    // Without Shift the letter stays the tree's.
    QTest::keyClick(window->tree_widget, Qt::Key_X);
    // The same letter without Shift moves to Xylo, the last of five top-level items, which proves
    // that type-to-find was working all along.
    EXPECT_EQ(window->tree_widget->currentItem()->text(0), QStringLiteral("Xylo"));
    EXPECT_TRUE(take_sounds().isEmpty());
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Xylo, 5 из 5")});
}

TEST_F(KeyMapTest, SearchFieldKeepsShiftZForTyping)
{
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QLineEdit* edit = window->search_widget->search_edit;
    edit->setFocus();
    // The window claims these two combinations from the tree, but a focused text field must still
    // receive them as capital letters, with no click and no seek.
    send_key(edit, Qt::Key_Z, Qt::ShiftModifier, QStringLiteral("Z"));
    send_key(edit, Qt::Key_X, Qt::ShiftModifier, QStringLiteral("X"));
    EXPECT_EQ(edit->text(), QStringLiteral("ZX"));
    EXPECT_TRUE(take_sounds().isEmpty());
}

TEST_F(KeyMapTest, EnterFromTheFocusedTreeActivatesTheCurrentItem)
{
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->tree_widget->setFocus();
    // Sent to the tree and not to the window, as it would be for a user with the focus there. A
    // single click and a single phrase show that the key is not handled twice.
    QTest::keyClick(window->tree_widget, Qt::Key_Return);
    EXPECT_EQ(take_sounds(), CLICK);
    EXPECT_EQ(window->current_stream, ALPHA);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Играет Alpha")});
}
