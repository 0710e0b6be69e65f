// Shared main of the test programs: an offscreen application object and the test runner's own
// standard streams, which the main window would otherwise point at the null device. A watchdog
// ends the program when one test runs longer than its limit (60 s, or WAVELARK_TEST_CASE_SECONDS),
// naming the test, so that a test made to wait forever fails at once rather than at ctest's limit.
#include "platform/std_streams.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
    ~Watchdog() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void OnTestStart(const ::testing::TestInfo& test) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = std::string(test.test_suite_name()) + "." + test.name();
        deadline_ = std::chrono::steady_clock::now() + limit_;
        changed_.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_.clear();
        changed_.notify_all();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (running_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const std::string test = running_;
            const auto deadline = deadline_;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && running_ == test
                && deadline_ == deadline) {
                std::fprintf(stderr, "\n%s ran longer than its %lld s limit; the program ends here.\n", test.c_str(),
                             static_cast<long long>(limit_.count()));
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string running_;
    std::chrono::steady_clock::time_point deadline_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

std::chrono::seconds test_case_limit()
{
    const char* text = std::getenv("WAVELARK_TEST_CASE_SECONDS");
    const long value = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(value > 0 ? value : 60);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    platform::set_keep_std_streams(true);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    // gtest deletes the listeners it holds when the program ends.
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(test_case_limit()));
    return RUN_ALL_TESTS();
}
