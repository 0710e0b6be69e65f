/*
 * Builds the main window's tree from the local media folder and a station structure, then checks
 * its rows and what is spoken as the current item moves. The tests fill the view through
 * populate_tree, read it back as text with dump_tree and drain the announcements with take_spoken,
 * so a drain before a step keeps earlier speech out of the next comparison. The local node stands
 * at top-level index 0 and catalogue entries follow from index 1. The announcement tests also
 * watch window->last_spoken_item, which decides whether a move is news.
 */
#include "catalogue_view_support.h"

#include "player/tree_view.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <filesystem>

namespace {

// Start of the station addresses below. The expected dumps reuse it because an item keeps its
// address as given, escapes included; only the visible text is decoded.
const QString H = QStringLiteral("http://127.0.0.1:1/server/db");
const QString LOCAL = QStringLiteral("Локальные файлы");

// Expected speech for an item, with a place counted from 1: ("s3", 3, 12) gives "s3, 3 из 12". The
// arguments are put in one after another, so a text that itself held a marker such as %1 would be
// changed by the next call.
QString announced(const QString& text, int index, int total)
{
    return QStringLiteral("%1, %2 из %3").arg(text).arg(index).arg(total);
}

// Opening for writing creates a missing file and empties an existing one; the file is closed when
// the local QFile goes out of scope. The result is false if the path cannot be opened, so callers
// assert it.
bool touch(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// Set-up does not build the window: each test does that itself, after preparing whatever
// construction has to find, such as a saved cache.
class TreeView : public CatalogueWindowTest {
protected:
    void SetUp() override
    {
        CatalogueWindowTest::SetUp();
        // The local media folder is made again, empty, by the window's construction.
        QDir(QDir(root_folder()).filePath(QStringLiteral("local"))).removeRecursively();
    }

    // Goes through window on each call, so it may be used only after the test has built one.
    QTreeWidget* tree() const { return window->tree_widget; }

    // A local entry's expected data: the folder and the name joined with the platform's separator.
    QString local_path(const QString& name) const
    {
        return QDir::toNativeSeparators(local_dir() + QLatin1Char('/') + name);
    }
};

}  // namespace

// Each row gives a station address and its visible text. The result is as if the address were
// decoded, cut after its last slash or backslash and then stripped of its last extension:
// "/one%2Ftwo.m3u" becomes "/one/two.m3u", then "two.m3u", then "two". Leading dots do not begin
// an extension, so ".m3u" and "...m3u" stay whole while ".hidden.m3u" loses its end. A lone
// percent sign is kept, an invalid byte becomes U+FFFD, and an address ending in a slash gives an
// empty text.
TEST(StationText, IsTheDecodedFileNameWithoutItsExtension)
{
    const struct {
        QString url;
        QString text;
    } cases[] = {
        {H + QStringLiteral("/Jazz%20Club.m3u"), QStringLiteral("Jazz Club")},
        {H + QStringLiteral("/rock/a.b.m3u"), QStringLiteral("a.b")},
        {H + QStringLiteral("/rock/.m3u"), QStringLiteral(".m3u")},
        {H + QStringLiteral("/rock/...m3u"), QStringLiteral("...m3u")},
        {H + QStringLiteral("/rock/.hidden.m3u"), QStringLiteral(".hidden")},
        {H + QStringLiteral("/rock/plain"), QStringLiteral("plain")},
        {H + QStringLiteral("/rock/dot."), QStringLiteral("dot")},
        {H + QStringLiteral("/rock/a+b.M3U"), QStringLiteral("a+b")},
        {H + QStringLiteral("/%D0%A0%D0%BE%D0%BA.m3u"), QStringLiteral("Рок")},
        {H + QStringLiteral("/Рок и поп.m3u"), QStringLiteral("Рок и поп")},
        // A decoded slash or a backslash ends the path like any slash.
        {H + QStringLiteral("/one%2Ftwo.m3u"), QStringLiteral("two")},
        {H + QStringLiteral("/win\\style.m3u"), QStringLiteral("style")},
        {H + QStringLiteral("/one%5ctwo.m3u"), QStringLiteral("two")},
        // Escapes before the last separator, even a broken UTF-8 sequence, leave the name alone.
        {H + QStringLiteral("/%D0%A0%D0/x%20y.m3u"), QStringLiteral("x y")},
        {H + QStringLiteral("/bad%FF.m3u"), QStringLiteral("bad\uFFFD")},
        {H + QStringLiteral("/100%.m3u"), QStringLiteral("100%")},
        {H + QStringLiteral("/"), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(station_tree::station_text(c.url), c.text) << c.url.toStdString();
}

// The group of two root stations stands between folders in the structure and must come out in that
// place, not gathered before or after them. Folder names are decoded too, so "a%20b" is shown as
// "a b".
TEST_F(TreeView, CatalogueViewFollowsTheStructureOrderWithStationsAmongFolders)
{
    open_window();
    const StationStructure structure = structure_of({
        {QStringLiteral("Rock"),
         structure_of({{{H + QStringLiteral("/Rock/Jazz%20Club.m3u"), H + QStringLiteral("/Rock/a.b.m3u")}}})},
        {{H + QStringLiteral("/.m3u"), H + QStringLiteral("/Top 40.m3u")}},
        {QStringLiteral("a%20b"),
         structure_of({{QStringLiteral("deep"), structure_of({{{H + QStringLiteral("/a%20b/deep/x.m3u")}}})}})},
        {QStringLiteral("files"), structure_of({{{H + QStringLiteral("/files/in files.m3u")}}})},
    });
    window->populate_tree(structure);

    // In a dump, two spaces of indent stand for one level, and " -> " with the address follows
    // stations only; "    x" is therefore a station two folders deep.
    EXPECT_EQ(dump_tree(tree()), (QStringList{
                                     LOCAL,
                                     QStringLiteral("Rock"),
                                     QStringLiteral("  Jazz Club -> ") + H + QStringLiteral("/Rock/Jazz%20Club.m3u"),
                                     QStringLiteral("  a.b -> ") + H + QStringLiteral("/Rock/a.b.m3u"),
                                     QStringLiteral(".m3u -> ") + H + QStringLiteral("/.m3u"),
                                     QStringLiteral("Top 40 -> ") + H + QStringLiteral("/Top 40.m3u"),
                                     QStringLiteral("a b"),
                                     QStringLiteral("  deep"),
                                     QStringLiteral("    x -> ") + H + QStringLiteral("/a%20b/deep/x.m3u"),
                                     QStringLiteral("files"),
                                     QStringLiteral("  in files -> ") + H + QStringLiteral("/files/in files.m3u"),
                                 }));

    // A catalogue view has nothing current, hidden or expanded.
    EXPECT_EQ(tree()->currentItem(), nullptr);
    // Without flags the iterator also visits children of collapsed items, so the nested folder
    // "deep" and its station are checked as well.
    for (QTreeWidgetItemIterator it(tree()); *it; ++it) {
        EXPECT_FALSE((*it)->isHidden()) << (*it)->text(0).toStdString();
        EXPECT_FALSE((*it)->isExpanded()) << (*it)->text(0).toStdString();
    }
    EXPECT_TRUE(take_spoken().isEmpty());

    // A rebuild replaces everything; the empty structure leaves the local node alone.
    window->populate_tree(StationStructure());
    EXPECT_EQ(dump_tree(tree()), QStringList{LOCAL});
}

// Fourteen entries go in and eleven come out. The suffix is compared without regard to case and
// needs its dot, so "mp3" is dropped along with "notes.txt" and "Other folder", while ".pls" is
// accepted although it is nothing but a suffix.
TEST_F(TreeView, LocalEntriesAreAcceptedBySuffixAndOrderedByLowerCaseName)
{
    open_window();
    const QDir local(local_dir());
    for (const QString& name :
         {QStringLiteral("b.MP3"), QStringLiteral("Zed.FLAC"), QStringLiteral("a.mp3"), QStringLiteral("A.mp3"),
          QStringLiteral("notes.txt"), QStringLiteral("mp3"), QStringLiteral("Ёлка.wav"), QStringLiteral("éclair.mp3"),
          QStringLiteral("😀.mp3"), QStringLiteral("＿.mp3"), QStringLiteral("list.M3U8"), QStringLiteral(".pls")})
        ASSERT_TRUE(touch(local.filePath(name))) << name.toStdString();
    // A directory whose name has an accepted suffix is listed like a file, so the name alone
    // decides.
    ASSERT_TRUE(local.mkdir(QStringLiteral("live.mp3")));
    ASSERT_TRUE(local.mkdir(QStringLiteral("Other folder")));

    // "a.mp3" and "A.mp3" lower-case alike and keep the order in which the folder lists them.
    QStringList tie;
    // The order of a directory listing is unspecified, so the expected order of the two names is
    // read from the folder instead of being written down.
    for (const auto& entry : std::filesystem::directory_iterator(local_dir().toStdString())) {
        const QString name = QString::fromStdString(entry.path().filename().string());
        if (name.toLower() == QStringLiteral("a.mp3"))
            tie << name;
    }
    // On a file system that ignores case both names would be one file, and the test stops here
    // before tie[1] is read.
    ASSERT_EQ(tie.size(), 2);

    window->populate_tree(StationStructure());
    // Lower-case names are compared by code point, not by the rules of a language: "z" (U+007A)
    // comes before "é" (U+00E9), which comes before "ё" (U+0451).
    QStringList expected{LOCAL};
    // Code point order puts U+FF3F before U+1F600, whose UTF-16 form starts lower.
    for (const QString& name :
         {QStringLiteral(".pls"), tie[0], tie[1], QStringLiteral("b.MP3"), QStringLiteral("list.M3U8"),
          QStringLiteral("live.mp3"), QStringLiteral("Zed.FLAC"), QStringLiteral("éclair.mp3"),
          QStringLiteral("Ёлка.wav"), QStringLiteral("＿.mp3"), QStringLiteral("😀.mp3")})
        expected << QStringLiteral("  ") + name + QStringLiteral(" -> ") + local_path(name);
    EXPECT_EQ(dump_tree(tree()), expected);
    EXPECT_TRUE(take_spoken().isEmpty());
}

// Two states of the path are tried, nothing there and a plain file there. In both the local node
// stays, childless, and the catalogue is still built after it.
TEST_F(TreeView, LocalNodeIsEmptyWhenTheFolderIsMissingOrNoFolder)
{
    open_window();
    const StationStructure structure = structure_of({{{H + QStringLiteral("/one.m3u")}}});
    ASSERT_TRUE(QDir(local_dir()).removeRecursively());
    window->populate_tree(structure);
    EXPECT_EQ(dump_tree(tree()), (QStringList{LOCAL, QStringLiteral("one -> ") + H + QStringLiteral("/one.m3u")}));

    // The childless local node is announced like any item of the top level.
    tree()->setCurrentItem(tree()->topLevelItem(0));
    EXPECT_EQ(take_spoken(), QStringList{announced(LOCAL, 1, 2)});

    // Now the path exists but is a file, so a check for mere existence would not be enough to list
    // it.
    ASSERT_TRUE(touch(local_dir()));
    window->populate_tree(structure);
    EXPECT_EQ(dump_tree(tree()), (QStringList{LOCAL, QStringLiteral("one -> ") + H + QStringLiteral("/one.m3u")}));
    // The removal in SetUp works on directories only, so a plain file left at this path would
    // survive it.
    QFile::remove(local_dir());
}

// The cache has to be saved before the window is made, because construction reads it. The three
// top-level items are the local node and the two cached stations.
TEST_F(TreeView, NothingIsAnnouncedWhileTheWindowIsBuilt)
{
    save_cache(structure_of({{{H + QStringLiteral("/first.m3u"), H + QStringLiteral("/second.m3u")}}}));
    window = make_window();
    finish(track(window->loader_thread));
    // The cached view was built during construction, silently and with nothing current.
    ASSERT_EQ(tree()->topLevelItemCount(), 3);
    EXPECT_EQ(tree()->currentItem(), nullptr);
    // Other start-up speech is allowed; only a text holding " из ", the mark of an item's place,
    // counts as an announcement of an item.
    for (const QString& text : take_spoken())
        EXPECT_FALSE(text.contains(QStringLiteral(" из "))) << text.toStdString();
    EXPECT_EQ(window->last_spoken_item, nullptr);
}

// The place is the index under the parent plus one and the total is the full child count, whatever
// is hidden.
TEST_F(TreeView, EveryMoveIsAnnouncedOnceWithItsPlaceAmongAllSiblings)
{
    open_window();
    QStringList urls;
    for (int i = 1; i <= 12; ++i)
        urls << H + QStringLiteral("/twelve/s%1.m3u").arg(i);
    window->populate_tree(structure_of({
        {QStringLiteral("twelve"), structure_of({{urls}})},
        {QStringLiteral("other"), structure_of({{{H + QStringLiteral("/other/o.m3u")}}})},
        {{H + QStringLiteral("/root.m3u")}},
    }));
    take_spoken();
    QTreeWidgetItem* twelve = tree()->topLevelItem(1);
    ASSERT_EQ(twelve->childCount(), 12);

    tree()->setCurrentItem(twelve->child(2));
    EXPECT_EQ(take_spoken(), QStringList{announced(QStringLiteral("s3"), 3, 12)});

    // Arrow keys walk the tree: each step is one announcement.
    twelve->setExpanded(true);
    // The walk starts from s1, whose own announcement is drained, so eleven presses speak s2 to
    // s12. A twelfth would leave the folder for "other".
    tree()->setCurrentItem(twelve->child(0));
    take_spoken();
    for (int i = 0; i < 11; ++i)
        QTest::keyClick(tree(), Qt::Key_Down);
    QStringList walked;
    for (int i = 2; i <= 12; ++i)
        walked << announced(QStringLiteral("s%1").arg(i), i, 12);
    EXPECT_EQ(take_spoken(), walked);

    // Hidden siblings still count, at the top level the local node too.
    for (int i = 0; i < tree()->topLevelItemCount(); ++i)
        tree()->topLevelItem(i)->setHidden(tree()->topLevelItem(i) != twelve);
    // The top level holds the local node, "twelve", "other" and the root station, hence 2 of 4
    // although three of them are hidden.
    tree()->setCurrentItem(twelve);
    EXPECT_EQ(take_spoken(), QStringList{announced(QStringLiteral("twelve"), 2, 4)});
    for (int i = 0; i < 12; ++i)
        twelve->child(i)->setHidden(i != 11);
    // The folder was spoken last, so s12 is news again; as the only visible child it is still 12
    // of 12, not 1 of 1.
    tree()->setCurrentItem(twelve->child(11));
    EXPECT_EQ(take_spoken(), QStringList{announced(QStringLiteral("s12"), 12, 12)});
}

// Only one item is remembered: in the sequence a, b, a the move to b replaces a, so the second a
// is spoken as well.
TEST_F(TreeView, OnlyTheItemAnnouncedLastIsSkipped)
{
    open_window();
    window->populate_tree(structure_of({{{H + QStringLiteral("/a.m3u"), H + QStringLiteral("/b.m3u")}}}));
    take_spoken();
    QTreeWidgetItem* a = tree()->topLevelItem(1);
    QTreeWidgetItem* b = tree()->topLevelItem(2);

    tree()->setCurrentItem(a);
    tree()->setCurrentItem(b);
    tree()->setCurrentItem(a);
    EXPECT_EQ(take_spoken(), (QStringList{announced(QStringLiteral("a"), 2, 3), announced(QStringLiteral("b"), 3, 3),
                                          announced(QStringLiteral("a"), 2, 3)}));

    // No current item speaks nothing and forgets nothing: coming back to a is not news.
    tree()->setCurrentItem(nullptr);
    EXPECT_EQ(window->last_spoken_item, a);
    tree()->setCurrentItem(a);
    EXPECT_TRUE(take_spoken().isEmpty());

    // Calling the slot with the item announced last does nothing either.
    window->on_current_item_changed(a, nullptr);
    window->on_current_item_changed(nullptr, a);
    EXPECT_TRUE(take_spoken().isEmpty());
}

// A new item may be allocated at the address of a deleted one. If last_spoken_item kept the old
// address, that new item would pass for the one already spoken and stay silent, so each way of
// losing the item must reset it to null.
TEST_F(TreeView, AnItemDeletedByARebuildNeverMatchesALaterItem)
{
    open_window();
    const StationStructure structure = structure_of({
        {QStringLiteral("folder"),
         structure_of({{{H + QStringLiteral("/f/one.m3u"), H + QStringLiteral("/f/two.m3u")}}})},
        {{H + QStringLiteral("/root.m3u")}},
    });
    struct Rebuild {
        const char* name;
        std::function<void(RadioPlayer&)> run;
    };
    const Rebuild rebuilds[] = {
        {"populate_tree", [&](RadioPlayer& w) { w.populate_tree(structure); }},
        {"clear and populate_tree",
         [&](RadioPlayer& w) {
             w.tree_widget->clear();
             w.populate_tree(structure);
         }},
        {"folder deleted and rebuilt",
         [&](RadioPlayer& w) {
             // Deleting the folder also destroys its children, among them the item spoken last,
             // which is never deleted directly.
             delete w.tree_widget->topLevelItem(1);
             w.populate_tree(structure);
         }},
        {"folder taken out and rebuilt",
         [&](RadioPlayer& w) {
             // Taking the folder out hands its ownership to the caller, so its children are
             // destroyed when they no longer belong to the tree.
             delete w.tree_widget->takeTopLevelItem(1);
             w.populate_tree(structure);
         }},
    };
    for (const Rebuild& rebuild : rebuilds) {
        SCOPED_TRACE(rebuild.name);
        window->populate_tree(structure);
        tree()->setCurrentItem(tree()->topLevelItem(1)->child(1));
        EXPECT_EQ(take_spoken(), QStringList{announced(QStringLiteral("two"), 2, 2)});

        rebuild.run(*window);
        EXPECT_EQ(window->last_spoken_item, nullptr);
        // Removing the current item can make Qt choose another one, and such a move must not be
        // spoken.
        EXPECT_TRUE(take_spoken().isEmpty());
        // The same place in the new view is a new item and is announced, wherever it was allocated.
        tree()->setCurrentItem(tree()->topLevelItem(1)->child(1));
        EXPECT_EQ(take_spoken(), QStringList{announced(QStringLiteral("two"), 2, 2)});
        tree()->setCurrentItem(nullptr);
    }

    // Removing another item keeps the item announced last.
    window->populate_tree(structure);
    // The pointer is fetched before the deletions because they shift indexes: once "one" is gone,
    // "two" is child 0.
    QTreeWidgetItem* two = tree()->topLevelItem(1)->child(1);
    tree()->setCurrentItem(two);
    take_spoken();
    delete tree()->topLevelItem(1)->child(0);
    delete tree()->topLevelItem(2);
    EXPECT_EQ(window->last_spoken_item, two);
    tree()->setCurrentItem(nullptr);
    tree()->setCurrentItem(two);
    EXPECT_TRUE(take_spoken().isEmpty());
}
