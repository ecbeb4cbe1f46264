// Hashes saved files on a thread of their own, so the scan thread only copies the bytes: two hashes
// of a camera file take about as long as reading it again from the page cache.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "report/digests.h"

namespace quarrix::report {

class HashQueue {
public:
    // submit waits while more than maxPending bytes are still to be hashed.
    explicit HashQueue(std::size_t maxPending = std::size_t{256} << 20) : maxPending_(maxPending) {}
    ~HashQueue();
    HashQueue(const HashQueue&) = delete;
    HashQueue& operator=(const HashQueue&) = delete;

    std::shared_future<Digests> submit(std::vector<std::uint8_t> bytes);

private:
    struct Job {
        std::vector<std::uint8_t> bytes;
        std::promise<Digests> done;
    };
    void run();

    std::size_t maxPending_;
    std::mutex m_;
    std::condition_variable wake_, room_;
    std::deque<Job> jobs_;
    std::size_t pending_ = 0;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace quarrix::report
