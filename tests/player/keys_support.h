#pragma once

#include "window_fixture.h"

#include "catalogue/stream_loader.h"
#include "player/sound_mixer.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QKeyEvent>
#include <QPointer>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <optional>
#include <ostream>

// Readable failure messages for the texts the tests compare.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// The window tests of playing from the keyboard: which interface sounds played, what libmpv was
// handed, and a window whose start-up catalogue load is over before the test builds its tree.
class KeysTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        sound_mixer::set_play_observer([this](const Mix_Chunk* chunk) {
            if (!window)
                sounds.append(QStringLiteral("?"));
            else if (chunk == window->click_sound.get())
                sounds.append(QStringLiteral("click"));
            else if (chunk == window->remove_sound.get())
                sounds.append(QStringLiteral("remove"));
            else
                sounds.append(QStringLiteral("other"));
        });
    }

    void TearDown() override
    {
        sound_mixer::set_play_observer({});
        WindowTest::TearDown();
    }

    // The window with its start-up catalogue load delivered, so that no rebuild of the tree and
    // no speech of it comes in the middle of a test.
    void open_window()
    {
        window = make_window();
        QPointer<LoaderThread> loader = window->loader_thread;
        wait_until([&] { return !loader || loader->isFinished(); }, 30000);
        take_spoken();
        sounds.clear();
    }

    // An empty tree to be filled by the test.
    QTreeWidgetItem* top(const QString& text, const QString& data = QString())
    {
        auto* item = new QTreeWidgetItem(window->tree_widget, {text});
        if (!data.isEmpty())
            item->setData(0, Qt::UserRole, data);
        return item;
    }
    static QTreeWidgetItem* child(QTreeWidgetItem* parent, const QString& text, const QString& data = QString())
    {
        auto* item = new QTreeWidgetItem(parent, {text});
        if (!data.isEmpty())
            item->setData(0, Qt::UserRole, data);
        return item;
    }
    void clear_tree()
    {
        window->tree_widget->clear();
        take_spoken();
    }

    // What libmpv was handed last (the single playlist entry that loadfile replace leaves).
    QString loaded() const
    {
        return window->player->get_property(QStringLiteral("playlist/0/filename")).value_or(QString());
    }
    // libmpv numbers every playlist entry it makes, so the difference of two readings counts loads.
    int load_id() const
    {
        return window->player->get_property(QStringLiteral("playlist/0/id")).value_or(QStringLiteral("0")).toInt();
    }

    QStringList take_sounds()
    {
        QStringList taken = sounds;
        sounds.clear();
        return taken;
    }

    QStringList sounds;
};

// PCM WAV of the given length, silent; libmpv and SDL_mixer both read it.
inline QByteArray silent_wav(int milliseconds, quint32 rate = 8000)
{
    const quint32 samples = rate * static_cast<quint32>(milliseconds) / 1000;
    QByteArray out;
    auto le32 = [&](quint32 v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [&](quint16 v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    out.append("RIFF");
    le32(36 + samples);
    out.append("WAVEfmt ");
    le32(16);
    le16(1);
    le16(1);
    le32(rate);
    le32(rate);
    le16(1);
    le16(8);
    out.append("data");
    le32(samples);
    out.append(QByteArray(static_cast<int>(samples), char(0x80)));
    return out;
}

// A key press and release delivered like QTest's, for keys that QTest cannot spell (media keys).
inline void send_key(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                     const QString& text = QString())
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}

inline bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
