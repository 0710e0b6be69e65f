// The floor of the cached start: a Qt program that shows a main window holding a tree widget and
// initialises libmpv, then, 50 ms after the window is shown as the program does, writes the line
// that the recording screen-reader stand-in would write for the start-up announcement.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <QTreeWidget>

#include <mpv/client.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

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
    window.setGeometry(200, 100, 800, 600);
    auto* tree = new QTreeWidget;
    tree->setHeaderLabels({QStringLiteral("Станции")});
    window.setCentralWidget(tree);
    window.show();
    QTimer::singleShot(50, [] {
        if (const char* log = std::getenv("NVDA_STANDIN_LOG")) {
            if (std::FILE* file = std::fopen(log, "ab")) {
                std::fputs("speakText Программа Wavelark запущена\n", file);
                std::fclose(file);
            }
        }
    });
    const int status = app.exec();
    mpv_terminate_destroy(mpv);
    return status;
}
