#include "services/update_manager.h"

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "platform/handover.h"
#include "platform/paths.h"
#include "services/handover_script.h"
#include "services/release_signature.h"
#include "services/release_version.h"
#include "services/service_settings.h"
#include "speech/speech.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace {

const char* const CURRENT_VERSION = "1.7.0";
const char* const VERSION_PATH = "/server/update/version.txt";
const char* const ARCHIVE_PATH = "/server/update/Wavelark.zip";
const char* const SIGNATURE_PATH = "/server/update/Wavelark.zip.sig";
const char* const ARCHIVE_NAME = "Wavelark.zip";
constexpr qint64 kPieceSize = 1024 * 1024;
constexpr qint64 kSignatureMaxBody = 1024;
// The check and the signature hold the start of the program: neither may take longer than this,
// however their server trickles.
constexpr int kSmallReplyTotalSeconds = 10;
// No release is named by more characters than this (the longest real ones are under 30); a longer
// text is no release identifier, so it is neither offered nor spoken.
constexpr int kMaxVersionLength = 64;

HandoverStarter handover_starter_for_tests;
std::function<void(int)> process_end_for_tests;
QString program_folder_for_tests;

// speak() posts its text to the event loop, and neither the download nor the end of the process
// runs that loop: without this the user would hear nothing between the offer and the new start.
// A zero timer posted after the text fires after it.
void deliver_pending_speech()
{
    if (!QCoreApplication::instance())
        return;
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&loop] { loop.quit(); });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

QString program_folder()
{
    return program_folder_for_tests.isEmpty() ? QString::fromStdString(platform::program_folder())
                                              : program_folder_for_tests;
}

bool start_handover(const QString& script_path, const QString& root_folder, QString* error)
{
    if (handover_starter_for_tests)
        return handover_starter_for_tests(script_path, root_folder, error);
    std::string text;
    if (platform::start_handover(QDir::toNativeSeparators(script_path).toStdString(),
                                 QDir::toNativeSeparators(root_folder).toStdString(), &text))
        return true;
    *error = QString::fromStdString(text);
    return false;
}

[[noreturn]] void end_process(int status)
{
    std::fflush(nullptr);
    if (process_end_for_tests) {
        process_end_for_tests(status);
        // The seam ends the call by throwing; a seam that returns still must not go on.
    }
    // The window, libmpv and the sound mixer are alive on the stack and in their own threads;
    // ending at once spares them a teardown that the next start does not need.
    std::_Exit(status);
}

// Saves the body piece by piece as it arrives; at most one piece is held at a time. The file is
// made only once the server has answered with the archive, so that an error reply leaves an
// earlier archive as it was; a transfer that fails once the file is made removes it, since a
// partial archive is never of use and would keep a full disk full.
HttpResult save_archive(HttpClient& client, const QString& url, const QString& path, QString* file_error)
{
    QFile file(path);
    auto open_file = [&] {
        if (file.isOpen())
            return true;
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            return true;
        *file_error = file.errorString();
        return false;
    };
    HttpOptions options;
    options.timeout_seconds = service_timeouts().archive;
    options.max_body = 0;
    HttpResult result = client.download(url, options, [&](const char* data, size_t size) {
        if (!open_file())
            return false;
        while (size > 0) {
            const qint64 piece = std::min<qint64>(static_cast<qint64>(size), kPieceSize);
            // A short write is no error to Qt; the next write of the rest gives the system's reason
            // (a full disk, a broken device).
            const qint64 written = file.write(data, piece);
            if (written <= 0) {
                *file_error = file.error() != QFileDevice::NoError ? file.errorString()
                                                                   : QStringLiteral("the archive could not be written");
                return false;
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    });
    if (result.ok && !open_file())  // an empty archive is still saved, and fails its verification
        result.ok = false;
    const bool made = file.isOpen();
    file.close();
    if (!file_error->isEmpty()) {
        result.ok = false;
        result.error = *file_error;
    }
    if (!result.ok && made)
        file.remove();
    return result;
}

void show_update_error(QWidget* parent, const QString& error)
{
    const QString message = QStringLiteral("Ошибка обновления: ") + error;
    speak(message);
    QMessageBox::critical(parent, QStringLiteral("Ошибка"), message);
}

}  // namespace

UpdateManager::UpdateManager(QWidget* parent_widget) : parent(parent_widget) {}

QString UpdateManager::get_current_version() const
{
    return QString::fromLatin1(CURRENT_VERSION);
}

void UpdateManager::check_for_updates()
{
    HttpClient client;
    HttpOptions options;
    options.timeout_seconds = service_timeouts().version_file;
    options.total_timeout_seconds = kSmallReplyTotalSeconds;
    const HttpResult reply = client.get(maker_server() + QLatin1String(VERSION_PATH), options);
    if (!reply.ok) {
        diag(QStringLiteral("Ошибка проверки: ") + reply.error);
        return;
    }
    // A NUL would end the text early and offer what stands before it; it makes the text invalid.
    const QString server_version = QString::fromUtf8(reply.body.constData(), reply.body.size()).trimmed();
    const bool well_formed = !server_version.contains(QChar(0)) && server_version.size() <= kMaxVersionLength;
    const auto server = well_formed ? parse_release_version(server_version) : std::nullopt;
    if (!server) {
        diag(QStringLiteral("Ошибка проверки: Invalid version: '") + server_version + QLatin1Char('\''));
        return;
    }
    const auto current = parse_release_version(get_current_version());
    if (compare_release_versions(*server, *current) > 0)
        prompt_for_update(server_version);
}

void UpdateManager::prompt_for_update(const QString& new_v)
{
    const QString message =
        QStringLiteral("Доступна новая версия ") + new_v + QStringLiteral(". Обновить программу сейчас?");
    speak(message);

    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Обновление"));
    box.setText(message);
    box.setIcon(QMessageBox::NoIcon);
    QPushButton* yes = box.addButton(QStringLiteral("Да, обновить"), QMessageBox::YesRole);
    box.addButton(QStringLiteral("Нет, позже"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.exec();
    if (box.clickedButton() == yes)
        download_update();
}

void UpdateManager::download_update()
{
    const QString program = QDir(program_folder()).absolutePath();
    const QString root = QDir::cleanPath(QDir(program).absoluteFilePath(QStringLiteral("..")));
    const QString archive_path = QDir(root).filePath(QLatin1String(ARCHIVE_NAME));
    const platform::HandoverShell shell = platform::handover_shell();
    const QString script_path = QDir(root).filePath(handover_script_name(shell));

    speak(QStringLiteral("Загружаю обновление, подождите."));
    deliver_pending_speech();

    HttpClient client;
    QString file_error;
    const HttpResult download =
        save_archive(client, maker_server() + QLatin1String(ARCHIVE_PATH), archive_path, &file_error);
    if (download.interrupted) {
        // The program is asked to end: the start-up ends it once the constructor returns.
        diag(QStringLiteral("Ошибка обновления: ") + download.error);
        return;
    }
    if (!download.ok) {
        show_update_error(parent, download.error);
        return;
    }

    // Only the maker's own release may replace the program: its signature is fetched once the
    // archive is saved and checked against the key built into this program.
    HttpOptions signature_options;
    signature_options.timeout_seconds = service_timeouts().signature;
    signature_options.max_body = kSignatureMaxBody;
    signature_options.total_timeout_seconds = kSmallReplyTotalSeconds;
    const HttpResult signature = client.get(maker_server() + QLatin1String(SIGNATURE_PATH), signature_options);
    QString why;
    if (!signature.ok || !verify_release_signature(archive_path, signature.body, update_public_key(), &why)) {
        diag(QStringLiteral("Подпись обновления: ") + (signature.ok ? why : signature.error));
        show_update_error(parent, QStringLiteral("архив не является выпуском Wavelark (подпись не подтверждена)"));
        return;
    }

    const QByteArray script = handover_script_bytes(shell);
    QString script_error = QStringLiteral("code page 866 is not available");
    if (script.isEmpty() || !write_handover_script(script_path, script, &script_error)) {
        show_update_error(parent, script_error);
        return;
    }

    speak(QStringLiteral("Загрузка завершена. Перезапускаю программу."));
    deliver_pending_speech();

    QString start_error;
    if (!start_handover(script_path, root, &start_error)) {
        show_update_error(parent, start_error);
        return;
    }
    end_process(0);
}

void set_handover_starter_for_tests(HandoverStarter starter)
{
    handover_starter_for_tests = std::move(starter);
}

void set_process_end_for_tests(std::function<void(int status)> end)
{
    process_end_for_tests = std::move(end);
}

void set_update_program_folder_for_tests(const QString& folder)
{
    program_folder_for_tests = folder;
}
