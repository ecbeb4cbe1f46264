#include "engine/formats/iso_boxes.h"

#include <algorithm>

namespace quarrix::formats {

namespace {

// A size past 2^48 bytes (256 TiB) is no box on any card: taken as no header at all.
constexpr std::uint64_t kMaxBoxSize = std::uint64_t{1} << 48;
constexpr int kMaxBrands = 64;
constexpr std::size_t kMaxFtyp = 8 + 8 + 4 * kMaxBrands;

}  // namespace

BoxHeader readBoxHeader(const std::uint8_t* p, std::size_t avail, std::int64_t room, Box& out) {
    if (avail < 8 || room < 8) return BoxHeader::NoBox;
    out.type = be32At(p + 4);
    out.headerSize = 8;
    std::uint64_t size = be32At(p);
    if (size == 1) {
        if (avail < 16 || room < 16) return BoxHeader::NoBox;
        size = static_cast<std::uint64_t>(be32At(p + 8)) << 32 | be32At(p + 12);
        out.headerSize = 16;
    }
    // Added before the size test, so a uuid box claiming 20 bytes is no box: its header alone
    // takes 24.
    if (out.type == fourcc("uuid")) out.headerSize += 16;
    if (size == 0) {
        out.size = 0;
        return BoxHeader::ToEnd;
    }
    // Keeps bodySize() from going negative and makes a walk advance at least 8 bytes per sound
    // box.
    if (size < static_cast<std::uint64_t>(out.headerSize) || size > kMaxBoxSize) return BoxHeader::NoBox;
    out.size = static_cast<std::int64_t>(size);
    return out.size > room ? BoxHeader::PastEnd : BoxHeader::Sound;
}

TopLevelBoxes walkTopLevelBoxes(ByteSource& src, std::int64_t limit, bool (*belongs)(std::uint32_t),
                                int maxBoxes, bool (*alsoWhole)(std::uint32_t)) {
    TopLevelBoxes out;
    limit = std::min(limit, src.size());
    std::int64_t pos = 0;
    std::uint8_t head[32];
    for (int k = 0;; ++k) {
        if (k == maxBoxes) {
            out.tooMany = true;
            break;
        }
        if (limit - pos < 8) break;
        const std::size_t got = src.read(pos, head, sizeof head);
        Box box;
        const BoxHeader h = readBoxHeader(head, got, limit - pos, box);
        if (h == BoxHeader::NoBox) break;
        if (!belongs(box.type) && !(alsoWhole && h == BoxHeader::Sound && alsoWhole(box.type))) break;
        if (box.type == fourcc("ftyp") && k > 0) break;  // the next file begins
        box.offset = pos;
        if (h == BoxHeader::PastEnd || h == BoxHeader::ToEnd) {
            out.pastEnd = true;
            pos = limit;
            break;
        }
        out.boxes.push_back(box);
        pos = box.end();
    }
    out.end = out.boxes.empty() && !out.pastEnd ? -1 : pos;
    return out;
}

ChildBoxes childBoxes(const std::uint8_t* body, std::size_t size, int maxBoxes) {
    ChildBoxes out;
    std::size_t pos = 0;
    for (int k = 0; k < maxBoxes && pos < size; ++k) {
        Box box;
        const BoxHeader h = readBoxHeader(body + pos, size - pos, static_cast<std::int64_t>(size - pos), box);
        // A child of size 0 is unsound too, so four trailing zero bytes pass as padding but eight
        // do not.
        if (h != BoxHeader::Sound) {
            // Some writers pad a container with a 32-bit zero after its last child.
            out.sound = h == BoxHeader::NoBox && size - pos < 8 &&
                        std::all_of(body + pos, body + size, [](std::uint8_t b) { return b == 0; });
            return out;
        }
        box.offset = static_cast<std::int64_t>(pos);
        out.boxes.push_back(box);
        pos += static_cast<std::size_t>(box.size);
    }
    // Bytes left over when maxBoxes stops the loop make the result unsound.
    out.sound = pos >= size;
    return out;
}

// The pointer is into children.boxes, so children must outlive it.
const Box* findBox(const ChildBoxes& children, std::uint32_t type) {
    for (const Box& b : children.boxes)
        if (b.type == type) return &b;
    return nullptr;
}

Span findPath(Span span, std::initializer_list<std::uint32_t> types) {
    if (types.size() > 8) return {};
    for (std::uint32_t type : types) {
        if (span.empty()) return {};
        const ChildBoxes children = childBoxes(span.data, span.size);
        const Box* b = findBox(children, type);
        if (!b) return {};
        // The span refers to the original buffer, so it stays valid when this level's children go.
        span = span.body(*b);
    }
    return span;
}

std::uint64_t ByteCursor::be(int bytes) {
    if (bytes == 0) return 0;
    // pos_ never exceeds n_, so the subtraction cannot wrap. A failed read leaves pos_ where it
    // was, and later non-empty reads fail too.
    if (failed_ || bytes < 0 || bytes > 8 || n_ - pos_ < static_cast<std::size_t>(bytes)) {
        failed_ = true;
        return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | d_[pos_++];
    return v;
}

void ByteCursor::skip(std::size_t n) {
    if (failed_ || n_ - pos_ < n) {
        failed_ = true;
        return;
    }
    pos_ += n;
}

std::vector<std::uint32_t> ftypBrands(const std::uint8_t* head, std::size_t n) {
    if (n < 16 || be32At(head + 4) != fourcc("ftyp")) return {};
    const std::uint32_t size = be32At(head);
    // major brand, minor version, then whole compatible brands
    if (size < 16 || size > kMaxFtyp || size > n || size % 4 != 0) return {};
    std::vector<std::uint32_t> brands{be32At(head + 8)};
    // Starts past the minor version at byte 12; a size of 24 gives the major brand and two more.
    for (std::uint32_t at = 16; at < size; at += 4) brands.push_back(be32At(head + at));
    return brands;
}

std::vector<std::uint8_t> readExactly(ByteSource& src, std::int64_t offset, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // An empty result also comes from n of 0. The buffer is allocated before the read, so callers
    // should bound n first.
    if (n > 0 && src.read(offset, out.data(), n) != n) return {};
    return out;
}

}  // namespace quarrix::formats
