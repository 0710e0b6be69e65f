// F7: the click, the playlist upload, then "Файл отправлен" only for a file the server took; a
// taken playlist reloads the catalogue once its box has closed.
#include "keys_support.h"
#include "modal_box.h"

#include "services/file_uploader.h"
#include "services/service_settings.h"
#include "tests/support/fake_server.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString SENT = QStringLiteral("Файл отправлен");
// One path serves both steps: a GET asks whether the limit allows an upload, and a second request
// carries the file.
const QString UPLOAD = QStringLiteral("/server/db/user-stream/upload.php");

// Each test gets its own fake server and a real playlist file to send. The file dialog and the
// upload server are replaced through hooks that live outside the fixture, so TearDown has to set
// them back.
class UploadKeyTest : public KeysTest {
protected:
    void SetUp() override
    {
        KeysTest::SetUp();
        ASSERT_TRUE(files.isValid());
        playlist = QDir(files.path()).filePath(QStringLiteral("mine.m3u"));
        QFile file(playlist);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("http://example.org/stream.mp3\n");
        file.close();
        // A listing without links lets a catalogue reload succeed and find no stations; the tests
        // only count its requests.
        server.set_reply(QStringLiteral("/server/db/"), 200, "<html><body></body></html>");
        set_maker_server_for_tests(server.url(QString()));
    }
    void TearDown() override
    {
        set_open_file_dialog_for_tests({});
        // The fake server is destroyed with the fixture, so its address must not remain in use
        // after the test.
        set_maker_server_for_tests(QStringLiteral("http://127.0.0.1:1"));
        KeysTest::TearDown();
    }

    // The path is captured by value because the hook is called long after this function has
    // returned. An empty path stands for a cancelled dialog.
    void answer_dialog(const QString& path)
    {
        set_open_file_dialog_for_tests(
            [path](QWidget*, const QString&, const QString&, const QString&) { return path; });
    }

    // Presses F7 and waits for the catalogue load it may start.
    QList<ModalBoxCloser::Box> press_f7()
    {
        // Speech is drained into heard_with_box when the closer runs this callback, so what
        // take_spoken returns later was said after that point.
        ModalBoxCloser boxes([this] { heard_with_box = take_spoken(); });
        // Kept only for comparison: a different pointer after the key press means that F7 started
        // a reload.
        LoaderThread* before = window->loader_thread;
        QTest::keyClick(window.get(), Qt::Key_F7);
        if (window->loader_thread != before) {
            // The QPointer turns null if the thread object is deleted, so the wait ends on
            // deletion as well as on finish.
            QPointer<LoaderThread> loader = window->loader_thread;
            wait_until([&] { return !loader || loader->isFinished(); }, 30000);
        }
        return boxes.boxes;
    }

    QTemporaryDir files;
    QString playlist;
    QStringList heard_with_box;
    wavelark_test::FakeServer server;
};

// The counters are reset after the window has opened, so the zero at the end covers F7 alone:
// without a file not even the limit is checked.
TEST_F(UploadKeyTest, ACancelledDialogSaysNothing)
{
    open_window();
    window->server_url = server.catalogue_url();
    answer_dialog(QString());
    server.reset_counters();
    EXPECT_TRUE(press_f7().isEmpty());
    EXPECT_EQ(take_sounds(), QStringList{QStringLiteral("click")});
    EXPECT_TRUE(take_spoken().isEmpty());
    EXPECT_EQ(server.total_requests(), 0);
}

TEST_F(UploadKeyTest, ATakenPlaylistReloadsTheCatalogueAfterItsBox)
{
    // The same reply answers both the limit check and the upload.
    server.set_reply(UPLOAD, 200, "{\"allowed\": true}", "application/json");
    open_window();
    window->server_url = server.catalogue_url();
    answer_dialog(playlist);
    server.reset_counters();
    const auto boxes = press_f7();

    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.first().title, QStringLiteral("Успех"));
    EXPECT_EQ(take_sounds(), QStringList{QStringLiteral("click")});
    // The reload was started once the box had closed, and the confirmation follows.
    EXPECT_EQ(server.request_count(QStringLiteral("/server/db/")), 1);
    EXPECT_FALSE(heard_with_box.contains(SENT));
    const QStringList after = take_spoken();
    ASSERT_FALSE(after.isEmpty());
    EXPECT_EQ(after.first(), SENT);
    EXPECT_EQ(server.request_count(UPLOAD), 2);  // the limit check and the upload
}

// After a refusal or any failure the last word is the box's, never the confirmation.
TEST_F(UploadKeyTest, NoFailureEndsWithTheConfirmation)
{
    // The limit fields answer the GET and upload_status answers the upload. Where the limit check
    // fails, the upload would succeed with 200, so going on despite the refusal would show as a
    // confirmation.
    struct Case {
        const char* name;
        int limit_status;
        QByteArray limit_body;
        int upload_status;
        QString title;
    };
    // Only a boolean false means that the limit is reached. The string "no" and an unreadable body
    // are errors, and status 500 is an error even though its body allows the upload.
    const Case cases[] = {
        {"limit refused", 200, "{\"allowed\": false}", 200, QStringLiteral("Лимит достигнут")},
        {"limit check 500", 500, "{\"allowed\": true}", 200, QStringLiteral("Ошибка")},
        {"limit check garbage", 200, "<html>", 200, QStringLiteral("Ошибка")},
        {"limit check says no", 200, "{\"allowed\": \"no\"}", 200, QStringLiteral("Ошибка")},
        {"upload 404", 200, "{\"allowed\": true}", 404, QStringLiteral("Ошибка")},
        {"upload 500", 200, "{\"allowed\": true}", 500, QStringLiteral("Ошибка")},
    };
    open_window();
    window->server_url = server.catalogue_url();
    answer_dialog(playlist);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.handle(UPLOAD, [&c](const httplib::Request& request, httplib::Response& response) {
            if (request.method == "GET") {
                response.status = c.limit_status;
                response.set_content(c.limit_body.toStdString(), "application/json");
            } else {
                response.status = c.upload_status;
                response.set_content("no", "text/plain");
            }
        });
        server.reset_counters();
        const auto boxes = press_f7();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes.first().title, c.title);
        EXPECT_EQ(take_sounds(), QStringList{QStringLiteral("click")});
        // Speech from the time of the box comes first in the joined list, so last() is the last
        // thing heard in the whole case.
        const QStringList heard = heard_with_box + take_spoken();
        EXPECT_FALSE(heard.contains(SENT)) << heard.join(QStringLiteral(" | ")).toStdString();
        ASSERT_FALSE(heard.isEmpty());
        EXPECT_EQ(heard.last(), boxes.first().text);
        // A failed upload must not reload the catalogue.
        EXPECT_EQ(server.request_count(QStringLiteral("/server/db/")), 0);
    }
}

}  // namespace
