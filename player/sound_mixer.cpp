#include "player/sound_mixer.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <chrono>

namespace sound_mixer {
namespace {

struct MusicDeleter {
    void operator()(Mix_Music* music) const { Mix_FreeMusic(music); }
};
std::unique_ptr<Mix_Music, MusicDeleter> g_music;

// Played time of the current piece: SDL_mixer reports no position for every format, so it is
// measured here, pauses excluded.
using Clock = std::chrono::steady_clock;
Clock::time_point g_started;
Clock::duration g_played_before_pause{};
bool g_paused = false;

std::function<void(const Mix_Chunk*)> g_play_observer;

QString mixer_error()
{
    return QString::fromUtf8(Mix_GetError());
}

}  // namespace

bool open(QString* error)
{
    // Left to itself SDL takes SIGINT and SIGTERM for an event queue nobody reads, and the
    // program could then only be killed; the window closes on them instead (see start-up).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        *error = QString::fromUtf8(SDL_GetError());
        return false;
    }
    if (Mix_OpenAudio(44100, MIX_DEFAULT_FORMAT, 2, 1024) != 0) {
        *error = mixer_error();
        return false;
    }
    return true;
}

void ChunkDeleter::operator()(Mix_Chunk* chunk) const
{
    Mix_FreeChunk(chunk);
}

Sample load_sample(const QString& path, QString* error)
{
    Sample sample(Mix_LoadWAV(path.toUtf8().constData()));
    if (!sample)
        *error = mixer_error();
    return sample;
}

void set_play_observer(std::function<void(const Mix_Chunk*)> observer)
{
    g_play_observer = std::move(observer);
}

bool play(const Sample& sample, QString* error)
{
    if (g_play_observer)
        g_play_observer(sample.get());
    if (!sample) {
        if (error)
            *error = QStringLiteral("no sample");
        return false;
    }
    if (Mix_PlayChannel(-1, sample.get(), 0) < 0) {
        if (error)
            *error = mixer_error();
        return false;
    }
    return true;
}

bool load_music(const QString& path, QString* error)
{
    Mix_HaltMusic();
    g_music.reset(Mix_LoadMUS(path.toUtf8().constData()));
    if (!g_music) {
        *error = mixer_error();
        return false;
    }
    return true;
}

bool play_music(QString* error)
{
    if (!g_music || Mix_PlayMusic(g_music.get(), 1) != 0) {
        *error = g_music ? mixer_error() : QStringLiteral("no music loaded");
        return false;
    }
    g_started = Clock::now();
    g_played_before_pause = {};
    g_paused = false;
    return true;
}

void pause_music()
{
    if (g_paused || !Mix_PlayingMusic())
        return;
    Mix_PauseMusic();
    g_played_before_pause += Clock::now() - g_started;
    g_paused = true;
}

void resume_music()
{
    if (!g_paused)
        return;
    Mix_ResumeMusic();
    g_started = Clock::now();
    g_paused = false;
}

bool music_busy()
{
    return Mix_PlayingMusic() != 0 && Mix_PausedMusic() == 0;
}

double music_position_ms()
{
    if (!Mix_PlayingMusic())
        return 0.0;  // never started, or played to its end
    Clock::duration played = g_played_before_pause;
    if (!g_paused)
        played += Clock::now() - g_started;
    return std::chrono::duration<double, std::milli>(played).count();
}

}  // namespace sound_mixer
