// A test that never ends: the shared main's watchdog must end the program and name it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

TEST(Watchdog, ATestThatWaitsForeverIsEnded)
{
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    never.wait(lock, [] { return false; });
}
