// MD5 of the saved files for the report, several files at once. One stream of MD5 cannot go faster
// than its chain of dependent steps allows, but independent files can share each step: every 32-bit
// lane of a vector register carries one file's state (16 files with AVX-512F, 8 with AVX2).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "report/simd_lanes.h"

namespace quarrix::report {

using Md5Digest = std::array<std::uint8_t, 16>;

// MD5 of one byte string, with the same code the lanes use.
Md5Digest md5Of(const std::uint8_t* data, std::size_t n);

// Several byte strings hashed at once, one per SIMD lane.
class Md5Lanes {
public:
    // width 0: the widest the CPU has (16 lanes with AVX-512F, 8 with AVX2, else 1 = plain code).
    // Another width (1, 8, 16) is taken when the CPU has it, else the widest it has below it.
    explicit Md5Lanes(std::size_t width = 0);
    std::size_t lanes() const;   // how many strings it hashes at once
    std::size_t active() const;  // how many are begun and not yet finished
    // Begins a string in a free lane (active() < lanes()). The bytes must stay valid until its
    // digest has been returned by advance(). tag is the caller's, returned with the digest.
    void start(std::uint64_t tag, const std::uint8_t* data, std::size_t n);
    struct Done {
        std::uint64_t tag;
        Md5Digest digest;
    };
    // Hashes on: at most about `budget` bytes of each active string, and returns early as soon as
    // at least one string has finished (so its lane can be filled again). Appends the finished ones
    // to done. A string of 0 bytes, or one whose last block is reached, finishes in this call.
    void advance(std::vector<Done>& done, std::size_t budget = std::size_t{256} << 10);

private:
    // How many active strings go to the plain code instead of a wide step.
    std::size_t plainUpTo() const;

    simd::LaneSet<4> set_;
};

}  // namespace quarrix::report
