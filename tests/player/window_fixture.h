#pragma once

#include "player/radio_player.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// Builds the real main window in-process: real libmpv (no audio output needed), SDL's dummy
// audio driver, and speech observed through the recording NVDA stand-in in the program folder.
class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<RadioPlayer> make_window();

    // Texts spoken through the stand-in since the last call, in order. Runs the event loop first
    // so that posted speech goes out.
    QStringList take_spoken();

    // The program folder (…/App) and the root folder above it.
    static QString program_folder();
    static QString root_folder();

    std::unique_ptr<RadioPlayer> window;
};

// Runs the event loop until pred holds or timeout_ms passes; returns pred's last value. The default
// holds on a machine whose every core is busy; a state that holds returns at once.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 30000);

#include "window_fixture_impl.h"
