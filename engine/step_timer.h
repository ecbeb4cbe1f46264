// An optional clock on the engine's own steps, for the command line's --profile. The engine's
// context carries a StepTimer or none; with none, a step costs one test of a null pointer.
#pragma once

#include <chrono>

namespace quarrix {

enum class EngineStep { Entropy, HeaderWalk, DataWalk, Saving };

class StepTimer {
public:
    virtual ~StepTimer() = default;
    // One step taken; took is zero unless measure is set. Called from the scan thread and, for
    // entropy, from the read-ahead thread: an implementation must take both.
    virtual void stepTaken(EngineStep step, std::chrono::steady_clock::duration took) = 0;
    // Whether to read the clock around each step, or only to count the steps.
    bool measure = false;
};

// Times the scope it lives in as one step of timer (which may be null).
class TimedStep {
public:
    TimedStep(StepTimer* timer, EngineStep step) : timer_(timer), step_(step) {
        if (timer_ && timer_->measure) start_ = std::chrono::steady_clock::now();
    }
    ~TimedStep() {
        if (!timer_) return;
        timer_->stepTaken(step_, timer_->measure ? std::chrono::steady_clock::now() - start_
                                                 : std::chrono::steady_clock::duration::zero());
    }
    TimedStep(const TimedStep&) = delete;
    TimedStep& operator=(const TimedStep&) = delete;

private:
    StepTimer* timer_;
    EngineStep step_;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace quarrix
