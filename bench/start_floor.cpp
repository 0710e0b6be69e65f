// The floor of the cached start: a Qt program that shows a main window titled as the program's,
// holding a tree widget, and initialises libmpv; 50 ms after the window is shown, as the program
// does, it writes the line that the recording screen-reader stand-in would write for the start-up
// announcement, and it writes one for each item that becomes current, as the program announces them.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <QTreeWidget>

#include <mpv/client.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace {

void write_spoken(const QString& text)
{
    if (const char* log = std::getenv("NVDA_STANDIN_LOG")) {
        if (std::FILE* file = std::fopen(log, "ab")) {
            std::fputs(("speakText " + text + "\n").toUtf8().constData(), file);
            std::fclose(file);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");

    mpv_handle* mpv = mpv_create();
    if (!mpv)
        return 1;
    mpv_set_option_string(mpv, "audio-display", "no");
    mpv_set_option_string(mpv, "ytdl", "yes");
    mpv_set_option_string(mpv, "vo", "gpu");
    mpv_set_option_string(mpv, "volume-max", "200");
    if (mpv_initialize(mpv) < 0)
        return 1;

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Wavelark"));
    window.setGeometry(200, 100, 800, 600);
    auto* tree = new QTreeWidget;
    tree->setHeaderLabels({QStringLiteral("Станции")});
    tree->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("Локальные файлы")}));
    tree->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("Жанр 0")}));
    QObject::connect(tree, &QTreeWidget::currentItemChanged, [tree](QTreeWidgetItem* item) {
        if (item)
            write_spoken(QStringLiteral("%1, %2 из %3")
                             .arg(item->text(0))
                             .arg(tree->indexOfTopLevelItem(item) + 1)
                             .arg(tree->topLevelItemCount()));
    });
    window.setCentralWidget(tree);
    window.show();
    QTimer::singleShot(50, [] { write_spoken(QStringLiteral("Программа Wavelark запущена")); });
    const int status = app.exec();
    mpv_terminate_destroy(mpv);
    return status;
}
