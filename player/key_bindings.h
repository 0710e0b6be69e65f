#pragma once

#include <QKeySequence>
#include <Qt>

#include <optional>
#include <vector>

// What a key of the main window does.
enum class Command {
    media_play_pause,
    next_station,
    prev_station,
    seek_backward,
    seek_forward,
    activate_item,
    go_back,
    volume_down,
    volume_up,
    play_pause,
    toggle_favorites,
    add_favorite,
    remove_favorite,
    upload_playlist,
    switch_audio_device,
    toggle_video,
    play_instruction,
    start_recording,
    toggle_pause_recording,
    stop_recording,
    exit_program,
    hide_to_tray,
};

// Where a key is bound. Shortcuts and menu accelerators take their keys before a key press reaches
// the key map, and they work whichever widget of the window has the focus.
enum class BindingPlace {
    key_map,   // RadioPlayer::keyPressEvent, for the keys the focused widget leaves unhandled
    shortcut,  // a QShortcut of the window
    menu,      // the accelerator of a menu action
};

struct KeyBinding {
    BindingPlace place;
    Qt::Key key;
    // A shortcut or an accelerator fires on exactly these modifiers; a key map row needs these held
    // and ignores any others.
    Qt::KeyboardModifiers modifiers;
    Command command;
    const char* name;
};

// Every key of the main window in one list, which the key map, the constructor's shortcuts and the
// menus read. The key map's rows come in their order of matching.
const std::vector<KeyBinding>& key_bindings();

// The command of the first key map row that matches the key press, if any.
std::optional<Command> key_map_command(int key, Qt::KeyboardModifiers modifiers);

// The keys of the shortcut or the accelerator bound to the command; empty when the list has none.
QKeySequence bound_sequence(BindingPlace place, Command command);
