#include "engine/formats/iso_video.h"

#include <algorithm>
#include <optional>
#include <string>

#include "engine/formats/heif.h"
#include "engine/formats/iso_boxes.h"

namespace quarrix::formats {

namespace {

// A camera's index is a few megabytes for an hour of 4K; more than this is no moov we read.
constexpr std::int64_t kMaxMoovBytes = std::int64_t{64} << 20;
constexpr int kMaxTracks = 64;
constexpr std::uint64_t kFarAway = std::uint64_t{1} << 48;

bool isVideoBrand(std::uint32_t b) {
    static constexpr std::uint32_t brands[] = {
        fourcc("isom"), fourcc("iso2"), fourcc("iso3"), fourcc("iso4"), fourcc("iso5"), fourcc("iso6"),
        fourcc("mp41"), fourcc("mp42"), fourcc("avc1"), fourcc("qt  "), fourcc("3gp4"), fourcc("3gp5"),
        fourcc("3gp6"), fourcc("3gp7"), fourcc("3gp8"), fourcc("3gp9"), fourcc("3g2a"), fourcc("3g2b"),
        fourcc("3g2c"), fourcc("3ge6"), fourcc("3ge7"), fourcc("3gg6"), fourcc("M4V "), fourcc("M4VH"),
        fourcc("M4VP"), fourcc("MSNV"), fourcc("XAVC"), fourcc("CAEP"), fourcc("mmp4"), fourcc("mqt "),
        fourcc("MQT "), fourcc("MPPI"), fourcc("f4v "), fourcc("dash"), fourcc("hvc1"), fourcc("niko")};
    return std::find(std::begin(brands), std::end(brands), b) != std::end(brands);
}

// Audio files (music, audio books) share the container, but are not what this format recovers.
bool isAudioMajor(std::uint32_t b) {
    return b == fourcc("M4A ") || b == fourcc("M4B ") || b == fourcc("M4P ") || b == fourcc("F4A ");
}

bool belongsToVideo(std::uint32_t type) {
    static constexpr std::uint32_t types[] = {
        fourcc("ftyp"), fourcc("moov"), fourcc("mdat"), fourcc("free"), fourcc("skip"), fourcc("wide"),
        fourcc("uuid"), fourcc("moof"), fourcc("mfra"), fourcc("sidx"), fourcc("styp"), fourcc("ssix"),
        fourcc("prft"), fourcc("emsg"), fourcc("pdin"), fourcc("meta"), fourcc("udta"), fourcc("junk"),
        fourcc("pnot"), fourcc("PICT"), fourcc("meco")};
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

const Box* topBox(const TopLevelBoxes& top, std::uint32_t type) {
    auto b = std::find_if(top.boxes.begin(), top.boxes.end(), [&](const Box& x) { return x.type == type; });
    return b == top.boxes.end() ? nullptr : &*b;
}

// One track's sample tables: every chunk's samples must lie in the first length bytes.
struct Tables {
    std::vector<std::uint64_t> chunkOffsets;
    struct Run {
        std::uint32_t firstChunk, samplesPerChunk;
    };
    std::vector<Run> runs;
    std::uint32_t uniformSize = 0;  // stsz: all samples this size when not 0
    std::uint64_t sampleCount = 0;
    std::vector<std::uint32_t> sizes;
};

bool readChunkOffsets(Span stbl, Tables& t) {
    const bool wide = findPath(stbl, {fourcc("stco")}).empty();
    const Span s = findPath(stbl, {wide ? fourcc("co64") : fourcc("stco")});
    if (s.empty()) return false;
    ByteCursor c(s);
    c.skip(4);
    const std::uint32_t n = c.u32();
    if (c.failed() || n > c.remaining() / (wide ? 8 : 4)) return false;
    t.chunkOffsets.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) t.chunkOffsets.push_back(wide ? c.u64() : c.u32());
    return !c.failed();
}

bool readRuns(Span stbl, Tables& t) {
    const Span s = findPath(stbl, {fourcc("stsc")});
    if (s.empty()) return false;
    ByteCursor c(s);
    c.skip(4);
    const std::uint32_t n = c.u32();
    if (c.failed() || n > c.remaining() / 12) return false;
    t.runs.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t first = c.u32(), perChunk = c.u32();
        c.skip(4);  // sample description index
        t.runs.push_back({first, perChunk});
    }
    return !c.failed();
}

bool readSizes(Span stbl, Tables& t) {
    if (const Span s = findPath(stbl, {fourcc("stsz")}); !s.empty()) {
        ByteCursor c(s);
        c.skip(4);
        t.uniformSize = c.u32();
        t.sampleCount = c.u32();
        if (c.failed()) return false;
        if (t.uniformSize != 0) return true;
        if (t.sampleCount > c.remaining() / 4) return false;
        t.sizes.reserve(t.sampleCount);
        for (std::uint64_t i = 0; i < t.sampleCount; ++i) t.sizes.push_back(c.u32());
        return !c.failed();
    }
    // stz2: compact sizes of 4, 8 or 16 bits.
    const Span s = findPath(stbl, {fourcc("stz2")});
    if (s.empty()) return false;
    ByteCursor c(s);
    c.skip(4 + 3);
    const int bits = c.u8();
    t.sampleCount = c.u32();
    if (c.failed() || (bits != 4 && bits != 8 && bits != 16)) return false;
    if (t.sampleCount > c.remaining() * 8 / static_cast<std::uint64_t>(bits)) return false;
    t.sizes.reserve(t.sampleCount);
    for (std::uint64_t i = 0; i < t.sampleCount; ++i) {
        if (bits == 16) {
            t.sizes.push_back(c.u16());
        } else if (bits == 8) {
            t.sizes.push_back(c.u8());
        } else {
            if (i % 2 == 0) {
                const std::uint8_t pair = c.u8();
                t.sizes.push_back(pair >> 4);
                if (i + 1 < t.sampleCount) t.sizes.push_back(pair & 15);
            }
        }
    }
    return !c.failed();
}

// Walks the chunks in the order of the sample-to-chunk runs; each visited once, so the walk costs
// what the tables hold, not what their counts claim.
std::string samplesOutside(const Tables& t, std::int64_t length) {
    const std::uint64_t chunks = t.chunkOffsets.size();
    if (chunks == 0) return {};
    if (t.runs.empty() || t.runs[0].firstChunk != 1)
        return "the sample-to-chunk table does not start at chunk 1";
    std::uint64_t sample = 0;
    for (std::size_t r = 0; r < t.runs.size(); ++r) {
        const std::uint64_t first = t.runs[r].firstChunk;
        const std::uint64_t next = r + 1 < t.runs.size() ? t.runs[r + 1].firstChunk : chunks + 1;
        if (next <= first || next > chunks + 1) return "the sample-to-chunk runs are out of order";
        const std::uint64_t perChunk = t.runs[r].samplesPerChunk;
        for (std::uint64_t chunk = first; chunk < next; ++chunk) {
            if (perChunk > t.sampleCount - sample) return "more samples in chunks than in the size table";
            std::uint64_t bytes = 0;
            if (t.uniformSize != 0) {
                if (perChunk > kFarAway / t.uniformSize) return "a chunk lies past the file's end";
                bytes = perChunk * t.uniformSize;
            } else {
                for (std::uint64_t k = 0; k < perChunk; ++k) bytes += t.sizes[sample + k];
            }
            sample += perChunk;
            const std::uint64_t at = t.chunkOffsets[chunk - 1];
            if (at > kFarAway || at + bytes > static_cast<std::uint64_t>(length))
                return "a sample lies outside the file";
        }
    }
    return {};
}

// How a track's samples begin, where a codec says: H.264 and HEVC samples are NAL units, each behind
// its length in lengthSize bytes (avcC / hvcC); Motion JPEG samples are JPEGs. Other codecs (audio)
// begin with no mark to test.
struct SampleForm {
    enum Kind { None, Nal, Jpeg } kind = None;
    int lengthSize = 4;
};

SampleForm sampleFormOf(Span stbl) {
    const Span stsd = findPath(stbl, {fourcc("stsd")});
    SampleForm f;
    // Full box header, entry count, then the first sample entry: size, format, 6 reserved bytes, data
    // reference index, and the visual sample entry's 70 bytes before its own child boxes.
    if (stsd.empty() || stsd.size < 8 + 8 + 8 + 70) return f;
    ByteCursor c(stsd);
    c.skip(8);
    const std::uint32_t entrySize = c.u32(), format = c.u32();
    if (c.failed() || entrySize < 8 + 8 + 70 || entrySize > stsd.size - 8) return f;
    if (format == fourcc("jpeg") || format == fourcc("mjpa") || format == fourcc("mjpb")) {
        f.kind = SampleForm::Jpeg;
        return f;
    }
    const bool avc = format == fourcc("avc1") || format == fourcc("avc3");
    const bool hevc = format == fourcc("hvc1") || format == fourcc("hev1");
    if (!avc && !hevc) return f;
    const Span entry{stsd.data + 8, entrySize};
    const Span config =
        findPath(Span{entry.data + 8 + 78, entry.size - 8 - 78}, {fourcc(avc ? "avcC" : "hvcC")});
    // avcC: lengthSizeMinusOne in the low bits of byte 4; hvcC: of byte 21.
    const std::size_t at = avc ? 4 : 21;
    if (config.empty() || config.size <= at) return f;
    f.kind = SampleForm::Nal;
    f.lengthSize = (config.data[at] & 3) + 1;
    return f;
}

// Whether every sample (the first kMaxSamplesTested of them) begins as its codec begins a sample: a
// video whose clusters lay apart on the card holds other files' bytes where its samples should be,
// although its index is whole and every offset lies inside the file.
constexpr std::uint64_t kMaxSamplesTested = 200000;

std::string samplesLookWrong(ByteSource& src, const Tables& t, SampleForm form) {
    if (form.kind == SampleForm::None || t.runs.empty()) return {};
    std::uint64_t sample = 0;
    const std::uint64_t chunks = t.chunkOffsets.size();
    for (std::size_t r = 0; r < t.runs.size(); ++r) {
        const std::uint64_t next = r + 1 < t.runs.size() ? t.runs[r + 1].firstChunk : chunks + 1;
        for (std::uint64_t chunk = t.runs[r].firstChunk; chunk < next && chunk <= chunks; ++chunk) {
            std::uint64_t at = t.chunkOffsets[chunk - 1];
            for (std::uint64_t k = 0; k < t.runs[r].samplesPerChunk && sample < t.sampleCount;
                 ++k, ++sample) {
                if (sample >= kMaxSamplesTested) return {};
                const std::uint64_t size = t.uniformSize != 0 ? t.uniformSize : t.sizes[sample];
                std::uint8_t h[5] = {};
                const std::size_t need =
                    form.kind == SampleForm::Jpeg ? 2 : static_cast<std::size_t>(form.lengthSize) + 1;
                if (size < need || src.read(static_cast<std::int64_t>(at), h, need) != need)
                    return "a sample is too short for its codec";
                bool sound = true;
                if (form.kind == SampleForm::Jpeg) {
                    sound = h[0] == 0xFF && h[1] == 0xD8;
                } else {
                    std::uint64_t nal = 0;
                    for (int i = 0; i < form.lengthSize; ++i) nal = nal << 8 | h[i];
                    // A NAL unit fits its sample, and its header's forbidden bit is clear.
                    sound = nal >= 1 && nal <= size - static_cast<std::uint64_t>(form.lengthSize) &&
                            (h[form.lengthSize] & 0x80) == 0;
                }
                if (!sound) return "the samples at byte " + std::to_string(at) + " are not the track's";
                at += size;
            }
        }
    }
    return {};
}

struct TrackInfo {
    bool video = false;
    std::uint32_t id = 0;
    std::uint32_t timescale = 0;  // mdhd's units a second
    std::int32_t width = 0, height = 0;
    std::string why;           // empty when its samples lie inside the file
    std::string wrongSamples;  // empty when its samples begin as its codec's do
};

TrackInfo readTrack(Span trak, std::int64_t length, ByteSource& src) {
    TrackInfo out;
    const Span hdlr = findPath(trak, {fourcc("mdia"), fourcc("hdlr")});
    if (!hdlr.empty()) {
        ByteCursor c(hdlr);
        c.skip(8);
        out.video = c.u32() == fourcc("vide") && !c.failed();
    }
    if (const Span tkhd = findPath(trak, {fourcc("tkhd")}); !tkhd.empty()) {
        ByteCursor c(tkhd);
        const std::uint8_t version = c.u8();
        c.skip(3 + (version == 1 ? 8 + 8 : 4 + 4));
        out.id = c.u32();
        c.skip(version == 1 ? 4 + 8 : 4 + 4);
        c.skip(8 + 2 + 2 + 2 + 2 + 36);
        const std::uint32_t w = c.u32(), h = c.u32();  // 16.16 fixed point
        if (!c.failed()) {
            out.width = static_cast<std::int32_t>(w >> 16);
            out.height = static_cast<std::int32_t>(h >> 16);
        }
    }
    if (const Span mdhd = findPath(trak, {fourcc("mdia"), fourcc("mdhd")}); !mdhd.empty()) {
        ByteCursor c(mdhd);
        const std::uint8_t version = c.u8();
        c.skip(3 + (version == 1 ? 8 + 8 : 4 + 4));
        out.timescale = c.u32();
    }
    const Span stbl = findPath(trak, {fourcc("mdia"), fourcc("minf"), fourcc("stbl")});
    Tables t;
    if (stbl.empty() || !readChunkOffsets(stbl, t) || !readRuns(stbl, t) || !readSizes(stbl, t)) {
        out.why = "a track's sample tables do not parse";
        return out;
    }
    out.why = samplesOutside(t, length);
    if (out.why.empty()) out.wrongSamples = samplesLookWrong(src, t, sampleFormOf(stbl));
    return out;
}

double durationOf(Span moov) {
    const Span mvhd = findPath(moov, {fourcc("mvhd")});
    if (mvhd.empty()) return 0;
    ByteCursor c(mvhd);
    const std::uint8_t version = c.u8();
    c.skip(3 + (version == 1 ? 16 : 8));
    const std::uint32_t scale = c.u32();
    const std::uint64_t duration = version == 1 ? c.u64() : c.u32();
    const std::uint64_t unknown = version == 1 ? ~std::uint64_t{0} : 0xffffffffu;
    if (c.failed() || scale == 0 || duration == unknown) return 0;
    return static_cast<double>(duration) / scale;
}

// A fragmented file's index holds no samples: its length is the sum of the sample durations its
// fragments (moof, traf, trun) give the track, each fragment read on its own and bounded.
constexpr std::int64_t kMaxMoofBytes = std::int64_t{4} << 20;

std::uint32_t trexDefaultDuration(Span moov, std::uint32_t track) {
    const Span mvex = findPath(moov, {fourcc("mvex")});
    if (mvex.empty()) return 0;
    for (const Box& b : childBoxes(mvex.data, mvex.size).boxes) {
        if (b.type != fourcc("trex")) continue;
        ByteCursor c(mvex.body(b));
        c.skip(4);
        const std::uint32_t id = c.u32();
        c.skip(4);
        const std::uint32_t duration = c.u32();
        if (!c.failed() && id == track) return duration;
    }
    return 0;
}

std::uint64_t fragmentTicks(Span moof, std::uint32_t track, std::uint32_t trexDuration) {
    std::uint64_t ticks = 0;
    for (const Box& traf : childBoxes(moof.data, moof.size).boxes) {
        if (traf.type != fourcc("traf")) continue;
        const Span body = moof.body(traf);
        const ChildBoxes parts = childBoxes(body.data, body.size);
        const Box* tfhd = findBox(parts, fourcc("tfhd"));
        if (!tfhd) continue;
        ByteCursor h(body.body(*tfhd));
        const std::uint32_t flags = h.u32() & 0xffffff;
        if (h.u32() != track) continue;
        if (flags & 0x01) h.skip(8);  // base data offset
        if (flags & 0x02) h.skip(4);  // sample description index
        const std::uint32_t duration = flags & 0x08 ? h.u32() : trexDuration;
        if (h.failed()) continue;
        for (const Box& trun : parts.boxes) {
            if (trun.type != fourcc("trun")) continue;
            ByteCursor r(body.body(trun));
            const std::uint32_t runFlags = r.u32() & 0xffffff;
            const std::uint32_t count = r.u32();
            if (runFlags & 0x001) r.skip(4);  // data offset
            if (runFlags & 0x004) r.skip(4);  // first sample's flags
            if (!(runFlags & 0x100)) {
                if (!r.failed()) ticks += static_cast<std::uint64_t>(count) * duration;
                continue;
            }
            const int fields =
                1 + ((runFlags & 0x200) != 0) + ((runFlags & 0x400) != 0) + ((runFlags & 0x800) != 0);
            if (count > r.remaining() / (4u * fields)) continue;
            for (std::uint32_t k = 0; k < count; ++k) {
                ticks += r.u32();
                r.skip(4u * (fields - 1));
            }
        }
    }
    return ticks;
}

double fragmentedDuration(ByteSource& src, const TopLevelBoxes& top, Span moov, const TrackInfo& track) {
    if (track.timescale == 0) return 0;
    const std::uint32_t trexDuration = trexDefaultDuration(moov, track.id);
    std::uint64_t ticks = 0;
    for (const Box& b : top.boxes) {
        if (b.type != fourcc("moof") || b.bodySize() > kMaxMoofBytes) continue;
        const std::vector<std::uint8_t> bytes =
            readExactly(src, b.bodyOffset(), static_cast<std::size_t>(b.bodySize()));
        if (!bytes.empty()) ticks += fragmentTicks({bytes.data(), bytes.size()}, track.id, trexDuration);
    }
    return static_cast<double>(ticks) / track.timescale;
}

std::string extensionOf(const std::vector<std::uint32_t>& brands) {
    if (brands.empty() || brands[0] == fourcc("qt  ")) return "MOV";  // QuickTime before ftyp existed
    const std::uint32_t major = brands[0];
    if ((major >> 8) == (fourcc("3gp ") >> 8) || (major >> 8) == (fourcc("3g2 ") >> 8) ||
        (major >> 8) == (fourcc("3ge ") >> 8) || (major >> 8) == (fourcc("3gg ") >> 8))
        return "3GP";
    return "MP4";
}

class IsoVideoFormat final : public Format {
public:
    FileKind kind() const override { return FileKind::Video; }
    std::string_view name() const override { return "ISO video"; }

    bool recognises(const std::uint8_t* head, std::size_t n) const override {
        const std::vector<std::uint32_t> brands = ftypBrands(head, n);
        if (!brands.empty()) {
            if (isHeifBrandSet(brands) || brands[0] == fourcc("crx ") || isAudioMajor(brands[0]))
                return false;
            return std::any_of(brands.begin(), brands.end(), isVideoBrand);
        }
        return quickTimeWithoutFtyp(head, n);
    }

    FileEnd findEnd(ByteSource& src, std::int64_t maxLength) const override {
        const TopLevelBoxes top = walkTopLevelBoxes(src, maxLength, belongsToVideo);
        if (top.end <= 0) return {};
        // Fragments (moof) are written one after another by a camera but scatter over a card like
        // any other clusters; a file whose index never came is no whole file either.
        const bool partial =
            top.pastEnd || top.tooMany || topBox(top, fourcc("moof")) || !topBox(top, fourcc("moov"));
        return {top.end, partial};
    }

    FileCheck check(ByteSource& src, std::int64_t length, const ImageDecoders& decoders) const override {
        FileCheck out;
        std::uint8_t head[8 + 8 + 4 * 64] = {};
        out.extension = extensionOf(ftypBrands(head, src.read(0, head, sizeof head)));
        const TopLevelBoxes top = walkTopLevelBoxes(src, length, belongsToVideo);
        out.partial = top.pastEnd || top.tooMany || topBox(top, fourcc("moof"));
        const Box* moov = topBox(top, fourcc("moov"));
        if (!moov) {
            // The samples with no index after them (the index lay in clusters elsewhere, or was
            // overwritten): what there is is saved as found and named partial, never as whole.
            out.why = "no moov box";
            if (topBox(top, fourcc("mdat")) && topBox(top, fourcc("mdat"))->bodySize() > 0) {
                out.ok = true;
                out.partial = true;
            }
            return out;
        }
        if (moov->bodySize() > kMaxMoovBytes) {
            out.why = "a moov box larger than any camera writes";
            return out;
        }
        const std::vector<std::uint8_t> bytes =
            readExactly(src, moov->bodyOffset(), static_cast<std::size_t>(moov->bodySize()));
        if (bytes.empty()) {
            out.why = "the moov box could not be read";
            return out;
        }
        const Span body{bytes.data(), bytes.size()};
        const ChildBoxes children = childBoxes(body.data, body.size);
        if (!children.sound) {
            out.why = "the moov box's children do not parse";
            return out;
        }
        out.durationSeconds = durationOf(body);
        int tracks = 0;
        std::optional<TrackInfo> video;
        for (const Box& b : children.boxes) {
            if (b.type != fourcc("trak")) continue;
            if (++tracks > kMaxTracks) {
                out.why = "more tracks than any camera writes";
                return out;
            }
            const TrackInfo t = readTrack(body.body(b), length, src);
            if (!t.why.empty()) {
                out.why = t.why;
                return out;
            }
            if (!t.wrongSamples.empty()) {
                out.partial = true;
                out.why = t.wrongSamples;
            }
            if (t.video && !video) {
                video = t;
                out.width = t.width;
                out.height = t.height;
            }
        }
        if (tracks == 0) {
            out.why = "no tracks";
            return out;
        }
        if (out.durationSeconds == 0 && video && topBox(top, fourcc("moof")))
            out.durationSeconds = fragmentedDuration(src, top, body, *video);
        out.ok = true;
        // Frames are decoded only where the index is the file's own: fragments scatter, and their
        // samples cannot be told from another file's.
        if (!out.partial) takeDataCheck(out, decoders.checkVideoFrames(src, length));
        return out;
    }

private:
    // QuickTime files from before ftyp: a wide box then the samples (older cameras), or the index
    // first with its movie header. A bare mdat at a block's start is not taken: a fragment of any
    // video's data can begin so, and nothing in it names what follows.
    static bool quickTimeWithoutFtyp(const std::uint8_t* head, std::size_t n) {
        if (n < 16) return false;
        if (be32At(head) == 8 && be32At(head + 4) == fourcc("wide"))
            return be32At(head + 12) == fourcc("mdat");
        if (be32At(head + 4) != fourcc("moov") || be32At(head) < 16) return false;
        const std::uint32_t child = be32At(head + 8);
        return be32At(head + 12) == fourcc("mvhd") && child >= 100 && child <= 120;
    }
};

}  // namespace

const Format& isoVideoFormat() {
    static const IsoVideoFormat format;
    return format;
}

}  // namespace quarrix::formats
