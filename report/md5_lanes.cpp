#include "report/md5_lanes.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUARRIX_MD5_WIDE 1
#endif

namespace quarrix::report {

namespace {

constexpr std::uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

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

// Hashes `blocks` 64-byte blocks into the four chaining words, wherever they live.
void compressPlain(std::uint32_t& sa, std::uint32_t& sb, std::uint32_t& sc, std::uint32_t& sd,
                   const std::uint8_t* p, std::size_t blocks) {
    std::uint32_t a = sa, b = sb, c = sc, d = sd;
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
    sa = a;
    sb = b;
    sc = c;
    sd = d;
}

// ---- Wide code: one string per 32-bit lane ---------------------------------------------------
// Each call hashes `blocks` blocks in every lane; lane i reads them from ptr[i] on. The block words
// are brought into lane order by transposing the lanes' rows in registers.

#ifdef QUARRIX_MD5_WIDE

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

// Rows r[0..7] (eight words of each lane) become columns: out[j] holds word j of every lane.
__attribute__((target("avx2"))) inline void transpose8(const __m256i* r, __m256i* out) {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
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
        transpose8(r, x);
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptr[i] + off + 32));
        transpose8(r, x + 8);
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

// Rows r[0..15] (a whole block of each lane) become columns: out[j] holds word j of every lane.
__attribute__((target("avx512f"))) inline void transpose16(const __m512i* r, __m512i* out) {
    __m512i t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4g + c], 128-bit part l: word 4l + c of rows 4g .. 4g+3.
    for (int g = 0; g < 4; ++g) {
        u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
    // Then a 4x4 transpose of 128-bit parts across the four row groups.
    for (int c = 0; c < 4; ++c) {
        const __m512i w0 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x44);
        const __m512i w1 = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xEE);
        const __m512i w2 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x44);
        const __m512i w3 = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xEE);
        out[c] = _mm512_shuffle_i32x4(w0, w2, 0x88);
        out[4 + c] = _mm512_shuffle_i32x4(w0, w2, 0xDD);
        out[8 + c] = _mm512_shuffle_i32x4(w1, w3, 0x88);
        out[12 + c] = _mm512_shuffle_i32x4(w1, w3, 0xDD);
    }
}

__attribute__((target("avx512f"))) void compress16(std::uint32_t (*state)[16], const std::uint8_t* const* ptr,
                                                   std::size_t blocks) {
    __m512i a = _mm512_load_si512(state[0]);
    __m512i b = _mm512_load_si512(state[1]);
    __m512i c = _mm512_load_si512(state[2]);
    __m512i d = _mm512_load_si512(state[3]);
    for (std::size_t off = 0; off != blocks * 64; off += 64) {
        __m512i r[16], x[16];
        for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(ptr[i] + off);
        transpose16(r, x);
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

#endif  // QUARRIX_MD5_WIDE

// The last one or two blocks of a string of n bytes whose final n % 64 bytes are `rest`: the bytes,
// a 1 bit, zeros, and the length in bits as a 64-bit little-endian number. Returns the block count.
std::size_t padTail(std::uint8_t* tail, const std::uint8_t* rest, std::size_t n) {
    const std::size_t r = n % 64;
    const std::size_t blocks = r < 56 ? 1 : 2;
    std::memset(tail, 0, blocks * 64);
    if (r != 0) std::memcpy(tail, rest, r);
    tail[r] = 0x80;
    const std::uint64_t bits = static_cast<std::uint64_t>(n) << 3;
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    return blocks;
}

Md5Digest digestOf(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    Md5Digest out{};
    const std::uint32_t w[4] = {a, b, c, d};
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(w[i / 4] >> (8 * (i % 4)));
    return out;
}

}  // namespace

Md5Digest md5Of(const std::uint8_t* data, std::size_t n) {
    std::uint32_t a = kInit[0], b = kInit[1], c = kInit[2], d = kInit[3];
    const std::size_t body = n / 64;
    if (body != 0) compressPlain(a, b, c, d, data, body);
    std::uint8_t tail[128];
    const std::size_t tailBlocks = padTail(tail, n % 64 != 0 ? data + body * 64 : nullptr, n);
    compressPlain(a, b, c, d, tail, tailBlocks);
    return digestOf(a, b, c, d);
}

Md5Lanes::Md5Lanes(std::size_t width) {
#ifdef QUARRIX_MD5_WIDE
    const bool has512 = __builtin_cpu_supports("avx512f");
    const bool has2 = __builtin_cpu_supports("avx2");
    if ((width == 0 || width >= 16) && has512) {
        kind_ = Kind::Avx512;
        lanes_ = 16;
    } else if ((width == 0 || width >= 8) && has2) {
        kind_ = Kind::Avx2;
        lanes_ = 8;
    }
#else
    (void)width;
#endif
    std::memset(state_, 0, sizeof state_);
}

std::size_t Md5Lanes::lanes() const { return lanes_; }

std::size_t Md5Lanes::active() const { return active_; }

// A wide step costs the same however many lanes are busy. Measured on one core (BM_Md5LanesFew):
// the plain code runs at about 525 MB/s, a 16-lane step at about 255 MB/s per busy lane and an
// 8-lane step at about 180 MB/s per busy lane, so the wide code pays from 2 busy lanes of 16 (a
// tie) and from 3 of 8.
std::size_t Md5Lanes::plainUpTo() const {
    switch (kind_) {
        case Kind::Avx512: return 1;
        case Kind::Avx2: return 2;
        case Kind::Plain: break;
    }
    return kMaxLanes;
}

void Md5Lanes::start(std::uint64_t tag, const std::uint8_t* data, std::size_t n) {
    std::size_t i = 0;
    while (i < lanes_ && lane_[i].busy) ++i;
    if (i == lanes_) return;  // no free lane: the caller broke the contract; nothing to overwrite
    Lane& l = lane_[i];
    const std::size_t body = n / 64;
    const std::size_t tailBlocks = padTail(l.tail, n % 64 != 0 ? data + body * 64 : nullptr, n);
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
    for (int w = 0; w < 4; ++w) state_[w][i] = kInit[w];
    ++active_;
}

// Every busy lane has had `blocks` more blocks hashed: moves them on, into their tail or to the end.
void Md5Lanes::finishBlocks(std::vector<Done>& done, std::size_t blocks, bool& finished) {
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
        done.push_back({l.tag, digestOf(state_[0][i], state_[1][i], state_[2][i], state_[3][i])});
        l.busy = false;
        l.next = nullptr;
        --active_;
        finished = true;
    }
}

void Md5Lanes::advance(std::vector<Done>& done, std::size_t budget) {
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
#ifdef QUARRIX_MD5_WIDE
        if (kind_ != Kind::Plain && active_ > plainUpTo()) {
            // Idle lanes read a busy lane's blocks: always in bounds, and their state is reset by start().
            const std::uint8_t* ptr[kMaxLanes];
            for (std::size_t i = 0; i < lanes_; ++i) ptr[i] = lane_[i].busy ? lane_[i].next : any;
            if (kind_ == Kind::Avx512)
                compress16(state_, ptr, blocks);
            else
                compress8(state_, ptr, blocks);
        } else
#endif
        {
            (void)any;
            for (std::size_t i = 0; i < lanes_; ++i)
                if (lane_[i].busy)
                    compressPlain(state_[0][i], state_[1][i], state_[2][i], state_[3][i], lane_[i].next, blocks);
        }
        budgetBlocks -= blocks;
        finishBlocks(done, blocks, finished);
    }
}

}  // namespace quarrix::report
