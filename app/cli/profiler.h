// Where the time of a command-line run goes: reading, entropy, the walks, render checks and saving.
// The volume and the decoder are wrapped; the engine's own steps come to the profile as the engine
// context's StepTimer, which counts header walks on every run and times the steps with --profile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "disk/volume.h"
#include "engine/picture.h"
#include "engine/step_timer.h"

namespace quarrix::cli {

enum class Phase { Reading, Entropy, HeaderWalk, DataWalk, RenderCheck, Saving, Count };

struct Profile : StepTimer {
    bool enabled = false;
    // Atomic: the decode workers and the read-ahead add to them from their own threads.
    std::atomic<std::int64_t> nanos[static_cast<int>(Phase::Count)] = {};
    std::atomic<std::int64_t> calls[static_cast<int>(Phase::Count)] = {};
    std::atomic<std::uint64_t> bytesRead = 0;
    // Candidate passes: header walks started, counted whether or not timing is on.
    std::atomic<std::int64_t> headerWalks = 0;

    void stepTaken(EngineStep step, std::chrono::steady_clock::duration took) override;

    void add(Phase p, std::chrono::steady_clock::duration d) {
        nanos[static_cast<int>(p)] += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        ++calls[static_cast<int>(p)];
    }
    // The breakdown as lines of text, for a run that took totalSeconds.
    std::string report(double totalSeconds) const;
};

// The one profile of the run.
Profile& profile();

class TimedVolume : public disk::Volume {
public:
    explicit TimedVolume(std::unique_ptr<disk::Volume> inner) : inner_(std::move(inner)) {}
    std::uint64_t size() const override { return inner_->size(); }
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) override;
    std::string errorText(int err) const override { return inner_->errorText(err); }
    std::string describe() const override { return inner_->describe(); }
    std::uint64_t dataFrom(std::uint64_t offset) override { return inner_->dataFrom(offset); }
    std::uint64_t holeFrom(std::uint64_t offset) override { return inner_->holeFrom(offset); }
    std::uint64_t offsetInSource() const override { return inner_->offsetInSource(); }
    void preferDirectReads() override { inner_->preferDirectReads(); }

private:
    std::unique_ptr<disk::Volume> inner_;
};

class TimedDecoder : public PictureDecoder {
public:
    explicit TimedDecoder(const PictureDecoder& inner) : inner_(inner) {}
    std::shared_ptr<const Picture> decode(const std::uint8_t* data, std::size_t size, int minWidth,
                                          int minHeight) const override;

private:
    const PictureDecoder& inner_;
};

}  // namespace quarrix::cli
