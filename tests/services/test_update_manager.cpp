// The update as a user meets it, against the fake maker's server: the check, the offer, the
// download with its verification, and the hand-over.
#include "tests/support/fake_server.h"
#include "platform/handover.h"
#include "service_fixture.h"
#include "services/handover_script.h"
#include "services/service_settings.h"
#include "services/update_manager.h"

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using wavelark_test::FakeServer;

const QString OFFER_TITLE = QStringLiteral("Обновление");
const QString DOWNLOADING = QStringLiteral("Загружаю обновление, подождите.");
const QString RESTARTING = QStringLiteral("Загрузка завершена. Перезапускаю программу.");
const QString NOT_SIGNED =
    QStringLiteral("Ошибка обновления: архив не является выпуском Wavelark (подпись не подтверждена)");

QString offer_text(const QString& version)
{
    return QStringLiteral("Доступна новая версия ") + version + QStringLiteral(". Обновить программу сейчас?");
}

// What the process end seam throws, so that nothing after the end runs.
struct ProcessEnded {
    int status;
};

QByteArray random_bytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void click_button(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    box->done(0);
}

class UpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SpeechLog::prepare(); }

    void SetUp() override
    {
        set_maker_server_for_tests(server.url(QString()));
        set_update_public_key_for_tests(signer.public_key_hex());
        set_update_program_folder_for_tests(QString());
        ServiceTimeouts timeouts;
        timeouts.archive = 2;
        set_service_timeouts_for_tests(timeouts);
        set_handover_starter_for_tests([this](const QString& script, const QString& root, QString* error) {
            started.append({script, root});
            heard_at_start = SpeechLog::heard_so_far();
            if (!start_error.isEmpty()) {
                *error = start_error;
                return false;
            }
            return true;
        });
        set_process_end_for_tests([](int status) { throw ProcessEnded{status}; });
        QFile::remove(archive_path());
        QFile::remove(script_path());
        SpeechLog::take();
    }

    void TearDown() override
    {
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
        server.handle(QStringLiteral("/server/update/Wavelark.zip"),
                      [this, archive](const httplib::Request&, httplib::Response& response) {
                          {
                              std::lock_guard<std::mutex> lock(mutex);
                              heard_at_archive = SpeechLog::heard_so_far();
                          }
                          response.set_content(archive.toStdString(), "application/zip");
                      });
        server.set_reply(QStringLiteral("/server/update/Wavelark.zip.sig"), 200, signer.sign(archive),
                         "application/octet-stream");
    }

    // Runs the check with a window as the boxes' parent; true when the process was ended, with status.
    bool run_check(int* status = nullptr)
    {
        try {
            UpdateManager updater(&window);
            EXPECT_EQ(updater.parent, &window);
            updater.check_for_updates();
        } catch (const ProcessEnded& ended) {
            if (status)
                *status = ended.status;
            return true;
        }
        return false;
    }

    static ReleaseSigner signer;
    QMainWindow window;
    QList<QPair<QString, QString>> started;
    QStringList heard_at_start;
    QString start_error;
    std::mutex mutex;
    QStringList heard_at_archive;
    // Last, so that the server stops before anything its handlers touch is gone.
    FakeServer server;
};

ReleaseSigner UpdateTest::signer;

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
        bool diagnostic;
    };
    const Case cases[] = {
        {"1.7.0", 200, false},  {"1.7", 200, false},     {"1.7.0.0", 200, false},
        {" 1.7.0\r\n", 200, false}, {"1.7.0rc1", 200, false}, {"1.7.0.dev3", 200, false},
        {"1.6", 200, false},    {"", 200, true},         {"latest", 200, true},
        {"<html><body>1.8.0</body></html>", 200, true},  {"1.8.0", 404, true},
        {"1.8.0", 500, true},   {"1.8.0", 400, true},    {"1.8.0", 599, true},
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
        EXPECT_EQ(out.rfind("Ошибка проверки: ", 0) == 0, c.diagnostic) << out;
        EXPECT_EQ(server.request_count(QStringLiteral("/server/update/Wavelark.zip")), 0);
    }
}

TEST_F(UpdateTest, UnreachableOrSilentServerGivesOnlyTheDiagnosticLine)
{
    ServiceTimeouts timeouts;
    timeouts.version_file = 1;
    set_service_timeouts_for_tests(timeouts);
    serve_version("1.8.0");
    server.set_stall(QStringLiteral("/server/update/version.txt"), 3000);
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
    for (const char* version : {"1.8.0", "V1.8", "1.7.0.post1", "1.7.0-1", "1.7.0+fix", "1!0.1"}) {
        SCOPED_TRACE(version);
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
        EXPECT_EQ(box.heard, QStringList{text});
        EXPECT_TRUE(SpeechLog::take().isEmpty());
        EXPECT_EQ(server.request_count(QStringLiteral("/server/update/Wavelark.zip")), 0);
    }
}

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
    BoxAnswerer boxes([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); });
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
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(heard_at_archive, QStringList{DOWNLOADING});
    }
    EXPECT_EQ(heard_at_start, (QStringList{DOWNLOADING, RESTARTING}));
}

TEST_F(UpdateTest, FailedDownloadsShowTheErrorBoxAndKeepThePartialArchive)
{
    serve_version("1.8.0");
    const QByteArray half = random_bytes(256 * 1024);
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> reply;
        qint64 kept;
    };
    const Case cases[] = {
        {"stall halfway",
         [half](httplib::Response& response) {
             response.set_content_provider(
                 static_cast<size_t>(half.size()) * 2, "application/zip",
                 [half](size_t offset, size_t, httplib::DataSink& sink) {
                     if (offset == 0)
                         return sink.write(half.constData(), static_cast<size_t>(half.size()));
                     QThread::msleep(4000);  // longer than the shortened wait for data
                     return false;
                 });
         },
         half.size()},
        // An error reply writes nothing: the archive of the attempt before stays as it was.
        {"status 500", [](httplib::Response& response) { response.status = 500; response.set_content("oops", "text/plain"); },
         half.size()},
        {"status 400", [](httplib::Response& response) { response.status = 400; response.set_content("bad", "text/plain"); },
         half.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
        EXPECT_TRUE(error.text.startsWith(QStringLiteral("Ошибка обновления: "))) << error.text.toStdString();
        EXPECT_GT(error.text.size(), QStringLiteral("Ошибка обновления: ").size());
        EXPECT_EQ(error.heard, (QStringList{DOWNLOADING, error.text}));
        EXPECT_TRUE(QFile::exists(archive_path()));
        EXPECT_EQ(QFileInfo(archive_path()).size(), c.kept);
        EXPECT_FALSE(QFile::exists(script_path()));
        EXPECT_TRUE(started.isEmpty());
        if (QString::fromUtf8(c.name).startsWith(QStringLiteral("status "))) {
            EXPECT_TRUE(error.text.contains(QString::fromUtf8(c.name).mid(7)));
        }
        SpeechLog::take();
    }
}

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
    const ReleaseSigner other;
    const QByteArray good = signer.sign(archive);
    QByteArray flipped = good;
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
        server.set_reply(QStringLiteral("/server/update/Wavelark.zip.sig"), c.status, c.signature,
                         "application/octet-stream");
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
    EXPECT_GT(boxes.boxes.at(1).text.size(), QStringLiteral("Ошибка обновления: ").size() + 3);
    EXPECT_EQ(server.request_count(QStringLiteral("/server/update/Wavelark.zip.sig")), 0);
    EXPECT_TRUE(started.isEmpty());
}

// A script that cannot be written is the update's failure: nothing is started and the process
// goes on. (The short write itself is a test of the script's writer.)
TEST_F(UpdateTest, AScriptThatCannotBeWrittenShowsTheErrorAndStartsNothing)
{
    serve_version("1.8.0");
    serve_release(random_bytes(1000));
    ASSERT_TRUE(QDir().mkpath(script_path()));  // a folder where the script would go
    BoxAnswerer boxes([](QMessageBox* box) {
        if (box->windowTitle() == OFFER_TITLE)
            click_button(box, QStringLiteral("Да, обновить"));
        else
            box->buttons().first()->click();
    });
    const bool ended = run_check();
    const QStringList left = QDir(test_root_folder()).entryList({QStringLiteral("updater.*")}, QDir::Files);
    QDir().rmdir(script_path());
    EXPECT_FALSE(ended);
    ASSERT_EQ(boxes.boxes.size(), 2);
    const BoxAnswerer::Box& error = boxes.boxes.at(1);
    EXPECT_EQ(error.title, QStringLiteral("Ошибка"));
    EXPECT_EQ(error.icon, QMessageBox::Critical);
    EXPECT_TRUE(error.text.startsWith(QStringLiteral("Ошибка обновления: "))) << error.text.toStdString();
    EXPECT_GT(error.text.size(), QStringLiteral("Ошибка обновления: ").size());
    EXPECT_EQ(error.heard, (QStringList{DOWNLOADING, error.text}));
    EXPECT_TRUE(started.isEmpty());
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
}

TEST_F(UpdateTest, AFailedStartOfTheHandoverShowsTheErrorAndKeepsTheScript)
{
    serve_version("1.8.0");
    serve_release(random_bytes(1000));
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
    EXPECT_EQ(boxes.boxes.at(1).heard, (QStringList{DOWNLOADING, RESTARTING, QStringLiteral("Ошибка обновления: cmd.exe missing")}));
    EXPECT_TRUE(QFile::exists(script_path()));
    EXPECT_EQ(started.size(), 1);
}

}  // namespace
