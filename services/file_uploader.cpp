/*
 * Sends one playlist chosen by the user to the server, after asking it whether the user's address
 * may still upload today. Construction settles the two values every later request shares, the
 * server's URL and the user's address; both go into the limit query and the upload. A run then
 * goes in a fixed order: choose and check the file locally, ask for the limit, send the bytes,
 * tell the user, refresh. Each network reply is reduced to a plain answer before it steers
 * anything, and details of a failure go to the diagnostics while the user gets a general text.
 */
#include "services/file_uploader.h"

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "services/service_settings.h"
#include "speech/speech.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMessageBox>
#include <QStringList>
#include <QTreeWidget>

#include <algorithm>
#include <utility>

namespace {

// Appended to maker_server(); the one resulting URL takes both the limit query (GET) and the file
// (POST).
const char* const UPLOAD_PATH = "/server/db/user-stream/upload.php";
// Not ASCII, so this text and the next must be read with QString::fromUtf8; QLatin1String would
// garble them.
const char* const LIMIT_TEXT = "Вы превысили лимит: не более 3 файлов в сутки.";
const char* const FAILED_TEXT = "Не удалось загрузить файл на сервер.";

// Every request here holds the GUI thread: none of the small ones may take longer than this,
// however their server trickles, and the upload, whose body is the user's playlist, this.
constexpr int kSmallReplyTotalSeconds = 10;
constexpr int kUploadTotalSeconds = 60;

OpenFileDialog open_file_dialog_for_tests;

bool is_ipv4_text(const QString& text)
{
    // split() keeps empty parts, so "1..2.3" still yields four and is refused in the loop for its
    // empty one.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        // At most three digits keeps value at 999 or below, so it cannot overflow. A lone "0"
        // passes, "01" does not.
        if (part.isEmpty() || part.size() > 3 || (part.size() > 1 && part.at(0) == QLatin1Char('0')))
            return false;
        int value = 0;
        for (const QChar c : part) {
            // Compared with ASCII digits on purpose: QChar::isDigit() would also accept the digits
            // of other scripts.
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            value = value * 10 + (c.unicode() - '0');
        }
        if (value > 255)
            return false;
    }
    return true;
}

bool is_hex_group(const QString& group)
{
    if (group.isEmpty() || group.size() > 4)
        return false;
    for (const QChar c : group) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

// Eight groups of up to four hex digits, "::" once for a run of zero groups, the last two groups
// optionally written as an IPv4 address.
bool is_ipv6_text(const QString& text)
{
    // The longest form is six groups of four digits with their colons (30) and a 15-character IPv4
    // tail: 45. The shortest is "::".
    if (text.size() < 2 || text.size() > 45)
        return false;
    const int gap = text.indexOf(QStringLiteral("::"));
    // Searching from gap + 1 lets the matches overlap, so ":::" is refused as well as "1::2::3".
    if (gap >= 0 && text.indexOf(QStringLiteral("::"), gap + 1) >= 0)
        return false;

    // Counts the 16-bit groups of one side of the gap; an IPv4 tail counts as two. An empty side
    // is valid with no groups, which is what admits "::1" and "1::".
    auto groups_of = [](const QString& part, bool may_end_in_ipv4, int* count) {
        *count = 0;
        if (part.isEmpty())
            return true;
        // A stray colon, as in "1:2:", leaves an empty group here, which is_hex_group() refuses.
        const QStringList groups = part.split(QLatin1Char(':'));
        for (int i = 0; i < groups.size(); ++i) {
            const QString& group = groups.at(i);
            if (may_end_in_ipv4 && i == groups.size() - 1 && group.contains(QLatin1Char('.'))) {
                if (!is_ipv4_text(group))
                    return false;
                *count += 2;
            } else if (is_hex_group(group)) {
                *count += 1;
            } else {
                return false;
            }
        }
        return true;
    };

    int head = 0;
    int tail = 0;
    if (gap < 0)
        return groups_of(text, true, &head) && head == 8;
    // Only the right side may end in an IPv4 address, as that stands last in the whole text.
    if (!groups_of(text.left(gap), false, &head) || !groups_of(text.mid(gap + 2), true, &tail))
        return false;
    return head + tail <= 7;
}

// The reply's body as a JSON object; false with *error set when it is none.
bool json_object(const QByteArray& body, QJsonObject* object, QString* error)
{
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        *error = parse_error.errorString();
        return false;
    }
    if (!document.isObject()) {
        *error = QStringLiteral("the reply is no JSON object");
        return false;
    }
    *object = document.object();
    return true;
}

}  // namespace

// Text accepted here holds only hex digits, dots and colons; get_ip_address() relies on that when
// its result is put into a URL unescaped.
bool is_ip_address_text(const QString& text)
{
    return is_ipv4_text(text) || is_ipv6_text(text);
}

FileUploader::FileUploader(QTreeWidget* tree, std::function<void()> refresh)
    : tree_widget(tree), refresh_callback(std::move(refresh))
{
    server_url = maker_server() + QLatin1String(UPLOAD_PATH);
    // Asked once per object, so constructing one waits for the network.
    user_ip = get_ip_address();
}

// Every failure gives the word "unknown" rather than an empty text; the later requests then carry
// that word in place of an address.
QString FileUploader::get_ip_address()
{
    HttpClient client;
    HttpOptions options;
    options.timeout_seconds = service_timeouts().public_address;
    options.total_timeout_seconds = kSmallReplyTotalSeconds;
    options.ca_file = https_ca_file();
    QString url = ip_echo_url();
    // The configured URL may already have a query: "?a=1" is continued with "&format=json", a bare
    // URL with "?format=json".
    url += url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
    url += QLatin1String("format=json");
    const HttpResult reply = client.get(url, options);
    // The status is not looked at: whatever body arrived is read.
    if (reply.body.isEmpty())
        return QStringLiteral("unknown");
    QJsonObject object;
    QString error;
    if (!json_object(reply.body, &object, &error))
        return QStringLiteral("unknown");
    // The address goes into the limit query and a request header unescaped: only an address
    // text may, never whatever else a service sends.
    const QJsonValue ip = object.value(QStringLiteral("ip"));
    if (!ip.isString() || !is_ip_address_text(ip.toString()))
        return QStringLiteral("unknown");
    return ip.toString();
}

bool FileUploader::check_limit()
{
    // Refused and failed both become false here; upload_file() calls ask_limit() itself because it
    // words the two differently.
    return ask_limit() == LimitAnswer::allowed;
}

FileUploader::LimitAnswer FileUploader::ask_limit()
{
    HttpClient client;
    HttpOptions options;
    options.timeout_seconds = service_timeouts().limit_check;
    options.total_timeout_seconds = kSmallReplyTotalSeconds;
    const HttpResult reply = client.get(server_url + QStringLiteral("?check_ip=") + user_ip, options);
    if (reply.status == 0) {
        diag(QStringLiteral("Limit check error: ") + reply.error);
        return LimitAnswer::failed;
    }
    if (reply.status != 200)
        return LimitAnswer::failed;
    if (!reply.ok) {
        diag(QStringLiteral("Limit check error: ") + reply.error);
        return LimitAnswer::failed;
    }
    QJsonObject object;
    QString error;
    if (!json_object(reply.body, &object, &error)) {
        diag(QStringLiteral("Limit check error: ") + error);
        return LimitAnswer::failed;
    }
    // The server answers a JSON boolean; anything else ("no", a nested object, nothing) is no
    // answer at all, and neither allows nor refuses.
    const QJsonValue allowed = object.value(QStringLiteral("allowed"));
    // Without this test toBool() would turn a missing or non-boolean value into false, and the
    // user would be told of a limit that the server never reported.
    if (!allowed.isBool()) {
        diag(QStringLiteral("Limit check error: the reply's \"allowed\" is no JSON boolean"));
        return LimitAnswer::failed;
    }
    return allowed.toBool() ? LimitAnswer::allowed : LimitAnswer::refused;
}

bool FileUploader::upload_to_server(const QString& file_path)
{
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly)) {
        diag(QStringLiteral("Upload error: ") + file.errorString());
        return false;
    }
    const QByteArray content = file.readAll();
    // readAll() returns whatever it got, so only error() tells a broken read from a complete one.
    // Both values are taken before close(), which can reset them.
    const bool read_failed = file.error() != QFileDevice::NoError;
    const QString read_error = file.errorString();
    file.close();
    if (read_failed) {
        diag(QStringLiteral("Upload error: ") + read_error);
        return false;
    }

    // With neither separator the index is -1 and mid(0) keeps the whole name; "C:\a\b.m3u" gives 4
    // and "b.m3u". The server gets the name without the user's folders.
    const int slash = std::max(file_path.lastIndexOf(QLatin1Char('/')), file_path.lastIndexOf(QLatin1Char('\\')));
    HttpClient client;
    HttpOptions options;
    options.timeout_seconds = service_timeouts().upload;
    options.total_timeout_seconds = kUploadTotalSeconds;
    options.headers.append({QByteArrayLiteral("X-User-IP"), user_ip.toUtf8()});
    const HttpResult reply =
        client.post_file(server_url, options, QByteArrayLiteral("file"), file_path.mid(slash + 1), content);
    if (!reply.ok) {
        diag(QStringLiteral("Upload error: ") + reply.error);
        return false;
    }
    return reply.status == 200;
}

bool FileUploader::upload_file()
{
    QWidget* window = tree_widget ? tree_widget->window() : nullptr;
    const QString caption = QStringLiteral("Выберите файл .m3u для отправки на сервер");
    const QString filter = QStringLiteral("M3U Files (*.m3u)");
    const QString file_path = open_file_dialog_for_tests
                                  ? open_file_dialog_for_tests(window, caption, QString(), filter)
                                  : QFileDialog::getOpenFileName(window, caption, QString(), filter);
    // A cancelled dialog gives an empty path and ends the run without a message.
    if (file_path.isEmpty())
        return false;

    // Tested again because the dialog's filter does not bind what a user types. "LIST.M3U" passes,
    // as case is ignored.
    if (!file_path.toLower().endsWith(QLatin1String(".m3u"))) {
        speak(QStringLiteral("Ошибка. Требуется файл формата м 3 у"));
        QMessageBox::warning(window, QStringLiteral("Ошибка"), QStringLiteral("Выберите файл с расширением .m3u."));
        return false;
    }

    const int slash = std::max(file_path.lastIndexOf(QLatin1Char('/')), file_path.lastIndexOf(QLatin1Char('\\')));
    const QString file_name = file_path.mid(slash + 1);

    // False for a folder as well as for a missing file; checked before any request is made.
    if (!QFileInfo(file_path).isFile()) {
        speak(QStringLiteral("Файл не найден"));
        return false;
    }

    // Returns false itself, so that a failing step can report and leave in one statement. The text
    // is spoken first because the box blocks until it is closed.
    auto report_failure = [window] {
        const QString text = QString::fromUtf8(FAILED_TEXT);
        speak(text);
        QMessageBox::warning(window, QStringLiteral("Ошибка"), text);
        return false;
    };

    speak(QStringLiteral("Проверяю лимит загрузок, подождите"));
    const LimitAnswer limit = ask_limit();
    if (limit == LimitAnswer::failed)
        return report_failure();  // the server did not answer: its limit is not the reason
    if (limit == LimitAnswer::refused) {
        const QString text = QString::fromUtf8(LIMIT_TEXT);
        speak(text);
        QMessageBox::warning(window, QStringLiteral("Лимит достигнут"), text);
        return false;
    }

    speak(QStringLiteral("Загружаю файл ") + file_name);
    if (!upload_to_server(file_path))
        return report_failure();
    const QString message = QStringLiteral("Файл ") + file_name + QStringLiteral(" успешно загружен.");
    speak(message);
    QMessageBox::information(window, QStringLiteral("Успех"), message);
    // Runs after the user has closed the box. The test is needed since calling an empty
    // std::function throws.
    if (refresh_callback)
        refresh_callback();
    return true;
}

void set_open_file_dialog_for_tests(OpenFileDialog dialog)
{
    open_file_dialog_for_tests = std::move(dialog);
}
