#include "player/radio_player.h"

#include "common/fernet.h"
#include "common/token_store.h"
#include "speech/speech.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTreeWidget>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace {

const QString FAVORITES_TITLE = QStringLiteral("Избранное");
const QString ERROR_TITLE = QStringLiteral("Ошибка");
const QString NO_FAVORITES_TEXT = QStringLiteral("В избранном нет станций.");

Favorites::iterator find_favorite(Favorites& favorites, const QString& name)
{
    return std::find_if(favorites.begin(), favorites.end(),
                        [&](const auto& entry) { return entry.first == name; });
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
        favorites.emplace_back(QString::fromStdString(name),
                               QString::fromStdString(stream.get<std::string>()));
    }
    return favorites;
}

bool occupied(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Moves the store that could not be read, and its key, out of the next save's way: next to
// them as ".bak", or ".bak.N" with the first N free for both, so that they stay a pair and no
// earlier backup is overwritten. A directory in a file's place is no store and stays.
void move_store_aside(const QString& favorites_file, const QString& key_file)
{
    QStringList sources;
    for (const QString& path : {favorites_file, key_file}) {
        if (occupied(path) && !QFileInfo(path).isDir())
            sources << path;
    }
    if (sources.isEmpty())
        return;
    const auto backup = [](const QString& path, int number) -> QString {
        return path + QStringLiteral(".bak") + (number > 1 ? QStringLiteral(".") + QString::number(number) : QString());
    };
    int number = 1;
    while (occupied(backup(favorites_file, number)) || occupied(backup(key_file, number)))
        ++number;
    for (const QString& path : sources) {
        QFile file(path);
        if (!file.rename(backup(path, number)))
            throw std::runtime_error(QString(QDir::toNativeSeparators(path) + QStringLiteral(": ") + file.errorString())
                                         .toStdString());
    }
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

void RadioPlayer::add_to_favorites()
{
    const QTreeWidgetItem* item = tree_widget->currentItem();
    if (!item || in_favorites_mode)
        return;
    const QString name = item->text(0);
    if (!current_stream || current_stream->isEmpty()) {
        QMessageBox::warning(this, ERROR_TITLE,
                             QStringLiteral("Сначала запустите станцию перед добавлением в избранное."));
        return;
    }
    if (find_favorite(favorites, name) != favorites.end())
        return;
    // What plays is stored, not the item's own data: a catalogue station then needs no fetch.
    favorites.emplace_back(name, *current_stream);
    save_favorites();
    speak(QStringLiteral("Станция ") + name + QStringLiteral(" добавлена в избранное"));
}

void RadioPlayer::remove_from_favorites()
{
    const QTreeWidgetItem* item = tree_widget->currentItem();
    if (!item || !in_favorites_mode)
        return;
    const auto found = find_favorite(favorites, item->text(0));
    if (found == favorites.end())
        return;
    favorites.erase(found);
    save_favorites();
    populate_favorites();
}

void RadioPlayer::save_favorites()
{
    try {
        // A store that could not be read may still hold the user's favorites (a key file put
        // back later, a file that was only held by another program): it is never overwritten.
        if (favorites_unreadable) {
            move_store_aside(favorites_file, key_file);
            favorites_unreadable = false;
        }
        const token_store::Value value = to_value(favorites);
        token_store::write(favorites_file, favorites_key(), value);
    } catch (const std::exception& error) {
        // The map in memory keeps the change; the next successful save writes all of it.
        QMessageBox::critical(this, ERROR_TITLE,
                              QStringLiteral("Не удалось сохранить избранное: ") + QString::fromUtf8(error.what()));
    }
}

Favorites RadioPlayer::load_favorites()
{
    // Without a favorites file the key file is not even looked at.
    if (!QFileInfo::exists(favorites_file))
        return {};
    try {
        QFile file(favorites_file);
        const auto unreadable = [&] {
            return std::runtime_error(QString(favorites_file + QStringLiteral(": ") + file.errorString()).toStdString());
        };
        if (!file.open(QIODevice::ReadOnly))
            throw unreadable();
        const QByteArray token = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw unreadable();
        file.close();

        const QByteArray key = favorites_key();
        QString error;
        const std::optional<QByteArray> plaintext = fernet::decrypt(key, token, &error);
        if (!plaintext)
            throw std::runtime_error(error.toStdString());
        return from_value(token_store::deserialize(*plaintext));
    } catch (const std::exception& error) {
        // The file stays as it is; the next save first moves it and its key aside.
        favorites_unreadable = true;
        QMessageBox::critical(this, ERROR_TITLE,
                              QStringLiteral("Не удалось загрузить избранное: ") + QString::fromUtf8(error.what()));
        return {};
    }
}

QByteArray RadioPlayer::favorites_key()
{
    return token_store::get_key(key_file);
}
