// Start-up once the application object exists: what ends it with status 1, and how a running
// program is ended by a signal.
#include "player/radio_player.h"
#include "player/sound_mixer.h"
#include "player/startup.h"

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

bool any_window_visible()
{
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible())
            return true;
    }
    return false;
}

// A window that counts its closes into the test's own variables, which outlive it, and does
// something once the event loop has shown it.
class ProbeWindow : public QWidget {
public:
    ProbeWindow(std::function<void()> once_shown, int& closes, bool& was_visible)
        : once_shown_(std::move(once_shown)), closes_(closes), was_visible_(was_visible)
    {
    }

protected:
    void showEvent(QShowEvent*) override
    {
        was_visible_ = true;
        QTimer::singleShot(0, this, once_shown_);
    }
    void closeEvent(QCloseEvent* event) override
    {
        ++closes_;
        event->accept();
    }

private:
    std::function<void()> once_shown_;
    int& closes_;
    bool& was_visible_;
};

struct FailureCase {
    const char* name;
    std::function<void()> fail;
    std::string printed;  // what standard error must say
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConstructionFailure : public ::testing::TestWithParam<FailureCase> {};

}  // namespace

TEST_P(ConstructionFailure, EndsStartUpWithStatusOneAndNoWindow)
{
    ::testing::internal::CaptureStderr();
    const int status = run_main_window([]() -> std::unique_ptr<QWidget> {
        // Half built, as a window whose constructor fails part way: it must never be shown.
        auto half_built = std::make_unique<QWidget>();
        GetParam().fail();
        return half_built;
    });
    const std::string printed = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 1);
    EXPECT_FALSE(any_window_visible());
    EXPECT_NE(printed.find(GetParam().printed), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, ConstructionFailure,
    ::testing::Values(
        FailureCase{"StartupError", [] { throw StartupError{QStringLiteral("sound mixer: no device")}; },
                    "sound mixer: no device"},
        FailureCase{"RuntimeError", [] { throw std::runtime_error("no such file"); }, "no such file"},
        FailureCase{"OutOfRange", [] { std::vector<int>().at(3); }, "vector"},
        FailureCase{"BadAlloc", [] { throw std::bad_alloc(); }, "bad_alloc"},
        FailureCase{"SystemError",
                    [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
                    "unavailable"},
        FailureCase{"NotAnException", [] { throw 42; }, "construction failed"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// SDL would otherwise take SIGINT and SIGTERM for its own event queue when the mixer opens.
TEST(SoundMixer, OpeningLeavesTheQuitSignalsAlone)
{
    struct sigaction before[2] = {}, after[2] = {};
    const int quit_signals[2] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(sigaction(quit_signals[i], nullptr, &before[i]), 0);
    QString error;
    ASSERT_TRUE(sound_mixer::open(&error)) << error.toStdString();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sigaction(quit_signals[i], nullptr, &after[i]), 0);
        EXPECT_EQ(after[i].sa_handler, before[i].sa_handler) << "signal " << quit_signals[i];
    }
}

// The loop's own end, and each signal that asks the program to end, close the window the normal
// way and give status 0.
TEST(RunMainWindow, ClosingOrASignalEndsTheLoopWithStatusZero)
{
    struct Ending {
        const char* name;
        std::function<void(QWidget*)> end;
    };
    const std::vector<Ending> endings = {
        {"close", [](QWidget* window) { window->close(); }},
        {"SIGTERM", [](QWidget*) { std::raise(SIGTERM); }},
        {"SIGINT", [](QWidget*) { std::raise(SIGINT); }},
        {"SIGHUP", [](QWidget*) { std::raise(SIGHUP); }},
        // Hidden to the tray the window is still there to close.
        {"SIGTERM while hidden",
         [](QWidget* window) {
             window->hide();
             std::raise(SIGTERM);
         }},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        int closes = 0;
        bool was_visible = false;
        QWidget* window = nullptr;
        const int status = run_main_window([&]() -> std::unique_ptr<QWidget> {
            auto made = std::make_unique<ProbeWindow>([&] { ending.end(window); }, closes, was_visible);
            window = made.get();
            return made;
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(was_visible);
        EXPECT_EQ(closes, 1);
    }
}
