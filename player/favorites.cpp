#include "player/radio_player.h"

#include "common/fernet.h"
#include "common/token_store.h"
#include "speech/speech.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>
#include <QTreeWidget>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

const QString FAVORITES_TITLE = QStringLiteral("Избранное");
const QString ERROR_TITLE = QStringLiteral("Ошибка");
const QString NO_FAVORITES_TEXT = QStringLiteral("В избранном нет станций.");

Favorites::iterator find_favorite(Favorites& favorites, const QString& name)
{
    return std::find_if(favorites.begin(), favorites.end(), [&](const auto& entry) { return entry.first == name; });
}

token_store::Value to_value(const Favorites& favorites)
{
    token_store::Value value = token_store::Value::object();
    for (const auto& [name, stream] : favorites)
        value[name.toStdString()] = stream.toStdString();
    return value;
}

Favorites from_value(const token_store::Value& value)
{
    if (!value.is_object())
        throw std::runtime_error("избранное не является словарём");
    Favorites favorites;
    for (const auto& [name, stream] : value.items()) {
        if (!stream.is_string())
            throw std::runtime_error("у станции " + name + " нет адреса в виде текста");
        favorites.emplace_back(QString::fromStdString(name), QString::fromStdString(stream.get<std::string>()));
    }
    return favorites;
}

std::function<void(const QString& step)> save_step_observer;

// Tells the test seam that one step of a save is done.
void step_done(const char* step)
{
    if (save_step_observer)
        save_step_observer(QString::fromLatin1(step));
}

[[noreturn]] void fail_path(const QString& path, const QString& why)
{
    throw std::runtime_error(QString(QDir::toNativeSeparators(path) + QStringLiteral(": ") + why).toStdString());
}

QByteArray read_whole_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail_path(path, file.errorString());
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        fail_path(path, file.errorString());
    return content;
}

bool occupied(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString backup_of(const QString& path, int number)
{
    return path + QStringLiteral(".bak") + (number > 1 ? QStringLiteral(".") + QString::number(number) : QString());
}

// Steps already taken by a save, undone newest first when a later one fails. An undo that
// fails itself stops the rest, so that a backup stays while it may be the only copy.
class Undo {
public:
    void add(std::function<bool()> step) { steps_.push_back(std::move(step)); }

    void run()
    {
        while (!steps_.empty()) {
            const bool undone = steps_.back()();
            steps_.pop_back();
            if (!undone)
                break;
        }
        steps_.clear();
    }

    void forget() { steps_.clear(); }

private:
    std::vector<std::function<bool()>> steps_;
};

// A new file written whole under a temporary name beside its final one, put in place by commit.
void write_pending(QSaveFile& file, const QByteArray& bytes, bool owner_only)
{
    // Unbuffered: Qt 5's commit() ignores a failure of the buffer's final flush.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail_path(file.fileName(), file.errorString());
    // Before the key is in it: no one else may read it under its temporary name either.
    if (owner_only && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail_path(file.fileName(), file.errorString());
    // A write may stop short without an error (the disk filled up); the next one then says why.
    for (qint64 done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0)
            fail_path(file.fileName(), file.errorString());
        done += written;
    }
}

void commit(QSaveFile& file)
{
    if (!file.commit())
        fail_path(file.fileName(), file.errorString());
}

// Writes the favorites store so that at every moment its two names hold the old store or the
// new one, and a failure leaves both files as they were.
//
// The key on disk is kept whenever it works, so that most saves replace the data file alone, in
// one rename. A store that could not be read (unreadable) is first copied beside itself, data and
// key as one numbered pair; only then may a key that does not work be replaced. Without a data
// file there is nothing to pair wrongly and the key goes in first, as at the first save;
// otherwise the data goes first, so that the old data never sits beside a key that is not its own.
void save_store(const QString& data_file, const QString& key_file, const QByteArray& plaintext, bool unreadable)
{
    // A folder can be neither written over nor kept aside; it is left to the user.
    for (const QString& path : {data_file, key_file}) {
        if (QFileInfo(path).isDir())
            fail_path(path, QStringLiteral("на этом месте папка, а не файл"));
    }
    const bool data_present = QFileInfo::exists(data_file);
    const bool key_present = QFileInfo::exists(key_file);

    QByteArray key;
    std::optional<QByteArray> token;
    QString error;
    if (key_present) {
        key = read_whole_file(key_file);
        token = fernet::encrypt(key, plaintext, &error);
        // A key that does not work is replaced only together with the store it could not open.
        if (!token && !(unreadable && data_present))
            throw std::runtime_error(error.toStdString());
    }
    const bool new_key = !token;
    if (new_key) {
        key = fernet::generate_key();
        if (key.isEmpty())
            throw std::runtime_error("no random bytes for a new key");
        token = fernet::encrypt(key, plaintext, &error);
        if (!token)
            throw std::runtime_error(error.toStdString());
    }
    // Data that its key cannot open (or that has none) is kept, never written over.
    const bool keep_aside = data_present && (unreadable || new_key);

    Undo undo;
    try {
        QByteArray old_data;
        if (keep_aside) {
            old_data = read_whole_file(data_file);
            int number = 1;
            while (occupied(backup_of(data_file, number)) || occupied(backup_of(key_file, number)))
                ++number;
            struct Kept {
                const QString& path;
                bool present;
                const char* step;
            };
            for (const Kept& kept :
                 {Kept{data_file, true, "data kept aside"}, Kept{key_file, key_present, "key kept aside"}}) {
                if (!kept.present)
                    continue;
                const QString backup = backup_of(kept.path, number);
                QFile source(kept.path);
                if (!source.copy(backup))
                    fail_path(backup, source.errorString());
                undo.add([backup] { return QFile::remove(backup); });
                step_done(kept.step);
            }
        }

        QSaveFile key_out(key_file);
        if (new_key) {
            write_pending(key_out, key, true);
            step_done("key written");
        }
        QSaveFile data_out(data_file);
        write_pending(data_out, *token, false);
        step_done("data written");

        if (new_key && !data_present) {
            commit(key_out);
            undo.add([key_file] { return QFile::remove(key_file); });
            step_done("key in place");
            commit(data_out);
            step_done("data in place");
        } else {
            commit(data_out);
            if (new_key) {
                // Until the new key is in place the new data is unreadable: the old data goes back.
                undo.add([data_file, old_data] {
                    QSaveFile restore(data_file);
                    try {
                        write_pending(restore, old_data, false);
                    } catch (const std::exception&) {
                        return false;
                    }
                    return restore.commit();
                });
            }
            step_done("data in place");
            if (new_key) {
                commit(key_out);
                step_done("key in place");
            }
        }
    } catch (const std::exception&) {
        undo.run();
        throw;
    }
    undo.forget();
}

}  // namespace

void RadioPlayer::toggle_favorites_mode()
{
    in_favorites_mode = !in_favorites_mode;
    if (!in_favorites_mode) {
        populate_tree(radio_structure);
        return;
    }
    if (!favorites.empty()) {
        populate_favorites();
        return;
    }
    // The catalogue stays on screen; the mode is on all the same.
    QMessageBox::information(this, FAVORITES_TITLE, NO_FAVORITES_TEXT);
}

void RadioPlayer::populate_favorites()
{
    tree_widget->clear();
    in_favorites_mode = true;
    if (favorites.empty()) {
        QMessageBox::information(this, FAVORITES_TITLE, NO_FAVORITES_TEXT);
        return;
    }
    for (const auto& [name, stream] : favorites) {
        auto* item = new QTreeWidgetItem(QStringList{name});
        item->setData(0, Qt::UserRole, stream);
        tree_widget->addTopLevelItem(item);
    }
}

bool RadioPlayer::add_to_favorites()
{
    const QTreeWidgetItem* item = tree_widget->currentItem();
    if (!item || in_favorites_mode)
        return true;
    const QString name = item->text(0);
    if (!current_stream || current_stream->isEmpty()) {
        QMessageBox::warning(this, ERROR_TITLE,
                             QStringLiteral("Сначала запустите станцию перед добавлением в избранное."));
        return true;
    }
    // A name that the last failed save left in memory alone is not in the favorites for good.
    if (find_favorite(favorites, name) != favorites.end())
        return favorites_stored;
    // What plays is stored, not the item's own data: a catalogue station then needs no fetch.
    favorites.emplace_back(name, *current_stream);
    if (!save_favorites())
        return false;
    speak(QStringLiteral("Станция ") + name + QStringLiteral(" добавлена в избранное"));
    return true;
}

bool RadioPlayer::remove_from_favorites()
{
    const QTreeWidgetItem* item = tree_widget->currentItem();
    if (!item || !in_favorites_mode)
        return true;
    const auto found = find_favorite(favorites, item->text(0));
    if (found == favorites.end())
        return true;
    favorites.erase(found);
    const bool saved = save_favorites();
    populate_favorites();
    return saved;
}

bool RadioPlayer::save_favorites()
{
    try {
        save_store(favorites_file, key_file, token_store::serialize(to_value(favorites)), favorites_unreadable);
    } catch (const std::exception& error) {
        // The map in memory keeps the change; the next successful save writes all of it.
        favorites_stored = false;
        QMessageBox::critical(this, ERROR_TITLE,
                              QStringLiteral("Не удалось сохранить избранное: ") + QString::fromUtf8(error.what()));
        return false;
    }
    // What could not be read is now kept beside the new store.
    favorites_unreadable = false;
    favorites_stored = true;
    return true;
}

Favorites RadioPlayer::load_favorites()
{
    // Without a favorites file the key file is not even looked at.
    if (!QFileInfo::exists(favorites_file))
        return {};
    try {
        const QByteArray token = read_whole_file(favorites_file);
        // A new key would open nothing, and the first save would then keep it aside as if it
        // were this data's own: the key file is made by a save only.
        if (!QFileInfo::exists(key_file))
            fail_path(key_file, QStringLiteral("нет файла ключа"));
        const QByteArray key = read_whole_file(key_file);
        QString error;
        const std::optional<QByteArray> plaintext = fernet::decrypt(key, token, &error);
        if (!plaintext)
            throw std::runtime_error(error.toStdString());
        return from_value(token_store::deserialize(*plaintext));
    } catch (const std::exception& error) {
        // The files stay as they are; the next save keeps them aside first.
        favorites_unreadable = true;
        QMessageBox::critical(this, ERROR_TITLE,
                              QStringLiteral("Не удалось загрузить избранное: ") + QString::fromUtf8(error.what()));
        return {};
    }
}

void set_favorites_save_observer_for_tests(std::function<void(const QString& step)> observer)
{
    save_step_observer = std::move(observer);
}
