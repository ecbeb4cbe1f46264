// The directory walk of TIFF-based RAW files. Layouts follow TIFF 6.0 (header, IFDs, strips, tiles,
// JPEGInterchangeFormat), TIFF/EP and DNG 1.4 (SubIFDs, DNGVersion), Exif 2.3 (Exif, GPS and
// Interoperability IFDs, MakerNote) and the makers' published maker-note headers.
#include "engine/formats/tiff_directory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace quarrix::formats {

namespace {

constexpr int kMaxDirectories = 64;
constexpr std::uint32_t kMaxEntries = 1000;                   // more is no directory
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 20;  // array values read in one walk
constexpr std::int64_t kMinSniffedPreview = 1024;             // byte values worth testing for FF D8
constexpr std::size_t kMaxFaults = 16;
constexpr std::size_t kMaxPreviews = 16;

enum class Maker { None, Canon, Nikon, Sony, Olympus, Pentax, Panasonic };

// Bytes a value of each TIFF type: BYTE, ASCII, SHORT, LONG, RATIONAL, SBYTE, UNDEFINED, SSHORT,
// SLONG, SRATIONAL, FLOAT, DOUBLE, IFD; 0 for a type TIFF does not know.
int typeSize(std::uint32_t type) {
    static constexpr int kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < std::size(kSizes) ? kSizes[type] : 0;
}

std::uint32_t get16(const std::uint8_t* p, bool le) {
    return le ? p[0] | p[1] << 8 : p[0] << 8 | p[1];
}
std::uint32_t get32(const std::uint8_t* p, bool le) {
    const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return le ? b0 | b1 << 8 | b2 << 16 | b3 << 24 : b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

// A directory still to read: where it is, what its offsets count from, its byte order and owner.
struct Pending {
    std::int64_t at;
    std::int64_t base;
    bool le;
    TiffDirectory::Role role;
    Maker maker;
};

// One entry's values: in its own 4-byte field when they fit, else at an offset from the base.
struct Values {
    int size = 0;
    std::uint64_t count = 0;
    std::int64_t at = 0;
    std::array<std::uint8_t, 4> inline_{};
    bool inEntry = false;
};

class Walk {
public:
    Walk(ByteSource& src, std::int64_t limit) : src_(src), limit_(std::min(limit, src.size())) {}

    TiffLayout run() {
        std::uint8_t h[16] = {};
        if (!readAt(0, h, sizeof h) || !beginsTiffRaw(h, sizeof h)) return std::move(out_);
        out_.littleEndian = h[0] == 'I';
        out_.magic = static_cast<std::uint16_t>(get16(h + 2, out_.littleEndian));
        out_.canonRawMarker = h[8] == 'C' && h[9] == 'R' && h[10] == 2;
        out_.end = 16;
        const bool le = out_.littleEndian;
        if (!directory({get32(h + 4, le), 0, le, TiffDirectory::Role::Main, Maker::None}, true))
            return std::move(out_);
        out_.sound = true;
        std::size_t next = 0;
        for (; next < pending_.size(); ++next) directory(pending_[next], false);
        // A CR2 names its raw IFD in the header too; it is also the chain's fourth.
        if (out_.canonRawMarker && get32(h + 12, le) != 0)
            enqueueAt(get32(h + 12, le), 0, le, TiffDirectory::Role::Main, Maker::None);
        for (; next < pending_.size(); ++next) directory(pending_[next], false);
        checkOverlaps();
        std::stable_sort(out_.previews.begin(), out_.previews.end(),
                         [](const ByteRange& a, const ByteRange& b) { return a.length > b.length; });
        return std::move(out_);
    }

private:
    bool readAt(std::int64_t at, std::uint8_t* out, std::size_t n) {
        if (at < 0 || at > limit_ || static_cast<std::int64_t>(n) > limit_ - at) return false;
        return src_.read(at, out, n) == n;
    }

    void fault(std::string why) {
        if (out_.faults.size() < kMaxFaults) out_.faults.push_back(std::move(why));
    }

    // Counts a range pointed at; past the limit it is a fault (the file is cut off, or the pointer
    // wrong). A maker note's ranges past the limit are passed over: makers bend their own notes'
    // rules, and the file's own structure tells a cut-off file without them.
    void claim(std::int64_t at, std::uint64_t length, const char* what, bool inNote = false) {
        const std::int64_t end =
            at + static_cast<std::int64_t>(std::min<std::uint64_t>(length, std::uint64_t{1} << 40));
        if (inNote && end > limit_) return;
        out_.end = std::max(out_.end, end);
        if (end > limit_) fault(std::string(what) + " past the end of the file");
    }

    bool alreadyQueued(std::int64_t at) const {
        for (const Pending& p : pending_)
            if (p.at == at) return true;
        return false;
    }

    // Offset 0 ends a chain. A directory pointed at twice (a loop, or two owners) is a fault.
    void enqueue(std::uint64_t offset, std::int64_t base, bool le, TiffDirectory::Role role, Maker maker) {
        if (offset == 0) return;
        if (!enqueueAt(base + static_cast<std::int64_t>(offset), base, le, role, maker))
            fault("a directory pointed at twice");
    }

    bool enqueueAt(std::int64_t at, std::int64_t base, bool le, TiffDirectory::Role role, Maker maker) {
        if (at < 8) {
            fault("a directory pointer into the header");
            return true;
        }
        if (at == first_ || alreadyQueued(at)) return false;
        if (pending_.size() + 1 >= kMaxDirectories) {
            fault("more directories than a camera writes");
            return true;
        }
        pending_.push_back({at, base, le, role, maker});
        return true;
    }

    // Value k of v as a whole number (BYTE, SHORT, LONG or IFD); 0 when unreadable.
    std::uint64_t value(const Values& v, std::uint64_t k, bool le) {
        if (k >= v.count || valuesLeft_ == 0) return 0;
        --valuesLeft_;
        std::uint8_t b[4] = {};
        const std::size_t n = static_cast<std::size_t>(v.size);
        if (n > 4) return 0;
        if (v.inEntry) {
            std::memcpy(b, v.inline_.data() + k * n, n);
        } else if (!readAt(v.at + static_cast<std::int64_t>(k * n), b, n)) {
            return 0;
        }
        return n == 1 ? b[0] : n == 2 ? get16(b, le) : get32(b, le);
    }

    void pairs(const Values& offsets, const Values& lengths, std::int64_t base, bool le, const char* what) {
        if (offsets.count == 0 && lengths.count == 0) return;
        if (offsets.count != lengths.count) fault(std::string(what) + ": offsets and byte counts disagree");
        const std::uint64_t n = std::min(offsets.count, lengths.count);
        if (n > valuesLeft_ / 2) {
            fault(std::string(what) + ": more than the walk reads");
            valuesLeft_ = 0;
            return;
        }
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t off = value(offsets, k, le), len = value(lengths, k, le);
            if (off == 0 && len == 0) continue;
            if (len == 0) {
                // Data whose length is not written down: where the file ends is not known.
                out_.openEnded = true;
                fault(std::string(what) + " without a byte count");
            }
            claim(base + static_cast<std::int64_t>(off), len, what);
        }
    }

    // What makes a range a preview: a tag that names it one (it is taken whatever its bytes, so that a
    // damaged preview fails the check rather than leave it to a thumbnail), a strip of a JPEG
    // compression that begins with a start of image, any other byte value that begins like a JPEG.
    enum class Evidence { Named, StartOfImage, Signature };

    void preview(std::int64_t at, std::uint64_t length, Evidence why) {
        if (length == 0 || at + static_cast<std::int64_t>(length) > limit_) return;
        std::uint8_t b[3];
        if (why != Evidence::Named && (!readAt(at, b, 3) || b[0] != 0xFF || b[1] != 0xD8)) return;
        if (why == Evidence::Signature &&
            (b[2] != 0xFF || length < static_cast<std::uint64_t>(kMinSniffedPreview)))
            return;
        for (const ByteRange& r : out_.previews)
            if (r.at == at) return;
        const ByteRange found{at, static_cast<std::int64_t>(length)};
        if (out_.previews.size() < kMaxPreviews) {
            out_.previews.push_back(found);
            return;
        }
        // Only the largest few are ever tried.
        auto smallest =
            std::min_element(out_.previews.begin(), out_.previews.end(),
                             [](const ByteRange& a, const ByteRange& b) { return a.length < b.length; });
        if (smallest->length < found.length) *smallest = found;
    }

    std::string ascii(const Values& v) {
        std::uint8_t b[64] = {};
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(v.count, sizeof b));
        if (v.inEntry) {
            std::memcpy(b, v.inline_.data(), std::min<std::size_t>(n, 4));
        } else if (!readAt(v.at, b, n)) {
            return {};
        }
        std::string s(reinterpret_cast<const char*>(b), n);
        s.resize(std::strlen(s.c_str()));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

    void makerNote(const Values& v, bool le) {
        std::uint8_t h[18] = {};
        if (v.inEntry || v.count < sizeof h || !readAt(v.at, h, sizeof h)) return;
        auto starts = [&](const char* s, std::size_t n) { return std::memcmp(h, s, n) == 0; };
        auto order = [&](std::size_t k, bool fallback) {
            return h[k] == 'I' && h[k + 1] == 'I' ? true : h[k] == 'M' && h[k + 1] == 'M' ? false : fallback;
        };
        const std::int64_t note = v.at;
        using R = TiffDirectory::Role;
        if (starts("Nikon\0", 6)) {
            // Nikon's third layout: a TIFF header of its own at +10, offsets counted from it.
            const bool nle = order(10, le);
            enqueue(get32(h + 14, nle), note + 10, nle, R::MakerNote, Maker::Nikon);
        } else if (starts("SONY DSC \0\0\0", 12) || starts("SONY CAM \0\0\0", 12)) {
            enqueueAt(note + 12, 0, le, R::MakerNote, Maker::Sony);  // offsets count from the file's header
        } else if (starts("OLYMPUS\0", 8)) {
            // Olympus' second layout: byte order at +8, IFD at +12, offsets counted from the note.
            enqueue(12, note, order(8, le), R::MakerNote, Maker::Olympus);
        } else if (starts("OM SYSTEM\0\0\0", 12)) {
            enqueue(16, note, order(12, le), R::MakerNote, Maker::Olympus);
        } else if (starts("OLYMP\0", 6)) {
            enqueueAt(note + 8, 0, le, R::MakerNote, Maker::Olympus);
        } else if (starts("AOC\0", 4)) {
            // Pentax: byte order at +4 (blank: the file's), IFD at +6, offsets from the file's header.
            enqueueAt(note + 6, 0, order(4, le), R::MakerNote, Maker::Pentax);
        } else if (starts("PENTAX \0", 8)) {
            enqueue(10, note, order(8, le), R::MakerNote, Maker::Pentax);
        } else if (starts("Panasonic\0\0\0", 12)) {
            enqueueAt(note + 12, 0, le, R::MakerNote, Maker::Panasonic);
        } else if (out_.make.rfind("Canon", 0) == 0) {
            // Canon's note is a bare IFD whose offsets count from the file's header.
            enqueueAt(note, 0, le, R::MakerNote, Maker::Canon);
        }
    }

    // Reads one directory; false when it is no directory (which for IFD0 means no TIFF).
    bool directory(const Pending d, bool first) {  // a copy: enqueueing moves pending_
        using R = TiffDirectory::Role;
        const bool inNote = d.role == R::MakerNote;
        if (first) first_ = d.at;
        std::uint8_t c[2];
        if (!readAt(d.at, c, 2)) {
            claim(d.at, 2, "a directory", inNote);
            return false;
        }
        const std::uint32_t count = get16(c, d.le);
        if (count == 0 || count > kMaxEntries) {
            // A maker note of a layout not known here is left as the bytes it is.
            if (!first && !inNote) fault("a directory of " + std::to_string(count) + " entries");
            return false;
        }
        const std::int64_t bytes = 2 + 12 * static_cast<std::int64_t>(count) + 4;
        std::vector<std::uint8_t> e(static_cast<std::size_t>(bytes));
        if (!readAt(d.at, e.data(), e.size())) {
            claim(d.at, static_cast<std::uint64_t>(bytes), "a directory", inNote);
            return false;
        }
        std::uint32_t unknownTypes = 0;
        for (std::uint32_t i = 0; i < count; ++i)
            if (typeSize(get16(e.data() + 4 + 12 * static_cast<std::size_t>(i), d.le)) == 0) ++unknownTypes;
        if (unknownTypes * 2 > count) {
            if (!first && !inNote) fault("a directory of unknown value types");
            return false;
        }
        TiffDirectory dir;
        dir.role = d.role;
        dir.bytes = {d.at, bytes};
        Values strips, stripLengths, tiles, tileLengths;
        std::uint64_t jpegAt = 0, jpegLength = 0, previewAt = 0, previewLength = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* x = e.data() + 2 + 12 * static_cast<std::size_t>(i);
            const std::uint32_t tag = get16(x, d.le), type = get16(x + 2, d.le);
            Values v;
            v.size = typeSize(type);
            if (v.size == 0) continue;
            v.count = get32(x + 4, d.le);
            const std::uint64_t total = v.count * static_cast<std::uint64_t>(v.size);
            v.inEntry = total <= 4;
            if (v.inEntry) {
                std::memcpy(v.inline_.data(), x + 8, 4);
            } else {
                v.at = d.base + get32(x + 8, d.le);
                claim(v.at, total, "a tag's values", inNote);
                if (type == 1 || type == 7) preview(v.at, total, Evidence::Signature);
            }
            const auto first32 = [&] { return static_cast<std::uint32_t>(value(v, 0, d.le)); };
            if (d.role == R::MakerNote) {
                makerNoteTag(d, tag, v);
                continue;
            }
            switch (tag) {
                case 0x00FE:
                    break;
                case 0x0100:
                case 0xA002:
                    dir.width = std::max(dir.width, first32());
                    break;
                case 0x0101:
                case 0xA003:
                    dir.height = std::max(dir.height, first32());
                    break;
                case 0x0103:
                    dir.compression = first32();
                    break;
                case 0x0106:
                    dir.photometric = first32();
                    break;
                case 0x010F:
                    if (out_.make.empty() && d.role == R::Main) out_.make = ascii(v);
                    break;
                case 0x0110:
                    if (out_.model.empty() && d.role == R::Main) out_.model = ascii(v);
                    break;
                case 0x0111:
                    strips = v;
                    break;
                case 0x0117:
                    stripLengths = v;
                    break;
                case 0x0144:
                    tiles = v;
                    break;
                case 0x0145:
                    tileLengths = v;
                    break;
                case 0x0201:
                    jpegAt = value(v, 0, d.le);
                    break;
                case 0x0202:
                    jpegLength = value(v, 0, d.le);
                    break;
                case 0x002E:
                    // Panasonic's JpgFromRaw, in an RW2's IFD0.
                    if (out_.magic == 0x55 && d.role == R::Main && !v.inEntry)
                        preview(v.at, v.count, Evidence::Named);
                    break;
                case 0x0002:
                case 0x0003:
                    // Panasonic's SensorWidth and SensorHeight in an RW2's IFD0 (GPS tags elsewhere).
                    if (out_.magic == 0x55 && d.role == R::Main) {
                        if (tag == 0x0002)
                            dir.width = std::max(dir.width, first32());
                        else
                            dir.height = std::max(dir.height, first32());
                    }
                    break;
                case 0x014A:
                    if (v.count > kMaxDirectories) fault("more SubIFDs than a camera writes");
                    for (std::uint64_t k = 0; k < v.count && k < kMaxDirectories; ++k)
                        enqueue(value(v, k, d.le), d.base, d.le, R::Main, Maker::None);
                    break;
                case 0x8769:
                    enqueue(first32(), d.base, d.le, R::Exif, Maker::None);
                    break;
                case 0x8825:
                    enqueue(first32(), d.base, d.le, R::Gps, Maker::None);
                    break;
                case 0xA005:
                    enqueue(first32(), d.base, d.le, R::Interop, Maker::None);
                    break;
                case 0x927C:
                    if (d.role == R::Exif) makerNote(v, d.le);
                    break;
                case 0xC612:
                    if (d.role == R::Main) out_.dngVersion = true;
                    break;
                case 0xC634:
                    // Sony's SR2Private is a pointer to an IFD; DNG's DNGPrivateData under the same tag is
                    // bytes.
                    if ((type == 4 || type == 13) && v.count == 1)
                        enqueue(first32(), 0, d.le, R::Sr2Private, Maker::Sony);
                    break;
                case 0x7200:
                    if (d.role == R::Sr2Private) previewAt = value(v, 0, d.le);
                    break;
                case 0x7201:
                    if (d.role == R::Sr2Private) previewLength = value(v, 0, d.le);
                    break;
                default:
                    break;
            }
        }
        claim(d.at, static_cast<std::uint64_t>(bytes), "a directory");
        out_.directories.push_back(dir);
        if (d.role == R::MakerNote) {
            flushNote(d);
        } else {
            pairs(strips, stripLengths, d.base, d.le, "a strip");
            pairs(tiles, tileLengths, d.base, d.le, "a tile");
            // Sony's encrypted SR2 sub-IFD: counted, not read.
            if (previewAt != 0)
                claim(d.base + static_cast<std::int64_t>(previewAt), previewLength, "the SR2 sub-IFD");
            // A RAW's main directories hold the sensor data in strips or tiles; those that hold a JPEG
            // preview say so by their compression (6 and 7; 34892 is DNG's lossy JPEG for raw data).
            const bool rawData = dir.photometric == 32803 || dir.photometric == 34892;
            if (!rawData && (dir.compression == 6 || dir.compression == 7) && strips.count == 1 &&
                stripLengths.count == 1)
                preview(d.base + static_cast<std::int64_t>(value(strips, 0, d.le)),
                        value(stripLengths, 0, d.le), Evidence::StartOfImage);
        }
        if (jpegAt != 0) {
            claim(d.base + static_cast<std::int64_t>(jpegAt), jpegLength, "a JPEG stream");
            preview(d.base + static_cast<std::int64_t>(jpegAt), jpegLength, Evidence::Named);
        }
        // The chain goes on from IFD0 and from the SubIFDs; Exif and maker-note IFDs end it.
        if (d.role == R::Main) enqueue(get32(e.data() + bytes - 4, d.le), d.base, d.le, R::Main, Maker::None);
        return true;
    }

    // Maker-note tags worth following: their sub-IFDs and their previews (offsets from the note's base).
    void makerNoteTag(const Pending& d, std::uint32_t tag, const Values& v) {
        const auto at = [&] { return static_cast<std::uint32_t>(value(v, 0, d.le)); };
        switch (d.maker) {
            case Maker::Nikon:
                // The preview IFD, whose JPEGInterchangeFormat counts from the note's own header.
                if (tag == 0x0011) enqueue(at(), d.base, d.le, TiffDirectory::Role::MakerNote, Maker::Nikon);
                if (tag == 0x0201) noteAt_ = at();
                if (tag == 0x0202) noteLength_ = at();
                break;
            case Maker::Olympus:
                // Equipment, CameraSettings, RawDevelopment(2), ImageProcessing, FocusInfo: sub-IFDs,
                // stored as IFD pointers or as UNDEFINED blocks that are the IFD.
                if (tag == 0x2010 || tag == 0x2020 || tag == 0x2030 || tag == 0x2031 || tag == 0x2040 ||
                    tag == 0x2050) {
                    const std::uint64_t off =
                        v.inEntry ? value(v, 0, d.le) : static_cast<std::uint64_t>(v.at - d.base);
                    enqueue(off, d.base, d.le, TiffDirectory::Role::MakerNote, Maker::Olympus);
                }
                // CameraSettings' PreviewImageStart and PreviewImageLength.
                if (tag == 0x0101) noteAt_ = at();
                if (tag == 0x0102) noteLength_ = at();
                break;
            case Maker::Pentax:
                // PreviewImageLength and PreviewImageStart.
                if (tag == 0x0003) noteLength_ = at();
                if (tag == 0x0004) noteAt_ = at();
                break;
            default:
                break;
        }
    }

    void flushNote(const Pending& d) {
        if (noteAt_ != 0 && noteLength_ != 0) {
            claim(d.base + noteAt_, noteLength_, "a maker note's preview", true);
            preview(d.base + noteAt_, noteLength_, Evidence::Named);
        }
        noteAt_ = noteLength_ = 0;
    }

    void checkOverlaps() {
        std::vector<ByteRange> r;
        for (const TiffDirectory& d : out_.directories) r.push_back(d.bytes);
        std::sort(r.begin(), r.end(), [](const ByteRange& a, const ByteRange& b) { return a.at < b.at; });
        for (std::size_t i = 1; i < r.size(); ++i)
            if (r[i].at < r[i - 1].end()) fault("two directories overlap");
    }

    ByteSource& src_;
    std::int64_t limit_;
    TiffLayout out_;
    std::vector<Pending> pending_;
    std::int64_t first_ = -1;
    std::uint64_t valuesLeft_ = kMaxValues;
    std::int64_t noteAt_ = 0, noteLength_ = 0;
};

}  // namespace

bool beginsTiffRaw(const std::uint8_t* h, std::size_t n) {
    if (n < 8) return false;
    const bool le = h[0] == 'I' && h[1] == 'I';
    if (!le && !(h[0] == 'M' && h[1] == 'M')) return false;
    const std::uint32_t magic = get16(h + 2, le);
    // TIFF's 42; Panasonic's 0x55 ("IIU\0"); Olympus' "RO" and "RS" ("IIRO", "IIRS", "MMOR").
    if (magic != 42 && magic != 0x55 && magic != 0x4F52 && magic != 0x5352) return false;
    const std::uint32_t ifd0 = get32(h + 4, le);
    return ifd0 >= 8;
}

TiffLayout walkTiffDirectories(ByteSource& src, std::int64_t limit) {
    return Walk(src, limit).run();
}

}  // namespace quarrix::formats
