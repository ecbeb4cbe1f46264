// Baseline Huffman decoding of the scan data, resumable between MCUs (see the header for why).
#include "engine/jpeg/jpeg_scan_decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace quarrix {

namespace {

inline int be16(const std::uint8_t* p) {
    return (p[0] << 8) | p[1];
}

bool buildTable(const std::uint8_t* counts, const std::uint8_t* values, int total, HuffmanTable& t) {
    t = HuffmanTable{};
    t.maxCode.fill(-1);
    int code = 0, k = 0;
    for (int len = 1; len <= 16; ++len) {
        const int n = counts[len - 1];
        t.valOffset[static_cast<std::size_t>(len)] = k - code;
        for (int i = 0; i < n; ++i, ++k, ++code) {
            if (code >= (1 << len)) return false;  // more codes than the length allows
            const std::uint8_t sym = values[k];
            t.values[static_cast<std::size_t>(k)] = sym;
            if (len <= HuffmanTable::kFastBits) {
                const int shift = HuffmanTable::kFastBits - len;
                const int first = code << shift;
                for (int j = 0; j < (1 << shift); ++j)
                    t.fast[static_cast<std::size_t>(first + j)] =
                        static_cast<std::uint16_t>((len << 8) | sym);
            }
        }
        if (n > 0) t.maxCode[static_cast<std::size_t>(len)] = code - 1;
        code <<= 1;
    }
    t.defined = k == total;
    return t.defined;
}

}  // namespace

LayoutResult parseScanLayout(const std::uint8_t* data, std::size_t size, ScanLayout& out) {
    out = ScanLayout{};
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return LayoutResult::Damaged;
    std::array<std::array<int, 64>, 4> quant{};
    for (auto& q : quant) q.fill(1);
    struct FrameComp {
        int id, h, v, tq;
    };
    std::array<FrameComp, 4> frame{};
    int frameComps = 0;
    bool haveFrame = false;
    std::size_t p = 2;
    for (;;) {
        // Fill bytes may stand before any marker code.
        while (p < size && data[p] == 0xFF) ++p;
        if (p == 2 || p >= size || data[p - 1] != 0xFF) return LayoutResult::Damaged;
        const std::uint8_t code = data[p];
        if (code == 0xD8 || code == 0xD9 || (code >= 0xD0 && code <= 0xD7) || code == 0x01)
            return LayoutResult::Damaged;
        if (p + 2 >= size) return LayoutResult::Damaged;
        const int length = be16(data + p + 1);
        if (length < 2 || p + 1 + static_cast<std::size_t>(length) > size) return LayoutResult::Damaged;
        const std::uint8_t* seg = data + p + 3;
        const int body = length - 2;
        switch (code) {
            case 0xC0:
            case 0xC1: {
                if (haveFrame) return LayoutResult::NotBaseline;
                if (body < 6 || seg[0] != 8) return LayoutResult::NotBaseline;  // 12-bit samples
                out.height = be16(seg + 1);
                out.width = be16(seg + 3);
                frameComps = seg[5];
                if (frameComps < 1 || frameComps > 4 || body < 6 + 3 * frameComps)
                    return LayoutResult::Damaged;
                if (out.width == 0 || out.height == 0)
                    return LayoutResult::NotBaseline;  // height from a DNL segment
                for (int i = 0; i < frameComps; ++i) {
                    const std::uint8_t* c = seg + 6 + 3 * i;
                    frame[static_cast<std::size_t>(i)] = {c[0], c[1] >> 4, c[1] & 15, c[2] & 3};
                    if (c[1] >> 4 < 1 || c[1] >> 4 > 4 || (c[1] & 15) < 1 || (c[1] & 15) > 4)
                        return LayoutResult::Damaged;
                }
                haveFrame = true;
                break;
            }
            case 0xC4: {
                int q = 0;
                while (q < body) {
                    if (q + 17 > body) return LayoutResult::Damaged;
                    const int tc = seg[q] >> 4, th = seg[q] & 15;
                    int total = 0;
                    for (int i = 0; i < 16; ++i) total += seg[q + 1 + i];
                    if (tc > 1 || th > 3 || total > 256 || q + 17 + total > body)
                        return LayoutResult::Damaged;
                    HuffmanTable& t =
                        tc == 0 ? out.dc[static_cast<std::size_t>(th)] : out.ac[static_cast<std::size_t>(th)];
                    if (!buildTable(seg + q + 1, seg + q + 17, total, t)) return LayoutResult::Damaged;
                    q += 17 + total;
                }
                break;
            }
            case 0xDB: {
                int q = 0;
                while (q < body) {
                    const int pq = seg[q] >> 4, tq = seg[q] & 15;
                    const int n = pq ? 129 : 65;
                    if (tq > 3 || q + n > body) return LayoutResult::Damaged;
                    for (int k = 0; k < 64; ++k)
                        quant[static_cast<std::size_t>(tq)][static_cast<std::size_t>(k)] =
                            pq ? be16(seg + q + 1 + 2 * k) : seg[q + 1 + k];
                    q += n;
                }
                break;
            }
            case 0xDD:
                if (body < 2) return LayoutResult::Damaged;
                out.restartInterval = be16(seg);
                break;
            case 0xDA: {
                if (!haveFrame || body < 1) return LayoutResult::Damaged;
                const int ns = seg[0];
                if (body < 4 + 2 * ns) return LayoutResult::Damaged;
                // One scan holding every component; several scans per frame are not followed.
                if (ns != frameComps) return LayoutResult::NotBaseline;
                const std::uint8_t* tail = seg + 1 + 2 * ns;
                if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) return LayoutResult::NotBaseline;
                int maxH = 1, maxV = 1;
                for (int i = 0; i < frameComps; ++i) {
                    maxH = std::max(maxH, frame[static_cast<std::size_t>(i)].h);
                    maxV = std::max(maxV, frame[static_cast<std::size_t>(i)].v);
                }
                out.components = ns;
                for (int i = 0; i < ns; ++i) {
                    const int id = seg[1 + 2 * i];
                    const FrameComp* f = nullptr;
                    for (int j = 0; j < frameComps; ++j)
                        if (frame[static_cast<std::size_t>(j)].id == id)
                            f = &frame[static_cast<std::size_t>(j)];
                    if (!f) return LayoutResult::Damaged;
                    ScanComponent& sc = out.comp[static_cast<std::size_t>(i)];
                    sc.dcTable = seg[2 + 2 * i] >> 4;
                    sc.acTable = seg[2 + 2 * i] & 15;
                    if (sc.dcTable > 3 || sc.acTable > 3) return LayoutResult::Damaged;
                    if (!out.dc[static_cast<std::size_t>(sc.dcTable)].defined ||
                        !out.ac[static_cast<std::size_t>(sc.acTable)].defined)
                        return LayoutResult::Damaged;
                    const auto& qt = quant[static_cast<std::size_t>(f->tq)];
                    sc.dcQuant = std::max(1, qt[0]);
                    // Mean over x of a row y of the inverse DCT: (1/4) C(0) sum_v C(v) F(v,0) cos((2y+1)v
                    // pi/16); y = 0 is the top row, y = 7 the bottom one, where cos(15 v pi/16) = (-1)^v
                    // cos(v pi/16).
                    static constexpr int kColumnZigzag[8] = {0, 2, 3, 9, 10, 20, 21, 35};
                    for (int v = 0; v < 8; ++v) {
                        const double cv = v == 0 ? 1.0 / std::sqrt(2.0) : 1.0;
                        const double w = 0.25 / std::sqrt(2.0) * cv * std::cos(v * M_PI / 16.0);
                        const int zz = kColumnZigzag[v];
                        sc.topWeight[static_cast<std::size_t>(zz)] =
                            static_cast<float>(w * qt[static_cast<std::size_t>(zz)]);
                        sc.bottomWeight[static_cast<std::size_t>(zz)] =
                            static_cast<float>((v % 2 ? -w : w) * qt[static_cast<std::size_t>(zz)]);
                    }
                    if (ns == 1) {
                        // A scan of one component is not interleaved: its MCU is one block.
                        sc.h = sc.v = 1;
                        const int w = (out.width * f->h + maxH - 1) / maxH;
                        const int h = (out.height * f->v + maxV - 1) / maxV;
                        out.mcusWide = (w + 7) / 8;
                        out.mcusHigh = (h + 7) / 8;
                    } else {
                        sc.h = f->h;
                        sc.v = f->v;
                        out.mcusWide = (out.width + 8 * maxH - 1) / (8 * maxH);
                        out.mcusHigh = (out.height + 8 * maxV - 1) / (8 * maxV);
                    }
                }
                int blocks = 0;
                for (int i = 0; i < ns; ++i) {
                    ScanComponent& sc = out.comp[static_cast<std::size_t>(i)];
                    sc.blocksWide = out.mcusWide * sc.h;
                    sc.blocksHigh = out.mcusHigh * sc.v;
                    blocks += sc.h * sc.v;
                }
                if (blocks > 10) return LayoutResult::Damaged;  // the standard's limit per MCU
                out.mcuCount = static_cast<std::int64_t>(out.mcusWide) * out.mcusHigh;
                out.headerEnd = p + 1 + static_cast<std::size_t>(length);
                return LayoutResult::Ok;
            }
            default:
                if ((code >= 0xC2 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC))
                    return LayoutResult::NotBaseline;
                if (code == 0xCC) return LayoutResult::NotBaseline;  // arithmetic coding
                break;
        }
        p += 1 + static_cast<std::size_t>(length);
    }
}

// The counter starts at a full interval. At zero, decodeScan would expect a restart marker before
// the first MCU.
ScanDecoderState initialDecoderState(const ScanLayout& layout) {
    ScanDecoderState s;
    s.restartsLeft = layout.restartInterval;
    return s;
}

void DcPicture::reset(const ScanLayout& layout) {
    for (int c = 0; c < 4; ++c) {
        const ScanComponent& sc = layout.comp[static_cast<std::size_t>(c)];
        const std::size_t n = c < layout.components ? static_cast<std::size_t>(sc.blocksWide) *
                                                          static_cast<std::size_t>(sc.blocksHigh)
                                                    : 0;
        levels[static_cast<std::size_t>(c)].assign(n, 0);
        top[static_cast<std::size_t>(c)].assign(n, 0.0f);
        bottom[static_cast<std::size_t>(c)].assign(n, 0.0f);
    }
}

const char* invalidReasonText(InvalidReason r) {
    switch (r) {
        case InvalidReason::None:
            return "none";
        case InvalidReason::BadCode:
            return "invalid Huffman code";
        case InvalidReason::CoefficientPast63:
            return "coefficient index past 63";
        case InvalidReason::UnexpectedMarker:
            return "unexpected marker";
        case InvalidReason::RestartOutOfSequence:
            return "restart marker out of sequence";
        case InvalidReason::TooManyMcus:
            return "more MCUs than the frame holds";
    }
    return "?";
}

namespace {

// The bit reader over one piece of data. It never takes a byte it cannot judge: an FF at the very end
// may begin a marker or a stuffed FF 00, so it waits for the next piece.
struct Bits {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
    // Unread bits, the next one at the top. All bits below the first count are zero, which lets
    // refill add new ones with a plain OR.
    std::uint64_t buf;
    int count;
    // Set when refill meets an FF followed by something other than 00. pos then stays on that FF
    // and no further bits can be loaded.
    bool atMarker = false;
    std::size_t loaded = 0;  // bytes (after unstuffing) taken into buf by this reader

    inline void refill() {
        // Eight bytes at a time while none of those taken is an FF (which may be stuffed or a marker).
        if constexpr (std::endian::native == std::endian::little) {
            // Eight bytes are read even when fewer are taken, so all eight must lie inside the
            // data.
            if (count <= 56 && pos + 8 <= size) {
                std::uint64_t w;
                std::memcpy(&w, data + pos, 8);
                // Whole bytes that fit: with count = 20, k is 5 and the buffer grows to 60 bits.
                // The mask needs its own case for k = 8, because shifting a 64-bit value by 64 is
                // undefined.
                const int k = (64 - count) >> 3;
                const std::uint64_t inTake = k == 8 ? ~0ull : ((1ull << (8 * k)) - 1);
                const std::uint64_t v = ~w & inTake;  // FF bytes become 00
                // Nonzero exactly when one of the k bytes is zero in v, that is, FF in the data. A
                // borrow can only flag bytes above a true zero, so it cannot raise a false alarm
                // on its own. Any hit goes to the byte loop below.
                const std::uint64_t zero = (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull & inTake;
                if (zero == 0) {
                    // Puts the first input byte at the top. The bytes not taken are then cleared,
                    // or they would leave stray bits below count and spoil the next OR.
                    const std::uint64_t be = __builtin_bswap64(w);
                    const int keep = 8 * k;
                    const std::uint64_t bytes = keep == 64 ? be : (be >> (64 - keep)) << (64 - keep);
                    buf |= bytes >> count;
                    count += keep;
                    pos += static_cast<std::size_t>(k);
                    loaded += static_cast<std::size_t>(k);
                    return;
                }
            }
        }
        while (count <= 56) {
            if (pos >= size) return;
            const std::uint8_t b = data[pos];
            if (b == 0xFF) {
                if (pos + 1 >= size) return;
                if (data[pos + 1] != 0x00) {
                    atMarker = true;
                    return;
                }
                // Both bytes of FF 00 are passed, but only the FF enters the buffer and counts as
                // loaded.
                pos += 2;
            } else {
                ++pos;
            }
            buf |= static_cast<std::uint64_t>(b) << (56 - count);
            count += 8;
            ++loaded;
        }
    }
    // n may not exceed count. The shift brings in zeros, which keeps the bits below count clear.
    inline void skip(int n) {
        buf <<= n;
        count -= n;
    }
    // The input byte that holds the first unread bit. Only asked for when reporting damage, so it
    // walks the data again rather than keep a map of stuffed bytes.
    std::size_t bytePos() const {
        // Despite its name, unread is the number of bytes already used up. With loaded = 10 and
        // count = 20, three bytes still hold unread bits, so the result is index 7 plus one for
        // each stuffed FF before it. It is 0 when the next bit was carried over from an earlier
        // call.
        const std::int64_t unread = static_cast<std::int64_t>(loaded) - (count + 7) / 8;
        if (unread <= 0) return 0;
        std::size_t q = 0;
        for (std::int64_t k = 0; k < unread && q < size; ++k) q += (data[q] == 0xFF) ? 2 : 1;
        return q;
    }
};

enum class Step { Ok, Short, Invalid };

// Symbol through the table; Short when the data ran out before the code ended.
inline Step decodeSymbol(Bits& b, const HuffmanTable& t, int& sym) {
    const unsigned idx = static_cast<unsigned>(b.buf >> (64 - HuffmanTable::kFastBits));
    const std::uint16_t e = t.fast[idx];
    if (e != 0) {
        const int len = e >> 8;
        // With few bits left the index is padded with zeros, so a match longer than count rests on
        // bits that were never read.
        if (len > b.count) return Step::Short;
        b.skip(len);
        sym = e & 0xFF;
        return Step::Ok;
    }
    // Codes of one length are consecutive and shorter ones have been ruled out, so the first
    // length whose maxCode is not exceeded is the right one.
    for (int len = HuffmanTable::kFastBits + 1; len <= 16; ++len) {
        const int code = static_cast<int>(b.buf >> (64 - len));
        if (code <= t.maxCode[static_cast<std::size_t>(len)]) {
            if (len > b.count) return Step::Short;
            b.skip(len);
            sym = t.values[static_cast<std::size_t>(code + t.valOffset[static_cast<std::size_t>(len)])];
            return Step::Ok;
        }
    }
    // No code of any length: invalid unless the data simply ended inside it.
    return b.count < 16 ? Step::Short : Step::Invalid;
}

// Reads n value bits and restores the sign: a leading 0 bit means negative. For n = 3, bits 100
// give 4, and bits 011 give 3 - 8 + 1 = -4. Zero bits are handled first, because the shift by 64 -
// n would be undefined.
inline Step receive(Bits& b, int n, int& value) {
    if (n == 0) {
        value = 0;
        return Step::Ok;
    }
    if (b.count < n) b.refill();
    if (b.count < n) return Step::Short;
    const int v = static_cast<int>(b.buf >> (64 - n));
    b.skip(n);
    value = v < (1 << (n - 1)) ? v - (1 << n) + 1 : v;
    return Step::Ok;
}

}  // namespace

DecodeResult decodeScan(const ScanLayout& layout, ScanDecoderState& state, const std::uint8_t* data,
                        std::size_t size, DcPicture* picture, std::int64_t mcuLimit) {
    DecodeResult r;
    Bits b{data, size, 0, state.bitBuffer, state.bitCount};
    ScanDecoderState cur = state;
    const int ncomp = layout.components;

    auto saveAt = [&](DecodeStop stop) {
        state = cur;
        state.bitBuffer = b.buf;
        state.bitCount = b.count;
        r.stop = stop;
        r.position = b.pos;
        return r;
    };
    auto invalid = [&](InvalidReason why, std::size_t at) {
        r.stop = DecodeStop::Invalid;
        r.reason = why;
        r.position = at;
        return r;
    };
    // Markers are byte-aligned: the rest of the byte is padding, and then the marker must follow at once.
    // 0: found (b.pos past it), 1: more data needed, 2: something else there.
    auto expectMarker = [&](std::uint8_t& code) -> int {
        b.skip(b.count % 8);
        if (b.count > 0) return 2;
        if (!b.atMarker) {
            if (b.pos + 1 >= size) return 1;
            if (data[b.pos] != 0xFF) return 2;
        }
        std::size_t q = b.pos;
        while (q < size && data[q] == 0xFF) ++q;
        if (q >= size) return 1;
        code = data[q];
        b.pos = q + 1;
        return 0;
    };

    for (;;) {
        if (mcuLimit >= 0 && cur.mcu >= mcuLimit) return saveAt(DecodeStop::Limit);
        if (cur.mcu >= layout.mcuCount) {
            const Bits before = b;
            std::uint8_t code = 0;
            const int m = expectMarker(code);
            if (m == 1) {
                b = before;
                return saveAt(DecodeStop::NeedMore);
            }
            if (m == 2) return invalid(InvalidReason::TooManyMcus, before.bytePos());
            if (code == 0xD9) {
                state = cur;
                state.bitBuffer = 0;
                state.bitCount = 0;
                r.stop = DecodeStop::Complete;
                r.position = b.pos;
                return r;
            }
            return invalid(
                code >= 0xD0 && code <= 0xD7 ? InvalidReason::TooManyMcus : InvalidReason::UnexpectedMarker,
                b.pos - 2);
        }
        if (layout.restartInterval > 0 && cur.restartsLeft == 0) {
            const Bits before = b;
            std::uint8_t code = 0;
            const int m = expectMarker(code);
            if (m == 1) {
                b = before;
                return saveAt(DecodeStop::NeedMore);
            }
            if (m == 2) return invalid(InvalidReason::RestartOutOfSequence, before.bytePos());
            if (code != 0xD0 + cur.nextRestart)
                return invalid(code >= 0xD0 && code <= 0xD7 ? InvalidReason::RestartOutOfSequence
                                                            : InvalidReason::UnexpectedMarker,
                               b.pos - 2);
            cur.nextRestart = (cur.nextRestart + 1) & 7;
            cur.restartsLeft = layout.restartInterval;
            cur.dcPred.fill(0);
            b.buf = 0;
            b.count = 0;
            b.atMarker = false;
        }

        // One MCU; on running short, everything goes back to its start.
        const Bits start = b;
        const std::array<int, 4> predStart = cur.dcPred;
        const std::int64_t mx = cur.mcu % layout.mcusWide, my = cur.mcu / layout.mcusWide;
        for (int c = 0; c < ncomp; ++c) {
            const ScanComponent& sc = layout.comp[static_cast<std::size_t>(c)];
            const HuffmanTable& dct = layout.dc[static_cast<std::size_t>(sc.dcTable)];
            const HuffmanTable& act = layout.ac[static_cast<std::size_t>(sc.acTable)];
            for (int by = 0; by < sc.v; ++by) {
                for (int bx = 0; bx < sc.h; ++bx) {
                    int s = 0, diff = 0;
                    float topSum = 0, bottomSum = 0;
                    if (b.count < 26) b.refill();
                    Step st = decodeSymbol(b, dct, s);
                    if (st == Step::Ok && s > 11) return invalid(InvalidReason::BadCode, b.bytePos());
                    if (st == Step::Ok) st = receive(b, s, diff);
                    for (int k = 1; st == Step::Ok && k < 64;) {
                        int rs = 0;
                        // A code and its value bits take at most 26 bits.
                        if (b.count < 26) b.refill();
                        st = decodeSymbol(b, act, rs);
                        if (st != Step::Ok) break;
                        const int run = rs >> 4, sz = rs & 15;
                        if (sz == 0) {
                            if (run != 15) break;  // end of block
                            k += 16;
                            if (k > 64) return invalid(InvalidReason::CoefficientPast63, b.bytePos());
                            continue;
                        }
                        k += run;
                        if (k > 63) return invalid(InvalidReason::CoefficientPast63, b.bytePos());
                        if (sz > 10) return invalid(InvalidReason::BadCode, b.bytePos());
                        int value = 0;
                        st = receive(b, sz, value);
                        // Only the first column's coefficients (zigzag 2, 3, 9, 10, 20, 21, 35) move the
                        // means of the edge rows.
                        constexpr std::uint64_t kFirstColumn = (1ull << 2) | (1ull << 3) | (1ull << 9) |
                                                               (1ull << 10) | (1ull << 20) | (1ull << 21) |
                                                               (1ull << 35);
                        if ((kFirstColumn >> k) & 1u) {
                            topSum += sc.topWeight[static_cast<std::size_t>(k)] * static_cast<float>(value);
                            bottomSum +=
                                sc.bottomWeight[static_cast<std::size_t>(k)] * static_cast<float>(value);
                        }
                        ++k;
                    }
                    if (st == Step::Invalid) return invalid(InvalidReason::BadCode, b.bytePos());
                    if (st == Step::Short) {
                        if (b.atMarker) return invalid(InvalidReason::UnexpectedMarker, b.pos);
                        b = start;
                        cur.dcPred = predStart;
                        return saveAt(DecodeStop::NeedMore);
                    }
                    int& pred = cur.dcPred[static_cast<std::size_t>(c)];
                    pred += diff;
                    if (picture) {
                        const std::size_t x = static_cast<std::size_t>(mx * sc.h + bx);
                        const std::size_t y = static_cast<std::size_t>(my * sc.v + by);
                        const std::size_t i = y * static_cast<std::size_t>(sc.blocksWide) + x;
                        picture->levels[static_cast<std::size_t>(c)][i] = pred * sc.dcQuant;
                        const float dc = sc.topWeight[0] * static_cast<float>(pred);
                        picture->top[static_cast<std::size_t>(c)][i] = dc + topSum;
                        picture->bottom[static_cast<std::size_t>(c)][i] = dc + bottomSum;
                    }
                }
            }
        }
        ++cur.mcu;
        if (layout.restartInterval > 0) --cur.restartsLeft;
    }
}

}  // namespace quarrix
