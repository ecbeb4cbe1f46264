// Where a JPEG says it ends, when that is past its first end marker: phones append further pictures
// (the gain map of an HDR photo, the second view of a stereo photo) through an MPF index in APP2, and
// motion photos append their video, declared in the XMP (a Container directory of item lengths, or
// the older MicroVideoOffset) or closed by Samsung's SEF trailer. All of it is the photo's.
#include "engine/jpeg/declared_end.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quarrix {

namespace {

std::uint32_t get32(const std::uint8_t* p, bool little) {
    return little ? (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                     std::uint32_t{p[3]} << 24)
                  : (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
                     std::uint32_t{p[3]});
}
std::uint16_t get16(const std::uint8_t* p, bool little) {
    return little ? static_cast<std::uint16_t>(p[0] | p[1] << 8)
                  : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

bool startsJpeg(const std::uint8_t* c, std::int64_t at, std::int64_t size) {
    return at >= 0 && at + 2 <= size && c[at] == 0xFF && c[at + 1] == 0xD8;
}
bool startsIsoFile(const std::uint8_t* c, std::int64_t at, std::int64_t size) {
    return at >= 0 && at + 8 <= size && std::memcmp(c + at + 4, "ftyp", 4) == 0;
}

// The end of the furthest picture the MPF index lists, each checked to begin with a start marker
// where it is declared; 0 when the index lists none, -1 when one lies past the bytes at hand.
std::int64_t mpfEnd(const std::uint8_t* c, std::int64_t tiff, std::int64_t segmentEnd, std::int64_t size) {
    const std::int64_t n = segmentEnd - tiff;
    if (n < 8) return 0;
    const std::uint8_t* t = c + tiff;
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M')) return 0;
    const std::int64_t ifd = get32(t + 4, little);
    if (ifd + 2 > n) return 0;
    const int count = get16(t + ifd, little);
    std::int64_t end = 0;
    for (int i = 0; i < count && ifd + 2 + (i + 1) * 12 <= n; ++i) {
        const std::uint8_t* entry = t + ifd + 2 + i * 12;
        if (get16(entry, little) != 0xB002) continue;
        const std::int64_t bytes = get32(entry + 4, little), at = get32(entry + 8, little);
        if (bytes % 16 != 0 || at + bytes > n) return 0;
        for (std::int64_t k = 0; k < bytes / 16; ++k) {
            const std::uint8_t* mp = t + at + k * 16;
            const std::int64_t length = get32(mp + 4, little), offset = get32(mp + 8, little);
            if (offset == 0) continue;  // the first picture, this one
            const std::int64_t start = tiff + offset;
            if (start + length > size) return -1;
            if (!startsJpeg(c, start, size)) return 0;
            end = std::max(end, start + length);
        }
    }
    return end;
}

// The number after name= (attribute) or inside <name> (element), from at; -1 when there is none
// before stop.
std::int64_t xmpNumber(std::string_view xmp, std::string_view name, std::size_t at, std::size_t stop) {
    for (std::size_t p = xmp.find(name, at); p != std::string_view::npos && p < stop;
         p = xmp.find(name, p + 1)) {
        std::size_t q = p + name.size();
        if (q < xmp.size() && xmp[q] == '=') ++q;
        if (q < xmp.size() && (xmp[q] == '"' || xmp[q] == '\'' || xmp[q] == '>'))
            ++q;
        else
            continue;
        std::int64_t v = 0;
        std::size_t digits = 0;
        while (q < xmp.size() && xmp[q] >= '0' && xmp[q] <= '9' && digits < 12)
            v = v * 10 + (xmp[q++] - '0'), ++digits;
        if (digits > 0) return v;
    }
    return -1;
}

// What follows the primary picture by the XMP's Container directory: each item after the first (the
// primary) lies, with its padding, right after the one before. 0 when there is no directory, -1 when
// an item lies past the bytes at hand.
std::int64_t containerEnd(const std::uint8_t* c, std::string_view xmp, std::int64_t primaryEnd,
                          std::int64_t size) {
    const std::size_t dir = xmp.find("Container:Directory");
    if (dir == std::string_view::npos) return 0;
    const std::size_t stop = std::min(xmp.find("</Container:Directory", dir), xmp.size());
    std::int64_t at = primaryEnd;
    int item = 0;
    for (std::size_t li = xmp.find("<rdf:li", dir); li < stop; li = xmp.find("<rdf:li", li + 1), ++item) {
        const std::size_t next = std::min(xmp.find("<rdf:li", li + 1), stop);
        const std::size_t mime = xmp.find("Item:Mime", li);
        const std::string_view kind = mime < next ? xmp.substr(mime, 40) : std::string_view{};
        const std::int64_t length = xmpNumber(xmp, "Item:Length", li, next);
        const std::int64_t padding = std::max<std::int64_t>(xmpNumber(xmp, "Item:Padding", li, next), 0);
        if (item == 0) continue;
        if (length <= 0) return 0;
        if (at + length > size) return -1;
        if (kind.find("jpeg") != std::string_view::npos && !startsJpeg(c, at, size)) return 0;
        if ((kind.find("mp4") != std::string_view::npos ||
             kind.find("quicktime") != std::string_view::npos) &&
            !startsIsoFile(c, at, size))
            return 0;
        at += length + padding;
    }
    return item > 1 ? at : 0;
}

// Samsung's trailer: blocks after the picture, then an SEFH directory, closed by its length and
// "SEFT". The first block's marker is right at from; the trailer's own length bounds the search.
std::int64_t sefEnd(const std::uint8_t* c, std::int64_t from, std::int64_t size) {
    if (from + 4 > size || c[from] != 0 || c[from + 1] != 0 || c[from + 3] != 0x0A) return 0;
    for (std::int64_t p = from + 8; p + 4 <= size; ++p) {
        if (c[p] != 'S' || std::memcmp(c + p, "SEFT", 4) != 0) continue;
        const std::int64_t length = get32(c + p - 4, true), head = p - 4 - length;
        if (head >= from && std::memcmp(c + head, "SEFH", 4) == 0) return p + 4;
    }
    return -1;
}

}  // namespace

DeclaredEnd declaredJpegEnd(const std::uint8_t* c, std::int64_t from, std::int64_t eoiEnd,
                            std::int64_t size) {
    DeclaredEnd result{eoiEnd, false};
    if (from < 0 || eoiEnd > size || from + 4 > eoiEnd) return result;
    std::int64_t mpf = 0, container = 0, microVideo = -1;
    bool beyond = false;
    // The header's segments, up to the first scan.
    for (std::int64_t p = from + 2; p + 4 <= eoiEnd && c[p] == 0xFF;) {
        const std::uint8_t marker = c[p + 1];
        if (marker == 0xFF) {
            ++p;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;
        const std::int64_t length = c[p + 2] << 8 | c[p + 3], body = p + 4, end = p + 2 + length;
        if (length < 2 || end > eoiEnd) break;
        if (marker == 0xE2 && end - body >= 8 && std::memcmp(c + body, "MPF\0", 4) == 0) {
            mpf = mpfEnd(c, body + 4, end, size);
            beyond = beyond || mpf < 0;
        } else if (marker == 0xE1 && end - body > 29 &&
                   std::memcmp(c + body, "http://ns.adobe.com/xap/1.0/", 29) == 0) {
            const std::string_view xmp(reinterpret_cast<const char*>(c + body + 29),
                                       static_cast<std::size_t>(end - body - 29));
            container = containerEnd(c, xmp, eoiEnd, size);
            beyond = beyond || container < 0;
            microVideo = xmpNumber(xmp, "GCamera:MicroVideoOffset", 0, xmp.size());
        }
        p = end;
    }
    std::int64_t end = std::max({eoiEnd, mpf, container});
    // The older motion photos give how far from the file's end their video begins: it follows
    // whatever pictures the file carries.
    if (container <= 0 && microVideo > 0) {
        if (end + microVideo > size)
            beyond = true;
        else if (startsIsoFile(c, end, size))
            end += microVideo;
    }
    const std::int64_t sef = sefEnd(c, end, size);
    if (sef < 0) beyond = true;
    end = std::max(end, sef);
    result.end = end;
    result.beyond = beyond;
    return result;
}

}  // namespace quarrix
