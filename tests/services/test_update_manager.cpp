// The update as a user meets it, against the fake maker's server: the check, the offer, the
// download with its verification, and the hand-over.
#include "common/http_client.h"
#include "platform/handover.h"
#include "service_fixture.h"
#include "services/handover_script.h"
#include "services/service_settings.h"
#include "services/update_manager.h"
#include "tests/support/fake_server.h"
#include "tests/support/hostile_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

using wavelark_test::FakeServer;
using wavelark_test::HostileServer;

// Box answerers tell the two kinds of box apart by this title: a box that bears it gets a click on
// the accepting button, and another box is an error box to be closed.
const QString OFFER_TITLE = QStringLiteral("Обновление");
const QString DOWNLOADING = QStringLiteral("Загружаю обновление, подождите.");
const QString RESTARTING = QStringLiteral("Загрузка завершена. Перезапускаю программу.");
// Every refused signature gives this one text, whether it is missing, of the wrong length or made
// with another key, so the tests compare the whole string.
const QString NOT_SIGNED =
    QStringLiteral("Ошибка обновления: архив не является выпуском Wavelark (подпись не подтверждена)");

// The version goes in as the server spelled it, without normalising: V1.8 gives "Доступна новая
// версия V1.8. Обновить программу сейчас?". The same string is expected in the box and in the
// speech.
QString offer_text(const QString& version)
{
    return QStringLiteral("Доступна новая версия ") + version + QStringLiteral(". Обновить программу сейчас?");
}

// What the process end seam throws, so that nothing after the end runs.
struct ProcessEnded {
    int status;
};

// The content differs from run to run, so a test has to keep the array it served and compare with
// that. bounded(256) gives 0 to 255, so a NUL may occur anywhere.
QByteArray random_bytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// A file that cannot be opened reads as empty, so comparing the result with non-empty bytes fails
// for a missing file as well as for a wrong one.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Finds the button by its exact label, so a changed label fails the test. Returns right after the
// click, as the box has then been answered.
void click_button(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    // ADD_FAILURE does not leave the function. The box must still be closed here, or the check
    // would wait for an answer for ever and the test would hang instead of failing.
    box->done(0);
}

// Points the update at a local server and a test key, and replaces its last two steps, the start
// of the hand-over and the end of the process, by functions that only record or throw. These
// settings are global to the process, so SetUp makes them and TearDown puts them back for each
// test.
class UpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SpeechLog::prepare(); }

    void SetUp() override
    {
        set_maker_server_for_tests(server.url(QString()));
        set_update_public_key_for_tests(signer.public_key_hex());
        set_update_program_folder_for_tests(QString());
        ServiceTimeouts timeouts;
        // Two seconds keep the stalled download short: the server there is silent for 4 s, and the
        // error text expected names these 2 seconds.
        timeouts.archive = 2;
        set_service_timeouts_for_tests(timeouts);
        // Stands in for starting the script. It notes its arguments and the speech heard so far
        // before it looks at start_error, so a start that fails is still counted in started.
        set_handover_starter_for_tests([this](const QString& script, const QString& root, QString* error) {
            started.append({script, root});
            heard_at_start = SpeechLog::heard_so_far();
            if (!start_error.isEmpty()) {
                *error = start_error;
                return false;
            }
            return true;
        });
        // The exception unwinds out of check_for_updates and is caught in run_check, so the update
        // code behaves as if this call never returned while the test process lives on.
        set_process_end_for_tests([](int status) { throw ProcessEnded{status}; });
        // Files left by an earlier test would spoil the checks that no archive or no script was
        // written.
        QFile::remove(archive_path());
        QFile::remove(script_path());
        // Speech from before the test must not show up in the lists of heard texts, which are
        // compared whole.
        SpeechLog::take();
    }

    void TearDown() override
    {
        // The starter captures this fixture, so it has to be replaced before the fixture is
        // destroyed.
        set_handover_starter_for_tests({});
        set_process_end_for_tests({});
        set_update_program_folder_for_tests(QString());
        set_service_timeouts_for_tests(ServiceTimeouts());
        set_maker_server_for_tests(QString());
        set_update_public_key_for_tests(QByteArray());
        QFile::remove(archive_path());
        QFile::remove(script_path());
    }

    static QString archive_path() { return QDir(test_root_folder()).filePath(QStringLiteral("Wavelark.zip")); }
    // The name depends on the shell of the platform the tests run on, so it is asked for and not
    // written out.
    static QString script_path()
    {
        return QDir(test_root_folder()).filePath(handover_script_name(platform::handover_shell()));
    }

    void serve_version(const QByteArray& body, int status = 200)
    {
        server.set_reply(QStringLiteral("/server/update/version.txt"), status, body, "text/plain");
    }

    // A release and its signature; heard_at_archive keeps the speech heard when the archive was asked for.
    void serve_release(const QByteArray& archive)
    {
        // The handler keeps its own copy of the archive, because it answers requests long after
        // this method has returned.
        server.handle(QStringLiteral("/server/update/Wavelark.zip"),
                      [this, archive](const httplib::Request&, httplib::Response& response) {
                          {
                              // Handlers run on the server's threads while the test reads the list
                              // on its own, so both sides take the mutex. The block ends before
                              // the response is filled, which needs no lock.
                              std::lock_guard<std::mutex> lock(mutex);
                              heard_at_archive = SpeechLog::heard_so_far();
                          }
                          response.set_content(archive.toStdString(), "application/zip");
                      });
        // Signed over exactly the bytes served above, so the pair verifies. A test that wants a
        // refusal sets another reply for this path after calling this method.
        server.set_reply(QStringLiteral("/server/update/Wavelark.zip.sig"), 200, signer.sign(archive),
                         "application/octet-stream");
    }

    // Runs the check with a window as the boxes' parent; true when the process was ended, with status.
    bool run_check(int* status = nullptr)
    {
        try {
            // The manager is made inside the try block, so it is destroyed on both ways out, by
            // the exception as well as by a normal return.
            UpdateManager updater(&window);
            EXPECT_EQ(updater.parent, &window);
            updater.check_for_updates();
        } catch (const ProcessEnded& ended) {
            // The caller's variable is left alone when the process was not ended, so a start value
            // such as -1 stays distinct from a real status.
            if (status)
                *status = ended.status;
            return true;
        }
        return false;
    }

    // One key pair serves the whole suite; SetUp hands its public half to the update, and
    // serve_release signs with it.
    static ReleaseSigner signer;
    QMainWindow window;
    // One entry for each start of the hand-over: the script's path, then the root folder.
    QList<QPair<QString, QString>> started;
    QStringList heard_at_start;
    // While this is empty the starter reports success; any text makes it fail with that text as
    // the error.
    QString start_error;
    std::mutex mutex;
    QStringList heard_at_archive;
    // Last, so that the server stops before anything its handlers touch is gone.
    HostileServer server;
};

ReleaseSigner UpdateTest::signer;

// The other tests choose their server versions relative to this 1.7.0, so raising the program's
// version means going through their tables again.
TEST_F(UpdateTest, CurrentVersionIs170)
{
    EXPECT_EQ(UpdateManager().get_current_version(), QStringLiteral("1.7.0"));
    EXPECT_EQ(UpdateManager().parent, nullptr);
}

TEST_F(UpdateTest, NoNewerReleaseGivesNoOfferAndOnlyTheDiagnosticLineOnFailure)
{
    struct Case {
        const char* body;
        int status;
        // True when standard output must begin with the line for a failed check; false when the
        // output must not begin with it.
        bool diagnostic;
    };
    const Case cases[] = {
        {"1.7.0", 200, false},    {"1.7", 200, false},
        {"1.7.0.0", 200, false},  {" 1.7.0\r\n", 200, false},
        {"1.7.0rc1", 200, false}, {"1.7.0.dev3", 200, false},
        {"1.6", 200, false},      {"", 200, true},
        {"latest", 200, true},    {"<html><body>1.8.0</body></html>", 200, true},
        {"1.8.0", 404, true},     {"1.8.0", 500, true},
        {"1.8.0", 400, true},     {"1.8.0", 599, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.body) + " / " + std::to_string(c.status));
        serve_version(c.body, c.status);
        BoxAnswerer boxes;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(run_check());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(boxes.boxes.isEmpty());
        EXPECT_TRUE(SpeechLog::take().isEmpty());
        // rfind with position 0 can match only at the very start, so this is a starts-with test.
        // Comparing it with the flag checks both directions, the line being there and being
        // absent.
        EXPECT_EQ(out.rfind("Ошибка проверки: ", 0) == 0, c.diagnostic) << out;
        // The archive may be asked for only after the user has accepted an offer.
        EXPECT_EQ(server.request_count(QStringLiteral("/server/update/Wavelark.zip")), 0);
    }
}

// A NUL anywhere makes the text invalid (it once ended the text, offering what stood before it),
// and so does an identifier longer than 64 characters, however valid its form; 64 still counts.
TEST_F(UpdateTest, ANulOrAnOverlongIdentifierIsNoVersion)
{
    // Two characters and 62 digits make 64, the longest identifier that still counts.
    const QByteArray longest = "1." + QByteArray(62, '9');
    struct Case {
        const char* name;
        QByteArray body;
        bool offered;
    };
    // The lengths are passed along because a QByteArray made from a plain C string would end at
    // the first NUL: "1.8.0" and its NUL are 6 bytes. The literal with the NUL in front is split
    // in two, since a digit right after \0 would be read as part of the octal escape.
    const Case cases[] = {
        {"NUL after", QByteArray("1.8.0\0", 6), false},
        {"NUL and line end after", QByteArray("1.8.0\0\n", 7), false},
        {"NUL before",
         QByteArray("\0"
                    "1.8.0",
                    6),
         false},
        {"NUL inside", QByteArray("1.8\0.0", 6), false},
        {"10,000 digits", "1." + QByteArray(10000, '9'), false},
        {"65 characters", "1." + QByteArray(63, '9'), false},
        {"64 characters", longest, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve_version(c.body);
        // Declining is enough here, as only the appearance of the offer matters; in the invalid
        // cases no box should come up to be answered.
        BoxAnswerer boxes([](QMessageBox* box) { click_button(box, QStringLiteral("Нет, позже")); });
        testing::internal::CaptureStdout();
        EXPECT_FALSE(run_check());
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.offered) {
            ASSERT_EQ(boxes.boxes.size(), 1);
            EXPECT_EQ(boxes.boxes.first().text, offer_text(QString::fromLatin1(longest)));
            SpeechLog::take();
        } else {
            EXPECT_TRUE(boxes.boxes.isEmpty());
            EXPECT_TRUE(SpeechLog::take().isEmpty());
            // The message is cut to 200 characters, because the invalid text may be 10,000 digits
            // long.
            EXPECT_EQ(out.rfind("Ошибка проверки: Invalid version", 0), 0u) << out.substr(0, 200);
        }
    }
}

// Every request of the update holds the start of the program, so each is bounded whole, however
// its server trickles: the version file and the signature at 10 s, the archive by the floor rate
// over its 60 s wait. The client's time runs at a tenth, so 10 s is 1 s here.
TEST_F(UpdateTest, ATricklingServerHoldsNoStepLongerThanItsBound)
{
    // The scale is static in the client, so it holds for every request until it is put back at the
    // end of this test.
    HttpClient::set_milliseconds_per_second(100);
    // The fixture's 2 s for the archive would hide the bound under test, so the default values
    // take their place.
    ServiceTimeouts timeouts;  // the program's own
    set_service_timeouts_for_tests(timeouts);
    struct Case {
        const char* name;
        QString path;
        bool one_byte_every_four_seconds;  // else a steady 100 B/s
        // 10 s become 1000 ms for the version file and the signature, 60 s become 6000 ms for the
        // archive.
        int bound_ms;                      // the request's bound at a tenth
        // A slow version file fails before there is an offer, so no box appears. A slow archive or
        // signature fails after the user has accepted, and that failure has to be shown.
        bool error_box;
    };
    const Case cases[] = {
        {"version file, a byte every 4 s", QStringLiteral("/server/update/version.txt"), true, 1000, false},
        {"version file, 100 B/s", QStringLiteral("/server/update/version.txt"), false, 1000, false},
        {"archive, a byte every 4 s", QStringLiteral("/server/update/Wavelark.zip"), true, 6000, true},
        {"archive, 100 B/s", QStringLiteral("/server/update/Wavelark.zip"), false, 6000, true},
        {"signature, a byte every 4 s", QStringLiteral("/server/update/Wavelark.zip.sig"), true, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Handlers win over replies: the version file of the last case is answered anew. The
        // signature's case comes last, as its reply is not.
        server.handle(
            QStringLiteral("/server/update/version.txt"),
            [](const httplib::Request&, httplib::Response& response) { response.set_content("1.8.0", "text/plain"); });
        // Good answers are set up first and the slow one for this case's path afterwards, so that
        // only the step under test is slow and those before it succeed.
        serve_release(random_bytes(4096));
        // At a tenth of the time: 400 ms is 4 s, 10 bytes each 100 ms are 100 B/s.
        if (c.one_byte_every_four_seconds)
            server.one_byte_every(c.path, 400, "1");
        else
            server.steady_rate(c.path, 100, "1");
        BoxAnswerer boxes([](QMessageBox* box) {
            if (box->windowTitle() == OFFER_TITLE)
                click_button(box, QStringLiteral("Да, обновить"));
            else
                box->buttons().first()->click();
        });
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(run_check());
        // Generous above the bound: the box and a busy machine add to it, never a whole bound.
        EXPECT_LT(timer.elapsed(), c.bound_ms + 4000);
        // The lower limit shows that the time bound ended the request and not some quicker
        // failure: at least 900 ms for the version file and 5400 ms for the archive.
        EXPECT_GE(timer.elapsed(), c.bound_ms * 9 / 10);
        // Two boxes are the offer and the error; none means that the check ended before the offer.
        EXPECT_EQ(boxes.boxes.size(), c.error_box ? 2 : 0);
        if (c.error_box) {
            EXPECT_TRUE(boxes.boxes.last().text.startsWith(QStringLiteral("Ошибка обновления: ")));
            EXPECT_FALSE(QFile::exists(script_path()));
        }
        // Only the archive cases are held to this. When the signature is the slow step, the
        // archive has already arrived whole and may stay.
        EXPECT_FALSE(QFile::exists(archive_path()) && QString(c.name).startsWith(QStringLiteral("archive")));
        EXPECT_TRUE(started.isEmpty());
        // The next case must not find the archive that the signature step was about.
        QFile::remove(archive_path());
        SpeechLog::take();
    }
    // Left at a tenth, the scale would shorten the waits of every later test in the process.
    HttpClient::set_milliseconds_per_second(1000);
}

TEST_F(UpdateTest, UnreachableOrSilentServerGivesOnlyTheDiagnosticLine)
{
    ServiceTimeouts timeouts;
    timeouts.version_file = 1;
    set_service_timeouts_for_tests(timeouts);
    serve_version("1.8.0");
    // The answer is held back for 3 s against a wait of 1 s. Its body is a newer version, so if
    // the wait were not kept an offer would appear and the test would fail.
    server.set_stall(QStringLiteral("/server/update/version.txt"), 3000);
    // The first address answers too late. The second is port 1 of this machine, where nothing is
    // expected to listen, so the connection itself fails.
    for (const QString& base : {server.url(QString()), QStringLiteral("http://127.0.0.1:1")}) {
        set_maker_server_for_tests(base);
        BoxAnswerer boxes;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(run_check());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("Ошибка проверки: ", 0), 0u) << out;
        EXPECT_TRUE(boxes.boxes.isEmpty());
        EXPECT_TRUE(SpeechLog::take().isEmpty());
    }
}

TEST_F(UpdateTest, NewerReleaseIsSpokenAndOfferedAsTheServerWroteIt)
{
    // All of these rank above 1.7.0: a leading V is ignored, post1 and its short form -1 follow
    // the release, a local part such as +fix ranks above the bare version, and the epoch in 1!0.1
    // outweighs the numbers after it.
    for (const char* version : {"1.8.0", "V1.8", "1.7.0.post1", "1.7.0-1", "1.7.0+fix", "1!0.1"}) {
        SCOPED_TRACE(version);
        // The line ends around the version are dropped before it is shown, while the spelling
        // between them is kept.
        serve_version(QByteArray("\n") + version + "\n");
        BoxAnswerer boxes([](QMessageBox* box) { click_button(box, QStringLiteral("Нет, позже")); });
        EXPECT_FALSE(run_check());
        ASSERT_EQ(boxes.boxes.size(), 1);
        const BoxAnswerer::Box& box = boxes.boxes.first();
        const QString text = offer_text(QString::fromUtf8(version));
        EXPECT_EQ(box.title, OFFER_TITLE);
        EXPECT_EQ(box.text, text);
        EXPECT_EQ(box.icon, QMessageBox::NoIcon);
        EXPECT_EQ(box.buttons, (QStringList{QStringLiteral("Да, обновить"), QStringLiteral("Нет, позже")}));
        EXPECT_EQ(box.roles, (QList<QMessageBox::ButtonRole>{QMessageBox::YesRole, QMessageBox::NoRole}));
        EXPECT_EQ(box.default_button, QStringLiteral("Да, обновить"));
        // The text was already heard when the box was answered, and just once, so a user of a
        // screen reader knows the question before choosing.
        EXPECT_EQ(box.heard, QStringList{text});
        EXPECT_TRUE(SpeechLog::take().isEmpty());
        EXPECT_EQ(server.request_count(QStringLiteral("/server/update/Wavelark.zip")), 0);
    }
}

// The offer has no button with the reject role, but Qt takes a single button with the no role as
// the one for Escape. A second such button in the box would break this.
TEST_F(UpdateTest, EscapeDeclinesTheOffer)
{
    serve_version("1.8.0");
    BoxAnswerer boxes([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
    EXPECT_FALSE(run_check());
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(server.request_count(QStringLiteral("/server/update/Wavelark.zip")), 0);
    EXPECT_FALSE(QFile::exists(archive_path()));
    EXPECT_FALSE(QFile::exists(script_path()));
    EXPECT_TRUE(started.isEmpty());
}

TEST_F(UpdateTest, EnterAcceptsAndAVerifiedReleaseIsHandedOverAndTheProcessEnds)
{
    serve_version("1.8.0");
    // Several pieces' worth, so that the archive is written as it arrives.
    const QByteArray archive = random_bytes(3 * 1024 * 1024 + 17);
    serve_release(archive);
    // Return presses the default button, so this also depends on the accepting button being the
    // default.
    BoxAnswerer boxes([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); });
    // Begins at -1 so that a status that was never reported cannot pass for 0.
    int status = -1;
    ASSERT_TRUE(run_check(&status));
    EXPECT_EQ(status, 0);

    ASSERT_EQ(boxes.boxes.size(), 1);  // the offer alone: no error box
    EXPECT_EQ(read_file(archive_path()), archive);
    EXPECT_EQ(read_file(script_path()), handover_script_bytes(platform::handover_shell()));
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started.first().first, script_path());
    EXPECT_EQ(started.first().second, test_root_folder());
    EXPECT_NE(QDir::currentPath(), test_root_folder());  // the root comes from the program's place
    // Both texts are heard while the process still runs: the first before the download, the
    // second before the hand-over starts.
    {
        // The archive handler wrote the list on a server thread.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(heard_at_archive, QStringList{DOWNLOADING});
    }
    // The whole list is compared, so the order counts, and so does the absence of any other text
    // before the hand-over.
    EXPECT_EQ(heard_at_start, (QStringList{DOWNLOADING, RESTARTING}));
}

// A download that fails once the archive file is made removes it: a partial archive is never of
// use, the next update downloads anew, and on a full disk it would keep the disk full. An error
// reply makes no file, so an archive that stood there before stays as it was.
TEST_F(UpdateTest, FailedDownloadsShowTheErrorBoxAndLeaveNoPartialArchive)
{
    serve_version("1.8.0");
    // The replies below announce twice this length, 512 KiB, and send only these 256 KiB, so the
    // client knows that the transfer is incomplete.
    const QByteArray half = random_bytes(256 * 1024);
    const QByteArray earlier = "an earlier archive";
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> reply;
        QString error;       // the text after "Ошибка обновления: ", or its beginning with "*"
        bool earlier_stays;  // an archive made before is there after
    };
    // httplib calls the provider again with the offset reached so far: at 0 it sends the half, and
    // at 262144 it sleeps past the client's 2 s wait. The bytes are captured by value because the
    // provider runs after this function has returned.
    const auto stall_halfway = [half](httplib::Response& response) {
        response.set_content_provider(static_cast<size_t>(half.size()) * 2, "application/zip",
                                      [half](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0)
                                              return sink.write(half.constData(), static_cast<size_t>(half.size()));
                                          QThread::msleep(4000);  // longer than the shortened wait for data
                                          return false;
                                      });
    };
    // The same half is sent, but the connection is closed at once, so the client fails on the
    // missing bytes and not on its wait.
    const auto cut_halfway = [half](httplib::Response& response) {
        response.set_content_provider(static_cast<size_t>(half.size()) * 2, "application/zip",
                                      [half](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0)
                                              sink.write(half.constData(), static_cast<size_t>(half.size()));
                                          return false;  // the connection drops
                                      });
    };
    const Case cases[] = {
        {"stall halfway", stall_halfway, QStringLiteral("no data received for 2 seconds"), false},
        {"cut halfway", cut_halfway, QStringLiteral("transfer closed with *"), false},
        {"status 500",
         [](httplib::Response& response) {
             response.status = 500;
             response.set_content("oops", "text/plain");
         },
         QStringLiteral("HTTP error 500*"), true},
        {"status 400",
         [](httplib::Response& response) {
             response.status = 400;
             response.set_content("bad", "text/plain");
         },
         QStringLiteral("HTTP error 400*"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // An archive is already there in every case, which separates the two outcomes: a
            // broken transfer has replaced and then removed it, while an error status must not
            // have touched it.
            QFile file(archive_path());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(earlier);
        }
        // Each case replaces the handler of the one before. The reference stays valid during the
        // run, as the table outlives the loop.
        server.handle(QStringLiteral("/server/update/Wavelark.zip"),
                      [&c](const httplib::Request&, httplib::Response& response) { c.reply(response); });
        BoxAnswerer boxes([](QMessageBox* box) {
            if (box->windowTitle() == OFFER_TITLE)
                click_button(box, QStringLiteral("Да, обновить"));
            else
                box->defaultButton() ? box->defaultButton()->click() : box->buttons().first()->click();
        });
        EXPECT_FALSE(run_check());
        ASSERT_EQ(boxes.boxes.size(), 2);
        const BoxAnswerer::Box& error = boxes.boxes.at(1);
        EXPECT_EQ(error.title, QStringLiteral("Ошибка"));
        EXPECT_EQ(error.icon, QMessageBox::Critical);
        EXPECT_EQ(error.buttons.size(), 1);
        const QString prefix = QStringLiteral("Ошибка обновления: ");
        ASSERT_TRUE(error.text.startsWith(prefix)) << error.text.toStdString();
        const QString own = error.text.mid(prefix.size());
        // "HTTP error 500*" accepts any text that begins with "HTTP error 500"; without the star
        // the whole text has to match.
        EXPECT_TRUE(c.error.endsWith(QLatin1Char('*')) ? own.startsWith(c.error.chopped(1)) : own == c.error)
            << own.toStdString();
        // The offer's text is not in the list, which covers only what was heard after that box was
        // answered. RESTARTING must be missing, as the download never finished.
        EXPECT_EQ(error.heard, (QStringList{DOWNLOADING, error.text}));
        if (c.earlier_stays)
            EXPECT_EQ(read_file(archive_path()), earlier);
        else
            EXPECT_FALSE(QFile::exists(archive_path()));
        EXPECT_FALSE(QFile::exists(script_path()));
        EXPECT_TRUE(started.isEmpty());
        // Starts the next case with no speech left over from this one.
        SpeechLog::take();
    }
}

// A full disk is told by the system's own words, and leaves no archive behind.
TEST_F(UpdateTest, AFullDiskGivesTheSystemsTextAndLeavesNoArchive)
{
    serve_version("1.8.0");
    serve_release(random_bytes(3 * 1024 * 1024));
    // Every write to /dev/full fails as on a full disk, after a write that may take part of a piece.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), archive_path()));
    BoxAnswerer boxes([](QMessageBox* box) {
        if (box->windowTitle() == OFFER_TITLE)
            click_button(box, QStringLiteral("Да, обновить"));
        else
            box->buttons().first()->click();
    });
    EXPECT_FALSE(run_check());
    ASSERT_EQ(boxes.boxes.size(), 2);
    // The words for this error depend on the system and its locale, so they are asked for and not
    // written out.
    EXPECT_EQ(boxes.boxes.at(1).text,
              QStringLiteral("Ошибка обновления: ") + QString::fromLocal8Bit(std::strerror(ENOSPC)));
    // exists follows the link to the device, which is always there, so it is true while the link
    // remains. The second test would catch a link whose target cannot be found. The link itself
    // must be gone.
    EXPECT_FALSE(QFileInfo::exists(archive_path()) || QFileInfo(archive_path()).isSymLink());
    EXPECT_TRUE(started.isEmpty());
}

// Unlike a broken transfer, an archive that arrived whole stays on the disk when it is refused.
// What matters is that nothing acts on it: no script, no hand-over and no end of the process.
TEST_F(UpdateTest, AnArchiveThatIsNotTheMakersReleaseIsRefusedAndNoScriptIsWritten)
{
    serve_version("1.8.0");
    const QByteArray archive = random_bytes(4096);
    struct Case {
        const char* name;
        int status;
        QByteArray signature;
        QByteArray key_hex;  // empty: the test key
    };
    // Its signature is properly formed, but the update holds the public key of a different pair.
    const ReleaseSigner other;
    const QByteArray good = signer.sign(archive);
    QByteArray flipped = good;
    // Changes the lowest bit of one byte, so the length stays right and only the verification
    // itself can refuse it.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    const Case cases[] = {
        {"missing", 404, QByteArray(), QByteArray()},
        {"short", 200, good.left(63), QByteArray()},
        {"long", 200, good + "x", QByteArray()},
        {"one bit changed", 200, flipped, QByteArray()},
        {"another key's", 200, other.sign(archive), QByteArray()},
        {"of other bytes", 200, signer.sign(archive + "x"), QByteArray()},
        {"a build without a key", 200, good, QByteArray("0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve_release(archive);
        // This must come after serve_release, which has just set a valid signature for the same
        // path.
        server.set_reply(QStringLiteral("/server/update/Wavelark.zip.sig"), c.status, c.signature,
                         "application/octet-stream");
        // Set anew for each case, so that one with a key of its own does not affect another.
        set_update_public_key_for_tests(c.key_hex.isEmpty() ? signer.public_key_hex() : c.key_hex);
        BoxAnswerer boxes([](QMessageBox* box) {
            if (box->windowTitle() == OFFER_TITLE)
                click_button(box, QStringLiteral("Да, обновить"));
            else
                box->buttons().first()->click();
        });
        EXPECT_FALSE(run_check());
        ASSERT_EQ(boxes.boxes.size(), 2);
        EXPECT_EQ(boxes.boxes.at(1).title, QStringLiteral("Ошибка"));
        EXPECT_EQ(boxes.boxes.at(1).icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.boxes.at(1).text, NOT_SIGNED);
        EXPECT_EQ(boxes.boxes.at(1).heard, (QStringList{DOWNLOADING, NOT_SIGNED}));
        // The full content is compared to show that the refusal came after a complete download.
        EXPECT_EQ(read_file(archive_path()), archive);
        EXPECT_FALSE(QFile::exists(script_path()));
        EXPECT_TRUE(started.isEmpty());
        SpeechLog::take();
    }
}

TEST_F(UpdateTest, AnUnwritableRootFolderShowsTheSystemsError)
{
    serve_version("1.8.0");
    serve_release("PK");
    // /proc takes no new files, whoever asks.
    set_update_program_folder_for_tests(QStringLiteral("/proc/App"));
    BoxAnswerer boxes([](QMessageBox* box) {
        if (box->windowTitle() == OFFER_TITLE)
            click_button(box, QStringLiteral("Да, обновить"));
        else
            box->buttons().first()->click();
    });
    EXPECT_FALSE(run_check());
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes.at(1).title, QStringLiteral("Ошибка"));
    EXPECT_TRUE(boxes.boxes.at(1).text.startsWith(QStringLiteral("Ошибка обновления: ")));
    // The system's wording varies, so only its presence is checked: at least four characters must
    // follow the prefix.
    EXPECT_GT(boxes.boxes.at(1).text.size(), QStringLiteral("Ошибка обновления: ").size() + 3);
    // The failure to store the archive ends the update before the signature is asked for.
    EXPECT_EQ(server.request_count(QStringLiteral("/server/update/Wavelark.zip.sig")), 0);
    EXPECT_TRUE(started.isEmpty());
}

// A script that cannot be written is the update's failure: nothing is started and the process
// goes on. (The short write itself is a test of the script's writer.)
TEST_F(UpdateTest, AScriptThatCannotBeWrittenShowsTheErrorAndStartsNothing)
{
    serve_version("1.8.0");
    serve_release(random_bytes(1000));
    // A file cannot be opened for writing under a name that a folder already has, so the script's
    // writer fails even for a user with full rights.
    ASSERT_TRUE(QDir().mkpath(script_path()));  // a folder where the script would go
    BoxAnswerer boxes([](QMessageBox* box) {
        if (box->windowTitle() == OFFER_TITLE)
            click_button(box, QStringLiteral("Да, обновить"));
        else
            box->buttons().first()->click();
    });
    // The result is kept and the folder removed before anything is checked: a failing ASSERT would
    // leave the test early, and the file removal in TearDown does not remove folders.
    const bool ended = run_check();
    // QDir::Files leaves out the folder made above, so whatever is listed would be a partly
    // written or temporary script left behind.
    const QStringList left = QDir(test_root_folder()).entryList({QStringLiteral("updater.*")}, QDir::Files);
    QDir().rmdir(script_path());
    EXPECT_FALSE(ended);
    ASSERT_EQ(boxes.boxes.size(), 2);
    const BoxAnswerer::Box& error = boxes.boxes.at(1);
    EXPECT_EQ(error.title, QStringLiteral("Ошибка"));
    EXPECT_EQ(error.icon, QMessageBox::Critical);
    EXPECT_TRUE(error.text.startsWith(QStringLiteral("Ошибка обновления: "))) << error.text.toStdString();
    EXPECT_GT(error.text.size(), QStringLiteral("Ошибка обновления: ").size());
    // The restart is not announced, because the script has to be written before the user is told
    // that the program restarts.
    EXPECT_EQ(error.heard, (QStringList{DOWNLOADING, error.text}));
    EXPECT_TRUE(started.isEmpty());
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
}

TEST_F(UpdateTest, AFailedStartOfTheHandoverShowsTheErrorAndKeepsTheScript)
{
    serve_version("1.8.0");
    serve_release(random_bytes(1000));
    // The starter passes this text back through its error argument, and it must reach the box
    // unchanged after the usual prefix.
    start_error = QStringLiteral("cmd.exe missing");
    BoxAnswerer boxes([](QMessageBox* box) {
        if (box->windowTitle() == OFFER_TITLE)
            click_button(box, QStringLiteral("Да, обновить"));
        else
            box->buttons().first()->click();
    });
    EXPECT_FALSE(run_check());
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes.at(1).text, QStringLiteral("Ошибка обновления: cmd.exe missing"));
    // The announcement comes before the start is tried, so here the user hears of a restart first
    // and of the failure after it.
    EXPECT_EQ(boxes.boxes.at(1).heard,
              (QStringList{DOWNLOADING, RESTARTING, QStringLiteral("Ошибка обновления: cmd.exe missing")}));
    EXPECT_TRUE(QFile::exists(script_path()));
    // The start was tried once and not repeated after the failure.
    EXPECT_EQ(started.size(), 1);
}

}  // namespace
