#pragma once

#include <QString>

#include <functional>
#include <memory>

struct Mix_Chunk;

// The sound mixer (SDL2_mixer), opened once for the run. Interface sounds play on the mixer's
// channels; the recorded instruction on its music channel.
namespace sound_mixer {

// Opens the system's default audio output. False with *error set when none can be opened.
bool open(QString* error);

struct ChunkDeleter {
    void operator()(Mix_Chunk* chunk) const;
};
using Sample = std::unique_ptr<Mix_Chunk, ChunkDeleter>;

// Loads a WAV sample; nullptr with *error set when it is missing or unreadable.
Sample load_sample(const QString& path, QString* error);
// Plays a sample on a free channel; false with *error set on failure.
bool play(const Sample& sample, QString* error = nullptr);
// Test seam: told of every sample that play() is asked to play, before it plays; empty to stop.
void set_play_observer(std::function<void(const Mix_Chunk*)> observer);

// Music channel: one piece at a time.
bool load_music(const QString& path, QString* error);
bool play_music(QString* error);
void pause_music();
void resume_music();
bool music_busy();           // playing and not paused
double music_position_ms();  // played time of the current piece, 0 when none

}  // namespace sound_mixer
