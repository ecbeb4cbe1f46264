// A CR3 is ftyp ("crx "), moov, uuid boxes and mdat. moov holds Canon's uuid box (85c0b687-...) with
// the TIFF metadata (CMT1-4) and a 160x120 thumbnail (THMB), and one trak per image whose sample
// tables point into mdat (track 1: the full-size JPEG; then the raw images). A uuid box eaf42b5e-...
// holds the 1620x1080 preview (PRVW). The box walk here is CR3's own: bounded at every level.
#include "engine/formats/cr3.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "engine/formats/raw_preview.h"

namespace quarrix::formats {

namespace {

constexpr int kMaxTopBoxes = 64;
constexpr int kMaxChildBoxes = 256;
constexpr std::uint64_t kMaxSamples = 64;  // a CR3 track holds one image

constexpr std::array<std::uint8_t, 16> kCanonUuid = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                                     0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
constexpr std::array<std::uint8_t, 16> kPreviewUuid = {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                                       0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};

std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | p[k];
    return v;
}

struct Box {
    std::string type;
    std::int64_t at = 0, payload = 0, end = 0;
};

// The box at `at`, which must end by `end`; false when there is none (no header, a type that is no
// four-character code, a size below its header or past `end`).
bool readBox(ByteSource& src, std::int64_t at, std::int64_t end, Box& out) {
    std::uint8_t h[16];
    if (at < 0 || end - at < 8 || src.read(at, h, 8) != 8) return false;
    for (int k = 4; k < 8; ++k)
        if (h[k] < 0x20 || h[k] > 0x7E) return false;
    std::uint64_t size = be(h, 4);
    std::int64_t header = 8;
    if (size == 1) {
        if (end - at < 16 || src.read(at + 8, h + 8, 8) != 8) return false;
        size = be(h + 8, 8);
        header = 16;
    }
    if (size < static_cast<std::uint64_t>(header) || size > static_cast<std::uint64_t>(end - at))
        return false;
    out.type.assign(reinterpret_cast<const char*>(h + 4), 4);
    out.at = at;
    out.payload = at + header;
    out.end = at + static_cast<std::int64_t>(size);
    return true;
}

// The boxes that fill [from, to) exactly; false when they do not.
bool children(ByteSource& src, std::int64_t from, std::int64_t to, std::vector<Box>& out) {
    out.clear();
    for (std::int64_t at = from; at < to;) {
        if (out.size() == kMaxChildBoxes) return false;
        Box b;
        if (!readBox(src, at, to, b)) return false;
        out.push_back(b);
        at = b.end;
    }
    return true;
}

const Box* find(const std::vector<Box>& boxes, const char* type) {
    for (const Box& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

bool uuidIs(ByteSource& src, const Box& b, const std::array<std::uint8_t, 16>& uuid) {
    std::uint8_t u[16];
    return b.type == "uuid" && b.end - b.payload >= 16 && src.read(b.payload, u, 16) == 16 &&
           std::memcmp(u, uuid.data(), 16) == 0;
}

// Whether a box of this type may stand at a CR3's top level; anything else is the next file.
bool topLevelType(const std::string& t) {
    return t == "moov" || t == "uuid" || t == "mdat" || t == "free" || t == "skip";
}

bool beginsCr3(const std::uint8_t* h, std::size_t n) {
    return n >= 12 && std::memcmp(h + 4, "ftyp", 4) == 0 && std::memcmp(h + 8, "crx ", 4) == 0;
}

struct Cr3Walk {
    ByteSource& src;
    std::int64_t limit;
    std::vector<ByteRange> previews;
    std::int32_t width = 0, height = 0;
    std::string fault;

    void fail(const char* why) {
        if (fault.empty()) fault = why;
    }

    // A JPEG of at most `length` bytes at `at`: where a box names it one it is taken whatever its
    // bytes (a damaged preview then fails the check); elsewhere only when it begins FF D8 FF.
    void jpegAt(std::int64_t at, std::int64_t length, bool named) {
        std::uint8_t m[3];
        if (length <= 3 || at + length > limit) return;
        if (named || (src.read(at, m, 3) == 3 && m[0] == 0xFF && m[1] == 0xD8 && m[2] == 0xFF))
            previews.push_back({at, length});
    }

    void canonBox(const Box& uuid) {
        std::vector<Box> boxes;
        if (!children(src, uuid.payload + 16, uuid.end, boxes))
            return fail("Canon's metadata box is no boxes");
        if (const Box* cmt = find(boxes, "CMT1")) {
            std::uint8_t h[4];
            if (src.read(cmt->payload, h, 4) != 4 ||
                !(std::memcmp(h, "II*\0", 4) == 0 || std::memcmp(h, "MM\0*", 4) == 0))
                fail("CMT1 holds no TIFF header");
        }
        if (const Box* thmb = find(boxes, "THMB")) {
            // Version and flags, width, height, JPEG size, two reserved shorts: the JPEG at +16.
            std::uint8_t f[12];
            if (thmb->end - thmb->payload >= 16 && src.read(thmb->payload, f, 12) == 12) {
                const std::int64_t size = static_cast<std::int64_t>(be(f + 8, 4));
                jpegAt(thmb->payload + 16, std::min(size, thmb->end - thmb->payload - 16), true);
            }
        }
    }

    // One image track: its sample description's size and its samples, each of which must lie in mdat.
    void track(const Box& trak, const std::vector<Box>& mdats, bool first) {
        std::vector<Box> level;
        if (!children(src, trak.payload, trak.end, level)) return fail("a track is no boxes");
        for (const char* path : {"mdia", "minf", "stbl"}) {
            const Box* next = find(level, path);
            if (!next) return fail("a track without its sample table");
            const Box b = *next;
            if (!children(src, b.payload, b.end, level)) return fail("a track is no boxes");
        }
        const Box* stsd = find(level, "stsd");
        const Box* stsz = find(level, "stsz");
        const Box* co64 = find(level, "co64");
        const Box* stco = find(level, "stco");
        if (!stsd || !stsz || (!co64 && !stco)) return fail("a track without its sample table");
        // stsd: version, flags, entry count, then a visual sample entry whose width and height
        // follow 24 bytes after its header.
        std::uint8_t e[8 + 8 + 24 + 4];
        if (stsd->end - stsd->payload >= static_cast<std::int64_t>(sizeof e) &&
            src.read(stsd->payload, e, sizeof e) == sizeof e && std::memcmp(e + 12, "CRAW", 4) == 0) {
            width = std::max<std::int32_t>(width, static_cast<std::int32_t>(be(e + 8 + 8 + 24, 2)));
            height = std::max<std::int32_t>(height, static_cast<std::int32_t>(be(e + 8 + 8 + 26, 2)));
        }
        std::uint8_t z[12];
        if (stsz->end - stsz->payload < 12 || src.read(stsz->payload, z, 12) != 12)
            return fail("a short stsz");
        const std::uint64_t fixedSize = be(z + 4, 4), samples = be(z + 8, 4);
        const Box& co = co64 ? *co64 : *stco;
        const int offsetBytes = co64 ? 8 : 4;
        std::uint8_t c[8];
        if (co.end - co.payload < 8 || src.read(co.payload, c, 8) != 8)
            return fail("a short chunk offset table");
        const std::uint64_t chunks = be(c + 4, 4);
        // Every chunk starts inside mdat; where a track has a sample a chunk (each image track of a
        // CR3 does) the sample lies inside it too.
        const bool samplePerChunk = samples == chunks;
        const std::uint64_t n = std::min(chunks, kMaxSamples);
        for (std::uint64_t k = 0; k < n; ++k) {
            std::uint8_t v[8];
            std::uint64_t size = samplePerChunk ? fixedSize : 0;
            if (samplePerChunk && size == 0) {
                const std::int64_t at = stsz->payload + 12 + static_cast<std::int64_t>(4 * k);
                if (at + 4 > stsz->end || src.read(at, v, 4) != 4) return fail("a short stsz");
                size = be(v, 4);
            }
            const std::int64_t at = co.payload + 8 + static_cast<std::int64_t>(offsetBytes * k);
            if (at + offsetBytes > co.end || src.read(at, v, static_cast<std::size_t>(offsetBytes)) !=
                                                 static_cast<std::size_t>(offsetBytes))
                return fail("a short chunk offset table");
            const std::uint64_t offset = be(v, offsetBytes);
            const bool inside = std::any_of(mdats.begin(), mdats.end(), [&](const Box& m) {
                return offset >= static_cast<std::uint64_t>(m.payload) &&
                       offset <= static_cast<std::uint64_t>(m.end) &&
                       size <= static_cast<std::uint64_t>(m.end) - offset;
            });
            if (!inside) return fail("a track's sample outside mdat");
            // The first track's samples are the full-size JPEG.
            if (samplePerChunk)
                jpegAt(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(size), first);
        }
    }

    void previewBox(const Box& uuid) {
        // Eight bytes of its own after the uuid, then the PRVW box: reserved, width, height,
        // reserved, JPEG size, the JPEG at +16.
        // A layout not met here leaves the file to its other JPEGs.
        Box prvw;
        if (!readBox(src, uuid.payload + 16 + 8, uuid.end, prvw) || prvw.type != "PRVW") return;
        std::uint8_t f[16];
        if (prvw.end - prvw.payload < 16 || src.read(prvw.payload, f, 16) != 16) return;
        const std::int64_t size = static_cast<std::int64_t>(be(f + 12, 4));
        jpegAt(prvw.payload + 16, std::min(size, prvw.end - prvw.payload - 16), true);
    }
};

class Cr3Format final : public Format {
public:
    FileKind kind() const override { return FileKind::Raw; }
    std::string_view name() const override { return "CR3"; }
    bool recognises(const std::uint8_t* head, std::size_t n) const override { return beginsCr3(head, n); }

    FileEnd findEnd(ByteSource& src, std::int64_t maxLength) const override {
        const std::int64_t limit = std::min(src.size(), maxLength);
        std::uint8_t h[12];
        if (src.read(0, h, 12) != 12 || !beginsCr3(h, 12)) return {};
        std::int64_t at = 0;
        for (int k = 0; k < kMaxTopBoxes && at < limit; ++k) {
            Box b;
            if (!readBox(src, at, std::numeric_limits<std::int64_t>::max(), b)) {
                // A size running to the file's end (0) is no size a camera writes: the end is unknown.
                std::uint8_t s[8];
                if (k > 0 && src.read(at, s, 8) == 8 && be(s, 4) == 0 &&
                    topLevelType(std::string(reinterpret_cast<const char*>(s + 4), 4)))
                    return {limit, true};
                break;
            }
            if (k > 0 && !topLevelType(b.type)) break;
            if (b.end > limit) return {limit, true};
            at = b.end;
        }
        return {at, false};
    }

    FileCheck check(ByteSource& src, std::int64_t length, const ImageDecoders& decoders) const override {
        FileCheck c;
        c.extension = "CR3";
        const std::int64_t limit = std::min(src.size(), length);
        c.partial = src.damagedIn(0, limit);
        std::vector<Box> top;
        for (std::int64_t at = 0; at < limit && top.size() < kMaxTopBoxes;) {
            Box b;
            if (!readBox(src, at, limit, b)) break;
            top.push_back(b);
            at = b.end;
        }
        if (top.empty() || top.front().type != "ftyp") {
            c.why = "no ftyp box";
            return c;
        }
        if (top.back().end != limit) {
            c.why = "the boxes do not fill the file";
            return c;
        }
        std::vector<Box> mdats;
        int moovs = 0;
        for (const Box& b : top) {
            if (b.type == "mdat") mdats.push_back(b);
            moovs += b.type == "moov";
        }
        if (moovs != 1 || mdats.empty()) {
            c.why = moovs != 1 ? "not one moov box" : "no mdat box";
            return c;
        }
        Cr3Walk walk{src, limit, {}, 0, 0, {}};
        std::vector<Box> moov;
        if (!children(src, find(top, "moov")->payload, find(top, "moov")->end, moov))
            walk.fail("moov is no boxes");
        int tracks = 0;
        for (const Box& b : moov) {
            if (uuidIs(src, b, kCanonUuid)) walk.canonBox(b);
            if (b.type == "trak") {
                ++tracks;
                walk.track(b, mdats, tracks == 1);
            }
        }
        if (tracks == 0) walk.fail("moov holds no track");
        for (const Box& b : top)
            if (uuidIs(src, b, kPreviewUuid)) walk.previewBox(b);
        c.width = walk.width;
        c.height = walk.height;
        c.picture = decodeLargestPreview(src, limit, walk.previews, decoders);
        if (c.picture) {
            c.width = std::max(c.width, c.picture->width);
            c.height = std::max(c.height, c.picture->height);
        }
        if (!walk.fault.empty()) {
            c.why = walk.fault;
            return c;
        }
        if (!c.picture) {
            c.why = walk.previews.empty() ? "no JPEG preview" : "no JPEG preview decodes";
            return c;
        }
        c.ok = true;
        takeDataCheck(c, decoders.checkRawData(src, limit));
        return c;
    }
};

}  // namespace

const Format& cr3Format() {
    static const Cr3Format format;
    return format;
}

}  // namespace quarrix::formats
