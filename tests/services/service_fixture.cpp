/*
 * Lets a test follow what a user hears and sees while the Qt event loop runs. Speech is read from
 * a log file, and one shared offset marks how much of it was already taken; SpeechLog::prepare()
 * has to run first. BoxAnswerer polls from a timer that also fires inside a modal box's own loop,
 * stores the box's contents with the speech taken at that moment, and then clicks. That speech
 * passes through the same offset, so a later take() no longer returns it. ReleaseSigner stands
 * apart and wraps one OpenSSL key pair.
 */
#include "service_fixture.h"

#include "platform/paths.h"
#include "speech/speech.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QThread>

#include <openssl/evp.h>

namespace {

QString speech_log_path()
{
    return QDir(test_root_folder()).filePath(QStringLiteral("speech.log"));
}

// Counts bytes, not characters, so it is applied to the raw log before decoding; a Cyrillic letter
// takes two bytes in UTF-8.
int g_offset = 0;

QStringList spoken_lines(const QByteArray& all)
{
    QStringList spoken;
    const QByteArray prefix("speakText ");
    for (const QByteArray& line : all.split('\n')) {
        if (line.startsWith(prefix))
            spoken.append(QString::fromUtf8(line.mid(prefix.size())));
    }
    return spoken;
}

QByteArray read_log()
{
    QFile file(speech_log_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

QString test_program_folder()
{
    return QString::fromStdString(platform::program_folder());
}

QString test_root_folder()
{
    return QDir::cleanPath(test_program_folder() + QStringLiteral("/.."));
}

void SpeechLog::prepare()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    // The log path must be set and the old log removed before init_nvda(), so that speech of an
    // earlier run isn't counted.
    qputenv("NVDA_STANDIN_LOG", speech_log_path().toUtf8());
    qunsetenv("NVDA_STANDIN_DOWN");
    QFile::remove(speech_log_path());
    init_nvda();
}

QStringList SpeechLog::take()
{
    // The second pass handles events that were queued while the posted ones were being delivered.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QByteArray all = read_log();
    const QStringList spoken = spoken_lines(all.mid(g_offset));
    // Uses the size of what was read, not the file's present size, so lines added meanwhile are
    // left for the next take.
    g_offset = all.size();
    return spoken;
}

QStringList SpeechLog::heard_so_far()
{
    return spoken_lines(read_log().mid(g_offset));
}

BoxAnswerer::BoxAnswerer(Answer answer) : answer_(std::move(answer))
{
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

void BoxAnswerer::poll()
{
    QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box == last_ || !box->isVisible())
        return;
    // Set before SpeechLog::take(), which runs the event loop and can fire the timer again; the
    // nested poll() then sees the same box and returns. As a QPointer it turns null with the box,
    // so a new box at the same address isn't mistaken for the old one.
    last_ = box;
    Box seen;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    for (QAbstractButton* button : box->buttons()) {
        seen.buttons.append(button->text());
        seen.roles.append(box->buttonRole(button));
    }
    if (box->defaultButton())
        seen.default_button = box->defaultButton()->text();
    seen.heard = SpeechLog::take();
    // Stored before the click, which may close the box and let the waiting caller continue.
    boxes.append(seen);
    if (answer_) {
        answer_(box);
    } else if (QPushButton* button = box->defaultButton()) {
        button->click();
    } else if (!box->buttons().isEmpty()) {
        box->buttons().first()->click();
    }
}

// Defined here so that the header needs no OpenSSL; one deleter type serves the three handle
// types.
struct ReleaseSigner::Key {
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
        void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_PKEY, Free> pkey;
};

ReleaseSigner::ReleaseSigner() : key_(std::make_unique<Key>())
{
    std::unique_ptr<EVP_PKEY_CTX, Key::Free> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* made = nullptr;
    EVP_PKEY_keygen_init(context.get());
    EVP_PKEY_keygen(context.get(), &made);
    key_->pkey.reset(made);
}

// Must stand after Key is complete, because unique_ptr can't delete an incomplete type.
ReleaseSigner::~ReleaseSigner() = default;

QByteArray ReleaseSigner::public_key_hex() const
{
    QByteArray raw(32, '\0');
    size_t size = 32;
    EVP_PKEY_get_raw_public_key(key_->pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    return raw.toHex();
}

QByteArray ReleaseSigner::sign(const QByteArray& message) const
{
    QByteArray signature(64, '\0');
    size_t size = 64;
    std::unique_ptr<EVP_MD_CTX, Key::Free> context(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest may be named, and the message is signed in one
    // call instead of in pieces.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->pkey.get());
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size()));
    return signature;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!pred()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
