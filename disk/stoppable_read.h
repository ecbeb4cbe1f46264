// Requests of a volume made on a thread of their own, so that the thread that asked can stop waiting:
// a failing card answers a request only after its retries, seconds each, and a stop (Cancel, Ctrl-C,
// SIGTERM) must not wait for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "disk/volume.h"

namespace quarrix::disk {

class StoppableReader {
public:
    StoppableReader();
    // A request still in flight is left to end on its own; its bytes go nowhere.
    ~StoppableReader();
    StoppableReader(const StoppableReader&) = delete;
    StoppableReader& operator=(const StoppableReader&) = delete;

    // Reads as volume->readAt does, one request at a time. While it waits, onWait (when set) is
    // called every few tens of milliseconds with the seconds waited so far, and stop is looked at; once stop
    // is raised it returns -1 with err ECANCELED and buf untouched, and the request in flight goes on without
    // it (it keeps the volume alive until it ends). A later call waits for such a request to end first.
    std::int64_t read(const std::shared_ptr<Volume>& volume, std::uint64_t offset, std::uint8_t* buf,
                      std::size_t n, int& err, const std::atomic<bool>& stop,
                      const std::function<void(double)>& onWait);

private:
    struct Shared;
    static void serve(const std::shared_ptr<Shared>& sh);
    std::shared_ptr<Shared> shared_;
};

}  // namespace quarrix::disk
