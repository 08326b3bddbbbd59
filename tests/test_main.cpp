// Test entry shared by every test program.
//
// A watchdog ends a test that runs far past any test's time (G7_TEST_HANG_SECONDS, 240 s
// unless set; 0 turns it off) with a report of every machine and thread: a hang then says
// where it hangs instead of ending in a bare time-out of the test runner.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "g7/machine.h"

namespace {

class HangWatchdog : public ::testing::EmptyTestEventListener {
public:
    HangWatchdog(pthread_t test_thread, int seconds) : test_thread_(test_thread), limit_(seconds)
    {
        thread_ = std::thread([this] { Watch(); });
    }
    ~HangWatchdog() override
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    void OnTestStart(const ::testing::TestInfo& info) override
    {
        std::lock_guard<std::mutex> lk(mu_);
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        started_ = std::chrono::steady_clock::now();
        running_ = true;
        cv_.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> lk(mu_);
        running_ = false;
        cv_.notify_all();
    }

private:
    void Watch()
    {
        std::unique_lock<std::mutex> lk(mu_);
        while (!stop_) {
            if (!running_) {
                cv_.wait(lk);
                continue;
            }
            const auto deadline = started_ + limit_;
            const std::string name = name_;
            if (cv_.wait_until(lk, deadline, [&] { return stop_ || !running_ || name_ != name; })) continue;
            fprintf(stderr, "\n*** %s has run for %lld s: stopped as hung. What each machine was doing:\n",
                    name.c_str(), static_cast<long long>(limit_.count()));
            g7::ReportMachines(stderr);
            g7::WriteHostStacks(stderr, test_thread_, "test");
            fprintf(stderr, "*** %s hung (see the report above)\n", name.c_str());
            fflush(stderr);
            std::_Exit(3);
        }
    }

    const pthread_t test_thread_;
    const std::chrono::seconds limit_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string name_;
    std::chrono::steady_clock::time_point started_;
    bool running_ = false;
    bool stop_ = false;
};

int HangSeconds()
{
    const char* text = std::getenv("G7_TEST_HANG_SECONDS");
    return text != nullptr ? std::atoi(text) : 240;
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Machines run threads; death tests must re-run the test binary rather than fork
    // a process that holds only the forking thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int seconds = HangSeconds();
    if (seconds > 0)
        ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatchdog(pthread_self(), seconds));
    return RUN_ALL_TESTS();
}
