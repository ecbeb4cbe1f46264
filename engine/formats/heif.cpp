#include "engine/formats/heif.h"

#include <algorithm>
#include <string>

#include "engine/formats/iso_boxes.h"

namespace quarrix::formats {

namespace {

// The meta box holds item locations and properties, a few kilobytes in a phone's file; more than
// this is no meta box of a photo.
constexpr std::int64_t kMaxMetaBytes = std::int64_t{16} << 20;
// Files up to this size are read whole and decoded; larger ones are checked by their structure.
constexpr std::int64_t kMaxDecodeBytes = std::int64_t{256} << 20;
constexpr std::uint32_t kMaxItems = 1 << 16;
constexpr std::uint32_t kMaxExtentsPerItem = 1 << 12;
constexpr std::uint64_t kFarAway = std::uint64_t{1} << 48;

bool isAvifBrand(std::uint32_t b) {
    return b == fourcc("avif") || b == fourcc("avis");
}

bool isHeifBrand(std::uint32_t b) {
    static constexpr std::uint32_t brands[] = {fourcc("heic"), fourcc("heix"), fourcc("heim"), fourcc("heis"),
                                               fourcc("hevc"), fourcc("hevx"), fourcc("mif1"), fourcc("msf1"),
                                               fourcc("avif"), fourcc("avis")};
    return std::find(std::begin(brands), std::end(brands), b) != std::end(brands);
}

bool belongsToHeif(std::uint32_t type) {
    static constexpr std::uint32_t types[] = {fourcc("ftyp"), fourcc("meta"), fourcc("mdat"), fourcc("free"),
                                              fourcc("skip"), fourcc("uuid"), fourcc("moov"), fourcc("moof"),
                                              fourcc("mfra"), fourcc("idat"), fourcc("wide")};
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// A phone maker's own top-level boxes after the picture's (a motion photo's video in 'mpvd', its
// trailer in 'sefd'): four lower-case letters or digits, taken when the whole box lies on the card.
bool makersBox(std::uint32_t type) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<char>(type >> shift & 0xFF);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

struct Extent {
    std::uint64_t offset = 0;  // from the file's start (method 0) or the idat body's (method 1)
    std::uint64_t length = 0;  // 0: to the end of the file or idat, as the standard allows
};

struct Item {
    std::uint32_t id = 0;
    int method = 0;                   // 0 file offsets, 1 inside idat, 2 inside another item
    std::uint16_t dataReference = 0;  // 0: this file
    std::vector<Extent> extents;
};

struct Layout {
    bool sound = false;  // meta, pitm and iloc read without a fault
    std::uint32_t primary = 0;
    std::vector<Item> items;
    std::int64_t idatSize = -1;
    std::int32_t width = 0, height = 0;  // the primary's ispe
    std::string why;
};

bool readIloc(Span s, std::vector<Item>& items) {
    ByteCursor c(s);
    const std::uint8_t version = c.u8();
    c.skip(3);
    const std::uint8_t sizes = c.u8(), more = c.u8();
    const int offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = more >> 4;
    const int indexSize = version == 1 || version == 2 ? more & 15 : 0;
    auto validWidth = [](int w) { return w == 0 || w == 4 || w == 8; };
    if (version > 2 || !validWidth(offsetSize) || !validWidth(lengthSize) || !validWidth(baseSize) ||
        !validWidth(indexSize))
        return false;
    const std::uint32_t count = version < 2 ? c.u16() : c.u32();
    if (count > kMaxItems) return false;
    for (std::uint32_t i = 0; i < count && !c.failed(); ++i) {
        Item item;
        item.id = version < 2 ? c.u16() : c.u32();
        if (version == 1 || version == 2) item.method = c.u16() & 15;
        item.dataReference = c.u16();
        const std::uint64_t base = c.be(baseSize);
        const std::uint16_t extents = c.u16();
        if (extents > kMaxExtentsPerItem) return false;
        for (std::uint16_t e = 0; e < extents && !c.failed(); ++e) {
            c.be(indexSize);
            const std::uint64_t offset = c.be(offsetSize), length = c.be(lengthSize);
            // Sums past 2^48 lie past any card and would wrap below: pin them far away.
            const std::uint64_t at = base > kFarAway || offset > kFarAway ? kFarAway : base + offset;
            item.extents.push_back({at, std::min(length, kFarAway)});
        }
        items.push_back(std::move(item));
    }
    return !c.failed();
}

// The ispe (image spatial extents) property associated with item in ipma.
bool primarySize(Span iprp, std::uint32_t item, std::int32_t& width, std::int32_t& height) {
    const Span ipco = findPath(iprp, {fourcc("ipco")});
    const Span ipma = findPath(iprp, {fourcc("ipma")});
    if (ipco.empty() || ipma.empty()) return false;
    const ChildBoxes properties = childBoxes(ipco.data, ipco.size);
    ByteCursor c(ipma);
    const std::uint8_t version = c.u8();
    const std::uint32_t flags = static_cast<std::uint32_t>(c.be(2)) << 8 | c.u8();
    const std::uint32_t entries = c.u32();
    if (entries > kMaxItems) return false;
    for (std::uint32_t i = 0; i < entries && !c.failed(); ++i) {
        const std::uint32_t id = version < 1 ? c.u16() : c.u32();
        const std::uint8_t n = c.u8();
        for (std::uint8_t k = 0; k < n && !c.failed(); ++k) {
            const std::uint32_t index = flags & 1 ? c.u16() & 0x7fff : c.u8() & 0x7f;
            if (id != item || index == 0 || index > properties.boxes.size()) continue;
            const Box& p = properties.boxes[index - 1];
            if (p.type != fourcc("ispe")) continue;
            ByteCursor e(ipco.body(p));
            e.skip(4);
            const std::uint32_t w = e.u32(), h = e.u32();
            if (e.failed() || w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return false;
            width = static_cast<std::int32_t>(w);
            height = static_cast<std::int32_t>(h);
            return true;
        }
    }
    return false;
}

Layout readLayout(ByteSource& src, const TopLevelBoxes& top) {
    Layout out;
    auto meta = std::find_if(top.boxes.begin(), top.boxes.end(),
                             [](const Box& b) { return b.type == fourcc("meta"); });
    if (meta == top.boxes.end()) {
        out.why = "no meta box";
        return out;
    }
    if (meta->bodySize() > kMaxMetaBytes || meta->bodySize() < 4) {
        out.why = "a meta box of no plausible size";
        return out;
    }
    const std::vector<std::uint8_t> bytes =
        readExactly(src, meta->bodyOffset(), static_cast<std::size_t>(meta->bodySize()));
    if (bytes.empty()) {
        out.why = "the meta box could not be read";
        return out;
    }
    // meta is a full box: its children follow version and flags.
    const Span body{bytes.data() + 4, bytes.size() - 4};
    const ChildBoxes children = childBoxes(body.data, body.size);
    const Box* pitm = findBox(children, fourcc("pitm"));
    const Box* iloc = findBox(children, fourcc("iloc"));
    if (!pitm || !iloc) {
        out.why = pitm ? "no item locations (iloc)" : "no primary item (pitm)";
        return out;
    }
    ByteCursor p(body.body(*pitm));
    const std::uint8_t version = p.u8();
    p.skip(3);
    out.primary = version == 0 ? p.u16() : p.u32();
    if (p.failed() || !readIloc(body.body(*iloc), out.items)) {
        out.why = "unreadable pitm or iloc";
        return out;
    }
    if (const Box* idat = findBox(children, fourcc("idat"))) out.idatSize = idat->bodySize();
    if (const Box* iprp = findBox(children, fourcc("iprp")))
        primarySize(body.body(*iprp), out.primary, out.width, out.height);
    out.sound = true;
    return out;
}

// The largest end of the extents that lie in the file itself; 0 when none does.
std::uint64_t largestFileExtentEnd(const Layout& layout) {
    std::uint64_t end = 0;
    for (const Item& item : layout.items) {
        if (item.method != 0 || item.dataReference != 0) continue;
        for (const Extent& e : item.extents) end = std::max(end, e.offset + e.length);
    }
    return end;
}

// Whether the primary item's bytes are where the file holds them.
bool primaryInside(const Layout& layout, std::int64_t length) {
    for (const Item& item : layout.items) {
        if (item.id != layout.primary) continue;
        if (item.extents.empty()) return false;
        for (const Extent& e : item.extents) {
            const std::uint64_t end = e.offset + e.length;
            if (item.method == 0 && end > static_cast<std::uint64_t>(length)) return false;
            if (item.method == 1 &&
                (layout.idatSize < 0 || end > static_cast<std::uint64_t>(layout.idatSize)))
                return false;
        }
        return true;
    }
    return false;
}

std::string extensionOf(const std::vector<std::uint32_t>& brands) {
    if (brands.empty()) return "HEIC";
    if (isAvifBrand(brands[0])) return "AVIF";
    if (brands[0] != fourcc("mif1") && brands[0] != fourcc("msf1") && isHeifBrand(brands[0])) return "HEIC";
    return std::any_of(brands.begin(), brands.end(), isAvifBrand) ? "AVIF" : "HEIC";
}

class HeifFormat final : public Format {
public:
    FileKind kind() const override { return FileKind::Heif; }
    std::string_view name() const override { return "HEIF"; }

    bool recognises(const std::uint8_t* head, std::size_t n) const override {
        return isHeifBrandSet(ftypBrands(head, n));
    }

    FileEnd findEnd(ByteSource& src, std::int64_t maxLength) const override {
        const TopLevelBoxes top = walkTopLevelBoxes(src, maxLength, belongsToHeif, 1 << 16, makersBox);
        if (top.end <= 0) return {};
        FileEnd out{top.end, top.pastEnd || top.tooMany};
        const Layout layout = readLayout(src, top);
        // An item past the boxes' end: the file goes on in clusters elsewhere, or was cut.
        if (layout.sound && largestFileExtentEnd(layout) > static_cast<std::uint64_t>(top.end))
            out.partial = true;
        return out;
    }

    FileCheck check(ByteSource& src, std::int64_t length, const ImageDecoders& decoders) const override {
        FileCheck out;
        std::uint8_t head[8 + 8 + 4 * 64] = {};
        const std::size_t got = src.read(0, head, sizeof head);
        const std::vector<std::uint32_t> brands = ftypBrands(head, got);
        out.extension = extensionOf(brands);
        const TopLevelBoxes top = walkTopLevelBoxes(src, length, belongsToHeif, 1 << 16, makersBox);
        const Layout layout = readLayout(src, top);
        if (!layout.sound) {
            out.why = layout.why;
            return out;
        }
        out.width = layout.width;
        out.height = layout.height;
        if (largestFileExtentEnd(layout) > static_cast<std::uint64_t>(length)) out.partial = true;
        if (!primaryInside(layout, length)) {
            out.why = "the primary image lies outside the file";
            return out;
        }
        if (length > kMaxDecodeBytes) {
            out.ok = layout.width > 0 && layout.height > 0;
            if (!out.ok) out.why = "no size for the primary image";
            return out;
        }
        const std::vector<std::uint8_t> bytes = readExactly(src, 0, static_cast<std::size_t>(length));
        if (bytes.empty()) {
            out.why = "the file could not be read";
            return out;
        }
        out.picture = decoders.decodeHeif(bytes.data(), bytes.size());
        if (!out.picture) {
            out.why = "the primary image does not decode";
            return out;
        }
        out.width = out.picture->width;
        out.height = out.picture->height;
        out.ok = true;
        return out;
    }
};

}  // namespace

bool isHeifBrandSet(const std::vector<std::uint32_t>& brands) {
    if (brands.empty() || brands[0] == fourcc("crx ")) return false;
    return std::any_of(brands.begin(), brands.end(), isHeifBrand);
}

const Format& heifFormat() {
    static const HeifFormat format;
    return format;
}

}  // namespace quarrix::formats
