// The catalogue cache read ahead on a thread of its own at start-up and taken by the next load.
#include "catalogue/stream_loader.h"
#include "tests/catalogue/catalogue_fixtures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using wavelark_test::diag_lines;
using wavelark_test::write_file;

namespace {

StationStructure one_station(const QString& name)
{
    StationStructure structure;
    structure.add_file(QStringLiteral("http://h/server/db/") + name + QStringLiteral(".m3u"));
    return structure;
}

// Waits for the read made ahead to end, for at most a minute.
bool read_ends()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cache_prefetch_done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked again after the loop, so a read that ends just as the time runs out still counts.
    return cache_prefetch_done();
}

// Gives each test a fresh temporary folder as the base directory, so no test meets files left by
// another.
class CachePrefetch : public ::testing::Test {
protected:
    QTemporaryDir folder;
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        set_base_dir(folder.path());
    }
};

TEST_F(CachePrefetch, TheNextLoadTakesTheReadAndLaterLoadsReadAgain)
{
    save_cache(one_station(QStringLiteral("first")));
    prefetch_cache();
    // Once the read has ended, the file changes.
    ASSERT_TRUE(read_ends());
    // Saving before the read has ended could let it pick up "second", and the first expectation
    // would then hang on timing.
    save_cache(one_station(QStringLiteral("second")));

    EXPECT_EQ(load_cache(), one_station(QStringLiteral("first"))) << "the load took the read made ahead";
    EXPECT_EQ(load_cache(), one_station(QStringLiteral("second")));
}

TEST_F(CachePrefetch, AFailedReadIsReportedByTheLoadThatTakesIt)
{
    save_cache(one_station(QStringLiteral("x")));
    write_file(CACHE_FILE(), "gAAAAABdamaged");
    const QStringList early = diag_lines([] {
        prefetch_cache();
        // A failed ASSERT leaves only this lambda: the test is marked as failed but goes on below.
        ASSERT_TRUE(read_ends());
    });
    EXPECT_TRUE(early.isEmpty()) << early.join(QLatin1Char('\n')).toStdString();

    // Starts with a value, so that an empty result can only come from load_cache.
    std::optional<StationStructure> loaded = one_station(QStringLiteral("placeholder"));
    const QStringList lines = diag_lines([&] { loaded = load_cache(); });
    EXPECT_FALSE(loaded.has_value());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Ошибка загрузки кеша: "))) << lines[0].toStdString();
}

TEST_F(CachePrefetch, NoCacheFileGivesNoneAndMakesNoKey)
{
    // The read is not waited for: the load must give none whether or not it has ended.
    prefetch_cache();
    std::optional<StationStructure> loaded = one_station(QStringLiteral("placeholder"));
    const QStringList lines = diag_lines([&] { loaded = load_cache(); });
    EXPECT_FALSE(loaded.has_value());
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(KEY_FILE()));
}

}  // namespace
