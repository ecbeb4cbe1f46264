#include "disk/stoppable_read.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace quarrix::disk {

namespace {

constexpr auto kSlice = std::chrono::milliseconds(20);

}  // namespace

// What the asking thread and the reading thread share; the reading thread holds it too, so either
// may go first.
struct StoppableReader::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool quit = false;
    bool pending = false;  // a request is waiting for the reading thread or in flight
    bool done = false;     // its answer is in
    std::shared_ptr<Volume> volume;
    std::uint64_t offset = 0;
    std::size_t n = 0;
    // The request reads into a buffer of its own: the caller's may be gone by the time an abandoned
    // request ends.
    std::vector<std::uint8_t> bytes;
    std::int64_t got = 0;
    int err = 0;
};

StoppableReader::StoppableReader() : shared_(std::make_shared<Shared>()) {
    // Signals are for the program's other threads: a handler must never interrupt a device read.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([sh = shared_] { serve(sh); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

StoppableReader::~StoppableReader() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->quit = true;
    }
    shared_->cv.notify_all();
}

void StoppableReader::serve(const std::shared_ptr<Shared>& sh) {
    std::unique_lock lock(sh->mutex);
    for (;;) {
        sh->cv.wait(lock, [&] { return sh->quit || (sh->pending && !sh->done); });
        if (sh->pending && !sh->done) {
            std::shared_ptr<Volume> volume = sh->volume;
            const std::uint64_t offset = sh->offset;
            const std::size_t n = sh->n;
            if (sh->bytes.size() < n) sh->bytes.resize(n);
            std::uint8_t* dst = sh->bytes.data();
            lock.unlock();
            int err = 0;
            const std::int64_t got = volume->readAt(offset, dst, n, err);
            volume.reset();
            lock.lock();
            sh->got = got;
            sh->err = err;
            sh->done = true;
            sh->volume.reset();
            sh->cv.notify_all();
            continue;
        }
        if (sh->quit) return;
    }
}

std::int64_t StoppableReader::read(const std::shared_ptr<Volume>& volume, std::uint64_t offset,
                                   std::uint8_t* buf, std::size_t n, int& err, const std::atomic<bool>& stop,
                                   const std::function<void(double)>& onWait) {
    Shared& sh = *shared_;
    std::unique_lock lock(sh.mutex);
    const auto since = std::chrono::steady_clock::now();
    auto waitFor = [&](auto ready) {
        while (!ready()) {
            if (stop.load(std::memory_order_relaxed)) return false;
            if (sh.cv.wait_for(lock, kSlice, ready)) return true;
            if (onWait) {
                lock.unlock();
                onWait(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
                lock.lock();
            }
        }
        return true;
    };
    // A request given up earlier is still in flight: the volume takes one at a time.
    if (!waitFor([&] { return !sh.pending || sh.done; })) {
        err = ECANCELED;
        return -1;
    }
    sh.pending = true;
    sh.done = false;
    sh.volume = volume;
    sh.offset = offset;
    sh.n = n;
    sh.cv.notify_all();
    if (!waitFor([&] { return sh.done; })) {
        err = ECANCELED;
        return -1;
    }
    sh.pending = false;
    err = sh.err;
    if (sh.got > 0) std::memcpy(buf, sh.bytes.data(), static_cast<std::size_t>(sh.got));
    return sh.got;
}

}  // namespace quarrix::disk
