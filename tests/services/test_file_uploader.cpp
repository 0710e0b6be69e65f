// The playlist upload as a user meets it, against the fake maker's server and an HTTPS IP echo
// that presents the test's own certificate.
#include "common/http_client.h"
#include "service_fixture.h"
#include "services/file_uploader.h"
#include "services/service_settings.h"
#include "tests/support/fake_server.h"
#include "tests/support/hostile_server.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <thread>

namespace {

using wavelark_test::FakeServer;
using wavelark_test::HostileServer;

// Drives FileUploader against local servers, an upload endpoint and an HTTPS address echo, while
// file dialogs are replaced and message boxes and speech are recorded. SetUp must redirect the
// service settings before a FileUploader is made, because its constructor asks the echo for the
// user's address at once. A test then chooses replies with answer_limit, answer_upload or
// echo.reply, runs upload, and compares the boxes, the speech and the requests that arrived.
// Handlers store those requests under the fixture's mutex, and tests take the same mutex to read
// them.
const QString DATA = QStringLiteral(WAVELARK_SOURCE_DIR "/tests/data/services/");
const QString UPLOAD = QStringLiteral("/server/db/user-stream/upload.php");
const QString CHECKING = QStringLiteral("Проверяю лимит загрузок, подождите");
const QString LIMIT = QStringLiteral("Вы превысили лимит: не более 3 файлов в сутки.");
const QString FAILED = QStringLiteral("Не удалось загрузить файл на сервер.");

// The IP-echo service over HTTPS, with the certificate of the test's own CA.
class EchoServer {
public:
    // Order matters here: the handler is registered first, then the port is bound so that url() is
    // valid, and only then does the thread start serving. The wait for is_running keeps a test
    // from connecting, or the destructor from calling stop(), before the server loop is up.
    EchoServer()
        : server_((DATA + QStringLiteral("test_server.pem")).toUtf8().constData(),
                  (DATA + QStringLiteral("test_server.key")).toUtf8().constData())
    {
        // Runs on the server's side while the test waits in its request, hence the lock around the
        // recorded query and the reply settings.
        server_.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex_);
            queries_.append(QString::fromStdString(request.get_param_value("format")));
            response.status = status_;
            response.set_content(body_.toStdString(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~EchoServer()
    {
        // The thread sits in listen_after_bind until stop() ends it, so joining first would wait
        // forever.
        server_.stop();
        thread_.join();
    }
    QString url() const { return QStringLiteral("https://127.0.0.1:%1/").arg(port_); }
    // Replaces the answer for all later requests until the next call; both values change under one
    // lock, so a request never sees a new status with an old body.
    void reply(int status, const QByteArray& body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = body;
    }
    // Hands out a copy made under the lock, which the caller can inspect while the server goes on
    // appending.
    QStringList queries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }

private:
    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    QByteArray body_ = "{\"ip\": \"203.0.113.7\"}";
    QStringList queries_;
};

// What the upload endpoint received.
struct Upload {
    // Taken from the X-User-IP header, not from the form.
    QString user_ip;
    QString field;
    QByteArray file_name;  // as written in the part, bytes
    QByteArray content;
    QString content_type;  // of the part
    // Number of form parts in the request. Only the first is kept in the fields above, so this
    // count is what reveals an extra one.
    int parts = 0;
};

class UploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SpeechLog::prepare(); }

    // The test CA has to be set or the echo's certificate is refused and every address becomes
    // "unknown". Both waits are cut to 1 so that the three-second stalls used below outlast them.
    // The final take empties the speech log, so a test sees only its own speech.
    void SetUp() override
    {
        ASSERT_TRUE(files.isValid());
        set_maker_server_for_tests(server.url(QString()));
        set_ip_echo_url_for_tests(echo.url());
        set_https_ca_file_for_tests(DATA + QStringLiteral("test_ca.pem"));
        ServiceTimeouts timeouts;
        timeouts.limit_check = 1;
        timeouts.upload = 1;
        set_service_timeouts_for_tests(timeouts);
        tree = new QTreeWidget;
        // The window takes ownership of the tree, which is why the fixture holds a plain pointer
        // and never deletes it.
        window.setCentralWidget(tree);
        answer_upload(200, true);
        SpeechLog::take();
    }

    // These settings live outside the fixture. Left in place, they would hand the next test the
    // addresses of stopped servers and a dialog function that captured a destroyed fixture.
    void TearDown() override
    {
        set_open_file_dialog_for_tests({});
        set_service_timeouts_for_tests(ServiceTimeouts());
        set_https_ca_file_for_tests(QString());
        set_ip_echo_url_for_tests(QString());
        set_maker_server_for_tests(QString());
    }

    // The limit check answers allowed = `allowed`; the upload answers `status`.
    void answer_upload(int upload_status, bool allowed)
    {
        // The handler is installed by answer_limit and reads upload_status_ only when a request
        // arrives, so assigning the status afterwards still takes effect.
        answer_limit(200, allowed ? "{\"allowed\": true}" : "{\"allowed\": false}");
        upload_status_ = upload_status;
    }
    void answer_limit(int status, const QByteArray& body)
    {
        limit_status_ = status;
        limit_body_ = body;
        // Both steps of an upload use the same path and are told apart by method: GET is the limit
        // check, anything else is recorded as an upload.
        server.handle(UPLOAD, [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex);
            if (request.method == "GET") {
                // The request target is kept with its query string, so tests compare the query as
                // it was sent.
                limit_queries.append(QString::fromStdString(request.target));
                response.status = limit_status_;
                response.set_content(limit_body_.toStdString(), "application/json");
                return;
            }
            Upload upload;
            upload.user_ip = QString::fromStdString(request.get_header_value("X-User-IP"));
            upload.parts = static_cast<int>(request.files.size());
            // Reading the first part needs at least one. A request without parts is still
            // recorded, with parts at 0 and the other part fields empty.
            if (!request.files.empty()) {
                const auto& part = *request.files.begin();
                upload.field = QString::fromStdString(part.first);
                upload.file_name = QByteArray::fromStdString(part.second.filename);
                upload.content = QByteArray::fromStdString(part.second.content);
                upload.content_type = QString::fromStdString(part.second.content_type);
            }
            uploads.append(upload);
            response.status = upload_status_;
            response.set_content("ok", "text/plain");
        });
    }

    // Opening for writing truncates, so a repeated name replaces the earlier file. The data is on
    // disk when the function returns, since the QFile closes on leaving it. EXPECT is used because
    // ASSERT cannot appear in a function that returns a value.
    QString make_playlist(const QString& name, const QByteArray& content = "#EXTM3U\nhttp://example.org/a.mp3\n")
    {
        const QString path = QDir(files.path()).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // Runs F7's call with the dialog answering path; returns what the boxes showed.
    QList<BoxAnswerer::Box> upload(FileUploader& uploader, const QString& path)
    {
        // The replacement dialog notes what it was asked to show and returns at once. An empty
        // path plays the part of a cancelled dialog.
        set_open_file_dialog_for_tests(
            [this, path](QWidget* parent, const QString& caption, const QString& folder, const QString& filter) {
                dialog_parent = parent;
                dialog_caption = caption;
                dialog_folder = folder;
                dialog_filter = filter;
                return path;
            });
        // Must exist before upload_file runs: a modal box blocks that call until something clicks
        // it, and the answerer does so from its timer.
        BoxAnswerer boxes;
        last_done = uploader.upload_file();
        return boxes.boxes;
    }

    // The callback stands for the catalogue reload. It counts its calls and notes whether a modal
    // box was still open at that moment. It captures the fixture, so the uploader must not outlive
    // the test.
    std::unique_ptr<FileUploader> make_uploader()
    {
        auto uploader = std::make_unique<FileUploader>(tree, [this] {
            ++refreshed;
            box_open_at_refresh = QApplication::activeModalWidget() != nullptr;
        });
        return uploader;
    }

    // Counts limit checks and uploads together, as they share the path; zero therefore means that
    // neither was sent.
    int requests_to_upload() { return server.request_count(UPLOAD); }

    QTemporaryDir files;
    QMainWindow window;
    QTreeWidget* tree = nullptr;
    int refreshed = 0;
    bool last_done = false;  // what the last upload() returned: true only for a file the server took
    // Starts as true so that the check for false also fails when the reload never ran.
    bool box_open_at_refresh = true;
    QWidget* dialog_parent = nullptr;
    QString dialog_caption, dialog_folder, dialog_filter;
    std::mutex mutex;
    QStringList limit_queries;
    QList<Upload> uploads;

private:
    int limit_status_ = 200;
    QByteArray limit_body_;
    int upload_status_ = 200;

protected:
    // Last, so that the servers stop before anything their handlers touch is gone.
    FakeServer server;
    EchoServer echo;
};

TEST(IpAddressText, OnlyAddressTextsPass)
{
    // A double colon has to replace at least one group, so seven groups followed by it pass. A
    // dotted IPv4 tail counts as two groups, which lets six groups and a tail make the full eight.
    for (const char* text :
         {"0.0.0.0", "203.0.113.7", "255.255.255.255", "::", "::1", "2001:db8::1",
          "2001:0db8:0000:0000:0000:ff00:0042:8329", "fe80::1:2", "::ffff:192.0.2.1", "1:2:3:4:5:6:7:8",
          "1:2:3:4:5:6:192.0.2.1", "1::8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5::192.0.2.1"})
        EXPECT_TRUE(is_ip_address_text(QString::fromUtf8(text))) << text;
    // Accepted text is later placed in a query string and a header, so line breaks, spaces and "&"
    // must fail along with malformed numbers. Leading zeros, zone names, prefix lengths and
    // brackets are refused too. The full-width digit shows that only ASCII digits count, though
    // Unicode classes it as a digit.
    for (const char* text :
         {"", "unknown", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4\r\nX-Evil: 1",
          "1.2.3.4&check_ip=5.6.7.8", "1.2.3.4 5", "1.2.3.-4", "1.2.3.4/24", ":::", "1::2::3", "1:2:3:4:5:6:7:8:9",
          "1:2:3:4:5:6:7", "12345::1", "fe80::1%eth0", "g::1", "::1.2.3", "1.2.3.4::", "[::1]", "１.2.3.4",
          // eight groups and "::", which stands for at least one more
          "1:2:3:4::5:6:7:8", "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6::1.2.3.4"})
        EXPECT_FALSE(is_ip_address_text(QString::fromUtf8(text))) << text;
}

TEST_F(UploadTest, ConstructionAsksTheEchoServiceOnceOverVerifiedHttps)
{
    const auto uploader = make_uploader();
    EXPECT_EQ(uploader->tree_widget, tree);
    EXPECT_EQ(uploader->server_url, server.url(UPLOAD));
    EXPECT_EQ(uploader->user_ip, QStringLiteral("203.0.113.7"));
    // A list of exactly one entry proves two things: the constructor asked only once, and it asked
    // for the JSON form.
    EXPECT_EQ(echo.queries(), QStringList{QStringLiteral("json")});
    // The same service is refused when its certificate is not trusted: the checks are on.
    set_https_ca_file_for_tests(QString());
    EXPECT_EQ(make_uploader()->user_ip, QStringLiteral("unknown"));
}

TEST_F(UploadTest, OnlyAnAddressTextFromTheEchoIsKept)
{
    struct Case {
        int status;
        const char* body;
        const char* expected;
    };
    // Only a string under "ip" in a top-level object is considered, and it must also pass the
    // address check. A number, an array, another key or an empty body ends as "unknown".
    const Case cases[] = {
        {200, "{\"ip\": \"198.51.100.20\"}", "198.51.100.20"},
        {200, "{\"ip\": \"2001:db8::7\", \"other\": 1}", "2001:db8::7"},
        {500, "{\"ip\": \"198.51.100.21\"}", "198.51.100.21"},  // the status is not looked at
        {200, "{\"address\": \"198.51.100.20\"}", "unknown"},
        {200, "not json", "unknown"},
        {200, "[\"198.51.100.20\"]", "unknown"},
        {200, "{\"ip\": 3325256724}", "unknown"},
        {200, "{\"ip\": \"1.2.3.4\\r\\nX-Evil: 1\"}", "unknown"},
        {200, "{\"ip\": \"1.2.3.4&check_ip=5.6.7.8\"}", "unknown"},
        {200, "{\"ip\": \"1.2.3.4 5.6.7.8\"}", "unknown"},
        {200, "", "unknown"},
    };
    for (const Case& c : cases) {
        echo.reply(c.status, c.body);
        EXPECT_EQ(make_uploader()->user_ip, QString::fromUtf8(c.expected)) << c.body;
    }
    // Covers the lookup that gets no HTTP reply at all, on a port where no server is expected;
    // construction must still succeed.
    set_ip_echo_url_for_tests(QStringLiteral("https://127.0.0.1:1/"));
    EXPECT_EQ(make_uploader()->user_ip, QStringLiteral("unknown"));
}

// Follows a hostile echo reply all the way to the wire: both places that carry the address, the
// check_ip query and the X-User-IP header, must hold "unknown" instead.
TEST_F(UploadTest, AnEchoedAddressThatIsNoAddressNeverReachesTheQueryOrTheHeader)
{
    for (const char* body : {"{\"ip\": \"1.2.3.4\\r\\nX-Evil: 1\"}", "{\"ip\": \"1.2.3.4&allowed=1\"}",
                             "{\"ip\": \"1.2.3.4 HTTP/1.1\"}"}) {
        SCOPED_TRACE(body);
        echo.reply(200, body);
        auto uploader = make_uploader();
        upload(*uploader, make_playlist(QStringLiteral("list.m3u")));
        // Taken only after upload() has returned and released at the end of each round. Held
        // during an upload, it would block the handler while the uploader waits for that handler's
        // reply.
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(limit_queries.isEmpty());
        EXPECT_EQ(limit_queries.last(), UPLOAD + QStringLiteral("?check_ip=unknown"));
        ASSERT_FALSE(uploads.isEmpty());
        EXPECT_EQ(uploads.last().user_ip, QStringLiteral("unknown"));
    }
}

// An empty path ends the attempt before any speech, box or request.
TEST_F(UploadTest, CancelledDialogSaysAndSendsNothing)
{
    auto uploader = make_uploader();
    const auto boxes = upload(*uploader, QString());
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(SpeechLog::take().isEmpty());
    EXPECT_EQ(requests_to_upload(), 0);
    // The uploader is given the tree but must parent the dialog to the window that contains it.
    EXPECT_EQ(dialog_parent, &window);
    EXPECT_EQ(dialog_caption, QStringLiteral("Выберите файл .m3u для отправки на сервер"));
    EXPECT_EQ(dialog_folder, QString());
    EXPECT_EQ(dialog_filter, QStringLiteral("M3U Files (*.m3u)"));
}

// The names probe the edges of the suffix rule: a longer suffix, a different one, the bare letters
// without a dot, and .m3u in the middle. The refusal comes before the limit check, so no request
// is sent.
TEST_F(UploadTest, AWrongSuffixIsRefusedWithTheWarningBox)
{
    auto uploader = make_uploader();
    for (const char* name : {"list.m3u8", "list.txt", "m3u", "list.m3u.bak"}) {
        SCOPED_TRACE(name);
        const auto boxes = upload(*uploader, make_playlist(QString::fromUtf8(name)));
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes.first().title, QStringLiteral("Ошибка"));
        EXPECT_EQ(boxes.first().text, QStringLiteral("Выберите файл с расширением .m3u."));
        EXPECT_EQ(boxes.first().icon, QMessageBox::Warning);
        // The spoken text differs from the box's: it spells the format out letter by letter for a
        // speech synthesizer.
        EXPECT_EQ(boxes.first().heard, QStringList{QStringLiteral("Ошибка. Требуется файл формата м 3 у")});
        EXPECT_TRUE(SpeechLog::take().isEmpty());
    }
    EXPECT_EQ(requests_to_upload(), 0);
}

TEST_F(UploadTest, AMissingFileOrAFolderIsOnlySpokenOf)
{
    auto uploader = make_uploader();
    // A folder whose name ends in .m3u passes the suffix rule and exists, so this case fails
    // unless the uploader checks that the path is a file.
    const QString folder = QDir(files.path()).filePath(QStringLiteral("x.m3u"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& path : {QDir(files.path()).filePath(QStringLiteral("gone.m3u")), folder}) {
        const auto boxes = upload(*uploader, path);
        EXPECT_TRUE(boxes.isEmpty());
        EXPECT_EQ(SpeechLog::take(), QStringList{QStringLiteral("Файл не найден")});
    }
    EXPECT_EQ(requests_to_upload(), 0);
}

// Only a JSON true allows and only a JSON false refuses; every other reply is no answer, a failure
// of the server, whatever Python would make of its truth.
TEST_F(UploadTest, TheLimitCheckAllowsOnlyOnTrueAndRefusesOnlyOnFalse)
{
    using Answer = FileUploader::LimitAnswer;
    struct Case {
        int status;
        const char* body;
        Answer answer;
        // Whether a "Limit check error: " line is expected on standard output. In this table it
        // goes with 200 replies that hold no true or false; replies with another status fail
        // without it.
        bool diagnostic;
    };
    // The truthy and falsy values such as 2, "yes", 0, "" and null are here to show that no
    // conversion to a boolean takes place. A body that allows the upload counts for nothing under
    // 500, 201 or 302.
    const Case cases[] = {
        {200, "{\"allowed\": true}", Answer::allowed, false},
        {200, "{\"allowed\": false}", Answer::refused, false},
        {200, "{\"allowed\": 2}", Answer::failed, true},
        {200, "{\"allowed\": \"yes\"}", Answer::failed, true},
        {200, "{\"allowed\": \"no\"}", Answer::failed, true},
        {200, "{\"allowed\": [0]}", Answer::failed, true},
        {200, "{\"allowed\": {\"allowed\": false}}", Answer::failed, true},
        {200, "{\"allowed\": {\"allowed\": true}}", Answer::failed, true},
        {200, "{}", Answer::failed, true},
        {200, "{\"allowed\": 0}", Answer::failed, true},
        {200, "{\"allowed\": \"\"}", Answer::failed, true},
        {200, "{\"allowed\": null}", Answer::failed, true},
        {200, "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[true]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", Answer::failed, true},
        {500, "{\"allowed\": true}", Answer::failed, false},
        {201, "{\"allowed\": true}", Answer::failed, false},
        {302, "{\"allowed\": true}", Answer::failed, false},
        {200, "allowed", Answer::failed, true},
        {200, "[true]", Answer::failed, true},
    };
    auto uploader = make_uploader();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        answer_limit(c.status, c.body);
        testing::internal::CaptureStdout();
        EXPECT_EQ(uploader->ask_limit(), c.answer);
        // check_limit reduces the three answers to a bool, where refused and failed both become
        // false. It sends its own request, so the captured output covers two checks.
        EXPECT_EQ(uploader->check_limit(), c.answer == Answer::allowed);
        const std::string out = testing::internal::GetCapturedStdout();
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(out.rfind("Limit check error: ", 0) == 0, c.diagnostic) << out;
    }
    // A stall of 3000 ms outlasts the shortened wait, which makes silence a failure with a
    // diagnostic, not a refusal.
    server.set_stall(UPLOAD, 3000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(uploader->ask_limit(), Answer::failed);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Limit check error: ", 0), 0u);
}

// A refusal is the limit's box; a check that failed is the server's failure with its own box, and
// neither uploads anything or reports the attempt as done.
TEST_F(UploadTest, ARefusalShowsTheLimitBoxAndAFailedCheckTheFailureBox)
{
    auto uploader = make_uploader();
    const QString path = make_playlist(QStringLiteral("list.m3u"));
    struct Case {
        int status;
        const char* body;
        bool refused;  // else failed
    };
    // Only the first case is a real refusal. The others hold no usable answer, and telling the
    // user that the daily limit was reached would be untrue.
    const Case cases[] = {
        {200, "{\"allowed\": false}", true},   {200, "{}", false},
        {200, "{\"allowed\": \"no\"}", false}, {200, "no json", false},
        {500, "{\"allowed\": true}", false},   {302, "", false},
        {403, "{\"allowed\": true}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        answer_limit(c.status, c.body);
        set_open_file_dialog_for_tests(
            [path](QWidget*, const QString&, const QString&, const QString&) { return path; });
        BoxAnswerer boxes;
        EXPECT_FALSE(uploader->upload_file());
        ASSERT_EQ(boxes.boxes.size(), 1);
        const QString text = c.refused ? LIMIT : FAILED;
        EXPECT_EQ(boxes.boxes.first().title, c.refused ? QStringLiteral("Лимит достигнут") : QStringLiteral("Ошибка"));
        EXPECT_EQ(boxes.boxes.first().text, text);
        EXPECT_EQ(boxes.boxes.first().icon, QMessageBox::Warning);
        // The list must match exactly: the checking notice is spoken before the request and the
        // outcome after it. An announced upload would add a third entry.
        EXPECT_EQ(boxes.boxes.first().heard, (QStringList{CHECKING, text}));
    }
    server.set_stall(UPLOAD, 3000);
    // value(0) returns an empty Box when none was shown, so a missing box fails the comparison
    // without reading past the end of the list.
    EXPECT_EQ(upload(*uploader, path).value(0).title, QStringLiteral("Ошибка"));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(uploads.isEmpty());
    EXPECT_EQ(refreshed, 0);
}

// Every request of the uploader holds the GUI thread, so a trickling server holds it no longer
// than its bound: the address and the limit check 10 s whole, the upload by the floor rate.
// The client's time runs at a tenth, so 10 s is 1 s here.
TEST_F(UploadTest, ATricklingServerHoldsNoRequestLongerThanItsBound)
{
    // One client second now lasts 100 real milliseconds. The setting is static, shared by every
    // HttpClient, and has to be put back at the end of the test.
    HttpClient::set_milliseconds_per_second(100);
    // Replaces the shortened waits from SetUp, since the bounds measured here belong to the
    // default settings.
    set_service_timeouts_for_tests(ServiceTimeouts());  // the program's own
    HostileServer slow;
    struct Case {
        const char* name;
        bool one_byte_every_four_seconds;  // else a steady 100 B/s
        // The expected bound in real milliseconds at the tenfold speed: 1000 stands for 10 client
        // seconds, 3000 for 30.
        int bound_ms;
        std::function<void(FileUploader&)> run;
    };
    const Case cases[] = {
        {"address, a byte every 4 s", true, 1000,
         [](FileUploader& u) { EXPECT_EQ(u.get_ip_address(), QStringLiteral("unknown")); }},
        {"address, 100 B/s", false, 1000,
         [](FileUploader& u) { EXPECT_EQ(u.get_ip_address(), QStringLiteral("unknown")); }},
        {"limit check, a byte every 4 s", true, 1000,
         [](FileUploader& u) { EXPECT_EQ(u.ask_limit(), FileUploader::LimitAnswer::failed); }},
        {"limit check, 100 B/s", false, 1000,
         [](FileUploader& u) { EXPECT_EQ(u.ask_limit(), FileUploader::LimitAnswer::failed); }},
        {"upload, a byte every 4 s", true, 3000,
         [this](FileUploader& u) { EXPECT_FALSE(u.upload_to_server(make_playlist(QStringLiteral("a.m3u")))); }},
        {"upload, 100 B/s", false, 3000,
         [this](FileUploader& u) { EXPECT_FALSE(u.upload_to_server(make_playlist(QStringLiteral("a.m3u")))); }},
    };
    // Built while the echo still answers normally, so the constructor's own lookup is neither
    // slowed nor part of a measurement.
    auto uploader = make_uploader();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A path of its own for each case keeps one case's trickle from answering another.
        const QString path = QStringLiteral("/slow/%1").arg(n++);
        // The pause is given in real time: 400 ms equals four client seconds of 100 ms each.
        if (c.one_byte_every_four_seconds)
            slow.one_byte_every(path, 400, "{");
        else
            slow.steady_rate(path, 100, "{");
        // Both addresses point to the slow path, so whichever request the case runs will meet it.
        set_ip_echo_url_for_tests(slow.url(path));
        uploader->server_url = slow.url(path);
        testing::internal::CaptureStdout();
        QElapsedTimer timer;
        timer.start();
        c.run(*uploader);
        const qint64 elapsed = timer.elapsed();
        testing::internal::GetCapturedStdout();
        // The upper limit leaves 4000 ms of slack for a loaded machine: a bound of 1000 may take
        // just under 5000.
        EXPECT_LT(elapsed, c.bound_ms + 4000);
        // A steady trickle never leaves the wait for a byte unanswered, so only the bound ends it;
        // a byte every 4 s may meet the wait's own limit first, on a busy machine sooner.
        if (!c.one_byte_every_four_seconds) {
            // Ending too early would mean that something other than the bound stopped the request.
            // A tenth is allowed for timing, so 1000 requires at least 900 and 3000 at least 2700.
            EXPECT_GE(elapsed, c.bound_ms * 9 / 10);
        }
    }
    HttpClient::set_milliseconds_per_second(1000);
}

// The upper-case name shows that the suffix is accepted regardless of case and that the name is
// sent and shown as typed. The content has CRLF line ends and Cyrillic text, so any conversion on
// the way would show in the byte comparison.
TEST_F(UploadTest, ASuccessfulUploadIsAnnouncedAndTheCatalogueReloadedAfterTheBox)
{
    auto uploader = make_uploader();
    const QByteArray content = "#EXTM3U\r\n#EXTINF:-1,Радио\r\nhttp://example.org/stream\r\n";
    for (const QString& name : {QStringLiteral("list.m3u"), QStringLiteral("LIST.M3U")}) {
        SCOPED_TRACE(name.toStdString());
        // The counter belongs to the fixture and would otherwise carry over from the first name to
        // the second.
        refreshed = 0;
        const auto boxes = upload(*uploader, make_playlist(name, content));
        const QString message = QStringLiteral("Файл ") + name + QStringLiteral(" успешно загружен.");
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes.first().title, QStringLiteral("Успех"));
        EXPECT_EQ(boxes.first().text, message);
        EXPECT_EQ(boxes.first().icon, QMessageBox::Information);
        EXPECT_EQ(boxes.first().heard, (QStringList{CHECKING, QStringLiteral("Загружаю файл ") + name, message}));
        EXPECT_EQ(refreshed, 1);
        EXPECT_TRUE(last_done);
        // The reload has to wait until the user has closed the success box.
        EXPECT_FALSE(box_open_at_refresh);

        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(uploads.isEmpty());
        const Upload& sent = uploads.last();
        EXPECT_EQ(sent.user_ip, QStringLiteral("203.0.113.7"));
        EXPECT_EQ(sent.parts, 1);
        EXPECT_EQ(sent.field, QStringLiteral("file"));
        EXPECT_EQ(sent.file_name, name.toUtf8());
        EXPECT_EQ(sent.content, content);
        // The file part is sent without a content type of its own.
        EXPECT_EQ(sent.content_type, QString());
        EXPECT_EQ(limit_queries.last(), UPLOAD + QStringLiteral("?check_ip=203.0.113.7"));
    }
}

TEST_F(UploadTest, AnyStatusButTwoHundredIsAFailedUpload)
{
    auto uploader = make_uploader();
    const QString path = make_playlist(QStringLiteral("list.m3u"));
    // Even 201, a success in HTTP terms, counts as failure, because only 200 confirms the upload.
    for (const int status : {201, 400, 403, 500}) {
        SCOPED_TRACE(status);
        answer_upload(status, true);
        testing::internal::CaptureStdout();
        const auto boxes = upload(*uploader, path);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes.first().title, QStringLiteral("Ошибка"));
        EXPECT_EQ(boxes.first().text, FAILED);
        EXPECT_EQ(boxes.first().icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.first().heard.last(), FAILED);
        EXPECT_FALSE(last_done);
        // Statuses from 400 up leave an "Upload error: " line. 201 shows the same box to the user
        // but prints no such line.
        EXPECT_EQ(out.find("Upload error: ") != std::string::npos, status >= 400) << out;
    }
    EXPECT_EQ(refreshed, 0);
}

TEST_F(UploadTest, AnUploadWithoutAnAnswerFails)
{
    auto uploader = make_uploader();
    const QString path = make_playlist(QStringLiteral("list.m3u"));
    // The limit check is answered at once, the upload not within its wait.
    server.handle(UPLOAD, [](const httplib::Request& request, httplib::Response& response) {
        if (request.method != "GET")
            std::this_thread::sleep_for(std::chrono::seconds(3));
        response.set_content("{\"allowed\": true}", "application/json");
    });
    // The late reply would have been a 200, so only the expired wait can turn this upload into a
    // failure. The diagnostic must be printed although no status was received.
    testing::internal::CaptureStdout();
    const auto boxes = upload(*uploader, path);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.first().text, FAILED);
    EXPECT_NE(out.find("Upload error: "), std::string::npos) << out;
    EXPECT_EQ(refreshed, 0);
}

// The name goes into a quoted header field of the form part, where a raw quote or line break would
// end the field and start new content.
TEST_F(UploadTest, FileNamesReachTheServerAsUtf8AndCannotChangeTheRequest)
{
    auto uploader = make_uploader();
    struct Case {
        QString name;
        QByteArray sent;
    };
    // A quote becomes %22, CR %0D and LF %0A, while spaces, semicolons and Cyrillic letters pass
    // as plain UTF-8 bytes. The second name tries to add a form field called other.m3u, so the
    // checks for one part named "file" prove that it stayed text.
    const Case cases[] = {
        {QStringLiteral("Мой плейлист.m3u"), QStringLiteral("Мой плейлист.m3u").toUtf8()},
        {QStringLiteral("a\"; name=\"other.m3u"), "a%22; name=%22other.m3u"},
        {QStringLiteral("line\r\nX-Evil: 1.m3u"), "line%0D%0AX-Evil: 1.m3u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.toStdString());
        const auto boxes = upload(*uploader, make_playlist(c.name, "content"));
        ASSERT_EQ(boxes.size(), 1);
        // The message shows the name as it is on disk; the escaping is meant for the request
        // alone.
        EXPECT_EQ(boxes.first().text, QStringLiteral("Файл ") + c.name + QStringLiteral(" успешно загружен."));
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(uploads.isEmpty());
        EXPECT_EQ(uploads.last().parts, 1);
        EXPECT_EQ(uploads.last().field, QStringLiteral("file"));
        EXPECT_EQ(uploads.last().file_name, c.sent);
        EXPECT_EQ(uploads.last().content, QByteArray("content"));
    }
}

// A lookup that fails does not stop the upload: the limit check and the upload both go ahead with
// "unknown" in place of the address.
TEST_F(UploadTest, AFailedAddressLookupSendsUnknown)
{
    echo.reply(200, "oops");
    auto uploader = make_uploader();
    ASSERT_EQ(uploader->user_ip, QStringLiteral("unknown"));
    upload(*uploader, make_playlist(QStringLiteral("list.m3u")));
    std::lock_guard<std::mutex> lock(mutex);
    // The exact sizes also show that one attempt sends a single limit check and a single upload,
    // with no retry.
    ASSERT_EQ(limit_queries.size(), 1);
    EXPECT_EQ(limit_queries.first(), UPLOAD + QStringLiteral("?check_ip=unknown"));
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads.first().user_ip, QStringLiteral("unknown"));
}

// Calls upload_to_server directly, since upload_file would stop at its own check for a missing
// file. The read fails before any connection is made, so the server counts no request.
TEST_F(UploadTest, AnUnreadableFileIsAFailedUpload)
{
    auto uploader = make_uploader();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(uploader->upload_to_server(QDir(files.path()).filePath(QStringLiteral("none.m3u"))));
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Upload error: ", 0), 0u);
    EXPECT_EQ(requests_to_upload(), 0);
}

}  // namespace
