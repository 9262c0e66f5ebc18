// A logger that loses its end marker leaves pause() joining a printer that
// never wakes, and a test that waits on it would hang until CTest's timeout.
// Every test of this program runs under a deadline instead: past it the
// process reports the test and ends at once, failing in seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

// Far above any logger test's own run time, sanitizers included.
constexpr std::chrono::seconds test_deadline{ 10 };

class hang_watchdog : public ::testing::EmptyTestEventListener {
  public:
    // Tests point stderr at captures: the report goes to the stderr the program started with.
    hang_watchdog() : report_fd_(dup(2)) {}

    void OnTestStart(const ::testing::TestInfo & test) override {
        std::lock_guard<std::mutex> lock(mtx_);
        ended_ = false;
        timer_ = std::thread([this, name = std::string(test.test_suite_name()) + "." + test.name()] {
            std::unique_lock<std::mutex> lock(mtx_);
            if (!cv_.wait_for(lock, test_deadline, [this] { return ended_; })) {
                dprintf(report_fd_, "[  FAILED  ] %s: still running after %lld s, hung (a pause that never returns?)\n",
                        name.c_str(), (long long) test_deadline.count());
                std::_Exit(1);
            }
        });
    }

    void OnTestEnd(const ::testing::TestInfo &) override {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            ended_ = true;
        }
        cv_.notify_all();
        timer_.join();
    }

  private:
    int                     report_fd_;
    std::mutex              mtx_;
    std::condition_variable cv_;
    bool                    ended_ = false;
    std::thread             timer_;
};

// Installed before main runs the tests; the listener list owns it.
[[maybe_unused]] const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new hang_watchdog);
    return true;
}();

}  // namespace
