/*
 * Walks the station tree with Enter, Backspace, double click and the media keys, and compares what
 * is spoken, which sounds play, which item is current and which items are hidden. Entering a
 * folder hides its siblings and going back shows them again, so the hidden items tell how deep the
 * walk is. The expected positions and counts all follow from the tree that SetUp builds, so a
 * change there shifts many texts. Speech and sounds pile up until a test takes them, which makes
 * the order of the take calls part of each test.
 */
#include "keys_support.h"

#include <QTest>

namespace {

// Looks at direct children only, by each item's own hidden flag: a child inside a hidden folder is
// not reported unless it was hidden itself.
QStringList hidden_texts(QTreeWidgetItem* container)
{
    QStringList texts;
    for (int i = 0; i < container->childCount(); ++i) {
        if (container->child(i)->isHidden())
            texts << container->child(i)->text(0);
    }
    return texts;
}

}  // namespace

class NavigationTest : public KeysTest {
protected:
    // Локальные файлы (a.mp3, b.wav) | Rock (Classic (c1, c2), Punk (p1), Loose) | Jazz (j1, j2, j3) | Solo
    void SetUp() override
    {
        KeysTest::SetUp();
        open_window();
        clear_tree();
        // Items given an address are stations; those without one are folders. The four top-level
        // items give the positions in the texts: Rock is "2 из 4", Jazz "3 из 4".
        local = top(QStringLiteral("Локальные файлы"));
        child(local, QStringLiteral("a.mp3"), QStringLiteral("http://127.0.0.1:1/a.mp3"));
        child(local, QStringLiteral("b.wav"), QStringLiteral("http://127.0.0.1:1/b.wav"));
        rock = top(QStringLiteral("Rock"));
        classic = child(rock, QStringLiteral("Classic"));
        c1 = child(classic, QStringLiteral("c1"), QStringLiteral("http://127.0.0.1:1/c1.mp3"));
        child(classic, QStringLiteral("c2"), QStringLiteral("http://127.0.0.1:1/c2.mp3"));
        punk = child(rock, QStringLiteral("Punk"));
        child(punk, QStringLiteral("p1"), QStringLiteral("http://127.0.0.1:1/p1.mp3"));
        child(rock, QStringLiteral("Loose"), QStringLiteral("http://127.0.0.1:1/loose.mp3"));
        jazz = top(QStringLiteral("Jazz"));
        for (const char* name : {"j1", "j2", "j3"})
            child(jazz, QString::fromLatin1(name),
                  QStringLiteral("http://127.0.0.1:1/%1.mp3").arg(QLatin1String(name)));
        top(QStringLiteral("Solo"), QStringLiteral("http://127.0.0.1:1/solo.mp3"));
        // Building the tree may have spoken; the tests start from silence.
        take_spoken();
    }

    void press(int key, QTreeWidgetItem* current = nullptr)
    {
        if (current)
            window->tree_widget->setCurrentItem(current);
        // Drops the announcement of the item just selected, and anything not yet taken from
        // earlier presses. Sounds are left alone, so clicks add up over several presses until
        // take_sounds().
        take_spoken();
        send_key(window.get(), key);
    }

    // The hidden parent of the top-level items, which lets hidden_texts() treat the top level like
    // any folder.
    QTreeWidgetItem* root() const { return window->tree_widget->invisibleRootItem(); }

    // The tree owns these items, so the pointers are no longer valid once a test clears it.
    QTreeWidgetItem* local = nullptr;
    QTreeWidgetItem* rock = nullptr;
    QTreeWidgetItem* classic = nullptr;
    QTreeWidgetItem* c1 = nullptr;
    QTreeWidgetItem* punk = nullptr;
    QTreeWidgetItem* jazz = nullptr;
};

TEST_F(NavigationTest, EnteringAFolderHidesItsSiblingsAndCountsStationsAtAnyDepth)
{
    press(Qt::Key_Return, rock);
    // The two numbers count different things: 4 is the stations at any depth (c1, c2, p1, Loose),
    // while 3 is Rock's direct children (Classic, Punk, Loose).
    EXPECT_EQ(take_spoken(),
              (QStringList{QStringLiteral("Вошли в Rock, файлов: 4"), QStringLiteral("Classic, 1 из 3")}));
    EXPECT_EQ(take_sounds(), QStringList{QStringLiteral("click")});
    EXPECT_EQ(hidden_texts(root()),
              (QStringList{QStringLiteral("Локальные файлы"), QStringLiteral("Jazz"), QStringLiteral("Solo")}));
    EXPECT_TRUE(rock->isExpanded());
    EXPECT_TRUE(hidden_texts(rock).isEmpty());
    EXPECT_EQ(window->tree_widget->currentItem(), classic);
    EXPECT_EQ(window->current_stream, std::nullopt);

    // Back on the folder itself, its hidden siblings still count in its announcement.
    window->tree_widget->setCurrentItem(rock);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Rock, 2 из 4")});

    // Entering a folder that is open already does it all again.
    press(Qt::Key_Enter);
    EXPECT_EQ(take_spoken(),
              (QStringList{QStringLiteral("Вошли в Rock, файлов: 4"), QStringLiteral("Classic, 1 из 3")}));
    EXPECT_EQ(window->tree_widget->currentItem(), classic);
}

TEST_F(NavigationTest, SubFolderWithoutChildrenCountsAsOneStation)
{
    child(rock, QStringLiteral("Empty"));
    press(Qt::Key_Return, rock);
    // The four stations plus the childless folder make 5. value(0) gives an empty string when
    // nothing was spoken, so the test fails without an out-of-range access.
    EXPECT_EQ(take_spoken().value(0), QStringLiteral("Вошли в Rock, файлов: 5"));
}

TEST_F(NavigationTest, EnteringTheLocalNode)
{
    press(Qt::Key_Return, local);
    EXPECT_EQ(take_spoken(),
              (QStringList{QStringLiteral("Вошли в Локальные файлы, файлов: 2"), QStringLiteral("a.mp3, 1 из 2")}));
}

TEST_F(NavigationTest, BackspaceAtEachDepth)
{
    press(Qt::Key_Return, rock);
    press(Qt::Key_Return, classic);
    // Rock's announcement is missing here because the second press dropped it before sending its
    // key.
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Вошли в Classic, файлов: 2"), QStringLiteral("c1, 1 из 2")}));
    EXPECT_EQ(hidden_texts(rock), (QStringList{QStringLiteral("Punk"), QStringLiteral("Loose")}));
    // Clears the clicks of both Enter presses, so that the next check sees Backspace's alone.
    take_sounds();

    // Two levels deep: back into the station's folder.
    press(Qt::Key_Backspace);
    // Moving to the folder announces it first; the text of the step back follows.
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Classic, 1 из 3"), QStringLiteral("Назад в Classic")}));
    EXPECT_EQ(take_sounds(), QStringList{QStringLiteral("click")});
    EXPECT_EQ(window->tree_widget->currentItem(), classic);
    EXPECT_FALSE(classic->isExpanded());
    EXPECT_TRUE(hidden_texts(rock).isEmpty());
    // The levels above keep their walk.
    EXPECT_EQ(hidden_texts(root()).size(), 3);
    EXPECT_TRUE(rock->isExpanded());

    // Inside a top-level folder: back to the main menu.
    press(Qt::Key_Backspace);
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Rock, 2 из 4"), QStringLiteral("Главное меню программы")}));
    EXPECT_EQ(window->tree_widget->currentItem(), rock);
    EXPECT_FALSE(rock->isExpanded());
    EXPECT_TRUE(hidden_texts(root()).isEmpty());

    // At the top level: everything shown, the current item stays.
    jazz->setHidden(true);
    press(Qt::Key_Backspace);
    // The current item does not move, so no position is announced. Jazz was hidden by hand to show
    // that Backspace at the top level reveals whatever is hidden there.
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Главное меню")});
    EXPECT_EQ(window->tree_widget->currentItem(), rock);
    EXPECT_TRUE(hidden_texts(root()).isEmpty());
}

TEST_F(NavigationTest, BackspaceOnATopLevelItemKeepsExpansions)
{
    press(Qt::Key_Return, jazz);
    // Entering made j1 current; selecting Jazz again puts the walk back on a top-level item with
    // its folder still open.
    window->tree_widget->setCurrentItem(jazz);
    press(Qt::Key_Backspace);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Главное меню")});
    // Backspace from inside a folder collapses it, but from the folder's own row it only shows the
    // siblings again.
    EXPECT_TRUE(jazz->isExpanded());
    EXPECT_TRUE(hidden_texts(root()).isEmpty());
}

TEST_F(NavigationTest, DoubleClickEntersLikeEnterWithoutTheClickAndLeavesTheFolderOpen)
{
    window->show();
    // Item rectangles are meaningful only once the window has been laid out and shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    take_spoken();  // the tree taking the focus makes its first item current
    QTreeWidget* tree = window->tree_widget;
    const QRect jazz_rect = tree->visualItemRect(jazz);
    ASSERT_FALSE(jazz_rect.isEmpty());
    // visualItemRect() is in the viewport's coordinates, while the click is sent to the window and
    // needs the window's.
    const QPoint on_jazz = tree->viewport()->mapTo(window.get(), jazz_rect.center());

    // Through the window system: press, release, press, release, of which Qt makes the double
    // click itself. Its first press makes the folder current, as a single click would.
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, on_jazz);
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Jazz, 3 из 4"), QStringLiteral("Вошли в Jazz, файлов: 3"),
                                          QStringLiteral("j1, 1 из 3")}));
    EXPECT_TRUE(take_sounds().isEmpty());
    EXPECT_TRUE(jazz->isExpanded());
    // Entering has moved on from Jazz to its first child, where the arrow key below starts.
    EXPECT_EQ(tree->currentItem(), jazz->child(0));

    // The children stay within reach of the arrow keys.
    QTest::keyClick(tree, Qt::Key_Down);
    EXPECT_EQ(tree->currentItem(), jazz->child(1));
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("j2, 2 из 3")});
}

TEST_F(NavigationTest, StationWithoutDataDoesNothing)
{
    clear_tree();
    // Neither children nor an address: there is nothing to enter and nothing to play, so only the
    // key's click remains.
    QTreeWidgetItem* empty_local = top(QStringLiteral("Локальные файлы"));
    press(Qt::Key_Return, empty_local);
    EXPECT_TRUE(take_spoken().isEmpty());
    EXPECT_EQ(take_sounds(), QStringList{QStringLiteral("click")});
    EXPECT_EQ(window->current_stream, std::nullopt);
    EXPECT_TRUE(loaded().isEmpty());
}

TEST_F(NavigationTest, EnterAndBackspaceWithoutCurrentItemOnlyClick)
{
    // SetUp selects nothing, and press() without an item leaves it that way.
    ASSERT_EQ(window->tree_widget->currentItem(), nullptr);
    press(Qt::Key_Return);
    press(Qt::Key_Backspace);
    EXPECT_TRUE(take_spoken().isEmpty());
    // One click for each of the two presses, taken together.
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click")}));
    EXPECT_TRUE(hidden_texts(root()).isEmpty());
}

// Media Next and Previous step over folders to the neighbouring station and play it as Enter
// would, without the click; nothing happens at either end.
TEST_F(NavigationTest, MediaKeysStepBetweenStations)
{
    press(Qt::Key_Return, rock);
    // Punk is a folder with p1 inside; the step goes to its neighbour Loose and not down to p1.
    window->tree_widget->setCurrentItem(punk);
    take_spoken();
    // Removes the click of Enter, so that the check for no sounds near the end covers the media
    // keys alone.
    take_sounds();

    press(Qt::Key_MediaNext);
    EXPECT_EQ(window->tree_widget->currentItem()->text(0), QStringLiteral("Loose"));
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Loose, 3 из 3"), QStringLiteral("Играет Loose")}));
    EXPECT_EQ(loaded(), QStringLiteral("http://127.0.0.1:1/loose.mp3"));
    EXPECT_EQ(window->current_stream, QStringLiteral("http://127.0.0.1:1/loose.mp3"));

    // The address would look the same if Loose were loaded again, so the load's number is compared
    // to show that no second load was made.
    const int loads = load_id();
    press(Qt::Key_MediaNext);
    EXPECT_EQ(window->tree_widget->currentItem()->text(0), QStringLiteral("Loose"));
    EXPECT_TRUE(take_spoken().isEmpty());
    EXPECT_EQ(load_id(), loads);

    // Only folders before it: nothing.
    press(Qt::Key_MediaPrevious);
    EXPECT_EQ(window->tree_widget->currentItem()->text(0), QStringLiteral("Loose"));
    EXPECT_TRUE(take_spoken().isEmpty());

    window->tree_widget->setCurrentItem(jazz->child(2));
    press(Qt::Key_MediaPrevious);
    EXPECT_EQ(window->tree_widget->currentItem(), jazz->child(1));
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("j2, 2 из 3"), QStringLiteral("Играет j2")}));
    press(Qt::Key_MediaPrevious);
    press(Qt::Key_MediaPrevious);
    // The first of the two presses goes from j2 to j1; the second finds no station before it and
    // stays.
    EXPECT_EQ(window->tree_widget->currentItem(), jazz->child(0));
    EXPECT_EQ(loaded(), QStringLiteral("http://127.0.0.1:1/j1.mp3"));
    EXPECT_TRUE(take_sounds().isEmpty());

    // With the tree empty there is no current item to step from, and both keys must stay silent.
    window->tree_widget->clear();
    press(Qt::Key_MediaNext);
    press(Qt::Key_MediaPrevious);
    EXPECT_TRUE(take_spoken().isEmpty());
}
