#include "player/radio_player.h"

#include "catalogue/stream_loader.h"
#include "common/diagnostics.h"
#include "speech/speech.h"

#include <QPointer>
#include <QTreeWidget>

namespace {

// Set on a worker in the GUI thread once its thread's end has been seen there. QThread's own
// isFinished turns true on the worker thread, so it can lag behind the handled finished signal.
const char* const WORKER_ENDED = "wavelark-worker-ended";

bool has_ended(const LoaderThread* worker)
{
    return worker->property(WORKER_ENDED).toBool();
}

// A worker is released once its thread has ended and it is no longer the window's latest one;
// the latest stays reachable through loader_thread until a later load replaces it.
void release_when_done(LoaderThread* worker, RadioPlayer* window)
{
    QPointer<RadioPlayer> owner(window);
    QObject::connect(worker, &QThread::finished, worker, [worker, owner]() {
        worker->setProperty(WORKER_ENDED, true);
        if (!owner || owner->loader_thread != worker)
            worker->deleteLater();
    });
    // The window going away leaves an ended worker with no holder; a running one is released by
    // its own end, which then finds the window gone.
    QObject::connect(window, &QObject::destroyed, worker, [worker]() {
        if (has_ended(worker))
            worker->deleteLater();
    });
}

}  // namespace

void RadioPlayer::load_streams()
{
    in_favorites_mode = false;

    if (std::optional<StationStructure> cached = load_cache()) {
        radio_structure = std::move(*cached);
        populate_tree(radio_structure);
    }

    LoaderThread* replaced = loader_thread;
    loader_thread = new LoaderThread(server_url);
    connect(loader_thread, &LoaderThread::finished, this, &RadioPlayer::on_load_finished_safe);
    release_when_done(loader_thread, this);
    // A replaced worker that already ended was kept only as the latest one; one still running is
    // released by its own end.
    if (replaced && has_ended(replaced))
        replaced->deleteLater();
    loader_thread->start();
}

void RadioPlayer::on_load_finished_safe(const StationStructure& structure)
{
    if (in_favorites_mode) {
        diag(QStringLiteral("Пропуск обновления списка, пользователь в режиме избранного"));
        return;
    }
    // A failed or empty crawl delivers the empty map: that is no update, and it must not take the
    // catalogue away from the next rebuild (leaving favorites mode).
    if (tree_widget->topLevelItemCount() > 1) {
        if (structure.isEmpty())
            return;
        radio_structure = structure;
        speak(QStringLiteral("Категории успешно обновлены"));
        return;
    }
    if (!structure.isEmpty() || radio_structure.isEmpty())
        radio_structure = structure;
    populate_tree(structure);
}

void RadioPlayer::refresh_user_stream()
{
    load_streams();
}
