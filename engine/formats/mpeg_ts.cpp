#include "engine/formats/mpeg_ts.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/formats/h264_sps.h"

namespace quarrix::formats {

namespace {

constexpr std::size_t kPacket = 192;  // 4-byte TP_extra_header + 188-byte TS packet
constexpr std::size_t kTsPacket = 188;
constexpr std::size_t kSyncAt = 4;
constexpr std::uint8_t kSync = 0x47;
constexpr std::size_t kChunkPackets = 512;  // packets read at a time while looking for the end
// The program tables come in the first packets of a recording; a check reads no further for them.
constexpr std::int64_t kMaxTablePackets = 20000;
// Where the last program clock reference is looked for, back from the file's end.
constexpr std::int64_t kTailPackets = 4096;
// A stream's first sequence parameter set comes with its first picture, in its first kilobytes.
constexpr std::size_t kVideoHeadBytes = 16 * 1024;

bool packetAt(const std::uint8_t* p) {
    // the sync byte, and the transport error flag clear: a recorder never sets it in its own files
    return p[kSyncAt] == kSync && (p[kSyncAt + 1] & 0x80) == 0;
}

// The TS packet's payload (after any adaptation field); empty when it has none or it is malformed.
struct Payload {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

std::uint16_t pidOf(const std::uint8_t* ts) {
    return static_cast<std::uint16_t>((ts[1] & 0x1f) << 8 | ts[2]);
}

Payload payloadOf(const std::uint8_t* ts) {
    const int control = ts[3] >> 4 & 3;
    std::size_t at = 4;
    if (control & 2) at += 1 + ts[4];
    if (!(control & 1) || at >= kTsPacket) return {};
    return {ts + at, kTsPacket - at};
}

// A program-specific section that starts in this packet: its bytes after the 3-byte header, bounded
// by the packet.
std::optional<Payload> sectionOf(const std::uint8_t* ts, std::uint8_t tableId) {
    if (!(ts[1] & 0x40)) return std::nullopt;  // no section starts here
    const Payload p = payloadOf(ts);
    if (p.size < 1 || p.data[0] >= p.size - 1) return std::nullopt;
    const std::uint8_t* s = p.data + 1 + p.data[0];
    const std::size_t room = p.size - 1 - p.data[0];
    if (room < 3 || s[0] != tableId) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(s[1] & 0x0f) << 8 | s[2];
    if (length < 9 || length > room - 3) return std::nullopt;  // a table split over packets: not ours to read
    return Payload{s + 3, length};
}

// The elementary stream of the first H.264 video in a program map section (stream type 0x1B); -1
// when none.
int h264PidOf(const Payload& pmt) {
    // program number, version, section numbers (5), PCR PID (2), program info length (2), its bytes
    if (pmt.size < 9 + 4) return -1;
    std::size_t at = 9 + (static_cast<std::size_t>(pmt.data[7] & 0x0f) << 8 | pmt.data[8]);
    while (at + 5 + 4 <= pmt.size) {
        const std::uint8_t type = pmt.data[at];
        const int pid = (pmt.data[at + 1] & 0x1f) << 8 | pmt.data[at + 2];
        if (type == 0x1b) return pid;
        at += 5 + (static_cast<std::size_t>(pmt.data[at + 3] & 0x0f) << 8 | pmt.data[at + 4]);
    }
    return -1;
}

std::optional<std::uint64_t> pcrOf(const std::uint8_t* ts) {
    if (!(ts[3] & 0x20) || ts[4] < 7 || !(ts[5] & 0x10)) return std::nullopt;
    const std::uint8_t* p = ts + 6;
    return static_cast<std::uint64_t>(p[0]) << 25 | static_cast<std::uint64_t>(p[1]) << 17 |
           static_cast<std::uint64_t>(p[2]) << 9 | static_cast<std::uint64_t>(p[3]) << 1 | p[4] >> 7;
}

// The first (or last) clock reference in bytes holding whole source packets.
std::optional<std::uint64_t> pcrIn(const std::vector<std::uint8_t>& bytes, bool last) {
    const std::size_t n = bytes.size() / kPacket;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t* ts = bytes.data() + (last ? n - 1 - k : k) * kPacket + kSyncAt;
        if (ts[0] != kSync) continue;
        if (auto pcr = pcrOf(ts)) return pcr;
    }
    return std::nullopt;
}

// A camera writes its clips one after another, often into adjacent clusters, and each clip's packets
// look like the last one's. What gives the next clip away is its service tables: a stream counts the
// packets of each table on (continuity counter + 1 mod 16), a new one starts its own count afresh.
// Only the tables are followed (PAT, and the service information of DVB and of BDAV), so a break in
// a video or audio stream's count never cuts a clip in two.
class TableContinuity {
public:
    // Whether the TS packet ts begins a new stream; counts it otherwise.
    bool newStreamAt(const std::uint8_t* ts) {
        const std::uint16_t pid = pidOf(ts);
        const int table = pid == 0x0000 ? 0 : pid == 0x0011 ? 1 : pid == 0x001f ? 2 : -1;
        if (table < 0 || !(ts[3] & 0x10)) return false;  // no table, or no payload to count
        const int counter = ts[3] & 0x0f;
        const bool flagged = (ts[3] & 0x20) && ts[4] > 0 && (ts[5] & 0x80);  // discontinuity_indicator
        const int last = last_[table];
        const bool broken = last >= 0 && counter != (last + 1) % 16 && counter != last;
        last_[table] = counter;
        return broken && !flagged && (ts[1] & 0x40);
    }

private:
    int last_[3] = {-1, -1, -1};
};

class MpegTsFormat final : public Format {
public:
    FileKind kind() const override { return FileKind::Video; }
    std::string_view name() const override { return "MPEG-TS"; }
    bool endCoversEveryByte() const override { return true; }

    bool recognises(const std::uint8_t* head, std::size_t n) const override {
        if (n < 512) return false;
        // A block of one repeated byte (0x47 is 'G') would pass every sync test.
        if (std::all_of(head, head + n, [&](std::uint8_t b) { return b == head[0]; })) return false;
        int packets = 0;
        for (std::size_t at = 0; at + kSyncAt + 2 <= n; at += kPacket, ++packets)
            if (!packetAt(head + at)) return false;
        return packets >= 3;
    }

    FileEnd findEnd(ByteSource& src, std::int64_t maxLength) const override {
        const std::int64_t limit = std::min(maxLength, src.size());
        std::vector<std::uint8_t> chunk(kChunkPackets * kPacket);
        TableContinuity tables;
        std::int64_t pos = 0;
        while (limit - pos >= static_cast<std::int64_t>(kPacket)) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
                static_cast<std::int64_t>(chunk.size()), (limit - pos) / kPacket * kPacket));
            const std::size_t got = src.read(pos, chunk.data(), want);
            for (std::size_t at = 0; at + kPacket <= got; at += kPacket, pos += kPacket) {
                const std::uint8_t* p = chunk.data() + at;
                if (!packetAt(p) || (pos > 0 && tables.newStreamAt(p + kSyncAt)))
                    return {pos > 0 ? pos : -1, false};
            }
            if (got < want) break;
        }
        if (pos == 0) return {};
        // Packets up to the limit, or the last one cut: the recording may go on past what we can follow.
        return {pos, pos == limit ? limit < src.size() : limit - pos > 0};
    }

    FileCheck check(ByteSource& src, std::int64_t length, const ImageDecoders& decoders) const override {
        FileCheck out;
        out.extension = "MTS";
        const std::int64_t packets = length / static_cast<std::int64_t>(kPacket);
        std::vector<std::uint16_t> pmtPids;
        bool pat = false, pmt = false;
        int videoPid = -1;
        // The first bytes of the video stream, for its sequence parameter set.
        std::vector<std::uint8_t> video;
        auto done = [&] { return pmt && (videoPid < 0 || video.size() >= kVideoHeadBytes); };
        std::vector<std::uint8_t> chunk(kChunkPackets * kPacket);
        for (std::int64_t first = 0; first < std::min(packets, kMaxTablePackets) && !done();
             first += static_cast<std::int64_t>(kChunkPackets)) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::int64_t>(kChunkPackets, packets - first));
            const std::size_t got = src.read(first * kPacket, chunk.data(), n * kPacket);
            for (std::size_t k = 0; k < got / kPacket && !done(); ++k) {
                const std::uint8_t* ts = chunk.data() + k * kPacket + kSyncAt;
                if (ts[0] != kSync) {
                    out.why = "a packet without its sync byte";
                    return out;
                }
                const std::uint16_t pid = pidOf(ts);
                if (pid == 0 && !pat) {
                    if (auto s = sectionOf(ts, 0x00)) {
                        // program loop between the 5 bytes of header and the 4-byte CRC
                        for (std::size_t at = 5; at + 4 + 4 <= s->size; at += 4) {
                            const std::uint16_t program =
                                static_cast<std::uint16_t>(s->data[at] << 8 | s->data[at + 1]);
                            const std::uint16_t mapPid =
                                static_cast<std::uint16_t>((s->data[at + 2] & 0x1f) << 8 | s->data[at + 3]);
                            if (program != 0) pmtPids.push_back(mapPid);
                        }
                        pat = !pmtPids.empty();
                    }
                } else if (pat && !pmt && std::find(pmtPids.begin(), pmtPids.end(), pid) != pmtPids.end()) {
                    if (auto s = sectionOf(ts, 0x02)) {
                        pmt = true;
                        videoPid = h264PidOf(*s);
                    }
                } else if (pmt && pid == videoPid) {
                    const Payload p = payloadOf(ts);
                    if (video.empty() && !(ts[1] & 0x40)) continue;  // from the start of a PES packet
                    video.insert(video.end(), p.data, p.data + p.size);
                }
            }
            if (got < n * kPacket) break;
        }
        if (!pat || !pmt) {
            out.why = pat ? "no program map table" : "no program association table";
            return out;
        }
        out.durationSeconds = durationOf(src, packets);
        const FrameSize frame = h264FrameSize(video.data(), video.size());
        out.width = frame.width;
        out.height = frame.height;
        out.ok = true;
        takeDataCheck(out, decoders.checkVideoFrames(src, length));
        return out;
    }

private:
    // From the first and the last program clock reference, at 90 kHz.
    static double durationOf(ByteSource& src, std::int64_t packets) {
        const std::int64_t span = std::min(packets, kTailPackets);
        const std::size_t bytes = static_cast<std::size_t>(span) * kPacket;
        std::vector<std::uint8_t> head(bytes), tail(bytes);
        head.resize(src.read(0, head.data(), bytes));
        tail.resize(src.read((packets - span) * static_cast<std::int64_t>(kPacket), tail.data(), bytes));
        const auto first = pcrIn(head, false), last = pcrIn(tail, true);
        if (!first || !last) return 0;
        constexpr std::uint64_t wrap = std::uint64_t{1} << 33;
        return static_cast<double>((*last + wrap - *first) % wrap) / 90000.0;
    }
};

}  // namespace

const Format& mpegTsFormat() {
    static const MpegTsFormat format;
    return format;
}

}  // namespace quarrix::formats
