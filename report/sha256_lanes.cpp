#include "report/sha256_lanes.h"

#include <cstring>

#include "report/simd_lanes.h"
#include "report/simd_transpose.h"

#ifdef QUARRIX_LANES_WIDE
#include <cpuid.h>
#endif

// The round tables below are laid out by hand, one step a line as the standard lists them; the
// formatter would fold the macros' lines into one another.
// clang-format off
namespace quarrix::report {

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
alignas(64) constexpr std::uint32_t kK[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// The 16 rounds of one pass over the message ring w[0..15], each round renaming the eight working
// words by one instead of moving them. R(a, b, c, d, e, f, g, h, i): round i of the pass.
#define QUARRIX_SHA256_PASS(R)                                                                    \
    R(a, b, c, d, e, f, g, h, 0) R(h, a, b, c, d, e, f, g, 1) R(g, h, a, b, c, d, e, f, 2)         \
    R(f, g, h, a, b, c, d, e, 3) R(e, f, g, h, a, b, c, d, 4) R(d, e, f, g, h, a, b, c, 5)         \
    R(c, d, e, f, g, h, a, b, 6) R(b, c, d, e, f, g, h, a, 7) R(a, b, c, d, e, f, g, h, 8)         \
    R(h, a, b, c, d, e, f, g, 9) R(g, h, a, b, c, d, e, f, 10) R(f, g, h, a, b, c, d, e, 11)       \
    R(e, f, g, h, a, b, c, d, 12) R(d, e, f, g, h, a, b, c, 13) R(c, d, e, f, g, h, a, b, 14)      \
    R(b, c, d, e, f, g, h, a, 15)

// One round, written once over the vector operations V_* that each kind of code defines. From the
// second pass on, w[i] first becomes the next schedule word: s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
#define QUARRIX_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                           \
    {                                                                                             \
        if (t != 0)                                                                               \
            w[i] = V_ADD(V_ADD(w[i], V_SIG1(w[((i) + 14) & 15])),                                 \
                         V_ADD(w[((i) + 9) & 15], V_SIG0(w[((i) + 1) & 15])));                    \
        const auto t1 = V_ADD(V_ADD(h, V_SUM1(e)), V_ADD(V_CH(e, f, g), V_ADD(V_K(t + (i)), w[i]))); \
        const auto t2 = V_ADD(V_SUM0(a), V_MAJ(a, b, c));                                         \
        d = V_ADD(d, t1);                                                                         \
        h = V_ADD(t1, t2);                                                                        \
    }

// ---- Plain code: one string ------------------------------------------------------------------

inline std::uint32_t rotr(std::uint32_t v, int s) { return (v >> s) | (v << (32 - s)); }

// Big-endian whatever the host; compilers make this one load and a byte swap.
inline std::uint32_t wordAt(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

#define V_ADD(x, y) ((x) + (y))
#define V_SUM0(x) (rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22))
#define V_SUM1(x) (rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25))
#define V_SIG0(x) (rotr(x, 7) ^ rotr(x, 18) ^ ((x) >> 3))
#define V_SIG1(x) (rotr(x, 17) ^ rotr(x, 19) ^ ((x) >> 10))
#define V_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define V_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define V_K(t) kK[t]

// Hashes `blocks` 64-byte blocks into the eight chaining words s[0..7].
void compressPortable(std::uint32_t* s, const std::uint8_t* p, std::size_t blocks) {
    for (; blocks != 0; --blocks, p += 64) {
        std::uint32_t w[16];
        for (int k = 0; k < 16; ++k) w[k] = wordAt(p + 4 * k);
        std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        for (int t = 0; t < 64; t += 16) {
            QUARRIX_SHA256_PASS(QUARRIX_SHA256_ROUND)
        }
        s[0] += a, s[1] += b, s[2] += c, s[3] += d, s[4] += e, s[5] += f, s[6] += g, s[7] += h;
    }
}

#undef V_ADD
#undef V_SUM0
#undef V_SUM1
#undef V_SIG0
#undef V_SIG1
#undef V_CH
#undef V_MAJ
#undef V_K

#ifdef QUARRIX_LANES_WIDE

// The same with the SHA instructions: two rounds per instruction, the state held as the pairs
// (a, b, e, f) and (c, d, g, h), highest word first, the way the instructions take it.
__attribute__((target("sha,sse4.1"))) void compressShaNi(std::uint32_t* s, const std::uint8_t* p,
                                                        std::size_t blocks) {
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
    __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);
    for (; blocks != 0; --blocks, p += 64) {
        const __m128i abef0 = abef, cdgh0 = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
#pragma GCC unroll 16
        for (int q = 0; q < 16; ++q) {
            // Words 4q .. 4q+3 of the schedule; from the fifth quad on they replace words 4q-16 ...
            __m128i& cur = m[q & 3];
            if (q >= 4)
                cur = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(cur, m[(q + 1) & 3]),
                                  _mm_alignr_epi8(m[(q + 3) & 3], m[(q + 2) & 3], 4)),
                    m[(q + 3) & 3]);
            __m128i wk = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * q)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        abef = _mm_add_epi32(abef, abef0);
        cdgh = _mm_add_epi32(cdgh, cdgh0);
    }
    const __m128i abfe = _mm_shuffle_epi32(abef, 0x1B);  // words a, b, e, f from the lowest
    const __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);  // words g, h, c, d
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_blend_epi16(abfe, ghcd, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), _mm_alignr_epi8(ghcd, abfe, 8));
}

bool cpuHasSha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & (1u << 29)) != 0 && __builtin_cpu_supports("sse4.1");
}

// Asked once, on first use (so also right for objects built during static initialisation).
bool hasSha() {
    static const bool has = cpuHasSha();
    return has;
}

#endif

void compressPlain(std::uint32_t* s, const std::uint8_t* p, std::size_t blocks) {
#ifdef QUARRIX_LANES_WIDE
    if (hasSha()) return compressShaNi(s, p, blocks);
#endif
    compressPortable(s, p, blocks);
}

// ---- Wide code: one string per 32-bit lane ---------------------------------------------------
// Each call hashes `blocks` blocks in every lane; lane i reads them from ptr[i] on. The block words
// are brought into lane order by transposing the lanes' rows in registers.

#ifdef QUARRIX_LANES_WIDE

// AVX2 has no rotation: two shifts and an or.
#define V_ADD(x, y) _mm256_add_epi32(x, y)
#define V_ROR(x, s) _mm256_or_si256(_mm256_srli_epi32(x, s), _mm256_slli_epi32(x, 32 - (s)))
#define V_XOR3(x, y, z) _mm256_xor_si256(_mm256_xor_si256(x, y), z)
#define V_SUM0(x) V_XOR3(V_ROR(x, 2), V_ROR(x, 13), V_ROR(x, 22))
#define V_SUM1(x) V_XOR3(V_ROR(x, 6), V_ROR(x, 11), V_ROR(x, 25))
#define V_SIG0(x) V_XOR3(V_ROR(x, 7), V_ROR(x, 18), _mm256_srli_epi32(x, 3))
#define V_SIG1(x) V_XOR3(V_ROR(x, 17), V_ROR(x, 19), _mm256_srli_epi32(x, 10))
#define V_CH(x, y, z) _mm256_xor_si256(z, _mm256_and_si256(x, _mm256_xor_si256(y, z)))
#define V_MAJ(x, y, z) _mm256_or_si256(_mm256_and_si256(x, y), _mm256_and_si256(z, _mm256_or_si256(x, y)))
#define V_K(t) _mm256_set1_epi32(static_cast<int>(kK[t]))

__attribute__((target("avx2"))) void compress8(std::uint32_t (*state)[16], const std::uint8_t* const* ptr,
                                               std::size_t blocks) {
    // Within each 32-bit word, bytes 3 2 1 0: the block's words are big-endian.
    const __m256i swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3,
                                         12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m256i s[8];
    for (int k = 0; k < 8; ++k) s[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[k]));
    for (std::size_t off = 0; off != blocks * 64; off += 64) {
        __m256i w[16];
        __m256i r[8];
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptr[i] + off));
        simd::transpose8(r, w);
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptr[i] + off + 32));
        simd::transpose8(r, w + 8);
        for (int k = 0; k < 16; ++k) w[k] = _mm256_shuffle_epi8(w[k], swap);
        __m256i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 4
        for (int t = 0; t < 64; t += 16) {
            QUARRIX_SHA256_PASS(QUARRIX_SHA256_ROUND)
        }
        s[0] = V_ADD(s[0], a), s[1] = V_ADD(s[1], b), s[2] = V_ADD(s[2], c), s[3] = V_ADD(s[3], d);
        s[4] = V_ADD(s[4], e), s[5] = V_ADD(s[5], f), s[6] = V_ADD(s[6], g), s[7] = V_ADD(s[7], h);
    }
    for (int k = 0; k < 8; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(state[k]), s[k]);
}

#undef V_ADD
#undef V_ROR
#undef V_XOR3
#undef V_SUM0
#undef V_SUM1
#undef V_SIG0
#undef V_SIG1
#undef V_CH
#undef V_MAJ
#undef V_K

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register (`__Y = __Y`), which
// its own -Wmaybe-uninitialized then reports at every inlined use; the values are all written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// With AVX-512 the rotations are single instructions, and each three-input function (the xors of
// the sums, choose, majority) is one ternary-logic instruction whose immediate is its truth table
// over x = 0xF0, y = 0xCC, z = 0xAA.
#define V_ADD(x, y) _mm512_add_epi32(x, y)
#define V_XOR3(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0x96)
#define V_SUM0(x) V_XOR3(_mm512_ror_epi32(x, 2), _mm512_ror_epi32(x, 13), _mm512_ror_epi32(x, 22))
#define V_SUM1(x) V_XOR3(_mm512_ror_epi32(x, 6), _mm512_ror_epi32(x, 11), _mm512_ror_epi32(x, 25))
#define V_SIG0(x) V_XOR3(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3))
#define V_SIG1(x) V_XOR3(_mm512_ror_epi32(x, 17), _mm512_ror_epi32(x, 19), _mm512_srli_epi32(x, 10))
#define V_CH(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xCA)
#define V_MAJ(x, y, z) _mm512_ternarylogic_epi32(x, y, z, 0xE8)
#define V_K(t) _mm512_set1_epi32(static_cast<int>(kK[t]))

// A big-endian word to the host's order with AVX-512F alone (no byte shuffle without BW): bytes 2
// and 0 come from the word rotated left by 8, bytes 3 and 1 from it rotated right by 8.
__attribute__((target("avx512f"))) inline __m512i byteSwap16(__m512i x) {
    return _mm512_ternarylogic_epi32(_mm512_set1_epi32(0x00FF00FF), _mm512_rol_epi32(x, 8),
                                     _mm512_ror_epi32(x, 8), 0xCA);
}

__attribute__((target("avx512f"))) void compress16(std::uint32_t (*state)[16], const std::uint8_t* const* ptr,
                                                   std::size_t blocks) {
    __m512i s[8];
    for (int k = 0; k < 8; ++k) s[k] = _mm512_load_si512(state[k]);
    for (std::size_t off = 0; off != blocks * 64; off += 64) {
        __m512i r[16], w[16];
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(ptr[i] + off);
        simd::transpose16(r, w);
        for (int k = 0; k < 16; ++k) w[k] = byteSwap16(w[k]);
        __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#pragma GCC unroll 4
        for (int t = 0; t < 64; t += 16) {
            QUARRIX_SHA256_PASS(QUARRIX_SHA256_ROUND)
        }
        s[0] = V_ADD(s[0], a), s[1] = V_ADD(s[1], b), s[2] = V_ADD(s[2], c), s[3] = V_ADD(s[3], d);
        s[4] = V_ADD(s[4], e), s[5] = V_ADD(s[5], f), s[6] = V_ADD(s[6], g), s[7] = V_ADD(s[7], h);
    }
    for (int k = 0; k < 8; ++k) _mm512_store_si512(state[k], s[k]);
}

#undef V_ADD
#undef V_XOR3
#undef V_SUM0
#undef V_SUM1
#undef V_SIG0
#undef V_SIG1
#undef V_CH
#undef V_MAJ
#undef V_K

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // QUARRIX_LANES_WIDE

Sha256Digest digestOf(const std::uint32_t* s) {
    Sha256Digest out{};
    for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(s[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// A wide step costs the same however many lanes are busy, the plain code the same per string.
// Measured on one core of an AMD EPYC at 2.6 GHz (BM_Sha256LanesFew, BM_Sha256LanesBusy,
// BM_Sha256Plain, BM_Sha256Portable; medians of runs on a shared machine): per busy lane a 16-lane
// step gives about 0.20 GB/s and an 8-lane step about 0.16, while one stream of the plain code
// gives about 1.45 GB/s with the SHA instructions and 0.3 without. So with them, 16 lanes pay from
// 7 or 8 busy (a tie at 7) and 8 lanes never; without them, 16 lanes pay from 2 busy and 8 from 3.
std::size_t measuredPlainUpTo(std::size_t lanes) {
#ifdef QUARRIX_LANES_WIDE
    if (hasSha()) return lanes == 16 ? 6 : lanes;
#endif
    return lanes == 16 ? 1 : 2;
}

// SHA-256 as the lanes take it: the length in the padding goes most significant byte first.
struct Sha256Hash {
    static constexpr std::size_t kWords = 8;
    static constexpr bool kBigEndian = true;
    // The first 32 bits of the fractional parts of the square roots of the first 8 primes.
    static constexpr std::uint32_t kInit[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                               0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    static constexpr auto plain = compressPlain;
#ifdef QUARRIX_LANES_WIDE
    static constexpr auto wide8 = compress8;
    static constexpr auto wide16 = compress16;
#endif
    static constexpr auto digest = digestOf;
};

}  // namespace

Sha256Digest sha256Portable(const std::uint8_t* data, std::size_t n) {
    std::uint32_t s[8];
    simd::hashWhole<Sha256Hash>(s, data, n, compressPortable);
    return digestOf(s);
}

Sha256Digest sha256Plain(const std::uint8_t* data, std::size_t n) {
    std::uint32_t s[8];
    simd::hashWhole<Sha256Hash>(s, data, n, compressPlain);
    return digestOf(s);
}

Sha256Lanes::Sha256Lanes(std::size_t width, std::size_t plainUpTo)
    : set_(width), plainUpTo_(plainUpTo != kMeasured ? plainUpTo : measuredPlainUpTo(set_.lanes())) {}

std::size_t Sha256Lanes::lanes() const { return set_.lanes(); }

std::size_t Sha256Lanes::active() const { return set_.active(); }

void Sha256Lanes::start(std::uint64_t tag, const std::uint8_t* data, std::size_t n) {
    set_.start<Sha256Hash>(tag, data, n);
}

void Sha256Lanes::advance(std::vector<Done>& done, std::size_t budget) {
    set_.advance<Sha256Hash>(done, budget, plainUpTo_);
}

}  // namespace quarrix::report
// clang-format on
