#include "engine/formats/tiff_raw.h"

#include <algorithm>

#include "engine/formats/raw_preview.h"

namespace quarrix::formats {

namespace {

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

class TiffRawFormat final : public Format {
public:
    FileKind kind() const override { return FileKind::Raw; }
    std::string_view name() const override { return "TIFF RAW"; }

    bool recognises(const std::uint8_t* head, std::size_t n) const override { return beginsTiffRaw(head, n); }

    FileEnd findEnd(ByteSource& src, std::int64_t maxLength) const override {
        const std::int64_t limit = std::min(src.size(), maxLength);
        const TiffLayout layout = walkTiffDirectories(src, limit);
        if (!layout.sound) return {};
        // Past the limit, or data of no stated length: the file is kept to the limit, as found.
        if (layout.end > limit || layout.openEnded) return {limit, true};
        // TIFF keeps its data on word boundaries, and a writer pads the file to an even length: the
        // pad byte after the furthest byte a directory points at is the file's own.
        if (layout.end % 2 == 1 && layout.end < limit) return {layout.end + 1, false};
        return {layout.end, false};
    }

    std::vector<std::int64_t> embeddedJpegStarts(ByteSource& src, std::int64_t length) const override {
        const TiffLayout layout = walkTiffDirectories(src, std::min(src.size(), length));
        std::vector<std::int64_t> out;
        for (const ByteRange& r : layout.previews) out.push_back(r.at);
        return out;
    }

    FileCheck check(ByteSource& src, std::int64_t length, const ImageDecoders& decoders) const override {
        FileCheck c;
        const std::int64_t limit = std::min(src.size(), length);
        const TiffLayout layout = walkTiffDirectories(src, limit);
        c.extension = tiffRawExtension(layout);
        if (!layout.sound) {
            c.why = "no TIFF directory at the start";
            return c;
        }
        c.partial = src.damagedIn(0, limit);
        for (const TiffDirectory& d : layout.directories) {
            c.width = std::max<std::int32_t>(
                c.width, static_cast<std::int32_t>(std::min<std::uint32_t>(d.width, 1u << 20)));
            c.height = std::max<std::int32_t>(
                c.height, static_cast<std::int32_t>(std::min<std::uint32_t>(d.height, 1u << 20)));
        }
        c.picture = decodeLargestPreview(src, limit, layout.previews, decoders);
        if (c.picture) {
            c.width = std::max(c.width, c.picture->width);
            c.height = std::max(c.height, c.picture->height);
        }
        if (!layout.faults.empty()) {
            c.why = layout.faults.front();
            return c;
        }
        // Nothing is claimed without a preview that decodes, a plain TIFF no more than a RAW: a TIFF
        // with no JPEG in it (a scan, a document) is no photo this check can vouch for.
        if (!c.picture) {
            c.why = layout.previews.empty() ? "no JPEG preview" : "no JPEG preview decodes";
            return c;
        }
        c.ok = true;
        takeDataCheck(c, decoders.checkRawData(src, limit));
        return c;
    }
};

}  // namespace

std::string tiffRawExtension(const TiffLayout& t) {
    const std::string& make = t.make;
    // DNG 1.4: DNGVersion is required in IFD0, whichever camera or converter wrote the file.
    if (t.dngVersion) return "DNG";
    // Olympus writes "IIRO" or "MMOR" (and "IIRS" on some models) where TIFF has 42.
    if (t.magic == 0x4F52 || t.magic == 0x5352) return "ORF";
    // Panasonic writes 0x55 ("IIU\0") where TIFF has 42; Leica's cameras built with Panasonic write
    // the same file as RWL.
    if (t.magic == 0x55) return startsWith(make, "LEICA") ? "RWL" : "RW2";
    // A CR2's header goes on after the IFD0 offset with "CR" and major version 2; Canon's older TIFF
    // RAW (EOS-1D) has neither and stays a TIF.
    if (startsWith(make, "Canon")) return t.canonRawMarker ? "CR2" : "TIF";
    if (startsWith(make, "NIKON")) return "NEF";
    // Sony wrote SR2 from the DSC-R1 alone; its later cameras write ARW with the same SR2Private IFD,
    // so the model, not the tag, tells them apart.
    if (startsWith(make, "SONY")) return t.model == "DSC-R1" ? "SR2" : "ARW";
    // Pentax and, since 2013, Ricoh Imaging's Pentax bodies ("RICOH IMAGING COMPANY, LTD.") write PEF.
    if (startsWith(make, "PENTAX") || startsWith(make, "RICOH IMAGING")) return "PEF";
    if (startsWith(make, "SAMSUNG")) return "SRW";
    if (startsWith(make, "SEIKO EPSON")) return "ERF";
    if (startsWith(make, "Hasselblad")) return "3FR";
    if (startsWith(make, "Mamiya")) return "MEF";
    return "TIF";
}

const Format& tiffRawFormat() {
    static const TiffRawFormat format;
    return format;
}

}  // namespace quarrix::formats
