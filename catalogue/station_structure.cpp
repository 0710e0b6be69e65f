#include "catalogue/station_structure.h"

const QString StationStructure::FILES_KEY = QStringLiteral("files");
const QString StationStructure::FILES_FOLDER_KEY = QStringLiteral("files/");

void StationStructure::add_file(const QString& url)
{
    if (files_.isEmpty() && !keys_.contains(FILES_KEY))
        keys_.append(FILES_KEY);
    // Entries stored without add_file (read from the cache) join the index here.
    for (; indexed_files_ < files_.size(); ++indexed_files_)
        file_index_.insert(files_.at(indexed_files_));
    if (file_index_.contains(url))
        return;
    files_.append(url);
    file_index_.insert(url);
    ++indexed_files_;
}

const StationStructure* StationStructure::folder(const QString& key) const
{
    const int index = folder_keys_.indexOf(key);
    return index < 0 ? nullptr : &folders_[static_cast<size_t>(index)];
}

void StationStructure::set_folder(const QString& key, StationStructure value)
{
    const int index = folder_keys_.indexOf(key);
    if (index >= 0) {
        folders_[static_cast<size_t>(index)] = std::move(value);
        return;
    }
    keys_.append(key);
    folder_keys_.append(key);
    folders_.push_back(std::move(value));
}

QString StationStructure::folder_key(const QString& folder_name)
{
    return folder_name == FILES_KEY ? FILES_FOLDER_KEY : folder_name;
}

nlohmann::ordered_json StationStructure::to_json() const
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const QString& key : keys_) {
        if (key == FILES_KEY) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const QString& url : files_)
                list.push_back(url.toStdString());
            object[key.toStdString()] = std::move(list);
        } else {
            object[key.toStdString()] = folder(key)->to_json();
        }
    }
    return object;
}

std::optional<StationStructure> StationStructure::from_json(const nlohmann::ordered_json& value)
{
    if (!value.is_object())
        return std::nullopt;
    StationStructure result;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        if (key == FILES_KEY) {
            if (!it.value().is_array())
                return std::nullopt;
            result.keys_.append(FILES_KEY);
            for (const auto& url : it.value()) {
                if (!url.is_string())
                    return std::nullopt;
                result.files_.append(QString::fromStdString(url.get<std::string>()));
            }
        } else {
            auto sub = from_json(it.value());
            if (!sub)
                return std::nullopt;
            result.set_folder(key, std::move(*sub));
        }
    }
    return result;
}

bool StationStructure::operator==(const StationStructure& other) const
{
    if (keys_ != other.keys_ || files_ != other.files_)
        return false;
    for (const QString& key : folder_keys_) {
        if (*folder(key) != *other.folder(key))
            return false;
    }
    return true;
}
