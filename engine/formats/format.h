// The kinds of file the scan recovers besides the JPEG walks' own: each is a module behind this one
// interface (recognise a start in a block, find the end, check the file, name its extension). The
// scan loop, its threads and the saving know the interface, not the formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/picture.h"

namespace quarrix::formats {

// Bytes of the volume counted from a file's first byte. A container's structure lies anywhere in
// the file (a video's index after gigabytes of samples), so the formats read where they need, never
// the whole file unless they say so.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to n bytes at offset into out; returns how many were read (fewer only at the volume's end).
    // Unreadable sectors read as zeros and count as read: damagedIn() names them.
    virtual std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) = 0;
    // Bytes from the file's first byte to the volume's end.
    virtual std::int64_t size() const = 0;
    // Whether bytes [offset, offset + n) hold a sector that could not be read.
    virtual bool damagedIn(std::int64_t /*offset*/, std::int64_t /*n*/) const { return false; }
    // The bytes from the file's first byte, when they are all in memory already; null otherwise.
    virtual const std::uint8_t* contiguous() const { return nullptr; }
};

// A ByteSource over bytes in memory (tests, and a file already read whole).
class MemorySource final : public ByteSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit MemorySource(const std::vector<std::uint8_t>& v) : MemorySource(v.data(), v.size()) {}
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        if (offset < 0 || static_cast<std::uint64_t>(offset) >= size_) return 0;
        const std::size_t k = std::min(n, size_ - static_cast<std::size_t>(offset));
        std::memcpy(out, data_ + offset, k);
        return k;
    }
    std::int64_t size() const override { return static_cast<std::int64_t>(size_); }
    const std::uint8_t* contiguous() const override { return data_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// What `--types` and the settings dialog choose among.
enum class FileKind { Jpeg, Raw, Heif, Video };

struct FileEnd {
    // The file's length in bytes from its first byte; -1 when the structure gives none.
    std::int64_t length = -1;
    // The structure points past what belongs to it (a box or a sample past the volume's end, a
    // fragmented file): the length given is what could be followed, and the file is saved as found
    // and named partial.
    bool partial = false;
};

struct FileCheck {
    bool ok = false;        // counts as a recovered file
    bool partial = false;   // saved as found, named partial (the check's own finding)
    std::string extension;  // upper case, no dot: "CR2", "NEF", "HEIC", "AVIF", "MP4", "MOV", "MTS"
    std::int32_t width = 0, height = 0;  // the picture's (or the video's frame) size, 0 unknown
    double durationSeconds = 0.0;        // videos; 0 unknown
    // For the preview and the grid: the RAW's preview, the HEIF's primary image; null when none.
    std::shared_ptr<const Picture> picture;
    std::string why;  // when not ok: what failed, for the messages and the tests
};

// What the decoder of a file's own maker made of its data: a RAW's sensor data unpacked, a video's
// first and last frames decoded. A container's walk can only tell that its pieces are where its
// index says; this tells whether they are the file's.
struct DataCheck {
    bool checked = false;  // a decoder was at hand, knew the file and ran
    bool whole = false;    // when checked: the data decoded to its end
    std::string why;       // when checked and not whole: what failed
    // A video's first frame, reduced for the preview and the grid; null when none.
    std::shared_ptr<const Picture> picture;
    std::int32_t width = 0, height = 0;
    double durationSeconds = 0.0;  // 0 unknown
};

// Decoders a check may need beyond JPEG. Implemented in the platform layer; each call stands alone,
// as the JPEG decoder's, so checks may run on several threads.
class ImageDecoders {
public:
    virtual ~ImageDecoders() = default;
    virtual std::shared_ptr<const Picture> decodeJpeg(const std::uint8_t* data, std::size_t size) const = 0;
    // The primary image of a HEIF/AVIF file; null when it does not decode or no HEIF decoder is at hand.
    virtual std::shared_ptr<const Picture> decodeHeif(const std::uint8_t* data, std::size_t size) const = 0;
    // The sensor data of the RAW file of the given length in src, unpacked; unchecked when no RAW
    // decoder is at hand or it does not know the camera.
    virtual DataCheck checkRawData(ByteSource& /*src*/, std::int64_t /*length*/) const { return {}; }
    // The first and the last frame of the video of the given length in src, decoded; unchecked when
    // no video decoder is at hand or it knows neither the container nor the codec.
    virtual DataCheck checkVideoFrames(ByteSource& /*src*/, std::int64_t /*length*/) const { return {}; }
};

// A check that passed takes what the maker's decoder found: data that does not decode to its end
// leaves the file saved, as found, and named partial.
inline void takeDataCheck(FileCheck& c, const DataCheck& d) {
    if (!d.checked) return;
    if (!d.whole) {
        c.partial = true;
        c.why = d.why;
    }
    if (!c.picture && d.picture) c.picture = d.picture;
    if (c.width <= 0 || c.height <= 0) {
        c.width = d.width;
        c.height = d.height;
    }
    if (c.durationSeconds <= 0) c.durationSeconds = d.durationSeconds;
}

class Format {
public:
    virtual ~Format() = default;
    virtual FileKind kind() const = 0;
    // Its name in messages and tests ("TIFF RAW", "CR3", "HEIF", "ISO video", "MPEG-TS").
    virtual std::string_view name() const = 0;
    // Whether a file of this kind may begin at head, the first n bytes of a block (n >= 512).
    virtual bool recognises(const std::uint8_t* head, std::size_t n) const = 0;
    // The file's end, from its structure, with every walk bounded (offsets checked against
    // src.size(), loops caught, at most a fixed number of entries read): never more than maxLength.
    virtual FileEnd findEnd(ByteSource& src, std::int64_t maxLength) const = 0;
    // Checks the file of the given length and names its extension; reads what it needs through src.
    virtual FileCheck check(ByteSource& src, std::int64_t length, const ImageDecoders& decoders) const = 0;
    // Whether findEnd reads every byte up to the end it gives and finds each of them the file's own (a
    // stream's packets, each with its sync byte), so nothing else can begin in between.
    virtual bool endCoversEveryByte() const { return false; }
    // Where the file's structure says its embedded JPEG pictures begin (a RAW's previews), as byte
    // offsets from its first byte; empty when it says nothing of them.
    virtual std::vector<std::int64_t> embeddedJpegStarts(ByteSource& /*src*/, std::int64_t /*length*/) const {
        return {};
    }
};

// Every format of this list, in the order the scan tries them on a block.
const std::vector<const Format*>& containerFormats();

}  // namespace quarrix::formats
