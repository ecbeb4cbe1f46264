// What the multi-lane hashes (MD5, SHA-256) share: the per-lane bookkeeping that carries up to 16
// independent strings through one vector register per state word. The hash itself comes in as a
// type with its chaining words, its padding's byte order and its compression functions, so each
// hash keeps only what is its own. Internal to the report module.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#define QUARRIX_LANES_WIDE 1
#endif

namespace quarrix::report::simd {

inline constexpr std::size_t kMaxLanes = 16;

enum class Kind : std::uint8_t { Plain, Avx2, Avx512 };

// width 0: the widest the CPU has; another width (1, 8, 16) when the CPU has it, else the widest it
// has below it.
inline Kind pickKind(std::size_t width) {
#ifdef QUARRIX_LANES_WIDE
    if ((width == 0 || width >= 16) && __builtin_cpu_supports("avx512f")) return Kind::Avx512;
    if ((width == 0 || width >= 8) && __builtin_cpu_supports("avx2")) return Kind::Avx2;
#else
    (void)width;
#endif
    return Kind::Plain;
}

inline constexpr std::size_t widthOf(Kind kind) {
    return kind == Kind::Avx512 ? 16 : kind == Kind::Avx2 ? 8 : 1;
}

// The last one or two blocks of a string of n bytes whose final n % 64 bytes are `rest`: the bytes,
// a 1 bit, zeros, and the length in bits as a 64-bit number, most significant byte first when
// bigEndian. Returns the block count.
inline std::size_t padTail(std::uint8_t* tail, const std::uint8_t* rest, std::size_t n, bool bigEndian) {
    const std::size_t r = n % 64;
    const std::size_t blocks = r < 56 ? 1 : 2;
    std::memset(tail, 0, blocks * 64);
    if (r != 0) std::memcpy(tail, rest, r);
    tail[r] = 0x80;
    const std::uint64_t bits = static_cast<std::uint64_t>(n) << 3;
    std::uint8_t* len = tail + blocks * 64 - 8;
    for (std::size_t i = 0; i < 8; ++i)
        len[bigEndian ? 7 - i : i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return blocks;
}

// A whole string hashed by the plain code alone, with the same padding the lanes use.
template <class Hash>
void hashWhole(std::uint32_t (&s)[Hash::kWords], const std::uint8_t* data, std::size_t n,
               void (*compress)(std::uint32_t*, const std::uint8_t*, std::size_t)) {
    std::memcpy(s, Hash::kInit, sizeof s);
    const std::size_t body = n / 64;
    if (body != 0) compress(s, data, body);
    std::uint8_t tail[128];
    const std::size_t tailBlocks =
        padTail(tail, n % 64 != 0 ? data + body * 64 : nullptr, n, Hash::kBigEndian);
    compress(s, tail, tailBlocks);
}

// The strings in flight, Words chaining words each. Hash (only needed where start() and advance()
// are used) gives:
//   kWords, kInit[kWords], kBigEndian (the length in the padding),
//   plain(std::uint32_t* s, const std::uint8_t* p, std::size_t blocks): one string's column,
//   wide8 / wide16(std::uint32_t (*state)[16], const std::uint8_t* const* ptr, std::size_t blocks):
//     every lane i hashes `blocks` blocks from ptr[i] on,
//   digest(const std::uint32_t* s): the digest of finished chaining words.
template <std::size_t Words>
class LaneSet {
public:
    explicit LaneSet(std::size_t width) : kind_(pickKind(width)), lanes_(widthOf(kind_)) {
        std::memset(state_, 0, sizeof state_);
    }
    Kind kind() const { return kind_; }
    std::size_t lanes() const { return lanes_; }
    std::size_t active() const { return active_; }

    template <class Hash>
    void start(std::uint64_t tag, const std::uint8_t* data, std::size_t n) {
        static_assert(Hash::kWords == Words);
        std::size_t i = 0;
        while (i < lanes_ && lane_[i].busy) ++i;
        if (i == lanes_) return;  // no free lane: the caller broke the contract; nothing to overwrite
        Lane& l = lane_[i];
        const std::size_t body = n / 64;
        const std::size_t tailBlocks =
            padTail(l.tail, n % 64 != 0 ? data + body * 64 : nullptr, n, Hash::kBigEndian);
        if (body != 0) {
            l.next = data;
            l.left = body;
            l.tailBlocks = tailBlocks;
        } else {
            l.next = l.tail;
            l.left = tailBlocks;
            l.tailBlocks = 0;
        }
        l.tag = tag;
        l.busy = true;
        for (std::size_t w = 0; w < Words; ++w) state_[w][i] = Hash::kInit[w];
        ++active_;
    }

    // Hashes on: at most about `budget` bytes of each active string, returning early once one has
    // finished; with at most plainUpTo strings active they go through the plain code. Appends the
    // finished ones to done as Done{tag, digest}.
    template <class Hash, class Done>
    void advance(std::vector<Done>& done, std::size_t budget, std::size_t plainUpTo) {
        static_assert(Hash::kWords == Words);
        std::size_t budgetBlocks = std::max<std::size_t>(1, budget / 64);
        bool finished = false;
        while (active_ != 0 && budgetBlocks != 0 && !finished) {
            // All busy lanes step together, as far as the nearest end of a lane's run of blocks.
            std::size_t blocks = budgetBlocks;
            const std::uint8_t* any = nullptr;
            for (std::size_t i = 0; i < lanes_; ++i)
                if (lane_[i].busy) {
                    blocks = std::min(blocks, lane_[i].left);
                    any = lane_[i].next;
                }
#ifdef QUARRIX_LANES_WIDE
            if (kind_ != Kind::Plain && active_ > plainUpTo) {
                // Idle lanes read a busy lane's blocks: always in bounds, and their state is reset by
                // start().
                const std::uint8_t* ptr[kMaxLanes];
                for (std::size_t i = 0; i < lanes_; ++i) ptr[i] = lane_[i].busy ? lane_[i].next : any;
                if (kind_ == Kind::Avx512)
                    Hash::wide16(state_, ptr, blocks);
                else
                    Hash::wide8(state_, ptr, blocks);
            } else
#endif
            {
                (void)any;
                for (std::size_t i = 0; i < lanes_; ++i)
                    if (lane_[i].busy) {
                        std::uint32_t s[Words];
                        for (std::size_t w = 0; w < Words; ++w) s[w] = state_[w][i];
                        Hash::plain(s, lane_[i].next, blocks);
                        for (std::size_t w = 0; w < Words; ++w) state_[w][i] = s[w];
                    }
            }
            budgetBlocks -= blocks;
            finishBlocks<Hash>(done, blocks, finished);
        }
    }

private:
    struct Lane {
        // The string's last one or two blocks, padded and ending in its length in bits, so that the
        // wide code never reads past the caller's bytes.
        alignas(64) std::uint8_t tail[128];
        const std::uint8_t* next = nullptr;  // the next block to hash
        std::size_t left = 0;                // blocks from `next` on before the tail (or the end)
        std::size_t tailBlocks = 0;          // tail blocks still to come once `left` runs out
        std::uint64_t tag = 0;
        bool busy = false;
    };

    // Every busy lane has had `blocks` more blocks hashed: moves them on, into their tail or to the end.
    template <class Hash, class Done>
    void finishBlocks(std::vector<Done>& done, std::size_t blocks, bool& finished) {
        for (std::size_t i = 0; i < lanes_; ++i) {
            Lane& l = lane_[i];
            if (!l.busy) continue;
            l.left -= blocks;
            l.next += blocks * 64;
            if (l.left != 0) continue;
            if (l.tailBlocks != 0) {
                l.next = l.tail;
                l.left = l.tailBlocks;
                l.tailBlocks = 0;
                continue;
            }
            std::uint32_t s[Words];
            for (std::size_t w = 0; w < Words; ++w) s[w] = state_[w][i];
            done.push_back({l.tag, Hash::digest(s)});
            l.busy = false;
            l.next = nullptr;
            --active_;
            finished = true;
        }
    }

    // The chaining values, word by word across the lanes (state_[w][lane]): a wide step loads each
    // word of all lanes with one instruction, and the plain code works on a lane's column, so a
    // string can move between the two at any block.
    alignas(64) std::uint32_t state_[Words][kMaxLanes];
    std::array<Lane, kMaxLanes> lane_;
    Kind kind_;
    std::size_t lanes_;
    std::size_t active_ = 0;
};

}  // namespace quarrix::report::simd
