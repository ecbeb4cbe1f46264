#include "app/cli/profiler.h"

#include <cstdio>

#include "engine/engine.h"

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
    static const char* names[] = {"reading", "entropy", "header walks", "data walks", "render checks", "saving"};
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
                                                              nanos[static_cast<int>(Phase::RenderCheck)]) / 1e9;
    std::snprintf(line, sizeof line, "  outside reading and render checks: %.1f %%\n  bytes read: %llu\n",
                  totalSeconds > 0 ? 100.0 * outside / totalSeconds : 0.0, static_cast<unsigned long long>(bytesRead));
    out += line;
    return out;
}

}  // namespace quarrix::cli

// Link-time wrappers (ld --wrap) around engine steps that are called from other engine files.
// Calls inside one engine file are not redirected, which is fine for these.
using quarrix::cli::Phase;
using quarrix::cli::timed;

extern "C" {
void __real__ZN7quarrix9entropyOfERNS_9ScanStateEPKhm(quarrix::ScanState&, const std::uint8_t*, std::size_t);
void __real__ZN7quarrix15entropyOfBlocksEPKhmmPdRNS_14EntropyWorkersE(const std::uint8_t*, std::size_t, std::size_t, double*,
                                                                     quarrix::EntropyWorkers&);
int __real__ZN7quarrix10headerWalkERNS_9ScanStateE(quarrix::ScanState&);
int __real__ZN7quarrix12dataWalkStepERNS_6EngineE(quarrix::Engine&);
bool __real__ZN7quarrix17saveRecoveredFileERNS_6EngineERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    quarrix::Engine&, const std::string&);

void __wrap__ZN7quarrix9entropyOfERNS_9ScanStateEPKhm(quarrix::ScanState& s, const std::uint8_t* d, std::size_t n) {
    timed(Phase::Entropy, [&] { __real__ZN7quarrix9entropyOfERNS_9ScanStateEPKhm(s, d, n); });
}
void __wrap__ZN7quarrix15entropyOfBlocksEPKhmmPdRNS_14EntropyWorkersE(const std::uint8_t* d, std::size_t blockBytes,
                                                                     std::size_t count, double* out,
                                                                     quarrix::EntropyWorkers& workers) {
    timed(Phase::Entropy,
          [&] { __real__ZN7quarrix15entropyOfBlocksEPKhmmPdRNS_14EntropyWorkersE(d, blockBytes, count, out, workers); });
}
int __wrap__ZN7quarrix10headerWalkERNS_9ScanStateE(quarrix::ScanState& s) {
    ++quarrix::cli::profile().headerWalks;
    return timed(Phase::HeaderWalk, [&] { return __real__ZN7quarrix10headerWalkERNS_9ScanStateE(s); });
}
int __wrap__ZN7quarrix12dataWalkStepERNS_6EngineE(quarrix::Engine& e) {
    return timed(Phase::DataWalk, [&] { return __real__ZN7quarrix12dataWalkStepERNS_6EngineE(e); });
}
bool __wrap__ZN7quarrix17saveRecoveredFileERNS_6EngineERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    quarrix::Engine& e, const std::string& name) {
    return timed(Phase::Saving, [&] {
        return __real__ZN7quarrix17saveRecoveredFileERNS_6EngineERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
            e, name);
    });
}
}
