// Every key of the window, pressed as a user presses it: through Qt's input path on the shown,
// active window, with the station tree or the search field holding the focus, so that a shortcut,
// an accelerator or a focused widget that takes a key before the key map shows as a failure.
#include "keys_support.h"
#include "modal_box.h"

#include "catalogue/station_search.h"
#include "player/key_bindings.h"
#include "recorder/rec.h"
#include "recorder/rec_testing.h"
#include "services/file_uploader.h"

#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTest>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace {

// Loopback addresses: choosing a station never leaves the machine, and the tests compare the
// address asked for, not any sound.
const QString ALPHA = QStringLiteral("http://127.0.0.1:1/alpha.mp3");
const QString BETA = QStringLiteral("http://127.0.0.1:1/beta.mp3");
const QString GAMMA = QStringLiteral("http://127.0.0.1:1/gamma.mp3");
const QStringList CLICK{QStringLiteral("click")};
const QStringList NONE;

// The switch has no default, so a compiler can warn when a new place is not handled; the last
// return serves values outside the enum.
const char* place_name(BindingPlace place)
{
    switch (place) {
    case BindingPlace::key_map: return "key map";
    case BindingPlace::shortcut: return "shortcut";
    case BindingPlace::menu: return "menu";
    }
    return "?";
}

std::string describe(const KeyBinding& b)
{
    return std::string(b.name) + " (" + place_name(b.place) + ")";
}

// Whether one key press can be taken by both bindings. A shortcut or an accelerator takes exactly
// its combination; a key map row takes its key with its modifiers held, whatever else is held, so
// two rows of one key meet when one's modifiers hold the other's.
bool take_one_key(const KeyBinding& a, const KeyBinding& b)
{
    if (a.key != b.key)
        return false;
    // Two map rows meet when one's modifiers are a subset of the other's. Plain Z and Shift+Z
    // would: None & Shift is None, which equals the first row's modifiers, and a Shift+Z press
    // satisfies both.
    if (a.place == BindingPlace::key_map && b.place == BindingPlace::key_map)
        return (a.modifiers & b.modifiers) == a.modifiers || (a.modifiers & b.modifiers) == b.modifiers;
    // With a shortcut or accelerator on either side only equal combinations count. A map row on
    // plain R could stand beside a Ctrl+R shortcut, because None differs from Ctrl.
    return a.modifiers == b.modifiers;
}

// Modifiers are compared for equality because these bindings take their exact combination only. F4
// with Alt, for example, is the menu's Alt+F4 and must not be pressed as a variant of F4.
bool taken_by_shortcut_or_menu(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    for (const KeyBinding& b : key_bindings()) {
        if (b.place != BindingPlace::key_map && b.key == key && b.modifiers == modifiers)
            return true;
    }
    return false;
}

// Qt's codes for these keys are the character codes of the capitals and digits, so both ranges are
// contiguous and key_text can turn a code straight into a character.
bool is_text_key(Qt::Key key)
{
    return (key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9);
}

// The search field keeps what edits its text: letters (typed) and Backspace.
bool search_field_keeps(const KeyBinding& b)
{
    // Bindings outside the key map are left out even on a letter: Ctrl+R has to reach its command
    // from the field too.
    return b.place == BindingPlace::key_map && (is_text_key(b.key) || b.key == Qt::Key_Backspace);
}

// The text a keyboard sends with the key, as the platform's input plugin fills it in.
QString key_text(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    if (key == Qt::Key_Space)
        return QStringLiteral(" ");
    // Function, media and editing keys get no text here; for them the key code alone counts.
    if (!is_text_key(key))
        return QString();
    // Ctrl with a letter sends a control character: for R it is 'R' - 'A' + 1 = 18. Ctrl with a
    // digit sends no text.
    if (modifiers & Qt::ControlModifier)
        return key >= Qt::Key_A ? QString(QChar(key - Qt::Key_A + 1)) : QString();
    // The key code is the capital, so Shift+Z gives "Z" and plain Z has to be lowered to "z".
    const QChar c(key);
    return (modifiers & Qt::ShiftModifier) ? QString(c) : QString(c.toLower());
}

// What the window saw besides speech and sounds.
struct Observed {
    int close_events = 0;
    // The tests compare notices themselves and pass this list empty to the checks, so a check must
    // not rely on it.
    QStringList notices;  // the recorder's messages
};

// What a command does on the fixture's window (see KeyMapTest::SetUp) when its key reaches it.
struct Effect {
    // The table below fills these fields by position and stops early where the defaults will do,
    // so a new field belongs at the end and needs a default.
    QStringList sounds;
    QStringList spoken{};
    // When this is null, the test demands that the output holds no "seek_" at all.
    const char* diag_prefix = nullptr;  // the diagnostic line the action writes
    QStringList notices{};
    std::function<void(RadioPlayer&, const Observed&)> check{};
    // Runs before the speech is cleared, so what moving the current item says is not counted as
    // the command's own.
    std::function<void(RadioPlayer&)> prepare{};  // brings the window where the command shows
};

// A property that cannot be read gives an empty string, which is neither "yes" nor "no", so the
// comparisons fail instead of passing by accident.
QString pause_of(RadioPlayer& w)
{
    return w.player->get_property(QStringLiteral("pause")).value_or(QString());
}

void paused(RadioPlayer& w, const Observed&)
{
    EXPECT_EQ(pause_of(w), QStringLiteral("yes"));
}

std::function<void(RadioPlayer&, const Observed&)> playing(const QString& url)
{
    // The address is captured by value because the returned function is stored in a static table
    // and outlives the argument.
    return [url](RadioPlayer& w, const Observed&) { EXPECT_EQ(w.current_stream, url); };
}

std::function<void(RadioPlayer&, const Observed&)> volume_is(int v)
{
    return [v](RadioPlayer& w, const Observed&) { EXPECT_EQ(w.volume, v); };
}

// Compares the window with the state KeyMapTest::SetUp leaves, so a change to the fixture's
// volume, device or current item has to be made here as well.
void unchanged(RadioPlayer& w, const Observed& o)
{
    EXPECT_EQ(pause_of(w), QStringLiteral("no"));
    EXPECT_EQ(w.volume, 50);
    EXPECT_EQ(w.current_stream, std::nullopt);
    EXPECT_FALSE(w.video_visible);
    EXPECT_FALSE(w.in_favorites_mode);
    EXPECT_EQ(w.current_device_index, 0);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(o.close_events, 0);
    // A fatal check leaves only this function, not the calling test; here it guards the
    // dereference on the next line.
    ASSERT_NE(w.tree_widget->currentItem(), nullptr);
    EXPECT_EQ(w.tree_widget->currentItem()->text(0), QStringLiteral("Alpha"));
}

// How often the upload's file dialog was opened since the test began.
int file_dialogs_opened = 0;

// Expected results by command, not by key: several bindings of one command share a row. Every
// command in key_bindings() needs one, which NamesAreUniqueAndEveryCommandHasAKnownEffect checks.
const std::map<Command, Effect>& effects()
{
    // The rows assume the fixture's start: Alpha current, volume 50, not paused, nothing played
    // yet, no favorites. Spoken texts are listed in the order they are heard. For next_station,
    // prepare selects index 1 (Rock), the step lands on index 2 (Beta), and the window says "Beta,
    // 3 из 4" because Beta is third of four top-level items; prev_station reaches the same Beta
    // from index 3.
    static const std::map<Command, Effect> table = {
        {Command::media_play_pause, {NONE, {QStringLiteral("Пауза")}, nullptr, {}, paused}},
        {Command::next_station,
         {NONE,
          {QStringLiteral("Beta, 3 из 4"), QStringLiteral("Играет Beta")},
          nullptr,
          {},
          playing(BETA),
          [](RadioPlayer& w) { w.tree_widget->setCurrentItem(w.tree_widget->topLevelItem(1)); }}},
        {Command::prev_station,
         {NONE,
          {QStringLiteral("Beta, 3 из 4"), QStringLiteral("Играет Beta")},
          nullptr,
          {},
          playing(BETA),
          [](RadioPlayer& w) { w.tree_widget->setCurrentItem(w.tree_widget->topLevelItem(3)); }}},
        {Command::seek_backward, {CLICK, {}, "seek_backward error: "}},
        {Command::seek_forward, {CLICK, {}, "seek_forward error: "}},
        {Command::activate_item, {CLICK, {QStringLiteral("Играет Alpha")}, nullptr, {}, playing(ALPHA)}},
        {Command::go_back, {CLICK, {QStringLiteral("Главное меню")}}},
        {Command::volume_down, {CLICK, {QStringLiteral("Громкость 40 процентов")}, nullptr, {}, volume_is(40)}},
        {Command::volume_up, {CLICK, {QStringLiteral("Громкость 60 процентов")}, nullptr, {}, volume_is(60)}},
        {Command::play_pause, {CLICK, {QStringLiteral("Пауза")}, nullptr, {}, paused}},
        {Command::toggle_favorites,
         {CLICK,
          {QStringLiteral("Избранное")},
          nullptr,
          {},
          [](RadioPlayer& w, const Observed&) { EXPECT_TRUE(w.in_favorites_mode); }}},
        // Nothing played yet: the favorites' warning, then the row's text all the same.
        {Command::add_favorite,
         {CLICK,
          {QStringLiteral("Alpha добавлено в избранное")},
          nullptr,
          {},
          [](RadioPlayer& w, const Observed&) { EXPECT_TRUE(w.favorites.empty()); }}},
        {Command::remove_favorite, {{QStringLiteral("remove")}, {QStringLiteral("Alpha удалено из избранного")}}},
        // The fixture's file dialog is cancelled: nothing was sent, so nothing is said to be.
        {Command::upload_playlist,
         {CLICK, {}, nullptr, {}, [](RadioPlayer&, const Observed&) { EXPECT_EQ(file_dialogs_opened, 1); }}},
        {Command::switch_audio_device,
         {CLICK,
          {QStringLiteral("Переключено на устройство Второе"), QStringLiteral("Аудиоустройство: Второе")},
          nullptr,
          {},
          [](RadioPlayer& w, const Observed&) { EXPECT_EQ(w.current_device_index, 1); }}},
        {Command::toggle_video,
         {{QStringLiteral("click"), QStringLiteral("click")},
          {QStringLiteral("Видео включено")},
          nullptr,
          {},
          [](RadioPlayer& w, const Observed&) { EXPECT_TRUE(w.video_visible); }}},
        {Command::play_instruction,
         {CLICK,
          {QStringLiteral("Аудио инструкция")},
          nullptr,
          {},
          [](RadioPlayer&, const Observed&) {
              EXPECT_TRUE(sound_mixer::music_busy());
              // The channel goes on playing after this test's window is gone unless it is paused
              // here.
              sound_mixer::pause_music();
          }}},
        {Command::start_recording, {CLICK, {QStringLiteral("Нет активного потока")}}},
        {Command::toggle_pause_recording, {CLICK, {QStringLiteral("Запись продолжается")}}},
        {Command::stop_recording,
         {CLICK, {QStringLiteral("Запись остановлена")}, nullptr, {QStringLiteral("Нечего сохранять")}}},
        {Command::exit_program,
         {NONE,
          {},
          nullptr,
          {},
          [](RadioPlayer& w, const Observed& o) {
              EXPECT_FALSE(w.isVisible());
              // Exit and hide both leave the window invisible; the close event tells them apart,
              // one here and none for hide_to_tray.
              EXPECT_EQ(o.close_events, 1);
          }}},
        {Command::hide_to_tray,
         {NONE,
          {},
          nullptr,
          {},
          [](RadioPlayer& w, const Observed& o) {
              EXPECT_FALSE(w.isVisible());
              EXPECT_EQ(o.close_events, 0);
          }}},
    };
    return table;
}

enum class Focus { tree, search_field };

struct Press {
    KeyBinding binding;
    Focus focus;
    Qt::KeyboardModifiers extra;  // held besides the binding's own modifiers
    // Used as the test's name, so it has to be unique in the suite and made of letters, digits and
    // underscores.
    std::string name;
};

// GoogleTest finds this through the namespace of Press and prints the name on a failure; without
// it the parameter would be shown as raw bytes.
void PrintTo(const Press& p, std::ostream* out)
{
    *out << p.name;
}

// Each binding from the focused tree; a key map row also with one more modifier held (the map
// ignores it), unless a shortcut takes that combination; each from the search field as well.
std::vector<Press> presses()
{
    std::vector<Press> out;
    for (const KeyBinding& b : key_bindings()) {
        const std::string place = b.place == BindingPlace::key_map    ? "Map"
                                  : b.place == BindingPlace::shortcut ? "Shortcut"
                                                                      : "Menu";
        // Unique only as long as the bindings' own names are, which the KeyBindings tests check.
        out.push_back({b, Focus::tree, Qt::NoModifier, place + b.name + "FromTree"});
        if (b.place == BindingPlace::key_map) {
            const std::pair<Qt::KeyboardModifier, const char*> more[] = {
                {Qt::ControlModifier, "Ctrl"}, {Qt::ShiftModifier, "Shift"}, {Qt::AltModifier, "Alt"}};
            for (const auto& [modifier, name] : more) {
                // Takes the first of Ctrl, Shift and Alt that the binding does not already need
                // and that does not make another binding's combination, then stops. For Shift+Z
                // that is Ctrl, pressed as Ctrl+Shift+Z, unless a shortcut or menu item has it. A
                // binding for which none of the three is free gets no extra case.
                if (!(b.modifiers & modifier) && !taken_by_shortcut_or_menu(b.key, b.modifiers | modifier)) {
                    out.push_back({b, Focus::tree, modifier, place + b.name + "With" + name + "FromTree"});
                    break;
                }
            }
        }
        out.push_back({b, Focus::search_field, Qt::NoModifier, place + b.name + "FromSearchField"});
    }
    return out;
}

// Counts the close events that reach the window.
class CloseCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Close)
            ++count;
        // Returning false lets the event go on to the window, so counting does not change how it
        // closes.
        return false;
    }
};

}  // namespace

TEST(KeyBindings, NoTwoBindingsTakeOneKey)
{
    const std::vector<KeyBinding>& list = key_bindings();
    for (size_t i = 0; i < list.size(); ++i) {
        // Starting at i + 1 visits each pair once and never compares a binding with itself, which
        // would always clash.
        for (size_t j = i + 1; j < list.size(); ++j)
            EXPECT_FALSE(take_one_key(list[i], list[j])) << describe(list[i]) << " and " << describe(list[j]);
    }
}

TEST(KeyBindings, NamesAreUniqueAndEveryCommandHasAKnownEffect)
{
    std::set<std::string> names;
    for (const KeyBinding& b : key_bindings()) {
        // insert() reports false for a name already in the set. A repeated name would also give
        // two parameterized tests the same name.
        EXPECT_TRUE(names.insert(b.name).second) << b.name;
        EXPECT_EQ(effects().count(b.command), 1u) << "no effect known for " << describe(b);
    }
}

TEST(KeyBindings, TheKeyMapMatchesRequiredModifiersAndIgnoresTheRest)
{
    EXPECT_EQ(key_map_command(Qt::Key_Z, Qt::ShiftModifier), Command::seek_backward);
    EXPECT_EQ(key_map_command(Qt::Key_Z, Qt::ShiftModifier | Qt::ControlModifier), Command::seek_backward);
    // Shift is what the Z row requires, and Ctrl does not stand in for it.
    EXPECT_EQ(key_map_command(Qt::Key_Z, Qt::ControlModifier), std::nullopt);
    EXPECT_EQ(key_map_command(Qt::Key_F5, Qt::ControlModifier | Qt::AltModifier), Command::volume_down);
    // Enter on the numeric pad arrives with KeypadModifier set, so a map that compared modifiers
    // exactly would miss it.
    EXPECT_EQ(key_map_command(Qt::Key_Enter, Qt::KeypadModifier), Command::activate_item);
    // Shortcuts and accelerators are not the key map's.
    EXPECT_EQ(key_map_command(Qt::Key_F10, Qt::NoModifier), std::nullopt);
    EXPECT_EQ(key_map_command(Qt::Key_R, Qt::ControlModifier), std::nullopt);
    EXPECT_EQ(bound_sequence(BindingPlace::shortcut, Command::start_recording), QKeySequence(QStringLiteral("Ctrl+R")));
    EXPECT_EQ(bound_sequence(BindingPlace::menu, Command::exit_program), QKeySequence(QStringLiteral("Alt+F4")));
    // A command with no binding in the place asked for gives an empty sequence.
    EXPECT_TRUE(bound_sequence(BindingPlace::shortcut, Command::volume_up).isEmpty());
}

// Puts a small known tree into a shown, active window and replaces the file dialog and the
// recorder's messages with recorders of its own. Both replacements are in place before the window
// opens and stay until the base class has torn it down, so closing it cannot bring up the real
// ones.
class KeyMapTest : public KeysTest {
protected:
    void SetUp() override
    {
        // Favorites of an earlier test would change F2.
        QFile::remove(root_folder() + QStringLiteral("/encrypted_favorites.dat"));
        KeysTest::SetUp();
        file_dialogs_opened = 0;
        // An empty path is how Qt's file dialogs report that the user cancelled.
        set_open_file_dialog_for_tests([](QWidget*, const QString&, const QString&, const QString&) {
            ++file_dialogs_opened;
            return QString();
        });
        set_notify_handler_for_tests([this](const QString& text) {
            // Notices may come from another thread than the test's, so every access to the list
            // takes this lock.
            std::lock_guard<std::mutex> lock(notice_mutex);
            notices.append(text);
        });
        open_window();
        clear_tree();
        // The order matters: Alpha, Rock, Beta and Gamma get indexes 0 to 3, which the effects
        // table uses both to select items and in its "3 из 4" texts.
        alpha = top(QStringLiteral("Alpha"), ALPHA);
        child(top(QStringLiteral("Rock")), QStringLiteral("r1"), QStringLiteral("http://127.0.0.1:1/r1.mp3"));
        top(QStringLiteral("Beta"), BETA);
        top(QStringLiteral("Gamma"), GAMMA);
        window->tree_widget->setCurrentItem(alpha);
        // Two devices, so that one switch from index 0 has a different place to go and ends on
        // index 1.
        window->audio_devices = {{QStringLiteral("auto"), QStringLiteral("Первое")},
                                 {QStringLiteral("null"), QStringLiteral("Второе")}};
        window->current_device_index = 0;
        window->installEventFilter(&closes);

        window->show();
        window->activateWindow();
        // Shortcuts and keyboard focus work only in the active window, so no key may be sent
        // before this.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // Opening, selecting and focusing may all have spoken; each test starts with empty lists.
        take_spoken();
        take_sounds();
    }

    void TearDown() override
    {
        // The window is null when SetUp failed before opening it, and TearDown runs all the same.
        if (window) {
            // Recording work that a key started gets time to finish before its window is
            // destroyed.
            wait_until([&] { return !window->recorder->work_under_way(); }, 20000);
            window->removeEventFilter(&closes);
        }
        KeysTest::TearDown();
        // The handler captures this fixture, so it must not stay installed after the fixture is
        // gone.
        set_notify_handler_for_tests({});
        set_open_file_dialog_for_tests({});
    }

    // Gives the widget the focus and presses the key on the window as the platform delivers it.
    // A box that an earlier key opened may have taken the activation with it.
    void press(QWidget* focus, Qt::Key key, Qt::KeyboardModifiers modifiers)
    {
        if (!window->isActiveWindow()) {
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        }
        focus->setFocus();
        // Focus may arrive only after events are processed. A failed check here leaves press() but
        // not the calling test, which then goes on without the key having been sent.
        ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == focus; }));
        // Sent to the QWindow, so Qt itself chooses between shortcut, accelerator and focused
        // widget. windowHandle() is there because SetUp has shown the window. The text goes along
        // because a line edit inserts the text, not the key code.
        QTest::sendKeyEvent(QTest::Click, window->windowHandle(), key, key_text(key, modifiers), modifiers);
    }

    int notice_count()
    {
        std::lock_guard<std::mutex> lock(notice_mutex);
        return notices.size();
    }
    QStringList take_notices()
    {
        // Copying and clearing under one lock means a notice arriving meanwhile is kept for the
        // next call and not lost.
        std::lock_guard<std::mutex> lock(notice_mutex);
        QStringList taken = notices;
        notices.clear();
        return taken;
    }

    QTreeWidgetItem* alpha = nullptr;
    CloseCounter closes;
    std::mutex notice_mutex;
    QStringList notices;
};

class KeyBindingTest : public KeyMapTest, public ::testing::WithParamInterface<Press> {};

// One press per case: look up the command's effect, bring the window into position, press, then
// compare sounds, speech, notices, output and the window's state. A key that the search field
// keeps for itself takes the shorter branch, where nothing but the field's text may change.
TEST_P(KeyBindingTest, ReachesItsCommand)
{
    const Press& p = GetParam();
    // Checked first because at() throws on a missing key, which would hide which binding lacks a
    // row.
    ASSERT_EQ(effects().count(p.binding.command), 1u) << "no effect known for " << describe(p.binding);
    const Effect& effect = effects().at(p.binding.command);
    QLineEdit* field = window->search_widget->search_edit;
    const bool field_keeps = p.focus == Focus::search_field && search_field_keeps(p.binding);
    if (field_keeps) {
        // With the field's signals blocked, setting the text does not start a search that would
        // speak or rearrange the tree.
        const QSignalBlocker no_search(field);
        // Two letters give either kind of key something to change: Backspace leaves "a", and
        // Shift+Z makes "abZ".
        field->setText(QStringLiteral("ab"));
    }
    if (effect.prepare && !field_keeps)
        effect.prepare(*window);
    take_spoken();

    QStringList sounds_at_box;
    QStringList spoken_at_box;
    // A command may open a modal box inside press(), which then does not return until the box is
    // closed. The callback copies the sounds but takes the speech, so speech from before and after
    // the box can be told apart.
    ModalBoxCloser closer([&] {
        sounds_at_box = sounds;
        spoken_at_box = take_spoken();
    });
    ::testing::internal::CaptureStdout();
    // The cast gives both branches of the conditional the common type QWidget*.
    press(p.focus == Focus::tree ? static_cast<QWidget*>(window->tree_widget) : field, p.binding.key,
          p.binding.modifiers | p.extra);
    // Notices can arrive after the key press has returned. If they never come the wait gives up
    // and the comparison below fails.
    if (!effect.notices.isEmpty() && !field_keeps)
        wait_until([&] { return notice_count() >= effect.notices.size(); }, 20000);
    // This also ends the capture, so it has to run on every path, before the early return below.
    const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
    // What was said before the box comes first, which keeps the order in which it was heard.
    const QStringList spoken = spoken_at_box + take_spoken();

    if (field_keeps) {
        // The field edits its text, and the key map never hears of it.
        EXPECT_NE(field->text(), QStringLiteral("ab"));
        EXPECT_TRUE(take_sounds().isEmpty());
        EXPECT_TRUE(spoken.isEmpty()) << spoken.join(QStringLiteral(" | ")).toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("seek_"))) << out.toStdString();
        return;
    }

    // Enter in the search field reaches the map after the search box has said what it found.
    QStringList expected_spoken = effect.spoken;
    if (p.focus == Focus::search_field && p.binding.command == Command::activate_item)
        expected_spoken.prepend(QStringLiteral("Найдено станций: 4"));

    // The callback only copied the sounds, so this list covers the whole press, box included.
    EXPECT_EQ(take_sounds(), effect.sounds);
    EXPECT_EQ(spoken, expected_spoken);
    EXPECT_EQ(take_notices(), effect.notices);
    // A seek in this window changes nothing that could be checked, so its error line is the sign
    // that the command ran.
    if (effect.diag_prefix)
        EXPECT_TRUE(out.contains(QString::fromUtf8(effect.diag_prefix))) << out.toStdString();
    else
        EXPECT_FALSE(out.contains(QStringLiteral("seek_"))) << out.toStdString();
    if (!closer.boxes.isEmpty()) {
        // A box of the action is open after the row's sound and before its text.
        EXPECT_EQ(sounds_at_box, effect.sounds);
        EXPECT_TRUE(spoken_at_box.isEmpty());
    }
    if (effect.check)
        effect.check(*window, Observed{closes.count, {}});
}

INSTANTIATE_TEST_SUITE_P(Bindings, KeyBindingTest, ::testing::ValuesIn(presses()),
                         [](const ::testing::TestParamInfo<Press>& info) { return info.param.name; });

// Keys that no binding has, from the focused tree: no sound, no speech, no change.
class UnboundKeyTest : public KeyMapTest,
                       public ::testing::WithParamInterface<std::pair<Qt::Key, Qt::KeyboardModifiers>> {};

// The output is captured as well because a seek that wrongly ran might make no other trace than
// its diagnostic line.
TEST_P(UnboundKeyTest, DoesNothing)
{
    const auto [key, modifiers] = GetParam();
    ::testing::internal::CaptureStdout();
    press(window->tree_widget, key, modifiers);
    const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(take_sounds().isEmpty());
    EXPECT_TRUE(take_spoken().isEmpty());
    EXPECT_FALSE(out.contains(QStringLiteral("seek_"))) << out.toStdString();
    unchanged(*window, Observed{closes.count, {}});
}

// Z alone and Ctrl+Z use the key of a map row but lack its Shift. No item of the fixture's tree
// begins with Z, X or Q, so the tree's own type-to-find leaves Alpha current, as unchanged()
// requires.
INSTANTIATE_TEST_SUITE_P(Keys, UnboundKeyTest,
                         ::testing::Values(std::make_pair(Qt::Key_Z, Qt::KeyboardModifiers(Qt::NoModifier)),
                                           std::make_pair(Qt::Key_X, Qt::KeyboardModifiers(Qt::NoModifier)),
                                           std::make_pair(Qt::Key_Z, Qt::KeyboardModifiers(Qt::ControlModifier)),
                                           std::make_pair(Qt::Key_Q, Qt::KeyboardModifiers(Qt::NoModifier)),
                                           std::make_pair(Qt::Key_Insert, Qt::KeyboardModifiers(Qt::NoModifier)),
                                           std::make_pair(Qt::Key_Escape, Qt::KeyboardModifiers(Qt::NoModifier)),
                                           std::make_pair(Qt::Key_Delete, Qt::KeyboardModifiers(Qt::NoModifier)),
                                           std::make_pair(Qt::Key_MediaStop, Qt::KeyboardModifiers(Qt::NoModifier))));

// What the window binds is what the list says: no shortcut or accelerator made outside it.
TEST_F(KeyMapTest, EveryShortcutAndAcceleratorOfTheWindowIsInTheList)
{
    // A multiset, so that a combination made twice in the window but listed once shows as a
    // difference.
    std::multiset<std::pair<std::string, int>> made;
    for (const QShortcut* shortcut : window->findChildren<QShortcut*>())
        made.insert({"shortcut", shortcut->key()[0]});
    // Actions without a shortcut are ordinary menu entries and are not compared.
    for (const QAction* action : window->findChildren<QAction*>()) {
        if (!action->shortcut().isEmpty())
            made.insert({"menu", action->shortcut()[0]});
    }
    std::multiset<std::pair<std::string, int>> listed;
    for (const KeyBinding& b : key_bindings()) {
        // Qt packs a combination into one number, modifiers or'ed with the key, and the list's
        // side is built the same way: Ctrl+R is 0x04000000 | 0x52 = 0x04000052.
        if (b.place != BindingPlace::key_map)
            listed.insert(
                {b.place == BindingPlace::shortcut ? "shortcut" : "menu", static_cast<int>(b.modifiers) | b.key});
    }
    EXPECT_EQ(made, listed);
}

TEST_F(KeyMapTest, MediaPlayKeysToggleBothWays)
{
    // The first media key pauses and the second, though it is a Play key, resumes; F1 then does
    // the same pair again.
    press(window->tree_widget, Qt::Key_MediaTogglePlayPause, Qt::NoModifier);
    press(window->tree_widget, Qt::Key_MediaPlay, Qt::NoModifier);
    press(window->tree_widget, Qt::Key_F1, Qt::NoModifier);
    press(window->tree_widget, Qt::Key_F1, Qt::NoModifier);
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Пауза"), QStringLiteral("Воспроизведение"),
                                          QStringLiteral("Пауза"), QStringLiteral("Воспроизведение")}));
    // Four presses but two clicks: only F1 clicks, the media keys are silent.
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click")}));
}

TEST_F(KeyMapTest, F3AndF4WithoutCurrentItem)
{
    window->tree_widget->setCurrentItem(nullptr);
    ASSERT_EQ(window->tree_widget->currentItem(), nullptr);
    // Closes a box should one open, which would otherwise block the test, and records it so that
    // the check below can demand none.
    ModalBoxCloser closer;
    press(window->tree_widget, Qt::Key_F3, Qt::NoModifier);
    press(window->tree_widget, Qt::Key_F4, Qt::NoModifier);
    // The sound of each key is heard even though there is no station to act on.
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("remove")}));
    EXPECT_EQ(take_spoken(),
              (QStringList{QStringLiteral("Нет выбранной станции"), QStringLiteral("Нет выбранной станции")}));
    EXPECT_TRUE(closer.boxes.isEmpty());
    EXPECT_TRUE(window->favorites.empty());
}

TEST_F(KeyMapTest, F2TwiceReturnsToTheMainMenu)
{
    // Entering favorites may open a box; it is closed so that the second press can follow, and
    // whether one came is not checked.
    ModalBoxCloser closer;
    press(window->tree_widget, Qt::Key_F2, Qt::NoModifier);
    press(window->tree_widget, Qt::Key_F2, Qt::NoModifier);
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Избранное"), QStringLiteral("Главное меню программы")}));
    EXPECT_FALSE(window->in_favorites_mode);
}

// The tree's type-to-find keeps the letters without Shift.
TEST_F(KeyMapTest, LettersWithoutShiftStayTheTrees)
{
    // The only item beginning with X, added fifth, hence "5 из 5" below.
    top(QStringLiteral("Xylo"), QStringLiteral("http://127.0.0.1:1/xylo.mp3"));
    take_spoken();
    press(window->tree_widget, Qt::Key_X, Qt::NoModifier);
    ASSERT_NE(window->tree_widget->currentItem(), nullptr);
    EXPECT_EQ(window->tree_widget->currentItem()->text(0), QStringLiteral("Xylo"));
    EXPECT_TRUE(take_sounds().isEmpty());
    // This is the announcement of the new current item; a command of the key map would have added
    // a click or a text of its own.
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Xylo, 5 из 5")});
}
