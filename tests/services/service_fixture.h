#pragma once

#include <QByteArray>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <ostream>

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// Speech heard through the recording NVDA stand-in in the test's program folder.
class SpeechLog {
public:
    // Loads the stand-in once per test program; its log lies in the root folder.
    static void prepare();
    // Texts spoken since the last take, in order; runs the event loop first so posted speech goes out.
    static QStringList take();
    // What the stand-in has heard so far, without running the event loop (any thread).
    static QStringList heard_so_far();
};

// The root folder above the test's program folder, and the program folder itself.
QString test_program_folder();
QString test_root_folder();

// Answers every modal message box that opens while it lives, keeping what each one showed and
// what had been spoken when it opened. answer picks the button to click (nullptr: the default one).
class BoxAnswerer {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttons;  // in the order they were added
        QList<QMessageBox::ButtonRole> roles;
        QString default_button;
        QStringList heard;  // speech heard when the box was up
    };
    using Answer = std::function<void(QMessageBox* box)>;

    explicit BoxAnswerer(Answer answer = {});

    QList<Box> boxes;

private:
    void poll();

    Answer answer_;
    QTimer timer_;
    QPointer<QMessageBox> last_;
};

// Ed25519 signatures made in the test: a fresh key per test program.
class ReleaseSigner {
public:
    ReleaseSigner();
    ~ReleaseSigner();
    QByteArray public_key_hex() const;
    QByteArray sign(const QByteArray& message) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

// Runs the event loop until pred holds or timeout_ms passes; returns pred's last value.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000);
