/*
 * Prepares the process once for window tests and then isolates the tests from one another. The
 * one-time part sets up the speech log, the service addresses and libmpv before a window exists.
 * After that, speech is read from the log file by remembering how far it was read, and SetUp()
 * discards what earlier tests left behind.
 */
#include "window_fixture.h"

#include "platform/paths.h"
#include "player/mpv_player.h"
#include "services/service_settings.h"
#include "speech/speech.h"

#include <QDir>
#include <QFile>

#include <string>

namespace {

QString speech_log_path()
{
    const QString root = QDir::cleanPath(QString::fromStdString(platform::program_folder()) + QStringLiteral("/.."));
    return QDir(root).filePath(QStringLiteral("speech.log"));
}

// A byte position in the log, kept outside the fixture because GoogleTest makes a new fixture
// object for each test.
int g_log_offset = 0;

}  // namespace

QString WindowTest::program_folder()
{
    return QString::fromStdString(platform::program_folder());
}

QString WindowTest::root_folder()
{
    return QDir::cleanPath(program_folder() + QStringLiteral("/.."));
}

void WindowTest::SetUpTestSuite()
{
    // GoogleTest calls this again for every suite built on the fixture. A second run would delete
    // the log while g_log_offset still pointed into the old one.
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    qputenv("NVDA_STANDIN_LOG", speech_log_path().toUtf8());
    qunsetenv("NVDA_STANDIN_DOWN");
    QFile::remove(speech_log_path());
    init_nvda();
    // The update check, the catalogue and the address lookup of every window go to a closed port,
    // never to the built-in servers; tests of the services point them at their own fake servers.
    set_maker_server_for_tests(QStringLiteral("http://127.0.0.1:1"));
    set_ip_echo_url_for_tests(QStringLiteral("https://127.0.0.1:1/"));
    std::string error;
    ASSERT_TRUE(load_libmpv(&error)) << error;
}

void WindowTest::SetUp()
{
    take_spoken();
}

void WindowTest::TearDown()
{
    window.reset();
}

std::unique_ptr<RadioPlayer> WindowTest::make_window()
{
    return std::make_unique<RadioPlayer>();
}

QStringList WindowTest::take_spoken()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QFile file(speech_log_path());
    QStringList spoken;
    if (!file.open(QIODevice::ReadOnly))
        return spoken;
    const QByteArray all = file.readAll();
    // If 30 bytes were read before, this starts at byte 30. Lines without the prefix are skipped
    // but still count as read.
    const QList<QByteArray> lines = all.mid(g_log_offset).split('\n');
    g_log_offset = all.size();
    const QByteArray prefix("speakText ");
    for (const QByteArray& line : lines) {
        if (line.startsWith(prefix))
            spoken.append(QString::fromUtf8(line.mid(prefix.size())));
    }
    return spoken;
}
