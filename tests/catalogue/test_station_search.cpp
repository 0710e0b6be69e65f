/*
 * Drives StationSearchWidget with key and mouse events over a small station tree in a shown
 * window. A query waits on a single-shot timer; when it runs, the first one stores the top-level
 * items as a snapshot, and the tree is refilled with a flat list of matching stations until a
 * clear puts the snapshot back. The fixture writes speech, current-item changes and keys that
 * reach the window into one list, so tests can check their order as well as their presence.
 */
#include "catalogue/station_search.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

// Readable failure output.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
// Stands in the global namespace, where gtest finds it for Qt's list type, and gives output such
// as {"Рок", "Поп"}.
void PrintTo(const QStringList& texts, std::ostream* os)
{
    *os << '{';
    for (int i = 0; i < texts.size(); ++i) {
        *os << (i ? ", " : "");
        PrintTo(texts[i], os);
    }
    *os << '}';
}

namespace {

// Stands in for the main window: records the key presses that its children leave unhandled.
class RecordingWindow : public QWidget {
public:
    QStringList* log = nullptr;

protected:
    // Reached only by keys that a child ignored. The code is logged in hex, so Return, 0x01000004,
    // reads key:1000004.
    void keyPressEvent(QKeyEvent* event) override
    {
        if (log)
            *log << QStringLiteral("key:%1").arg(event->key(), 0, 16);
        event->accept();
    }
};

const QString kReturnKey = QStringLiteral("key:%1").arg(Qt::Key_Return, 0, 16);

QStringList texts_of_top_level(const QTreeWidget* tree)
{
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        texts << tree->topLevelItem(i)->text(0);
    return texts;
}

// Gives the item pointers, for tests that care whether the very same items are on view and not
// just equal texts.
QList<QTreeWidgetItem*> top_level_items(const QTreeWidget* tree)
{
    QList<QTreeWidgetItem*> items;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        items << tree->topLevelItem(i);
    return items;
}

void for_each_item(QTreeWidgetItem* item, const std::function<void(QTreeWidgetItem*)>& visit)
{
    visit(item);
    for (int i = 0; i < item->childCount(); ++i)
        for_each_item(item->child(i), visit);
}

class SearchBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.log = &events;
        auto* layout = new QVBoxLayout(&window);
        tree = new QTreeWidget(&window);
        tree->setHeaderLabel(QStringLiteral("Станции"));
        search = new StationSearchWidget(
            tree, [this](const QString& text) { events << QStringLiteral("speak:") + text; }, &window);
        layout->addWidget(search);
        layout->addWidget(tree);
        // A change to no current item is left out, so emptying the tree adds nothing to the
        // events.
        QObject::connect(tree, &QTreeWidget::currentItemChanged, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
            if (current)
                events << QStringLiteral("current:") + current->text(0);
        });
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The field takes the focus before the tree has items, because a tree that gains it may
        // make its first item current.
        search->search_edit->setFocus();
        build_catalogue_view();
    }

    // A folder carries no address; the search tells it from a station by its children, as
    // EmptyLocalNodeCountsAsAStation shows.
    QTreeWidgetItem* folder(QTreeWidgetItem* parent, const QString& text)
    {
        auto* item = new QTreeWidgetItem;
        item->setText(0, text);
        attach(parent, item);
        return item;
    }
    QTreeWidgetItem* station(QTreeWidgetItem* parent, const QString& text, const QString& url)
    {
        auto* item = new QTreeWidgetItem;
        item->setText(0, text);
        item->setData(0, Qt::UserRole, url);
        attach(parent, item);
        return item;
    }
    // Hands the item to its parent, or to the tree when parent is null; from then on the owner
    // frees it.
    void attach(QTreeWidgetItem* parent, QTreeWidgetItem* item)
    {
        if (parent)
            parent->addChild(item);
        else
            tree->addTopLevelItem(item);
    }

    // The shape of the catalogue view: the local node first, folders at any depth, a folder
    // named like the query, stations at the root, one station under two folders.
    void build_catalogue_view()
    {
        tree->clear();
        local = folder(nullptr, QStringLiteral("Локальные файлы"));
        station(local, QStringLiteral("рок-концерт.mp3"), QStringLiteral("/m/local/рок-концерт.mp3"));
        rock = folder(nullptr, QStringLiteral("Рок"));
        station(rock, QStringLiteral("Радио РОК"), QStringLiteral("http://s/rock/radio-rock.m3u"));
        station(rock, QStringLiteral("Джаз"), QStringLiteral("http://s/rock/jazz.m3u"));
        QTreeWidgetItem* deep = folder(rock, QStringLiteral("Классика"));
        // Latin "rock" is no match for Cyrillic "рок".
        station(deep, QStringLiteral("Classic Rock"), QStringLiteral("http://s/rock/cl/classic.m3u"));
        station(deep, QStringLiteral("Общий эфир"), QStringLiteral("http://s/shared.m3u"));
        pop = folder(nullptr, QStringLiteral("Поп"));
        station(pop, QStringLiteral("Общий эфир"), QStringLiteral("http://s/shared.m3u"));
        station(pop, QStringLiteral("Европа Плюс"), QStringLiteral("http://s/pop/europa.m3u"));
        station(nullptr, QStringLiteral("Рокот"), QStringLiteral("http://s/rokot.m3u"));
    }

    // Sends one click per QChar, so the text changes step by step as under a user's hands; a
    // character outside the BMP would arrive as two halves.
    void type(const QString& text)
    {
        // keyClicks would squeeze every character into Latin-1.
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::Click, search->search_edit, static_cast<Qt::Key>(c.toUpper().unicode()),
                                QString(c), Qt::NoModifier);
    }
    void backspace(int times = 1)
    {
        for (int i = 0; i < times; ++i)
            QTest::keyClick(search->search_edit, Qt::Key_Backspace);
    }
    void erase_field()
    {
        QTest::keyClick(search->search_edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(search->search_edit, Qt::Key_Delete);
    }
    // Lets the pending search run now instead of 400 ms later.
    void run_pending_search()
    {
        ASSERT_TRUE(search->search_timer->isActive()) << "no search pending";
        // Restarting with 0 makes the timer fire at the next turn of the event loop. The loop
        // below gives it up to 1000 short waits, so a stuck timer fails the test and does not hang
        // it.
        search->search_timer->start(0);
        for (int i = 0; i < 1000 && search->search_timer->isActive(); ++i)
            QTest::qWait(1);
        ASSERT_FALSE(search->search_timer->isActive());
    }
    // Erasing may itself leave a search pending, but no wait lies between it and the typing, so
    // the search runs once, for the full text.
    void search_for(const QString& text)
    {
        erase_field();
        type(text);
        run_pending_search();
    }
    // Picks the spoken texts out of events and cuts the six characters of the speak: mark, so that
    // focus and key entries do not disturb a comparison.
    QStringList speech() const
    {
        QStringList spoken;
        for (const QString& e : events)
            if (e.startsWith(QLatin1String("speak:")))
                spoken << e.mid(6);
        return spoken;
    }

    RecordingWindow window;
    QTreeWidget* tree = nullptr;
    StationSearchWidget* search = nullptr;
    QStringList events;
    // These three point into the view built by SetUp and are of use only until a search or a
    // rebuild replaces it.
    QTreeWidgetItem* local = nullptr;
    QTreeWidgetItem* rock = nullptr;
    QTreeWidgetItem* pop = nullptr;
    const QStringList full_view{QStringLiteral("Локальные файлы"), QStringLiteral("Рок"), QStringLiteral("Поп"),
                                QStringLiteral("Рокот")};
};

// Pins the layout and the starting state: no snapshot, no pending search, no remembered text.
TEST_F(SearchBox, BarIsAFieldThenAClearButton)
{
    auto* layout = qobject_cast<QHBoxLayout*>(search->layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->contentsMargins(), QMargins(2, 2, 2, 2));
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(layout->itemAt(0)->widget(), search->search_edit);
    EXPECT_EQ(layout->itemAt(1)->widget(), search->clear_button);
    EXPECT_EQ(search->search_edit->placeholderText(), QStringLiteral("Поиск станции..."));
    EXPECT_EQ(search->clear_button->text(), QStringLiteral("Очистить"));
    EXPECT_EQ(search->search_timer->parent(), search);
    EXPECT_TRUE(search->search_timer->isSingleShot());
    EXPECT_FALSE(search->search_timer->isActive());
    EXPECT_EQ(search->tree, tree);
    EXPECT_FALSE(search->original_items.has_value());
    EXPECT_TRUE(search->_last_text.isEmpty());
}

// Typing only starts the timer. The search uses the trimmed text though _last_text keeps the
// blank: "рок " still finds Рокот, which has no blank in it.
TEST_F(SearchBox, TypingWaitsForAPauseAndSpeaksNothing)
{
    type(QStringLiteral("ро"));
    EXPECT_TRUE(search->search_timer->isActive());
    EXPECT_EQ(search->search_timer->interval(), 400);
    EXPECT_EQ(texts_of_top_level(tree), full_view) << "nothing filtered while typing";
    type(QStringLiteral("к "));
    EXPECT_EQ(search->_last_text, QStringLiteral("рок ")) << "kept untrimmed";
    EXPECT_FALSE(search->original_items.has_value());

    // The real pause, once.
    for (int i = 0; i < 500 && search->search_timer->isActive(); ++i)
        QTest::qWait(10);
    ASSERT_FALSE(search->search_timer->isActive());
    EXPECT_EQ(texts_of_top_level(tree), (QStringList{"рок-концерт.mp3", "Радио РОК", "Рокот"}));
    EXPECT_TRUE(speech().isEmpty());
    EXPECT_EQ(window.focusWidget(), search->search_edit) << "focus stays in the field";
    EXPECT_EQ(tree->currentItem(), nullptr);
}

// U+3000 is the ideographic space and counts as white space like the ordinary one. The trimmed
// query is empty and no snapshot exists, so neither the tree nor the field is touched.
TEST_F(SearchBox, WhiteSpaceQueryWithoutSearchDoesNothing)
{
    type(QStringLiteral("  \u3000 "));
    run_pending_search();
    EXPECT_EQ(texts_of_top_level(tree), full_view);
    EXPECT_EQ(tree->topLevelItem(0), local) << "the very same items";
    EXPECT_FALSE(search->original_items.has_value());
    EXPECT_TRUE(speech().isEmpty());
    EXPECT_EQ(search->search_edit->text(), QStringLiteral("  \u3000 "));
}

// With a snapshot present the same kind of query acts as a clear: the view returns, the clearing
// is spoken and the blanks go from the field.
TEST_F(SearchBox, WhiteSpaceQueryClearsAnActiveSearch)
{
    search_for(QStringLiteral("джаз"));
    ASSERT_EQ(texts_of_top_level(tree), QStringList{"Джаз"});
    erase_field();
    type(QStringLiteral("  "));
    run_pending_search();
    EXPECT_EQ(texts_of_top_level(tree), full_view);
    EXPECT_EQ(speech(), QStringList{"Поиск очищен"});
    EXPECT_EQ(search->search_edit->text(), QString());
}

// Results are a flat list: stations from all depths, without children and with the address carried
// over. The folder Рок matches by text and is still left out.
TEST_F(SearchBox, MatchesStationsAnywhereInAnyCaseNeverFolders)
{
    search_for(QStringLiteral("РоК"));
    // "Рок" (a folder) is not listed; its stations and the ones elsewhere are, in tree order.
    EXPECT_EQ(texts_of_top_level(tree), (QStringList{"рок-концерт.mp3", "Радио РОК", "Рокот"}));
    const QStringList urls{"/m/local/рок-концерт.mp3", "http://s/rock/radio-rock.m3u", "http://s/rokot.m3u"};
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* result = tree->topLevelItem(i);
        EXPECT_EQ(result->data(0, Qt::UserRole).toString(), urls[i]);
        EXPECT_EQ(result->childCount(), 0);
        EXPECT_EQ(result->columnCount(), 1);
    }
    EXPECT_EQ(tree->currentItem(), nullptr);
}

TEST_F(SearchBox, HiddenStationsAndDuplicatesAreFound)
{
    // The folder walk has entered "Поп": its siblings are hidden, it is expanded.
    local->setHidden(true);
    rock->setHidden(true);
    tree->topLevelItem(3)->setHidden(true);
    pop->setExpanded(true);
    tree->setCurrentItem(pop->child(0));

    search_for(QStringLiteral("эфир"));
    // The two entries share one address and both stay; nothing is merged.
    EXPECT_EQ(texts_of_top_level(tree), (QStringList{"Общий эфир", "Общий эфир"}));
    for (QTreeWidgetItem* item : top_level_items(tree))
        EXPECT_FALSE(item->isHidden());
}

// A query filters what is on view, not the snapshot. After "рок" three results remain, "джаз"
// leaves none, and "ра" then finds nothing although Радио РОК is in the snapshot. After the clear,
// "радио" leaves one station, and the shorter "р" can only find that one again.
TEST_F(SearchBox, LaterQueriesNarrowEarlierResultsOnly)
{
    search_for(QStringLiteral("рок"));
    ASSERT_EQ(tree->topLevelItemCount(), 3);
    // "джаз" is in the snapshot but no longer on view.
    search_for(QStringLiteral("джаз"));
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    search_for(QStringLiteral("ра"));
    EXPECT_EQ(tree->topLevelItemCount(), 0) << "dropped stations come back only after clearing";

    search->clear_button->click();
    search_for(QStringLiteral("радио"));
    search_for(QStringLiteral("р"));  // a letter-by-letter shortening keeps to earlier results
    EXPECT_EQ(texts_of_top_level(tree), QStringList{"Радио РОК"});
}

TEST_F(SearchBox, TheFirstQuerySnapshotsOnceAndLaterOnesKeepIt)
{
    search_for(QStringLiteral("рок"));
    ASSERT_TRUE(search->original_items.has_value());
    // Copies the pointers, so the comparison below shows that the second query built no new
    // snapshot items.
    const QList<QTreeWidgetItem*> snapshot = *search->original_items;
    search_for(QStringLiteral("радио"));
    EXPECT_EQ(*search->original_items, snapshot);
}

// What counts is having no children, not having an address: the emptied local node is listed, and
// its missing address stays missing.
TEST_F(SearchBox, EmptyLocalNodeCountsAsAStation)
{
    qDeleteAll(local->takeChildren());
    search_for(QStringLiteral("локал"));
    ASSERT_EQ(texts_of_top_level(tree), QStringList{"Локальные файлы"});
    EXPECT_FALSE(tree->topLevelItem(0)->data(0, Qt::UserRole).isValid());
}

// Pins the order: the count is spoken first, then the tree gets the focus and its first item
// becomes current, and last the key press goes on to the window.
TEST_F(SearchBox, EnterWithResultsMovesIntoThemAndTheWindowStillGetsTheKey)
{
    search_for(QStringLiteral("рок"));
    events.clear();
    QTest::keyClick(search->search_edit, Qt::Key_Return);
    EXPECT_EQ(events, (QStringList{"speak:Найдено станций: 3", "current:рок-концерт.mp3", kReturnKey}));
    EXPECT_EQ(window.focusWidget(), tree);
    EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
}

// The keypad's Enter works like Return. With nothing found the count is still spoken, but no item
// can become current and the focus stays.
TEST_F(SearchBox, EnterWithoutResultsKeepsTheFocus)
{
    search_for(QStringLiteral("нет такой"));
    events.clear();
    QTest::keyClick(search->search_edit, Qt::Key_Enter);
    EXPECT_EQ(events, (QStringList{"speak:Найдено станций: 0", QStringLiteral("key:%1").arg(Qt::Key_Enter, 0, 16)}));
    EXPECT_EQ(window.focusWidget(), search->search_edit);
    EXPECT_EQ(tree->currentItem(), nullptr);
}

// The number is that of the root items on view, here 4: three folders and one station. The
// children of the expanded Рок do not count.
TEST_F(SearchBox, EnterWithoutSearchCountsTheView)
{
    rock->setExpanded(true);
    QTest::keyClick(search->search_edit, Qt::Key_Return);
    EXPECT_EQ(events, (QStringList{"speak:Найдено станций: 4", "current:Локальные файлы", kReturnKey}));
    EXPECT_EQ(tree->currentItem(), local);
    EXPECT_FALSE(search->original_items.has_value());
}

// Enter does not hurry the waiting search. It counts the four root items, and the search still
// runs afterwards, replacing the view and with it the current item.
TEST_F(SearchBox, EnterBeforeThePendingSearchRunsCountsTheView)
{
    type(QStringLiteral("эфир"));
    QTest::keyClick(search->search_edit, Qt::Key_Return);
    EXPECT_EQ(speech(), QStringList{"Найдено станций: 4"});
    EXPECT_EQ(tree->currentItem(), local);
    run_pending_search();
    EXPECT_EQ(texts_of_top_level(tree), (QStringList{"Общий эфир", "Общий эфир"}));
    EXPECT_EQ(tree->currentItem(), nullptr);
}

// Clear acts only when a snapshot exists. Otherwise it leaves the field and the timer alone, so a
// query typed just before still runs.
TEST_F(SearchBox, ClearWithoutSearchDoesNothingEvenWithAQueryPending)
{
    search->clear_button->click();
    EXPECT_TRUE(speech().isEmpty());

    type(QStringLiteral("джаз"));
    search->clear_button->click();
    EXPECT_TRUE(speech().isEmpty());
    EXPECT_EQ(search->search_edit->text(), QStringLiteral("джаз"));
    EXPECT_EQ(texts_of_top_level(tree), full_view);
    run_pending_search();
    EXPECT_EQ(texts_of_top_level(tree), QStringList{"Джаз"});
}

TEST_F(SearchBox, ClearRestoresTheSnapshotItself)
{
    search_for(QStringLiteral("рок"));
    ASSERT_TRUE(search->original_items.has_value());
    const QList<QTreeWidgetItem*> snapshot = *search->original_items;
    QTest::keyClick(search->search_edit, Qt::Key_Return);  // make a result current
    events.clear();

    QTest::mouseClick(search->clear_button, Qt::LeftButton);

    // Compares pointers: the tree holds the snapshot's own items again, not further copies of
    // them.
    EXPECT_EQ(top_level_items(tree), snapshot);
    EXPECT_EQ(texts_of_top_level(tree), full_view);
    EXPECT_FALSE(search->original_items.has_value());
    EXPECT_EQ(search->search_edit->text(), QString());
    EXPECT_EQ(search->_last_text, QStringLiteral("рок")) << "no textChanged while clearing";
    EXPECT_FALSE(search->search_timer->isActive()) << "no new search started";
    EXPECT_EQ(events, QStringList{"speak:Поиск очищен"});
    EXPECT_EQ(tree->currentItem(), nullptr);

    // Structure, order and data survive the round trip.
    QTreeWidgetItem* restored_rock = tree->topLevelItem(1);
    ASSERT_EQ(restored_rock->childCount(), 3);
    EXPECT_EQ(restored_rock->child(2)->text(0), QStringLiteral("Классика"));
    ASSERT_EQ(restored_rock->child(2)->childCount(), 2);
    EXPECT_EQ(restored_rock->child(2)->child(0)->data(0, Qt::UserRole).toString(),
              QStringLiteral("http://s/rock/cl/classic.m3u"));
    EXPECT_FALSE(restored_rock->data(0, Qt::UserRole).isValid());
}

TEST_F(SearchBox, EmptyingTheFieldRestoresAfterThePause)
{
    search_for(QStringLiteral("эфир"));
    erase_field();
    EXPECT_EQ(tree->topLevelItemCount(), 2) << "not before the pause";
    EXPECT_TRUE(speech().isEmpty());
    run_pending_search();
    EXPECT_EQ(texts_of_top_level(tree), full_view);
    EXPECT_EQ(speech(), QStringList{"Поиск очищен"});

    // Emptying again with no search active says nothing.
    type(QStringLiteral("x"));
    erase_field();
    run_pending_search();
    // The list still holds the one entry from above, so the second emptying added none.
    EXPECT_EQ(speech(), QStringList{"Поиск очищен"});
}

// Clear empties the field without updating _last_text and leaves the running timer alone. The
// backspace had set _last_text to "ро", so that is what the timer searches for; Европа Плюс
// matches it, where "рок" had not.
TEST_F(SearchBox, ClearWithAChangedQueryPendingSearchesTheLastTextAgain)
{
    search_for(QStringLiteral("рок"));
    backspace();  // "ро" pending
    ASSERT_TRUE(search->search_timer->isActive());
    search->clear_button->click();
    EXPECT_EQ(texts_of_top_level(tree), full_view);
    EXPECT_EQ(search->search_edit->text(), QString());
    EXPECT_EQ(speech(), QStringList{"Поиск очищен"});
    EXPECT_FALSE(search->original_items.has_value());

    run_pending_search();
    // "ро" over the restored view, with a new snapshot, though the field is empty.
    EXPECT_EQ(texts_of_top_level(tree), (QStringList{"рок-концерт.mp3", "Радио РОК", "Европа Плюс", "Рокот"}));
    EXPECT_TRUE(search->original_items.has_value());
    EXPECT_EQ(search->search_edit->text(), QString());
    search->clear_button->click();
    EXPECT_EQ(texts_of_top_level(tree), full_view);
}

// A rebuild by the window replaces only the items on view. The snapshot from the first search
// stays, so the next query filters the new items while a clear brings back the old catalogue.
TEST_F(SearchBox, RebuildDuringASearch)
{
    search_for(QStringLiteral("рок"));
    // The window shows a fresh view of its own (for instance the favorites).
    tree->clear();
    station(nullptr, QStringLiteral("Любимое радио"), QStringLiteral("http://fav/1"));
    station(nullptr, QStringLiteral("Рок навсегда"), QStringLiteral("http://fav/2"));

    search_for(QStringLiteral("радио"));
    EXPECT_EQ(texts_of_top_level(tree), QStringList{"Любимое радио"}) << "the next query searches the rebuilt view";
    search->clear_button->click();
    EXPECT_EQ(texts_of_top_level(tree), full_view) << "the view from before the search";
}

// Hidden and expanded flags and the current item belong to the view and are not restored; text,
// nesting and data are what comes back.
TEST_F(SearchBox, RestoredTreeIsAllVisibleCollapsedAndHasNoCurrentItem)
{
    // Deep inside a folder walk when the search begins.
    local->setHidden(true);
    pop->setHidden(true);
    tree->topLevelItem(3)->setHidden(true);
    rock->setExpanded(true);
    rock->child(0)->setHidden(true);
    rock->child(1)->setHidden(true);
    rock->child(2)->setExpanded(true);
    tree->setCurrentItem(rock->child(2)->child(1));

    search_for(QStringLiteral("эфир"));
    search->clear_button->click();

    EXPECT_EQ(tree->currentItem(), nullptr);
    int seen = 0;
    for (QTreeWidgetItem* top : top_level_items(tree))
        for_each_item(top, [&](QTreeWidgetItem* item) {
            ++seen;
            EXPECT_FALSE(item->isHidden()) << item->text(0).toStdString();
            EXPECT_FALSE(item->isExpanded()) << item->text(0).toStdString();
        });
    // All 12 items were visited: 4 at the root, 1 in the local folder, 3 in Рок, 2 in Классика and
    // 2 in Поп. Without this a lost item would pass unnoticed.
    EXPECT_EQ(seen, 12);
}

// Enter and clear both speak when a callback is there, so an empty std::function has to be tested
// before each call; calling one throws.
TEST_F(SearchBox, SilentWithoutASpeechCallback)
{
    auto* silent = new StationSearchWidget(tree, {}, &window);
    silent->search_edit->setText(QStringLiteral("рок"));
    ASSERT_TRUE(silent->search_timer->isActive());
    silent->search_timer->start(0);
    for (int i = 0; i < 1000 && silent->search_timer->isActive(); ++i)
        QTest::qWait(1);
    QTest::keyClick(silent->search_edit, Qt::Key_Return);
    silent->clear_button->click();
    EXPECT_EQ(texts_of_top_level(tree), full_view);
    EXPECT_TRUE(speech().isEmpty());
}

TEST_F(SearchBox, DestroyedDuringASearchFreesItsSnapshot)
{
    // LeakSanitizer reports the snapshot copies should they outlive the search box.
    auto other = std::make_unique<StationSearchWidget>(tree);
    other->apply_filter(QStringLiteral("рок"));
    ASSERT_TRUE(other->original_items.has_value());
    EXPECT_EQ(other->original_items->size(), 4);
    other.reset();
    EXPECT_EQ(tree->topLevelItemCount(), 3) << "the results stay with the tree";

    // After a clear the copies belong to the tree, which frees them itself.
    auto cleared = std::make_unique<StationSearchWidget>(tree);
    cleared->apply_filter(QStringLiteral("радио"));
    cleared->clear_search();
    cleared.reset();
    // There are 3 and not 4, because the second snapshot was taken while the tree showed the
    // results of the first search.
    EXPECT_EQ(tree->topLevelItemCount(), 3);
    // Deletes the restored items; had the box freed them as well, this would be a second delete.
    tree->clear();
}

}  // namespace
