// The cache read made ahead at start-up must not become Qt's main thread. This program makes its own
// application object, after the read has begun, as the program's start-up does; nothing here touches
// Qt's objects before the read starts.
#include "catalogue/stream_loader.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

QStringList& messages()
{
    static QStringList list;
    return list;
}

void keep_message(QtMsgType, const QMessageLogContext&, const QString& text)
{
    messages().append(text);
}

TEST(PrefetchMainThread, AReadStillRunningWhenTheApplicationIsMadeLeavesQtsMainThreadHere)
{
    char folder_template[] = "/tmp/wavelark-prefetch-XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    const std::string cache = folder + "/cached_streams.bin";
    const std::string key = folder + "/key.key";
    {
        const int fd = open(cache.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "gAAAAAB", 7), 7);
        close(fd);
    }
    // The key is a FIFO: the read opens it and waits there, inside its QFile, until it is written.
    ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);

    // Qt's complaint about its main thread is the one sign of the fault a program can see.
    qInstallMessageHandler(keep_message);
    set_base_dir(QString::fromStdString(folder));
    prefetch_cache();

    // A writer can open the FIFO without waiting only once its reader is in open().
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
        writer = open(key.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(writer, 0) << "the read never opened the key";

    int argc = 1;
    char name[] = "test_prefetch_main_thread";
    char* argv[] = {name, nullptr};
    {
        QCoreApplication app(argc, argv);
        EXPECT_TRUE(messages().filter(QStringLiteral("main() thread")).isEmpty())
            << "the cache read became Qt's main thread: " << messages().join(QLatin1Char('\n')).toStdString();

        const char fernet_key[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
        ASSERT_EQ(write(writer, fernet_key, sizeof fernet_key - 1), static_cast<ssize_t>(sizeof fernet_key - 1));
        close(writer);
        EXPECT_FALSE(load_cache().has_value()) << "a damaged cache gives no structure";
    }
    qInstallMessageHandler(nullptr);

    unlink(cache.c_str());
    unlink(key.c_str());
    rmdir(folder.c_str());
}

}  // namespace
