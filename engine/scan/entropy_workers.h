// Block entropies measured on threads kept for a whole scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/step_timer.h"

namespace quarrix {

// Threads kept for a whole scan to measure block entropies (entropyOfBlocks). A scan measures every
// span it reads, and starting threads for each 16 MiB span cost a 1.6 GB card 700 thread starts and
// exits, each of whose stack unmappings interrupts every core.
class EntropyWorkers {
public:
    explicit EntropyWorkers(unsigned threads, StepTimer* timer = nullptr);
    ~EntropyWorkers();
    EntropyWorkers(const EntropyWorkers&) = delete;
    EntropyWorkers& operator=(const EntropyWorkers&) = delete;
    void measure(const std::uint8_t* data, std::size_t blockBytes, std::size_t count, double* out);
    StepTimer* timer() const { return timer_; }

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
    StepTimer* timer_;
};

}  // namespace quarrix
