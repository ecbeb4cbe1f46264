// SHA-256 of the saved files for the report, several files at once. One stream of SHA-256 is a
// chain of dependent rounds, but independent files can share each round: every 32-bit lane of a
// vector register carries one file's state (16 files with AVX-512F, 8 with AVX2).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "report/simd_lanes.h"

namespace quarrix::report {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of one byte string, with the plain code the lanes fall back to (the SHA instructions
// when the CPU has them).
Sha256Digest sha256Plain(const std::uint8_t* data, std::size_t n);
// The same without the SHA instructions, whatever the CPU: what the plain code is on CPUs without
// them, reachable here so that it is tested and measured on CPUs with them too.
Sha256Digest sha256Portable(const std::uint8_t* data, std::size_t n);

// Several byte strings hashed at once, one per SIMD lane.
class Sha256Lanes {
public:
    // width 0: the widest the CPU has (16 lanes with AVX-512F, 8 with AVX2, else 1 = plain code).
    // Another width (1, 8, 16) is taken when the CPU has it, else the widest it has below it.
    // plainUpTo: with at most this many strings active, they go through the plain code one after
    // another rather than through a wide step (which costs the same however few lanes are busy).
    // The default is where that measured best for the kind of code and the CPU's plain code;
    // tests and benchmarks set it to reach each code at every width.
    static constexpr std::size_t kMeasured = ~std::size_t{0};
    explicit Sha256Lanes(std::size_t width = 0, std::size_t plainUpTo = kMeasured);
    std::size_t lanes() const;   // how many strings it hashes at once
    std::size_t active() const;  // how many are begun and not yet finished
    // Begins a string in a free lane (active() < lanes()). The bytes must stay valid until its
    // digest has been returned by advance(). tag is the caller's, returned with the digest.
    void start(std::uint64_t tag, const std::uint8_t* data, std::size_t n);
    struct Done {
        std::uint64_t tag;
        Sha256Digest digest;
    };
    // Hashes on: at most about `budget` bytes of each active string, and returns early as soon as
    // at least one string has finished (so its lane can be filled again). Appends the finished ones
    // to done. A string of 0 bytes, or one whose last block is reached, finishes in this call.
    void advance(std::vector<Done>& done, std::size_t budget = std::size_t{256} << 10);

private:
    simd::LaneSet<8> set_;
    std::size_t plainUpTo_;  // how many active strings go to the plain code
};

}  // namespace quarrix::report
