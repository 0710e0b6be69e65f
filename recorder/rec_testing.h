#pragma once

#include <QString>

#include <functional>

// Replaces the recorder's message boxes: handler receives each text in the thread that reports and
// blocks it as long as it likes, as a box would. Empty goes back to the real boxes.
void set_notify_handler_for_tests(std::function<void(const QString&)> handler);
