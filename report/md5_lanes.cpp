#include "report/md5_lanes.h"

#include <cstring>

#include "report/simd_lanes.h"
#include "report/simd_transpose.h"

// The round tables below are laid out by hand, one step a line as the standard lists them; the
// formatter would fold the macros' lines into one another.
// clang-format off
namespace quarrix::report {

namespace {

// The 64 steps of a block: S(function, a, b, c, d, message word, rotation, additive constant).
// Each step is a = b + ((a + f(b, c, d) + X[k] + T) <<< s); the roles of a..d turn by one each step.
#define QUARRIX_MD5_STEPS(S)                                                                      \
    S(F, a, b, c, d,  0,  7, 0xd76aa478u) S(F, d, a, b, c,  1, 12, 0xe8c7b756u)                   \
    S(F, c, d, a, b,  2, 17, 0x242070dbu) S(F, b, c, d, a,  3, 22, 0xc1bdceeeu)                   \
    S(F, a, b, c, d,  4,  7, 0xf57c0fafu) S(F, d, a, b, c,  5, 12, 0x4787c62au)                   \
    S(F, c, d, a, b,  6, 17, 0xa8304613u) S(F, b, c, d, a,  7, 22, 0xfd469501u)                   \
    S(F, a, b, c, d,  8,  7, 0x698098d8u) S(F, d, a, b, c,  9, 12, 0x8b44f7afu)                   \
    S(F, c, d, a, b, 10, 17, 0xffff5bb1u) S(F, b, c, d, a, 11, 22, 0x895cd7beu)                   \
    S(F, a, b, c, d, 12,  7, 0x6b901122u) S(F, d, a, b, c, 13, 12, 0xfd987193u)                   \
    S(F, c, d, a, b, 14, 17, 0xa679438eu) S(F, b, c, d, a, 15, 22, 0x49b40821u)                   \
    S(G, a, b, c, d,  1,  5, 0xf61e2562u) S(G, d, a, b, c,  6,  9, 0xc040b340u)                   \
    S(G, c, d, a, b, 11, 14, 0x265e5a51u) S(G, b, c, d, a,  0, 20, 0xe9b6c7aau)                   \
    S(G, a, b, c, d,  5,  5, 0xd62f105du) S(G, d, a, b, c, 10,  9, 0x02441453u)                   \
    S(G, c, d, a, b, 15, 14, 0xd8a1e681u) S(G, b, c, d, a,  4, 20, 0xe7d3fbc8u)                   \
    S(G, a, b, c, d,  9,  5, 0x21e1cde6u) S(G, d, a, b, c, 14,  9, 0xc33707d6u)                   \
    S(G, c, d, a, b,  3, 14, 0xf4d50d87u) S(G, b, c, d, a,  8, 20, 0x455a14edu)                   \
    S(G, a, b, c, d, 13,  5, 0xa9e3e905u) S(G, d, a, b, c,  2,  9, 0xfcefa3f8u)                   \
    S(G, c, d, a, b,  7, 14, 0x676f02d9u) S(G, b, c, d, a, 12, 20, 0x8d2a4c8au)                   \
    S(H, a, b, c, d,  5,  4, 0xfffa3942u) S(H, d, a, b, c,  8, 11, 0x8771f681u)                   \
    S(H, c, d, a, b, 11, 16, 0x6d9d6122u) S(H, b, c, d, a, 14, 23, 0xfde5380cu)                   \
    S(H, a, b, c, d,  1,  4, 0xa4beea44u) S(H, d, a, b, c,  4, 11, 0x4bdecfa9u)                   \
    S(H, c, d, a, b,  7, 16, 0xf6bb4b60u) S(H, b, c, d, a, 10, 23, 0xbebfbc70u)                   \
    S(H, a, b, c, d, 13,  4, 0x289b7ec6u) S(H, d, a, b, c,  0, 11, 0xeaa127fau)                   \
    S(H, c, d, a, b,  3, 16, 0xd4ef3085u) S(H, b, c, d, a,  6, 23, 0x04881d05u)                   \
    S(H, a, b, c, d,  9,  4, 0xd9d4d039u) S(H, d, a, b, c, 12, 11, 0xe6db99e5u)                   \
    S(H, c, d, a, b, 15, 16, 0x1fa27cf8u) S(H, b, c, d, a,  2, 23, 0xc4ac5665u)                   \
    S(I, a, b, c, d,  0,  6, 0xf4292244u) S(I, d, a, b, c,  7, 10, 0x432aff97u)                   \
    S(I, c, d, a, b, 14, 15, 0xab9423a7u) S(I, b, c, d, a,  5, 21, 0xfc93a039u)                   \
    S(I, a, b, c, d, 12,  6, 0x655b59c3u) S(I, d, a, b, c,  3, 10, 0x8f0ccc92u)                   \
    S(I, c, d, a, b, 10, 15, 0xffeff47du) S(I, b, c, d, a,  1, 21, 0x85845dd1u)                   \
    S(I, a, b, c, d,  8,  6, 0x6fa87e4fu) S(I, d, a, b, c, 15, 10, 0xfe2ce6e0u)                   \
    S(I, c, d, a, b,  6, 15, 0xa3014314u) S(I, b, c, d, a, 13, 21, 0x4e0811a1u)                   \
    S(I, a, b, c, d,  4,  6, 0xf7537e82u) S(I, d, a, b, c, 11, 10, 0xbd3af235u)                   \
    S(I, c, d, a, b,  2, 15, 0x2ad7d2bbu) S(I, b, c, d, a,  9, 21, 0xeb86d391u)

// ---- Plain code: one string ------------------------------------------------------------------

inline std::uint32_t rotl(std::uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

// Little-endian whatever the host; compilers make this one load.
inline std::uint32_t wordAt(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

#define QUARRIX_MD5_PLAIN_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define QUARRIX_MD5_PLAIN_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define QUARRIX_MD5_PLAIN_H(b, c, d) ((b) ^ (c) ^ (d))
#define QUARRIX_MD5_PLAIN_I(b, c, d) ((c) ^ ((b) | ~(d)))
#define QUARRIX_MD5_PLAIN_STEP(f, a, b, c, d, k, s, t) \
    a = b + rotl(a + QUARRIX_MD5_PLAIN_##f(b, c, d) + x[k] + (t), s);

// Hashes `blocks` 64-byte blocks into the four chaining words s[0..3].
void compressPlain(std::uint32_t* s, const std::uint8_t* p, std::size_t blocks) {
    std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
    for (; blocks != 0; --blocks, p += 64) {
        std::uint32_t x[16];
        for (int k = 0; k < 16; ++k) x[k] = wordAt(p + 4 * k);
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        QUARRIX_MD5_STEPS(QUARRIX_MD5_PLAIN_STEP)
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    s[0] = a;
    s[1] = b;
    s[2] = c;
    s[3] = d;
}

// ---- Wide code: one string per 32-bit lane ---------------------------------------------------
// Each call hashes `blocks` blocks in every lane; lane i reads them from ptr[i] on. The block words
// are brought into lane order by transposing the lanes' rows in registers.

#ifdef QUARRIX_LANES_WIDE

#define QUARRIX_MD5_AVX2_F(b, c, d) _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)))
#define QUARRIX_MD5_AVX2_G(b, c, d) _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)))
#define QUARRIX_MD5_AVX2_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256(b, c), d)
#define QUARRIX_MD5_AVX2_I(b, c, d) _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)))
#define QUARRIX_MD5_AVX2_STEP(f, a, b, c, d, k, s, t)                                              \
    {                                                                                               \
        const __m256i sum = _mm256_add_epi32(                                                       \
            _mm256_add_epi32(a, _mm256_add_epi32(x[k], _mm256_set1_epi32(static_cast<int>(t)))),    \
            QUARRIX_MD5_AVX2_##f(b, c, d));                                                         \
        a = _mm256_add_epi32(b, _mm256_or_si256(_mm256_slli_epi32(sum, s), _mm256_srli_epi32(sum, 32 - s))); \
    }

__attribute__((target("avx2"))) void compress8(std::uint32_t (*state)[16], const std::uint8_t* const* ptr,
                                               std::size_t blocks) {
    const __m256i ones = _mm256_set1_epi32(-1);
    __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[0]));
    __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[1]));
    __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[2]));
    __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(state[3]));
    for (std::size_t off = 0; off != blocks * 64; off += 64) {
        __m256i x[16];
        __m256i r[8];
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptr[i] + off));
        simd::transpose8(r, x);
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptr[i] + off + 32));
        simd::transpose8(r, x + 8);
        const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
        QUARRIX_MD5_STEPS(QUARRIX_MD5_AVX2_STEP)
        a = _mm256_add_epi32(a, a0);
        b = _mm256_add_epi32(b, b0);
        c = _mm256_add_epi32(c, c0);
        d = _mm256_add_epi32(d, d0);
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(state[0]), a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(state[1]), b);
    _mm256_store_si256(reinterpret_cast<__m256i*>(state[2]), c);
    _mm256_store_si256(reinterpret_cast<__m256i*>(state[3]), d);
}

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register (`__Y = __Y`), which
// its own -Wmaybe-uninitialized then reports at every inlined use; the values are all written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// With AVX-512 each step function is one ternary-logic instruction (its immediate is the truth
// table over b = 0xF0, c = 0xCC, d = 0xAA) and the rotation is one instruction too.
#define QUARRIX_MD5_AVX512_F(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xCA)
#define QUARRIX_MD5_AVX512_G(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xE4)
#define QUARRIX_MD5_AVX512_H(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x96)
#define QUARRIX_MD5_AVX512_I(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x39)
#define QUARRIX_MD5_AVX512_STEP(f, a, b, c, d, k, s, t)                                            \
    a = _mm512_add_epi32(                                                                           \
        b, _mm512_rol_epi32(                                                                        \
               _mm512_add_epi32(_mm512_add_epi32(a, _mm512_add_epi32(x[k], _mm512_set1_epi32(static_cast<int>(t)))), \
                                QUARRIX_MD5_AVX512_##f(b, c, d)),                                   \
               s));

__attribute__((target("avx512f"))) void compress16(std::uint32_t (*state)[16], const std::uint8_t* const* ptr,
                                                   std::size_t blocks) {
    __m512i a = _mm512_load_si512(state[0]);
    __m512i b = _mm512_load_si512(state[1]);
    __m512i c = _mm512_load_si512(state[2]);
    __m512i d = _mm512_load_si512(state[3]);
    for (std::size_t off = 0; off != blocks * 64; off += 64) {
        __m512i r[16], x[16];
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(ptr[i] + off);
        simd::transpose16(r, x);
        const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
        QUARRIX_MD5_STEPS(QUARRIX_MD5_AVX512_STEP)
        a = _mm512_add_epi32(a, a0);
        b = _mm512_add_epi32(b, b0);
        c = _mm512_add_epi32(c, c0);
        d = _mm512_add_epi32(d, d0);
    }
    _mm512_store_si512(state[0], a);
    _mm512_store_si512(state[1], b);
    _mm512_store_si512(state[2], c);
    _mm512_store_si512(state[3], d);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // QUARRIX_LANES_WIDE

Md5Digest digestOf(const std::uint32_t* s) {
    Md5Digest out{};
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(s[i / 4] >> (8 * (i % 4)));
    return out;
}

// MD5 as the lanes take it: the length in the padding goes least significant byte first.
struct Md5Hash {
    static constexpr std::size_t kWords = 4;
    static constexpr bool kBigEndian = false;
    static constexpr std::uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    static constexpr auto plain = compressPlain;
#ifdef QUARRIX_LANES_WIDE
    static constexpr auto wide8 = compress8;
    static constexpr auto wide16 = compress16;
#endif
    static constexpr auto digest = digestOf;
};

}  // namespace

Md5Digest md5Of(const std::uint8_t* data, std::size_t n) {
    std::uint32_t s[4];
    simd::hashWhole<Md5Hash>(s, data, n, compressPlain);
    return digestOf(s);
}

Md5Lanes::Md5Lanes(std::size_t width) : set_(width) {}

std::size_t Md5Lanes::lanes() const { return set_.lanes(); }

std::size_t Md5Lanes::active() const { return set_.active(); }

// A wide step costs the same however many lanes are busy. Measured on one core (BM_Md5LanesFew):
// the plain code runs at about 525 MB/s, a 16-lane step at about 255 MB/s per busy lane and an
// 8-lane step at about 180 MB/s per busy lane, so the wide code pays from 2 busy lanes of 16 (a
// tie) and from 3 of 8.
std::size_t Md5Lanes::plainUpTo() const {
    switch (set_.kind()) {
        case simd::Kind::Avx512: return 1;
        case simd::Kind::Avx2: return 2;
        case simd::Kind::Plain: break;
    }
    return simd::kMaxLanes;
}

void Md5Lanes::start(std::uint64_t tag, const std::uint8_t* data, std::size_t n) {
    set_.start<Md5Hash>(tag, data, n);
}

void Md5Lanes::advance(std::vector<Done>& done, std::size_t budget) {
    set_.advance<Md5Hash>(done, budget, plainUpTo());
}

}  // namespace quarrix::report
// clang-format on
