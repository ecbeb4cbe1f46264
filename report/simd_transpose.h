// 32-bit transposes for the multi-lane hashes: each lane's string arrives as a row of words, and
// the hash steps want word j of every lane in one register. Internal to the report module; include
// only where the vector code is compiled. The functions are static so that each hash's compression
// gets its own copy to inline, as it did when each file had its own: an out-of-line copy would sit
// outside the warning suppression below at low optimisation.
#pragma once
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace quarrix::report::simd {

// Rows r[0..7] (eight words of each lane) become columns: out[j] holds word j of every lane.
__attribute__((target("avx2"))) static inline void transpose8(const __m256i* r, __m256i* out) {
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

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register (`__Y = __Y`), which
// its own -Wmaybe-uninitialized then reports at every inlined use; the values are all written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Rows r[0..15] (a whole block of each lane) become columns: out[j] holds word j of every lane.
__attribute__((target("avx512f"))) static inline void transpose16(const __m512i* r, __m512i* out) {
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

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quarrix::report::simd

#endif
