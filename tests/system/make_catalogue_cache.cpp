// Writes a catalogue cache and its key into a program folder, as a crawl of a large catalogue would
// leave them: `genres` folders named "Жанр <g>", each with 10 stations of its own and 9 sub-folders
// "Папка <f>" of 10 stations, 100 stations a genre, every station named "Радио Волна <n> FM".
#include "catalogue/stream_loader.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <program folder> <genres>\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int genres = std::atoi(argv[2]);
    if (!QFileInfo(folder).isDir() || genres <= 0) {
        std::fprintf(stderr, "no such folder, or no genres\n");
        return 2;
    }

    const QString root = QStringLiteral("http://127.0.0.1:9/server/db/");
    StationStructure structure;
    int station = 0;
    for (int g = 0; g < genres; ++g) {
        const QString genre_name = QStringLiteral("Жанр %1").arg(g);
        const QString genre_url = root + genre_name + QLatin1Char('/');
        StationStructure genre;
        for (int s = 0; s < 10; ++s)
            genre.add_file(genre_url + QStringLiteral("Радио Волна %1 FM.m3u").arg(station++));
        for (int f = 0; f < 9; ++f) {
            const QString folder_name = QStringLiteral("Папка %1").arg(f);
            const QString folder_url = genre_url + folder_name + QLatin1Char('/');
            StationStructure sub;
            for (int s = 0; s < 10; ++s)
                sub.add_file(folder_url + QStringLiteral("Радио Волна %1 FM.m3u").arg(station++));
            genre.set_folder(folder_name, std::move(sub));
        }
        structure.set_folder(genre_name, std::move(genre));
    }
    set_base_dir(folder);
    save_cache(structure);
    return QFileInfo::exists(CACHE_FILE()) ? 0 : 1;
}
