/*
 * Keeps the keyboard bindings in one table and answers two questions from it: which command a key
 * press means, and which key sequence belongs to a command. The place of a row decides who may
 * find it, so a key press matches key_map rows alone, while bound_sequence looks in the place its
 * caller names. Both searches take the first matching row, so the order of rows counts.
 */
#include "player/key_bindings.h"

const std::vector<KeyBinding>& key_bindings()
{
    using P = BindingPlace;
    using C = Command;
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid.
    static const std::vector<KeyBinding> bindings = {
        {P::key_map, Qt::Key_MediaPlay, Qt::NoModifier, C::media_play_pause, "MediaPlay"},
        {P::key_map, Qt::Key_MediaTogglePlayPause, Qt::NoModifier, C::media_play_pause, "MediaTogglePlayPause"},
        {P::key_map, Qt::Key_MediaNext, Qt::NoModifier, C::next_station, "MediaNext"},
        {P::key_map, Qt::Key_MediaPrevious, Qt::NoModifier, C::prev_station, "MediaPrevious"},
        {P::key_map, Qt::Key_Z, Qt::ShiftModifier, C::seek_backward, "ShiftZ"},
        {P::key_map, Qt::Key_X, Qt::ShiftModifier, C::seek_forward, "ShiftX"},
        {P::key_map, Qt::Key_Return, Qt::NoModifier, C::activate_item, "Return"},
        {P::key_map, Qt::Key_Enter, Qt::NoModifier, C::activate_item, "Enter"},
        {P::key_map, Qt::Key_Backspace, Qt::NoModifier, C::go_back, "Backspace"},
        {P::key_map, Qt::Key_F5, Qt::NoModifier, C::volume_down, "F5"},
        {P::key_map, Qt::Key_F6, Qt::NoModifier, C::volume_up, "F6"},
        {P::key_map, Qt::Key_F1, Qt::NoModifier, C::play_pause, "F1"},
        {P::key_map, Qt::Key_F2, Qt::NoModifier, C::toggle_favorites, "F2"},
        {P::key_map, Qt::Key_F3, Qt::NoModifier, C::add_favorite, "F3"},
        {P::key_map, Qt::Key_F4, Qt::NoModifier, C::remove_favorite, "F4"},
        {P::key_map, Qt::Key_F7, Qt::NoModifier, C::upload_playlist, "F7"},
        {P::key_map, Qt::Key_F8, Qt::NoModifier, C::switch_audio_device, "F8"},
        {P::key_map, Qt::Key_F9, Qt::NoModifier, C::toggle_video, "F9"},
        {P::key_map, Qt::Key_F12, Qt::NoModifier, C::play_instruction, "F12"},
        {P::shortcut, Qt::Key_F10, Qt::NoModifier, C::seek_backward, "F10"},
        {P::shortcut, Qt::Key_F11, Qt::NoModifier, C::seek_forward, "F11"},
        {P::shortcut, Qt::Key_R, Qt::ControlModifier, C::start_recording, "CtrlR"},
        {P::shortcut, Qt::Key_P, Qt::ControlModifier, C::toggle_pause_recording, "CtrlP"},
        {P::shortcut, Qt::Key_S, Qt::ControlModifier, C::stop_recording, "CtrlS"},
        {P::menu, Qt::Key_F4, Qt::AltModifier, C::exit_program, "AltF4"},
        {P::menu, Qt::Key_M, Qt::AltModifier, C::hide_to_tray, "AltM"},
    };
    return bindings;
}

std::optional<Command> key_map_command(int key, Qt::KeyboardModifiers modifiers)
{
    // The row's modifiers must be held, but extra ones are ignored: Z needs Shift, while Ctrl+F5
    // still gives volume_down. This also lets keypad Enter match, which Qt reports with
    // KeypadModifier. A Shift+F5 row would have to stand before the plain F5 row to be reached.
    for (const KeyBinding& binding : key_bindings()) {
        if (binding.place == BindingPlace::key_map && binding.key == key
            && (modifiers & binding.modifiers) == binding.modifiers)
            return binding.command;
    }
    return std::nullopt;
}

QKeySequence bound_sequence(BindingPlace place, Command command)
{
    // The place matters because a command can have several keys: seek_backward gives F10 as a
    // shortcut but Shift+Z in key_map.
    for (const KeyBinding& binding : key_bindings()) {
        if (binding.place == place && binding.command == command)
            return QKeySequence(static_cast<int>(binding.modifiers) | binding.key);
    }
    // An empty sequence means the command has no row in that place, as with play_pause under menu.
    return QKeySequence();
}
