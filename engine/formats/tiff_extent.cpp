// The extent of a camera RAW container from its own structure: a bounded walk over the IFDs of a TIFF
// (or RW2), or over the top-level boxes of an ISO base-media file (CR3).
#include "engine/formats/tiff_extent.h"

#include <algorithm>
#include <cstring>

namespace quarrix {

namespace {

constexpr int kMaxIfds = 64;                                  // IFDs visited in one walk (each once)
constexpr int kMaxEntries = 1000;                             // entries an IFD may have; more is no IFD
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 20;  // array values read in one walk
constexpr int kMaxBoxes = 256;                                // top-level boxes of an ISO file

struct Reader {
    const std::uint8_t* d;
    std::uint64_t n;
    bool le;
    bool has(std::uint64_t off, std::uint64_t len) const { return off <= n && len <= n - off; }
    std::uint32_t u16(std::uint64_t off) const {
        return le ? d[off] | d[off + 1] << 8 : d[off] << 8 | d[off + 1];
    }
    std::uint32_t u32(std::uint64_t off) const {
        const std::uint32_t b0 = d[off], b1 = d[off + 1], b2 = d[off + 2], b3 = d[off + 3];
        return le ? b0 | b1 << 8 | b2 << 16 | b3 << 24 : b0 << 24 | b1 << 16 | b2 << 8 | b3;
    }
};

int typeSize(std::uint32_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
        case 3:
        case 8:
            return 2;  // SHORT, SSHORT
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;  // LONG, SLONG, FLOAT, IFD
        case 5:
        case 10:
        case 12:
            return 8;  // RATIONAL, SRATIONAL, DOUBLE
        default:
            return 0;
    }
}

// The values of one IFD entry: inline in the entry when they fit in 4 bytes, else at an offset.
struct Values {
    int size = 0;  // bytes a value; 0 when the entry is absent or of an unknown type
    std::uint64_t count = 0;
    std::uint64_t at = 0;  // where value 0 lies
};

class TiffWalk {
public:
    TiffWalk(const std::uint8_t* data, std::size_t size, bool le) : r_{data, size, le} {}

    std::int64_t run(std::uint32_t ifd0) {
        enqueue(ifd0);
        for (int next = 0; next < queued_; ++next) {
            if (!ifd(queue_[next], next == 0)) return -1;
            if (valuesLeft_ == 0) return -1;
        }
        return static_cast<std::int64_t>(extent_);
    }

private:
    void grow(std::uint64_t end) { extent_ = std::max(extent_, end); }

    void enqueue(std::uint64_t off) {
        if (off < 8) return;  // 0 ends a chain; the header is no IFD
        for (int i = 0; i < queued_; ++i)
            if (queue_[i] == off) return;  // a loop, or an IFD reached twice
        if (queued_ < kMaxIfds) queue_[queued_++] = off;
    }

    // Value k of v as a whole number (SHORT, LONG, IFD or BYTE); 0 when it lies outside the data
    // (the array's end is counted already, past the data).
    std::uint64_t value(const Values& v, std::uint64_t k) {
        if (k >= v.count || valuesLeft_ == 0) return 0;
        --valuesLeft_;
        const std::uint64_t at = v.at + k * static_cast<std::uint64_t>(v.size);
        if (!r_.has(at, static_cast<std::uint64_t>(v.size))) return 0;
        switch (v.size) {
            case 1:
                return r_.d[at];
            case 2:
                return r_.u16(at);
            case 4:
                return r_.u32(at);
            default:
                return 0;
        }
    }

    void pairs(const Values& offsets, const Values& lengths) {
        const std::uint64_t n = std::min(offsets.count, lengths.count);
        for (std::uint64_t k = 0; k < n && valuesLeft_ > 0; ++k) {
            const std::uint64_t off = value(offsets, k), len = value(lengths, k);
            if (off != 0) grow(off + len);
        }
    }

    // False when the IFD makes the whole walk unusable (IFD0 empty or oversized).
    bool ifd(std::uint64_t off, bool first) {
        if (!r_.has(off, 2)) {
            grow(off + 2);
            return !first;
        }
        const std::uint32_t count = r_.u16(off);
        if (count == 0 || count > kMaxEntries) return !first;
        const std::uint64_t bytes = 2 + 12 * static_cast<std::uint64_t>(count) + 4;
        grow(off + bytes);
        if (!r_.has(off, bytes)) return true;  // its entries lie past the data
        Values stripOffsets, stripLengths, tileOffsets, tileLengths;
        std::uint64_t jpegAt = 0, jpegLength = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t e = off + 2 + 12 * static_cast<std::uint64_t>(i);
            const std::uint32_t tag = r_.u16(e), type = r_.u16(e + 2);
            const int size = typeSize(type);
            if (size == 0) continue;
            Values v;
            v.size = size;
            v.count = r_.u32(e + 4);
            const std::uint64_t total = v.count * static_cast<std::uint64_t>(size);
            v.at = total <= 4 ? e + 8 : r_.u32(e + 8);
            if (total > 4) grow(v.at + total);
            switch (tag) {
                case 0x0111:
                    stripOffsets = v;
                    break;
                case 0x0117:
                    stripLengths = v;
                    break;
                case 0x0144:
                    tileOffsets = v;
                    break;
                case 0x0145:
                    tileLengths = v;
                    break;
                case 0x0201:
                    jpegAt = value(v, 0);
                    break;
                case 0x0202:
                    jpegLength = value(v, 0);
                    break;
                case 0x014A:  // SubIFDs
                    for (std::uint64_t k = 0; k < v.count && k < kMaxIfds && valuesLeft_ > 0; ++k)
                        enqueue(value(v, k));
                    break;
                case 0x8769:  // Exif
                case 0x8825:  // GPS
                case 0xA005:  // Interoperability
                    enqueue(value(v, 0));
                    break;
                default:
                    break;
            }
        }
        pairs(stripOffsets, stripLengths);
        pairs(tileOffsets, tileLengths);
        if (jpegAt != 0) grow(jpegAt + jpegLength);
        enqueue(r_.u32(off + bytes - 4));  // the next IFD of the chain
        return true;
    }

    Reader r_;
    std::uint64_t queue_[kMaxIfds] = {};
    int queued_ = 0;
    std::uint64_t extent_ = 8;
    std::uint64_t valuesLeft_ = kMaxValues;
};

std::uint64_t be32(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(p[0]) << 24 | static_cast<std::uint64_t>(p[1]) << 16 |
           static_cast<std::uint64_t>(p[2]) << 8 | p[3];
}

}  // namespace

PhotoSignature photoSignatureAt(const std::uint8_t* p) {
    static constexpr std::uint8_t kCr3[] = {0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p', 'c', 'r', 'x'};
    if (p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return PhotoSignature::Jpeg;
    if (p[0] == 'I' && p[1] == 'I' && p[2] == 0x2A && p[3] == 0x00) return PhotoSignature::Tiff;
    if (p[0] == 'M' && p[1] == 'M' && p[2] == 0x00 && p[3] == 0x2A) return PhotoSignature::Tiff;
    if (p[0] == 'I' && p[1] == 'I' && p[2] == 0x55 && p[3] == 0x00) return PhotoSignature::Rw2;
    if (std::memcmp(p, kCr3, sizeof kCr3) == 0) return PhotoSignature::Cr3;
    return PhotoSignature::None;
}

std::int64_t tiffExtent(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return -1;
    bool le;
    if (data[0] == 'I' && data[1] == 'I')
        le = true;
    else if (data[0] == 'M' && data[1] == 'M')
        le = false;
    else
        return -1;
    const Reader r{data, size, le};
    const std::uint32_t magic = r.u16(2);
    if (magic != 42 && magic != 0x55) return -1;
    const std::uint32_t ifd0 = r.u32(4);
    if (ifd0 < 8 || !r.has(ifd0, 2)) return -1;
    return TiffWalk(data, size, le).run(ifd0);
}

std::int64_t isoBoxesExtent(const std::uint8_t* data, std::size_t size) {
    std::uint64_t pos = 0;
    const std::uint64_t n = size;
    for (int boxes = 0; boxes < kMaxBoxes; ++boxes) {
        const std::int64_t here = boxes == 0 ? -1 : static_cast<std::int64_t>(pos);
        if (pos > n || n - pos < 8) return here;  // the next header lies past the data
        const std::uint8_t* b = data + pos;
        for (int k = 4; k < 8; ++k)
            if (b[k] < 0x20 || b[k] > 0x7E) return here;  // no box type: the boxes end here
        std::uint64_t length = be32(b);
        if (length == 1) {
            if (n - pos < 16) return here;
            length = be32(b + 8) << 32 | be32(b + 12);
            if (length < 16) return here;
        } else if (length == 0) {
            return -1;  // to the end of the file, which is not known here
        } else if (length < 8) {
            return here;
        }
        if (length > (std::uint64_t{1} << 48)) return here;
        pos += length;
    }
    return static_cast<std::int64_t>(pos);
}

std::int64_t containerExtent(const std::uint8_t* data, std::size_t size) {
    if (size < kSignatureProbeBytes) return -1;
    switch (photoSignatureAt(data)) {
        case PhotoSignature::Tiff:
        case PhotoSignature::Rw2:
            return tiffExtent(data, size);
        case PhotoSignature::Cr3:
            return isoBoxesExtent(data, size);
        default:
            return -1;
    }
}

}  // namespace quarrix
