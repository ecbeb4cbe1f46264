// Decoding orphaned scan data with a borrowed header (see the header for the whole idea).
#include "engine/orphans/orphans.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quarrix {

namespace {

inline int be16(const std::uint8_t* p) {
    return (p[0] << 8) | p[1];
}

bool sameTable(const HuffmanTable& a, const HuffmanTable& b) {
    return a.defined == b.defined && a.maxCode == b.maxCode && a.valOffset == b.valOffset &&
           a.values == b.values;
}

// The bit reader. Past a marker (or the end of the data) it feeds zero bits, as a decoder does, and
// counts them: a decode that takes one of them has run off the end of its data.
struct Reader {
    const std::uint8_t* d = nullptr;
    std::size_t n = 0;
    std::size_t pos = 0;
    std::uint64_t buf = 0;
    int cnt = 0;
    int fake = 0;
    bool marker = false;
    std::size_t markerAt = 0;  // the FF of the marker, or n

    void start(const std::uint8_t* data, std::size_t size, std::size_t at) {
        d = data;
        n = size;
        pos = at;
        buf = 0;
        cnt = fake = 0;
        marker = false;
        markerAt = 0;
    }
    void refill() {
        while (cnt <= 56) {
            if (!marker) {
                if (pos >= n) {
                    marker = true;
                    markerAt = n;
                    continue;
                }
                const std::uint8_t b = d[pos];
                if (b == 0xFF) {
                    if (pos + 1 >= n || d[pos + 1] != 0x00) {
                        marker = true;
                        markerAt = pos;
                        continue;
                    }
                    pos += 2;
                } else {
                    ++pos;
                }
                buf |= static_cast<std::uint64_t>(b) << (56 - cnt);
                cnt += 8;
            } else {
                cnt += 8;
                fake += 8;
            }
        }
    }
    int real() const { return cnt - fake; }
    bool overrun() const { return cnt < fake; }
    void skip(int k) {
        buf <<= k;
        cnt -= k;
    }
    // The bits left before the marker are padding: fewer than a byte, all ones.
    bool atPaddedMarker() const {
        const int r = real();
        if (!marker || r < 0 || r >= 8) return false;
        if (r == 0) return true;
        const std::uint64_t top = buf >> (64 - r);
        return top == (std::uint64_t{1} << r) - 1;
    }
    std::uint8_t markerCode() const { return markerAt + 1 < n ? d[markerAt + 1] : 0; }
};

inline int decodeSymbol(Reader& r, const HuffmanTable& t) {
    const std::uint16_t e = t.fast[static_cast<std::size_t>(r.buf >> (64 - HuffmanTable::kFastBits))];
    if (e != 0) {
        r.skip(e >> 8);
        return e & 0xFF;
    }
    for (int len = HuffmanTable::kFastBits + 1; len <= 16; ++len) {
        const int code = static_cast<int>(r.buf >> (64 - len));
        if (code <= t.maxCode[static_cast<std::size_t>(len)]) {
            r.skip(len);
            return t.values[static_cast<std::size_t>(code + t.valOffset[static_cast<std::size_t>(len)])];
        }
    }
    return -1;
}

inline int receiveExtend(Reader& r, int s) {
    if (s == 0) return 0;
    const int v = static_cast<int>(r.buf >> (64 - s));
    r.skip(s);
    return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
}

// One 8x8 block. coef (zigzag order), when given, receives the coefficients with the DC difference
// at index 0. False when the bits are not a block of these tables.
bool decodeBlock(Reader& r, const HuffmanTable& dc, const HuffmanTable& ac, int& diff, std::int16_t* coef) {
    r.refill();
    const int s = decodeSymbol(r, dc);
    if (s < 0 || s > 11) return false;
    diff = receiveExtend(r, s);
    if (coef) {
        std::memset(coef, 0, 64 * sizeof(std::int16_t));
        coef[0] = static_cast<std::int16_t>(diff);
    }
    for (int k = 1; k < 64;) {
        if (r.cnt < 26) r.refill();
        const int rs = decodeSymbol(r, ac);
        if (rs < 0) return false;
        const int run = rs >> 4, sz = rs & 15;
        if (sz == 0) {
            if (run != 15) break;
            k += 16;
            if (k > 64) return false;
            continue;
        }
        k += run;
        if (k > 63 || sz > 10) return false;
        const int v = receiveExtend(r, sz);
        if (coef) coef[k] = static_cast<std::int16_t>(v);
        ++k;
    }
    return !r.overrun();
}

// The blocks of one MCU in order, by component.
struct McuPlan {
    std::vector<int> comp;
    int blocks() const { return static_cast<int>(comp.size()); }
};

McuPlan planOf(const ScanLayout& l) {
    McuPlan p;
    for (int c = 0; c < l.components; ++c) {
        const ScanComponent& sc = l.comp[static_cast<std::size_t>(c)];
        for (int i = 0; i < sc.h * sc.v; ++i) p.comp.push_back(c);
    }
    return p;
}

struct Start {
    std::size_t byte = 0;
    int bit = 0;
    int phase = 0;
    int firstRestart = -1;  // restart-marked: the number of the marker the decode starts after
};

// What a decode from a start to the end marker found.
struct Decoded {
    bool ok = false;
    std::int64_t mcus = 0;  // MCUs touched, the first (maybe partial) one included
    // Of component 0, a MCU: the mean of the top pixel row of its first block and of the bottom row of
    // the block below that one's column, which meet the MCU rows above and below.
    std::vector<float> tops, bottoms;
    std::array<std::int64_t, 4> minLevel{}, maxLevel{}, sumLevel{}, count{};
};

class Work {
public:
    explicit Work(std::int64_t limit) : limit_(limit) {}
    bool spend(std::int64_t bytes) {
        used_ += bytes;
        return used_ <= limit_;
    }
    bool over() const { return used_ > limit_; }
    std::int64_t used() const { return used_; }

private:
    std::int64_t limit_, used_ = 0;
};

// Decodes up to maxBlocks blocks from the start (no restart markers): true when none goes wrong.
bool screen(const std::uint8_t* data, std::size_t size, const ScanLayout& l, const McuPlan& plan,
            const Start& st, int maxBlocks, std::int64_t& bytes) {
    Reader r;
    r.start(data, size, st.byte);
    r.refill();
    r.skip(st.bit);
    int phase = st.phase;
    for (int i = 0; i < maxBlocks; ++i) {
        const ScanComponent& sc =
            l.comp[static_cast<std::size_t>(plan.comp[static_cast<std::size_t>(phase)])];
        int diff = 0;
        if (!decodeBlock(r, l.dc[static_cast<std::size_t>(sc.dcTable)],
                         l.ac[static_cast<std::size_t>(sc.acTable)], diff, nullptr)) {
            bytes += static_cast<std::int64_t>(r.pos - st.byte);
            return false;
        }
        if (++phase == plan.blocks()) {
            phase = 0;
            r.refill();
            // The end marker this soon: the whole run is shorter than a screen; judged by the full decode.
            if (r.marker && r.real() < 8) break;
        }
    }
    bytes += static_cast<std::int64_t>(r.pos - st.byte);
    return true;
}

// A block sink for the second decode: called with the component, the block's coefficients (DC
// difference at 0) and whether it is the component's first block.
struct BlockSink {
    virtual ~BlockSink() = default;
    virtual bool block(int comp, const std::int16_t* coef) = 0;
};

// From the start to the end marker. Restart-marked data (l.restartInterval > 0) begins just after a
// restart marker and must meet one after every interval, in sequence.
Decoded decodeToEnd(const std::uint8_t* data, std::size_t size, const ScanLayout& l, const McuPlan& plan,
                    const Start& st, std::int64_t maxMcus, Work& work, BlockSink* sink) {
    Decoded out;
    out.minLevel.fill(std::numeric_limits<std::int64_t>::max());
    out.maxLevel.fill(std::numeric_limits<std::int64_t>::min());
    Reader r;
    r.start(data, size, st.byte);
    r.refill();
    r.skip(st.bit);
    std::array<int, 4> pred{};
    int phase = st.phase;
    const bool restarts = l.restartInterval > 0;
    int left = l.restartInterval;
    int nextRestart = (st.firstRestart + 1) & 7;
    std::array<std::int16_t, 64> coef{};
    std::size_t segmentStart = st.byte;
    auto spent = [&] { return work.spend(static_cast<std::int64_t>(r.pos - segmentStart)); };
    const ScanComponent& c0 = l.comp[0];
    const int lastRowBlock = (c0.v - 1) * c0.h;
    float top = 0, bottom = 0;
    for (;;) {
        const int c = plan.comp[static_cast<std::size_t>(phase)];
        const ScanComponent& sc = l.comp[static_cast<std::size_t>(c)];
        int diff = 0;
        if (!decodeBlock(r, l.dc[static_cast<std::size_t>(sc.dcTable)],
                         l.ac[static_cast<std::size_t>(sc.acTable)], diff, coef.data())) {
            spent();
            return out;
        }
        if (sink && !sink->block(c, coef.data())) return out;
        int& p = pred[static_cast<std::size_t>(c)];
        p += diff;
        const std::int64_t level = static_cast<std::int64_t>(p) * sc.dcQuant;
        const std::size_t ci = static_cast<std::size_t>(c);
        out.minLevel[ci] = std::min(out.minLevel[ci], level);
        out.maxLevel[ci] = std::max(out.maxLevel[ci], level);
        out.sumLevel[ci] += level;
        ++out.count[ci];
        if (!sink && (phase == 0 || phase == lastRowBlock)) {
            // Only the first column's coefficients move the mean of a pixel row.
            static constexpr int kColumn[7] = {2, 3, 9, 10, 20, 21, 35};
            auto rowMean = [&](const std::array<float, 64>& w) {
                float sum = w[0] * static_cast<float>(p);
                for (int k : kColumn)
                    sum += w[static_cast<std::size_t>(k)] * coef[static_cast<std::size_t>(k)];
                return sum;
            };
            if (phase == 0) top = rowMean(c0.topWeight);
            if (phase == lastRowBlock) bottom = rowMean(c0.bottomWeight);
        }
        if (++phase < plan.blocks()) continue;
        phase = 0;
        ++out.mcus;
        if (out.mcus > maxMcus) return out;
        if (!sink) {
            out.tops.push_back(top);
            out.bottoms.push_back(bottom);
        }
        if (restarts) --left;
        r.refill();
        if (!r.marker || r.real() >= 8) {
            if (restarts && left == 0) return out;  // a restart marker was due here
            continue;
        }
        if (!r.atPaddedMarker()) return out;
        const std::uint8_t code = r.markerCode();
        if (code == 0xD9) {
            if (!spent()) return out;
            out.ok = true;
            return out;
        }
        if (!restarts || left != 0 || code != 0xD0 + nextRestart) return out;
        if (!spent()) return out;
        nextRestart = (nextRestart + 1) & 7;
        left = l.restartInterval;
        pred.fill(0);
        segmentStart = r.markerAt + 2;
        r.start(data, size, segmentStart);
        r.refill();
        if (sink && !sink->block(-1, nullptr)) return out;  // the restart, for the writer
    }
}

// The encoder's code of each symbol of a decoding table.
struct EncodeTable {
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};  // 0: no code
};

EncodeTable encodeTableOf(const HuffmanTable& t) {
    EncodeTable e;
    int code = 0;
    for (int len = 1; len <= 16; ++len) {
        const int maxCode = t.maxCode[static_cast<std::size_t>(len)];
        if (maxCode >= 0) {
            for (; code <= maxCode; ++code) {
                const std::uint8_t sym =
                    t.values[static_cast<std::size_t>(code + t.valOffset[static_cast<std::size_t>(len)])];
                e.code[sym] = static_cast<std::uint16_t>(code);
                e.length[sym] = static_cast<std::uint8_t>(len);
            }
        }
        code <<= 1;
    }
    return e;
}

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void put(std::uint32_t bits, int n) {
        acc_ = (acc_ << n) | (bits & ((1u << n) - 1));
        count_ += n;
        while (count_ >= 8) {
            const std::uint8_t b = static_cast<std::uint8_t>(acc_ >> (count_ - 8));
            out_.push_back(b);
            if (b == 0xFF) out_.push_back(0x00);
            count_ -= 8;
        }
        acc_ &= (std::uint64_t{1} << count_) - 1;
    }
    void padToByte() {
        if (count_ > 0) put((1u << (8 - count_)) - 1, 8 - count_);
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t acc_ = 0;
    int count_ = 0;
};

inline int category(int v) {
    int a = v < 0 ? -v : v, n = 0;
    while (a) {
        ++n;
        a >>= 1;
    }
    return n;
}

// Writes blocks with the donor's own tables: every symbol the orphan holds decoded through them, so
// only the grey blocks and the shifted first DC of each component can ask for a code they lack.
class BlockWriter : public BlockSink {
public:
    BlockWriter(const ScanLayout& l, std::vector<std::uint8_t>& out, const std::array<int, 4>& dcShift)
        : l_(l), w_(out), shift_(dcShift) {
        for (int t = 0; t < 4; ++t) {
            dc_[static_cast<std::size_t>(t)] = encodeTableOf(l.dc[static_cast<std::size_t>(t)]);
            ac_[static_cast<std::size_t>(t)] = encodeTableOf(l.ac[static_cast<std::size_t>(t)]);
        }
    }
    bool grey(int comp) {
        static const std::int16_t zero[64] = {};
        return write(comp, zero);
    }
    bool block(int comp, const std::int16_t* coef) override {
        if (comp < 0) return true;
        std::array<std::int16_t, 64> c;
        std::memcpy(c.data(), coef, sizeof c);
        if (!started_[static_cast<std::size_t>(comp)]) {
            started_[static_cast<std::size_t>(comp)] = true;
            c[0] = static_cast<std::int16_t>(
                std::clamp(c[0] + shift_[static_cast<std::size_t>(comp)], -2047, 2047));
        }
        return write(comp, c.data());
    }
    BitWriter& bits() { return w_; }

private:
    bool emit(const EncodeTable& t, int sym) {
        if (t.length[static_cast<std::size_t>(sym)] == 0) return false;
        w_.put(t.code[static_cast<std::size_t>(sym)], t.length[static_cast<std::size_t>(sym)]);
        return true;
    }
    bool write(int comp, const std::int16_t* coef) {
        const ScanComponent& sc = l_.comp[static_cast<std::size_t>(comp)];
        const EncodeTable& dc = dc_[static_cast<std::size_t>(sc.dcTable)];
        const EncodeTable& ac = ac_[static_cast<std::size_t>(sc.acTable)];
        const int diff = coef[0];
        const int s = category(diff);
        if (s > 11 || !emit(dc, s)) return false;
        if (s) w_.put(static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), s);
        int run = 0;
        for (int k = 1; k < 64; ++k) {
            const int v = coef[k];
            if (v == 0) {
                ++run;
                continue;
            }
            while (run > 15) {
                if (!emit(ac, 0xF0)) return false;
                run -= 16;
            }
            const int sz = category(v);
            if (sz > 10 || !emit(ac, (run << 4) | sz)) return false;
            w_.put(static_cast<std::uint32_t>(v < 0 ? v - 1 : v), sz);
            run = 0;
        }
        if (run > 0 && !emit(ac, 0x00)) return false;
        return true;
    }

    const ScanLayout& l_;
    BitWriter w_;
    std::array<int, 4> shift_;
    std::array<bool, 4> started_{};
    std::array<EncodeTable, 4> dc_, ac_;
};

// The donor's header for the orphan's frame: its tables and frame, nothing that describes the donor
// photo itself (Exif, thumbnails, comments). The restart interval stays when the stream keeps its
// restart markers.
std::vector<std::uint8_t> headerFor(const OrphanDonor& d, int width, int height, bool keepRestarts) {
    std::vector<std::uint8_t> out{0xFF, 0xD8};
    const std::vector<std::uint8_t>& h = d.header;
    std::size_t p = 2;
    while (p + 4 <= h.size()) {
        while (p < h.size() && h[p] == 0xFF) ++p;
        if (p + 2 >= h.size()) break;
        const std::uint8_t code = h[p];
        const std::size_t len = static_cast<std::size_t>(be16(&h[p + 1]));
        if (p + 1 + len > h.size()) break;
        const bool keep = code == 0xDB || code == 0xC4 || code == 0xC0 || code == 0xC1 || code == 0xDA ||
                          (code == 0xDD && keepRestarts);
        if (keep) {
            const std::size_t at = out.size();
            out.push_back(0xFF);
            out.insert(out.end(), h.begin() + static_cast<std::ptrdiff_t>(p),
                       h.begin() + static_cast<std::ptrdiff_t>(p + 1 + len));
            if (code == 0xC0 || code == 0xC1) {
                out[at + 5] = static_cast<std::uint8_t>(height >> 8);
                out[at + 6] = static_cast<std::uint8_t>(height & 0xFF);
                out[at + 7] = static_cast<std::uint8_t>(width >> 8);
                out[at + 8] = static_cast<std::uint8_t>(width & 0xFF);
            }
        }
        if (code == 0xDA) break;
        p += 1 + len;
    }
    return out;
}

// DC shifts that bring each component's levels into the range a picture can hold: where the range
// pins them down that is the photo's own, elsewhere luma is centred and chroma taken as neutral on
// average.
std::array<int, 4> dcShifts(const ScanLayout& l, const Decoded& d) {
    std::array<int, 4> out{};
    for (int c = 0; c < l.components; ++c) {
        const std::size_t ci = static_cast<std::size_t>(c);
        if (d.count[ci] == 0) continue;
        const double lo = -1024.0 - static_cast<double>(d.minLevel[ci]);
        const double hi = 1016.0 - static_cast<double>(d.maxLevel[ci]);
        double shift;
        if (lo > hi)
            shift = (lo + hi) / 2;
        else if (c == 0)
            shift = (lo + hi) / 2;
        else
            shift =
                std::clamp(-static_cast<double>(d.sumLevel[ci]) / static_cast<double>(d.count[ci]), lo, hi);
        out[ci] = static_cast<int>(std::lround(shift / l.comp[ci].dcQuant));
    }
    return out;
}

// Where the frame of the orphan ends up: its width (the donor's, or that of the rows), height, and
// the MCU the surviving part begins at. False when the decode cannot stand in such a frame.
struct Placement {
    int mcusWide = 0, mcusHigh = 0;
    int width = 0, height = 0;
    std::int64_t firstMcu = 0;
    bool widthChanged = false;
};

bool place(const OrphanDonor& donor, const Decoded& d, const Start& st, Placement& out) {
    const ScanLayout& l = donor.layout;
    int maxH = 1, maxV = 1;
    for (int c = 0; c < l.components; ++c) {
        maxH = std::max(maxH, l.comp[static_cast<std::size_t>(c)].h);
        maxV = std::max(maxV, l.comp[static_cast<std::size_t>(c)].v);
    }
    int wide = l.mcusWide;
    const std::int64_t m = d.mcus;
    // Too few rows to judge continuity by: the donor's width stands.
    const int maxWide = static_cast<int>(std::min<std::int64_t>(m / 16, 8192));
    if (maxWide > 16 && maxWide >= l.mcusWide) {
        double best = 0;
        const int w = widthFromRows(d.tops, d.bottoms, 8, maxWide, &best);
        const double own = l.mcusWide <= maxWide ? rowCost(d.tops, d.bottoms, l.mcusWide)
                                                 : std::numeric_limits<double>::max();
        // Flat pictures meet as well at any width: only a clear difference moves off the donor's.
        if (w > 0 && w != l.mcusWide && own > 4.0 && best < 0.5 * own) wide = w;
    }
    out.widthChanged = wide != l.mcusWide;
    std::int64_t total = out.widthChanged ? std::max<std::int64_t>(m, l.mcuCount) : l.mcuCount;
    std::int64_t high = (total + wide - 1) / wide;
    if (high * wide < m) high = (m + wide - 1) / wide;
    // A restart-marked stream starts an interval, with the number its marker gave: the rows below
    // may have to grow for that (a taller photo than the donor's).
    if (l.restartInterval > 0) {
        const std::int64_t iv = l.restartInterval;
        // In the donor's own frame the orphan must fit as it is.
        const int tries = !out.widthChanged && high == l.mcusHigh ? 1 : 64;
        bool found = false;
        for (int extra = 0; extra < tries && !found; ++extra) {
            const std::int64_t first = (high + extra) * wide - m;
            if (first >= iv && first % iv == 0 && (first / iv - 1) % 8 == st.firstRestart) {
                high += extra;
                found = true;
            }
        }
        if (!found) return false;
    }
    if (high > 65535 / (8 * maxV) || wide > 65535 / (8 * maxH)) return false;
    out.mcusWide = wide;
    out.mcusHigh = static_cast<int>(high);
    out.firstMcu = high * wide - m;
    out.width = wide == l.mcusWide ? l.width : wide * 8 * maxH;
    out.height = high == l.mcusHigh ? l.height : static_cast<int>(high) * 8 * maxV;
    return out.firstMcu >= 0;
}

// The restart marker nearest the run's start, with where its interval's data begins.
bool firstRestart(const std::uint8_t* data, std::size_t size, std::size_t within, Start& st) {
    for (std::size_t i = 0; i + 1 < size && i < within; ++i) {
        if (data[i] == 0xFF && data[i + 1] >= 0xD0 && data[i + 1] <= 0xD7) {
            st.byte = i + 2;
            st.bit = 0;
            st.phase = 0;
            st.firstRestart = data[i + 1] - 0xD0;
            return true;
        }
    }
    return false;
}

bool encode(const OrphanDonor& donor, const std::uint8_t* data, std::size_t size, const Start& st,
            const Placement& pl, const Decoded& d, Work& work, OrphanPicture& out) {
    const ScanLayout& l = donor.layout;
    const McuPlan plan = planOf(l);
    const bool restarts = l.restartInterval > 0;
    std::vector<std::uint8_t> file = headerFor(donor, pl.width, pl.height, restarts);
    file.reserve(file.size() + size +
                 static_cast<std::size_t>(pl.firstMcu) * static_cast<std::size_t>(plan.blocks()) + 64);
    const std::array<int, 4> shifts = restarts ? std::array<int, 4>{} : dcShifts(l, d);
    BlockWriter w(l, file, shifts);
    for (std::int64_t mcu = 0; mcu < pl.firstMcu; ++mcu) {
        for (int c : plan.comp)
            if (!w.grey(c)) return false;
        if (restarts && (mcu + 1) % l.restartInterval == 0) {
            w.bits().padToByte();
            file.push_back(0xFF);
            file.push_back(static_cast<std::uint8_t>(0xD0 + ((mcu + 1) / l.restartInterval - 1) % 8));
        }
    }
    if (restarts) {
        // The data after the marker is byte-aligned and numbered on from it: it is taken as it lies.
        file.insert(file.end(), data + st.byte, data + size);
    } else {
        for (int i = 0; i < st.phase; ++i)
            if (!w.grey(plan.comp[static_cast<std::size_t>(i)])) return false;
        Decoded again = decodeToEnd(data, size, l, plan, st, d.mcus, work, &w);
        if (!again.ok || again.mcus != d.mcus) return false;
        w.bits().padToByte();
        file.push_back(0xFF);
        file.push_back(0xD9);
    }
    out.file = std::move(file);
    out.dcOffset = shifts;
    return true;
}

}  // namespace

bool makeOrphanDonor(const std::uint8_t* file, std::size_t size, std::int64_t sector, OrphanDonor& out) {
    ScanLayout l;
    if (parseScanLayout(file, size, l) != LayoutResult::Ok) return false;
    if (l.components != 1 && l.components != 3) return false;
    out.layout = l;
    out.header.assign(file, file + static_cast<std::ptrdiff_t>(l.headerEnd));
    out.sector = sector;
    return true;
}

bool sameCoding(const OrphanDonor& a, const OrphanDonor& b) {
    const ScanLayout &x = a.layout, &y = b.layout;
    if (x.components != y.components || x.restartInterval != y.restartInterval || x.width != y.width ||
        x.height != y.height)
        return false;
    for (int c = 0; c < x.components; ++c) {
        const ScanComponent &p = x.comp[static_cast<std::size_t>(c)],
                            &q = y.comp[static_cast<std::size_t>(c)];
        if (p.h != q.h || p.v != q.v || p.dcQuant != q.dcQuant ||
            !sameTable(x.dc[static_cast<std::size_t>(p.dcTable)],
                       y.dc[static_cast<std::size_t>(q.dcTable)]) ||
            !sameTable(x.ac[static_cast<std::size_t>(p.acTable)], y.ac[static_cast<std::size_t>(q.acTable)]))
            return false;
    }
    return true;
}

double rowCost(const std::vector<float>& tops, const std::vector<float>& bottoms, int wide) {
    const std::size_t n = std::min(tops.size(), bottoms.size());
    if (wide <= 0 || static_cast<std::size_t>(wide) >= n) return std::numeric_limits<double>::max();
    // A few thousand pairs judge a width as well as all of them, and keep the search linear.
    const std::size_t pairs = n - static_cast<std::size_t>(wide);
    const std::size_t step = std::max<std::size_t>(1, pairs / 4096);
    double sum = 0;
    std::size_t k = 0;
    for (std::size_t i = static_cast<std::size_t>(wide); i < n; i += step, ++k)
        sum += std::abs(tops[i] - bottoms[i - static_cast<std::size_t>(wide)]);
    return k ? sum / static_cast<double>(k) : std::numeric_limits<double>::max();
}

int widthFromRows(const std::vector<float>& tops, const std::vector<float>& bottoms, int minWide, int maxWide,
                  double* bestCost) {
    int best = 0;
    double bestValue = std::numeric_limits<double>::max();
    std::vector<double> cost(static_cast<std::size_t>(std::max(maxWide, 0)) + 1,
                             std::numeric_limits<double>::max());
    const std::size_t n = std::min(tops.size(), bottoms.size());
    for (int w = std::max(1, minWide); w <= maxWide; ++w) {
        if (static_cast<std::size_t>(w) * 2 > n) break;
        cost[static_cast<std::size_t>(w)] = rowCost(tops, bottoms, w);
        if (cost[static_cast<std::size_t>(w)] < bestValue) {
            bestValue = cost[static_cast<std::size_t>(w)];
            best = w;
        }
    }
    // A multiple of the true width is nearly as smooth (rows two or three apart): the smallest
    // whole fraction of the best that is nearly as good is the width.
    for (int k = 8; best > 0 && k >= 2; --k) {
        if (best % k != 0 || best / k < minWide) continue;
        if (cost[static_cast<std::size_t>(best / k)] <= 1.15 * bestValue) {
            best /= k;
            break;
        }
    }
    if (bestCost && best > 0) *bestCost = cost[static_cast<std::size_t>(best)];
    return best;
}

ScanDataBlock classifyScanData(const std::uint8_t* block, std::size_t size, std::size_t* endAt) {
    std::size_t stuffed = 0, high = 0, end = size;
    ScanDataBlock kind = ScanDataBlock::Middle;
    for (const std::uint8_t* p = block; p < block + size;) {
        const void* hit = std::memchr(p, 0xFF, static_cast<std::size_t>(block + size - p));
        if (!hit) break;
        const std::uint8_t* f = static_cast<const std::uint8_t*>(hit);
        if (f + 1 >= block + size) break;  // the next block says what follows
        const std::uint8_t next = f[1];
        if (next == 0x00) {
            ++stuffed;
        } else if (next == 0xD9) {
            end = static_cast<std::size_t>(f - block) + 2;
            kind = ScanDataBlock::End;
            break;
        } else if (next < 0xD0 || next > 0xD7) {
            return ScanDataBlock::Not;
        }
        p = f + 2;
    }
    // Compressed data uses every byte value: half its bytes have the top bit set, and stuffed FF 00
    // pairs turn up every few hundred bytes. Text, tables and zeros pass the marker test but not this.
    const std::size_t judged = kind == ScanDataBlock::End ? end - 2 : end;
    if (judged >= 2048) {
        for (std::size_t i = 0; i < judged; ++i) high += block[i] >> 7;
        const double share = static_cast<double>(high) / static_cast<double>(judged);
        if (share < 0.3 || share > 0.7 || stuffed * 8192 < judged) return ScanDataBlock::Not;
    }
    if (endAt) *endAt = end;
    return kind;
}

OrphanPicture recoverOrphan(const std::uint8_t* data, std::size_t size,
                            const std::vector<OrphanDonor>& donors, const OrphanOptions& options,
                            OrphanStats& stats) {
    OrphanPicture out;
    if (size < 4 || data[size - 2] != 0xFF || data[size - 1] != 0xD9) return out;
    Work work(options.workFixed + options.workPerByte * static_cast<std::int64_t>(size));
    const std::size_t syncBytes = std::min<std::size_t>(static_cast<std::size_t>(options.syncBytes), size);
    for (std::size_t di = 0; di < donors.size() && !work.over(); ++di) {
        const OrphanDonor& donor = donors[di];
        const ScanLayout& l = donor.layout;
        const McuPlan plan = planOf(l);
        if (plan.blocks() == 0 || l.mcusWide <= 0) continue;
        // Two row means a MCU: every MCU takes at least a bit a block, which bounds them by the data.
        const std::int64_t maxMcus = static_cast<std::int64_t>(size) * 8 / plan.blocks() + 1;
        if (maxMcus * static_cast<std::int64_t>(2 * sizeof(float)) > options.memoryBudget) {
            stats.overMemory = true;
            continue;
        }
        auto tryStart = [&](const Start& st) -> bool {
            ++stats.fullDecodes;
            Decoded d = decodeToEnd(data, size, l, plan, st, maxMcus, work, nullptr);
            if (!d.ok) return false;
            Placement pl;
            if (!place(donor, d, st, pl)) return false;
            OrphanPicture pic;
            if (!encode(donor, data, size, st, pl, d, work, pic)) return false;
            pic.ok = true;
            pic.donor = static_cast<int>(di);
            pic.width = pl.width;
            pic.height = pl.height;
            pic.mcusWide = pl.mcusWide;
            pic.mcusHigh = pl.mcusHigh;
            pic.firstMcu = pl.firstMcu;
            pic.syncByte = st.byte;
            pic.syncBit = st.bit;
            pic.phase = st.phase;
            pic.restartMarked = l.restartInterval > 0;
            pic.widthChanged = pl.widthChanged;
            out = std::move(pic);
            return true;
        };
        if (l.restartInterval > 0) {
            // Restart markers put the decoder in step at once: the data after one starts an MCU, its
            // predictions at zero. The search window is an interval of the largest MCUs.
            Start st;
            const std::size_t within =
                static_cast<std::size_t>(l.restartInterval) * static_cast<std::size_t>(plan.blocks()) * 1024 +
                2;
            ++stats.starts;
            if (firstRestart(data, size, within, st) && tryStart(st)) break;
            continue;
        }
        int full = 0;
        bool done = false;
        for (std::size_t byte = 0; byte < syncBytes && !done && full < options.fullDecodes; ++byte) {
            // A stuffed zero or a marker's code is no place to begin.
            if (byte > 0 && data[byte - 1] == 0xFF) continue;
            for (int bit = 0; bit < 8 && !done && full < options.fullDecodes; ++bit) {
                for (int phase = 0; phase < plan.blocks() && !done && full < options.fullDecodes; ++phase) {
                    const Start st{byte, bit, phase, -1};
                    ++stats.starts;
                    std::int64_t bytes = 0;
                    const bool ok = screen(data, size, l, plan, st, options.screenBlocks, bytes);
                    if (!work.spend(bytes)) {
                        stats.bytesDecoded += work.used();
                        stats.overWork = true;
                        return out;
                    }
                    if (!ok) continue;
                    ++full;
                    if (tryStart(st)) done = true;
                }
            }
        }
        if (done) break;
    }
    stats.bytesDecoded += work.used();
    if (work.over()) stats.overWork = true;
    return out;
}

}  // namespace quarrix
