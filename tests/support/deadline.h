// Ends the process with a message unless disarmed in time: a deadlock fails
// a test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// A thread started by the constructor waits on the condition variable for the limit. The
// destructor sets the flag under the mutex, notifies and joins, so leaving the scope in time is
// what disarms it.
class deadline {
public:
    deadline(std::chrono::seconds limit, const char* what)
        : thread_([this, limit, what] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return disarmed_; })) {
                  std::fprintf(stderr, "%s: no progress after %llds, deadlocked\n", what,
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          })
    {
    }
    ~deadline()
    {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    deadline(const deadline&) = delete;
    deadline& operator=(const deadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool disarmed_ = false;
    // Declared last, so that the mutex, the condition variable and the flag exist before the
    // thread that uses them starts.
    std::thread thread_;
};
