/*
 * Exercises the main window from outside: a test builds it with the fixture's make_window(), keeps
 * it in the fixture's window member, and compares widgets, menus, tray icon and player properties
 * with fixed values. User actions are imitated by triggering menu actions or calling the window's
 * handlers directly, so no real mouse or tray is needed. Player state is read back from libmpv
 * through get_property(). Where libmpv changes that state in its own time, as after loading or
 * stopping a file, the test polls with wait_until() instead of reading once.
 */
#include "window_fixture.h"

#include "modal_box.h"

#include "catalogue/station_search.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Keeps the menu's order, so comparing the result with a list checks order and count as well as
// wording. A separator is an action too and would show up as an extra entry.
QStringList action_texts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << action->text();
    return texts;
}

// The match is on the exact text, so an "&" mnemonic or a trailing shortcut in a label would make
// it miss. Returns null when nothing matches.
QAction* find_action(const QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// A second of silence as a WAV file, enough for libmpv to load and play.
QString write_silence(const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("silence.wav"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // One channel at one byte per sample makes the sample count, the byte count and the byte rate
    // the same number: 8000 for one second.
    const quint32 rate = 8000, samples = rate;
    auto le32 = [&](quint32 v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [&](quint16 v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    file.write("RIFF");
    // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
    // and 8 for the data chunk's header give 36, plus 8000 samples, so 8036.
    le32(36 + samples);
    file.write("WAVEfmt ");
    le32(16);
    // Format 1 is uncompressed PCM, and the next value is the channel count.
    le16(1);
    le16(1);
    le32(rate);
    le32(rate);
    le16(1);
    le16(8);
    file.write("data");
    le32(samples);
    // Eight-bit WAV samples are unsigned with their midpoint at 0x80, so this byte is silence,
    // where zero would be full negative deflection.
    file.write(QByteArray(static_cast<int>(samples), char(0x80)));
    return path;
}

}  // namespace

TEST_F(WindowTest, ShowsTitleGeometryMenusAndTree)
{
    window = make_window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Wavelark"));
    EXPECT_EQ(window->geometry(), QRect(200, 100, 800, 600));

    const QList<QAction*> menus = window->menuBar()->actions();
    // Fatal on a mismatch, because the lines below index both entries.
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), QStringLiteral("Файл"));
    EXPECT_EQ(menus[1]->text(), QStringLiteral("Справка"));
    EXPECT_EQ(action_texts(menus[0]->menu()),
              (QStringList{QStringLiteral("Выход"), QStringLiteral("Свернуть в трей")}));
    EXPECT_EQ(find_action(menus[0]->menu(), QStringLiteral("Выход"))->shortcut(),
              QKeySequence(QStringLiteral("Alt+F4")));
    EXPECT_EQ(find_action(menus[0]->menu(), QStringLiteral("Свернуть в трей"))->shortcut(),
              QKeySequence(QStringLiteral("Alt+M")));
    EXPECT_EQ(action_texts(menus[1]->menu()), QStringList{QStringLiteral("О программе")});
    EXPECT_TRUE(find_action(menus[1]->menu(), QStringLiteral("О программе"))->shortcut().isEmpty());

    ASSERT_NE(window->tree_widget, nullptr);
    EXPECT_EQ(window->tree_widget->columnCount(), 1);
    EXPECT_EQ(window->tree_widget->headerItem()->text(0), QStringLiteral("Станции"));

    // The search box stands above the tree in the central widget's layout.
    auto* layout = qobject_cast<QVBoxLayout*>(window->centralWidget()->layout());
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(layout->itemAt(0)->widget(), window->search_widget);
    EXPECT_EQ(layout->itemAt(1)->widget(), window->tree_widget);
}

// QApplication::focusWidget() is null while no window of the program is active, so the test
// activates the window and waits for that before it looks at the focus.
TEST_F(WindowTest, TreeHoldsTheFocusWhenShown)
{
    window = make_window();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_EQ(QApplication::focusWidget(), window->tree_widget);
}

TEST_F(WindowTest, StartsWithVolumeFiftyAndVideoOff)
{
    window = make_window();
    EXPECT_EQ(window->volume, 50);
    EXPECT_FALSE(window->video_visible);
    // Compared as a number, since libmpv may format the value with decimals. A property that
    // cannot be read becomes an empty string, then 0.0, and so fails the comparison.
    EXPECT_EQ(window->player->get_property(QStringLiteral("volume")).value_or(QString()).toDouble(), 50.0);
    EXPECT_EQ(window->player->get_property(QStringLiteral("options/vo")), QStringLiteral("null"));
    EXPECT_EQ(window->player->get_property(QStringLiteral("options/vid")), QStringLiteral("no"));
    EXPECT_EQ(window->player->get_property(QStringLiteral("options/force-window")), QStringLiteral("no"));
    EXPECT_EQ(window->player->get_property(QStringLiteral("options/volume-max")).value_or(QString()).toDouble(), 200.0);
    EXPECT_EQ(window->current_stream, std::nullopt);
    // Comparing just the end of the address leaves the host part open.
    EXPECT_TRUE(window->server_url.endsWith(QStringLiteral("/server/db/")));
}

// The window's list must mirror libmpv's entry by entry and in the same order, whatever devices
// the machine has. A device without a description is expected to show its name instead.
TEST_F(WindowTest, AudioOutputsComeFromLibmpvFirstOneApplied)
{
    window = make_window();
    const auto list = window->player->get_map_list(QStringLiteral("audio-device-list"));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(window->audio_devices.size(), list->size());
    for (int i = 0; i < list->size(); ++i) {
        EXPECT_EQ(window->audio_devices[i].name, list->at(i).value(QStringLiteral("name")).toString());
        const QString expected = list->at(i).contains(QStringLiteral("description"))
                                     ? list->at(i).value(QStringLiteral("description")).toString()
                                     : list->at(i).value(QStringLiteral("name")).toString();
        EXPECT_EQ(window->audio_devices[i].description, expected);
    }
    // The index is expected to be 0 even for an empty list, so the list has to be checked before
    // it is indexed.
    EXPECT_EQ(window->current_device_index, 0);
    if (!window->audio_devices.isEmpty()) {
        EXPECT_EQ(window->player->get_property(QStringLiteral("audio-device")), window->audio_devices[0].name);
    }
}

TEST_F(WindowTest, TrayIconHasOpenAndExitMenu)
{
    window = make_window();
    ASSERT_NE(window->tray_icon, nullptr);
    EXPECT_EQ(window->tray_icon->toolTip(), QStringLiteral("Wavelark"));
    ASSERT_NE(window->tray_icon->contextMenu(), nullptr);
    EXPECT_EQ(action_texts(window->tray_icon->contextMenu()),
              (QStringList{QStringLiteral("Открыть"), QStringLiteral("Выход")}));
}

// A single click toggles between hidden and shown, while a double click changes nothing: after the
// first click hides the window, the double click leaves it hidden and the next single click brings
// it back.
TEST_F(WindowTest, TrayClickHidesAndShowsAgain)
{
    window = make_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    window->on_tray_icon_activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window->isVisible());
    window->on_tray_icon_activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window->isVisible());
    window->on_tray_icon_activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());

    window->showMinimized();
    window->on_tray_icon_activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window->isVisible());  // a minimised window counts as visible, so it is hidden
}

TEST_F(WindowTest, TrayExitClosesEvenWhenHiddenAndStopsPlayback)
{
    QTemporaryDir dir;
    window = make_window();
    window->show();
    const QString file = write_silence(dir);
    ASSERT_TRUE(window->player->command({QStringLiteral("loadfile"), file, QStringLiteral("replace")}));
    // loadfile returns before the file is open. Waiting for "path" to appear makes sure there is
    // something loaded for the exit to stop.
    ASSERT_TRUE(wait_until([&] { return window->player->get_property(QStringLiteral("path")).has_value(); }));

    // The window is already hidden when the exit action runs, so the visibility check below would
    // hold without it. The proof that the exit did its work is that "path" disappears.
    window->hide();
    QAction* exit_action = find_action(window->tray_icon->contextMenu(), QStringLiteral("Выход"));
    ASSERT_NE(exit_action, nullptr);
    exit_action->trigger();
    EXPECT_FALSE(window->isVisible());
    // After "stop" libmpv has nothing loaded any more.
    EXPECT_TRUE(wait_until([&] { return !window->player->get_property(QStringLiteral("path")).has_value(); }));
}

TEST_F(WindowTest, FileMenuExitClosesTheWindow)
{
    window = make_window();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QAction* exit_action = find_action(window->menuBar()->actions()[0]->menu(), QStringLiteral("Выход"));
    exit_action->trigger();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowTest, AboutBoxNamesTheProgramAndVersion)
{
    window = make_window();
    // Has to exist before show_about(), as it records the box which that call opens.
    ModalBoxCloser closer;
    window->show_about();
    ASSERT_EQ(closer.boxes.size(), 1);
    EXPECT_EQ(closer.boxes[0].title, QStringLiteral("О программе"));
    EXPECT_EQ(closer.boxes[0].icon, QMessageBox::Information);
    // Only the beginning is compared, so more text may follow the version.
    EXPECT_TRUE(closer.boxes[0].text.startsWith(
        QStringLiteral("Программа для прослушивания интернет 📻 и 📺. версия программы 1.7.0")))
        << closer.boxes[0].text.toStdString();
    // SetUp() emptied the speech log, so an empty result means that opening the box sent nothing
    // to speech.
    EXPECT_TRUE(take_spoken().isEmpty());
}
