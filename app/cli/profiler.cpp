#include "app/cli/profiler.h"

#include <cstdio>

namespace quarrix::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Times a call when profiling is on, and costs one test when it is off.
template <typename F>
auto timed(Phase phase, F&& f) {
    Profile& p = profile();
    if (!p.enabled) return f();
    const auto t0 = Clock::now();
    struct Stop {
        Profile& p;
        Phase phase;
        Clock::time_point t0;
        ~Stop() { p.add(phase, Clock::now() - t0); }
    } stop{p, phase, t0};
    return f();
}

}  // namespace

void Profile::stepTaken(EngineStep step, std::chrono::steady_clock::duration took) {
    if (step == EngineStep::HeaderWalk) ++headerWalks;
    if (!measure) return;
    static constexpr Phase phases[] = {Phase::Entropy, Phase::HeaderWalk, Phase::DataWalk, Phase::Saving};
    add(phases[static_cast<int>(step)], took);
}

Profile& profile() {
    static Profile p;
    return p;
}

std::int64_t TimedVolume::readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) {
    std::int64_t r = timed(Phase::Reading, [&] { return inner_->readAt(offset, buf, n, err); });
    if (r > 0) profile().bytesRead += static_cast<std::uint64_t>(r);
    return r;
}

std::shared_ptr<const Picture> TimedDecoder::decode(const std::uint8_t* data, std::size_t size, int minWidth,
                                                    int minHeight) const {
    return timed(Phase::RenderCheck, [&] { return inner_.decode(data, size, minWidth, minHeight); });
}

std::string Profile::report(double totalSeconds) const {
    static const char* names[] = {"reading",    "entropy",       "header walks",
                                  "data walks", "render checks", "saving"};
    std::string out = "profile:\n";
    char line[160];
    double accounted = 0;
    for (int i = 0; i < static_cast<int>(Phase::Count); ++i) {
        double sec = static_cast<double>(nanos[i]) / 1e9;
        accounted += sec;
        std::snprintf(line, sizeof line, "  %-14s %9.3f s %6.1f %%  (%lld calls)\n", names[i], sec,
                      totalSeconds > 0 ? 100.0 * sec / totalSeconds : 0.0, static_cast<long long>(calls[i]));
        out += line;
    }
    double other = totalSeconds - accounted;
    std::snprintf(line, sizeof line, "  %-14s %9.3f s %6.1f %%\n", "other", other,
                  totalSeconds > 0 ? 100.0 * other / totalSeconds : 0.0);
    out += line;
    const double outside = totalSeconds - static_cast<double>(nanos[static_cast<int>(Phase::Reading)] +
                                                              nanos[static_cast<int>(Phase::RenderCheck)]) /
                                              1e9;
    std::snprintf(line, sizeof line, "  outside reading and render checks: %.1f %%\n  bytes read: %llu\n",
                  totalSeconds > 0 ? 100.0 * outside / totalSeconds : 0.0,
                  static_cast<unsigned long long>(bytesRead));
    out += line;
    return out;
}

}  // namespace quarrix::cli
