#include "player/radio_player.h"

#include "common/diagnostics.h"
#include "recorder/rec.h"
#include "speech/speech.h"

void RadioPlayer::start_recording()
{
    QString error;
    if (!sound_mixer::play(click_sound, &error))
        diag(QStringLiteral("Ошибка воспроизведения click: ") + error);
    if (current_stream && !current_stream->isEmpty()) {
        // A refusal has told the user in its own box; only a start that was taken is confirmed.
        if (recorder->start_recording(*current_stream))
            speak(QStringLiteral("Запись началась"));
    } else {
        speak(QStringLiteral("Нет активного потока"));
    }
}

void RadioPlayer::toggle_pause_recording()
{
    // The answer tells where the request leads, not how far the recorder's thread has got.
    const bool pausing = recorder->has_process();
    // Has to follow has_process, whose answer this call may change.
    recorder->toggle_pause();
    play_click();
    speak(pausing ? QStringLiteral("Запись на паузе") : QStringLiteral("Запись продолжается"));
}

void RadioPlayer::stop_recording()
{
    recorder->stop_recording();
    play_click();
    speak(QStringLiteral("Запись остановлена"));
}
