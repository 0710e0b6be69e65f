/*
 * Stands in for the screen readers and standard output around the speech code. A test fills a
 * JawsLog, hands it to install_fake_jaws, and from then on each object the factory makes reads its
 * answers from that log and writes its calls back to it, so answers are counted across objects.
 * The capture and the NVDA switch change state of the whole process, which lasts until finish() or
 * the opposite call undoes it.
 */
#pragma once

#include "platform/jaws.h"
#include "platform/paths.h"
#include "speech/speech.h"
#include "speech/speech_testing.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace speech_test {

// What the fake JAWS side saw: every identifier asked for and every SayString call.
struct JawsLog {
    QStringList prog_ids_asked;
    QStringList said;
    std::vector<bool> flushes;
    // Identifiers that yield an object, and the answers of the object's calls, one per call.
    QStringList available;
    std::vector<bool> answers;
    bool answer_after_list = true;
};

class FakeJaws : public platform::JawsObject {
public:
    explicit FakeJaws(std::shared_ptr<JawsLog> log) : log_(std::move(log)) {}
    bool say_string(const std::u16string& text, bool flush) override
    {
        // Taken before the append, so it is this call's own index: with answers {true, false} the
        // first call gives true, the second false, and the third falls through to
        // answer_after_list.
        const size_t call = static_cast<size_t>(log_->said.size());
        log_->said << QString::fromStdU16String(text);
        log_->flushes.push_back(flush);
        return call < log_->answers.size() ? log_->answers[call] : log_->answer_after_list;
    }

private:
    std::shared_ptr<JawsLog> log_;
};

inline void install_fake_jaws(const std::shared_ptr<JawsLog>& log)
{
    set_jaws_factory([log](const char* prog_id) -> std::unique_ptr<platform::JawsObject> {
        const QString id = QString::fromUtf8(prog_id);
        // Logged ahead of the availability check, so refused identifiers show up too, in the order
        // they were tried.
        log->prog_ids_asked << id;
        if (!log->available.contains(id))
            return nullptr;
        return std::make_unique<FakeJaws>(log);
    });
}

// Standard output's descriptor pointed at a file while the object lives, as diag writes there.
class StdoutCapture {
public:
    explicit StdoutCapture(const QString& path) : path_(path)
    {
        // Text still in the stdio buffer belongs to the old destination; without this flush it
        // would land in the file.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutCapture() { finish(); }

    QString finish()
    {
        // saved_ doubles as the mark that the redirection is still on, so the destructor after an
        // explicit finish() restores nothing twice.
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        QFile file(path_);
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

private:
    QString path_;
    int saved_ = -1;
};

inline QStringList read_lines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // "a\nb\n" splits into "a", "b" and an empty piece, which is dropped; an empty file thus gives
    // an empty list.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

inline bool copy_file(const QString& from, const QString& to)
{
    // QFile::copy refuses to overwrite, so an earlier copy has to go first.
    QFile::remove(to);
    return QFile::copy(from, to);
}

inline QString nvda_file_in(const QTemporaryDir& folder)
{
    return folder.filePath(QString::fromStdString(platform::nvda_library_name()));
}

inline void set_nvda_down(bool down)
{
    if (down)
        ::setenv("NVDA_STANDIN_DOWN", "1", 1);
    else
        ::unsetenv("NVDA_STANDIN_DOWN");
}

}  // namespace speech_test
