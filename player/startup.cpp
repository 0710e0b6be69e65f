#include "player/startup.h"

#include "catalogue/stream_loader.h"
#include "common/http_client.h"
#include "platform/app_identity.h"
#include "platform/paths.h"
#include "platform/quit_signals.h"
#include "platform/std_streams.h"
#include "player/mpv_player.h"
#include "player/radio_player.h"
#include "speech/speech.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <exception>
#include <string>

namespace {

void report_failure(const std::string& what)
{
    // Standard error is the null device in a process without a console; nothing is shown.
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
}

}  // namespace

int run_wavelark(int argc, char** argv)
{
    platform::set_app_identity("Corvane.Wavelark");
    // Qt's main thread is the first one that makes a Qt object. Threads start below before the
    // application object exists (the cache read, libraries' own): this one claims the place first.
    QThread::currentThread();
    // From here on a signal to end is kept until the event loop can answer it, and no network
    // wait outlasts it: the update's download and every other request end at once.
    platform::watch_quit_signals();
    HttpClient::set_interrupt_check(&platform::quit_requested);
    platform::open_missing_std_streams();

    const std::string program_folder = platform::program_folder();
    const std::string separator(1, platform::path_separator());
    platform::append_library_search_path(program_folder + separator + "platforms");

    init_base_dir(argc > 0 ? argv[0] : "");
    // The catalogue cache is read while libmpv and Qt load and the window is built; the window's
    // first load takes it.
    prefetch_cache();
    init_nvda();

    // The program folder's own libmpv wins over any other on the search path.
    platform::prepend_library_search_path(program_folder);
    std::string error;
    if (!load_libmpv(&error)) {
        report_failure(error);
        return 1;
    }

    QApplication app(argc, argv);
    // libmpv refuses to start unless numbers are formatted the C way; QApplication changed that.
    std::setlocale(LC_NUMERIC, "C");

    if (platform::quit_requested())
        return 0;  // asked to end before there was a window to close
    return run_main_window([] { return std::make_unique<RadioPlayer>(); });
}

int run_main_window(const std::function<std::unique_ptr<QWidget>()>& make_window)
{
    // SIGTERM, SIGINT and SIGHUP (kill, Ctrl+C, the session's end) close the window as the user
    // would: playback stops and the loop returns 0. While the window is still being built (the
    // update's offer and download run inside its constructor), they close whatever box is open,
    // and start-up then ends with 0 instead of showing the window.
    std::unique_ptr<QWidget> window;
    std::unique_ptr<QSocketNotifier> quit_signals;
    const int quit_fd = platform::watch_quit_signals();
    const unsigned signals_before = platform::quit_signal_count();
    if (quit_fd >= 0) {
        quit_signals = std::make_unique<QSocketNotifier>(quit_fd, QSocketNotifier::Read);
        QObject::connect(quit_signals.get(), &QSocketNotifier::activated, [&window] {
            platform::drain_quit_signals();
            for (int i = 0; i < 16 && QApplication::activeModalWidget(); ++i) {
                QWidget* modal = QApplication::activeModalWidget();
                if (auto* dialog = qobject_cast<QDialog*>(modal))
                    dialog->reject();
                else
                    modal->close();
            }
            if (window)
                window->close();
        });
    }

    try {
        window = make_window();
    } catch (const StartupError& failure) {
        report_failure(failure.what.toStdString());
        return 1;
    } catch (const std::exception& failure) {
        report_failure(failure.what());
        return 1;
    } catch (...) {
        report_failure("the main window's construction failed");
        return 1;
    }
    if (platform::quit_signal_count() != signals_before)
        return 0;

    window->show();
    QTimer::singleShot(50, [] { speak(QStringLiteral("Программа Wavelark запущена")); });
    return QApplication::exec();
}
