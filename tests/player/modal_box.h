#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

// Closes every modal message box that opens while it lives, keeping what each one said.
// on_open runs while the box is still open (for instance to read the speech heard so far).
class ModalBoxCloser {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
    };

    explicit ModalBoxCloser(std::function<void()> on_open = {}) : on_open_(std::move(on_open))
    {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }

    QList<Box> boxes;

private:
    void poll()
    {
        QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box == last_)
            return;
        last_ = box;
        boxes.append({box->windowTitle(), box->text(), box->icon()});
        if (on_open_)
            on_open_();
        if (box)
            box->done(QMessageBox::Ok);
    }

    std::function<void()> on_open_;
    QTimer timer_;
    QPointer<QMessageBox> last_;
};
