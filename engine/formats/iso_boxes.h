// ISO base-media boxes (the structure of HEIF, MP4, MOV, 3GP and CR3): a walk over the top-level
// boxes through a ByteSource, and walks over the children of a box read into memory. Every size is
// checked against its parent and the source, and every walk visits a bounded number of boxes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "engine/formats/format.h"

namespace quarrix::formats {

constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[3]));
}

inline std::uint32_t be32At(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

struct Box {
    std::uint32_t type = 0;
    std::int64_t offset = 0;      // of its header, counted from where the walk began
    std::int64_t headerSize = 8;  // 16 with a 64-bit size; a uuid box's 16-byte user type counts too
    std::int64_t size = 0;        // header and body
    std::int64_t bodyOffset() const { return offset + headerSize; }
    std::int64_t bodySize() const { return size - headerSize; }
    std::int64_t end() const { return offset + size; }
};

enum class BoxHeader {
    Sound,
    NoBox,    // too few bytes for a header, a size below the header's, a type that is no four letters
    PastEnd,  // a sound header whose size runs past the parent (the box is cut, or its size is wrong)
    ToEnd,    // size 0: the box runs to the end of the file, which the header does not say
};

// Reads the box header at p, which has avail bytes, for a box that must end within room bytes.
// out gets the header even when the result is PastEnd or ToEnd (its size then as claimed, or 0).
BoxHeader readBoxHeader(const std::uint8_t* p, std::size_t avail, std::int64_t room, Box& out);

// The top-level boxes of a file that begins at the source's first byte.
struct TopLevelBoxes {
    std::vector<Box> boxes;  // the sound ones, in order
    std::int64_t end = -1;   // the end of the last sound box; -1 when the first is none
    bool pastEnd = false;    // a box runs past the limit or to the file's end: end is then the limit
    bool tooMany = false;    // the walk stopped at its count
};

// Walks from offset 0 while boxes of a type that belongs (belongs(type)) follow one another, up to
// limit bytes. A second ftyp is the next file's. The walk reads 16 bytes a box, so its cost is
// bounded by maxBoxes, not by the boxes' sizes.
// alsoWhole, when given, names further types (a maker's own boxes) that belong when their header is
// sound: such a box that runs past the limit ends the walk before it, as no box would.
TopLevelBoxes walkTopLevelBoxes(ByteSource& src, std::int64_t limit, bool (*belongs)(std::uint32_t type),
                                int maxBoxes = 1 << 16, bool (*alsoWhole)(std::uint32_t type) = nullptr);

// The children of a box whose body is in memory. sound is false when a header is no box or runs past
// the body; the children before it are kept.
struct ChildBoxes {
    std::vector<Box> boxes;
    bool sound = true;
};
ChildBoxes childBoxes(const std::uint8_t* body, std::size_t size, int maxBoxes = 4096);

// The first child of the given type, nullptr when none.
const Box* findBox(const ChildBoxes& children, std::uint32_t type);

// A bounded byte span into a box body held in memory.
struct Span {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    bool empty() const { return data == nullptr; }
    Span body(const Box& b) const { return {data + b.bodyOffset(), static_cast<std::size_t>(b.bodySize())}; }
};

// The body of the box reached by following types from span's children, one level a type (moov,
// trak, mdia ...); an empty Span when one is missing. Depth is the list's, at most 8.
Span findPath(Span span, std::initializer_list<std::uint32_t> types);

// Reads big-endian fields from a span; a read past its end sets failed() and gives 0, so a parser
// reads on and tests once.
class ByteCursor {
public:
    ByteCursor(const std::uint8_t* data, std::size_t size) : d_(data), n_(size) {}
    explicit ByteCursor(Span s) : ByteCursor(s.data, s.size) {}
    // bytes 0, 1, 2, 4 or 8 (field widths the formats use); 0 reads nothing and gives 0.
    std::uint64_t be(int bytes);
    std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(be(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
    std::uint64_t u64() { return be(8); }
    void skip(std::size_t n);
    bool failed() const { return failed_; }
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return n_ - pos_; }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// The brands of an ftyp box at the start of head (n bytes): major first, then the compatible ones,
// at most 64. Empty when head does not begin with a sound ftyp box.
std::vector<std::uint32_t> ftypBrands(const std::uint8_t* head, std::size_t n);

// Reads bytes [offset, offset + n) of src whole; empty when fewer came back.
std::vector<std::uint8_t> readExactly(ByteSource& src, std::int64_t offset, std::size_t n);

}  // namespace quarrix::formats
