#include "report/hash_queue.h"

namespace quarrix::report {

HashQueue::~HashQueue() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

std::shared_future<Digests> HashQueue::submit(std::vector<std::uint8_t> bytes) {
    std::unique_lock<std::mutex> lock(m_);
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    room_.wait(lock, [&] { return pending_ == 0 || pending_ + bytes.size() <= maxPending_; });
    pending_ += bytes.size();
    jobs_.push_back({std::move(bytes), {}});
    std::shared_future<Digests> f = jobs_.back().done.get_future().share();
    lock.unlock();
    wake_.notify_one();
    return f;
}

void HashQueue::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_);
            wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            // Jobs still queued at the end are hashed too: their futures are waited for.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job.done.set_value(digestsOf(job.bytes.data(), job.bytes.size()));
        {
            std::lock_guard<std::mutex> lock(m_);
            pending_ -= job.bytes.size();
        }
        room_.notify_all();
    }
}

}  // namespace quarrix::report
