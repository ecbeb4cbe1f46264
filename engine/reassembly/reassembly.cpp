// Fragment reassembly (see the header): the block-by-block walk to a fragmentation point, the
// continuity measure, the continuation search and the resolution of several photos together.
#include "engine/reassembly/reassembly.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quarrix {

namespace {

// The measure works on the mean pixel value of block edges: differences below this are noise in any
// photo, so a photo of flat sky does not make every small step look like a jump.
constexpr double kLevelFloor = 1.5;
// A run this long of one byte value is filler, never entropy-coded data of a photo.
constexpr std::size_t kFillerRun = 256;
// A candidate is judged on at least this many luminance pairs across the boundary where it can be,
// looking at most this many blocks ahead for them.
constexpr int kJudgedPairs = 48;
constexpr int kLookAhead = 8;
// Segments the walk leaves out of a header (comments, ICC profiles, maker data) amount to no more than
// this in a camera file.
constexpr std::int64_t kHeaderSlack = 256 * 1024;
// Rivals of an ambiguous choice that are followed on a trial copy of the photo.
constexpr std::size_t kTrialRivals = 3;
// How much the block right after a piece is favoured over blocks from elsewhere.
constexpr double kNextBlockFavour = 2.0;
// The most entropy-coded data an 8x8 block of one component takes in a camera photo (four bits a
// sample; even the finest quality on a noisy sensor stays under it): what a frame can hold at most.
constexpr std::int64_t kMaxBytesPerFrameBlock = 32;
// The least a photo's search reaches either side, however small its frame.
constexpr std::int64_t kMinWindowBytes = 256 * 1024;

bool startsJpeg(const std::uint8_t* b) {
    return b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

bool holdsFillerRun(const std::uint8_t* b, std::size_t n) {
    std::size_t run = 1;
    for (std::size_t i = 1; i < n; ++i) {
        run = b[i] == b[i - 1] ? run + 1 : 1;
        if (run >= kFillerRun) return true;
    }
    return false;
}

// How well the MCUs [m0, m1) continue the picture above them. Only the first row's worth of new MCUs
// is compared: below that, new rows would be compared with new rows, and the data of another photo is
// continuous with itself. For each component, the median difference across the boundary (the mean of
// a block's top row against the mean of the bottom row of the block above) over the photo's own
// median difference at the row boundaries just above; the median, because an edge in the picture that
// crosses the boundary is no discontinuity. The result averages the components; pairs counts the
// luminance pairs it rests on.
struct Continuity {
    double score = 0;
    int pairs = 0;
};

double median(std::vector<float>& v) {
    if (v.empty()) return 0.0;
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    return v[mid];
}

Continuity continuity(const ScanLayout& l, const DcPicture& pic, std::int64_t m0, std::int64_t m1) {
    Continuity out;
    const std::int64_t w = l.mcusWide;
    double total = 0;
    int used = 0;
    static thread_local std::vector<float> fresh, own;
    for (int c = 0; c < l.components; ++c) {
        const ScanComponent& sc = l.comp[static_cast<std::size_t>(c)];
        const auto& top = pic.top[static_cast<std::size_t>(c)];
        const auto& bottom = pic.bottom[static_cast<std::size_t>(c)];
        auto verticalPairs = [&](std::int64_t from, std::int64_t to, std::vector<float>& out) {
            out.clear();
            for (std::int64_t m = from; m < to; ++m) {
                const std::int64_t my = m / w, mx = m % w;
                if (my == 0) continue;
                const int y = static_cast<int>(my * sc.v);
                for (int i = 0; i < sc.h; ++i) {
                    const int x = static_cast<int>(mx * sc.h + i);
                    out.push_back(std::fabs(top[pic.index(l, c, x, y)] - bottom[pic.index(l, c, x, y - 1)]));
                }
            }
        };
        const std::int64_t last = std::min(m1, m0 + w);
        verticalPairs(m0, last, fresh);
        if (fresh.empty()) continue;
        const int n = static_cast<int>(fresh.size());
        // The photo's own differences at the same columns one row of MCUs higher: texture, edges and
        // smooth sky are where they are, so the comparison is with the same part of the picture.
        verticalPairs(std::max<std::int64_t>(w, m0 - w), std::max<std::int64_t>(w, last - w), own);
        if (own.size() < fresh.size() / 2) verticalPairs(std::max<std::int64_t>(w, m0 - 2 * w), m0, own);
        if (own.size() < 8) {
            // Still in the first rows: the differences along the row stand in for those between rows.
            own.clear();
            for (std::int64_t m = std::max<std::int64_t>(0, m0 - 2 * w); m < m0; ++m) {
                const std::int64_t my = m / w, mx = m % w;
                if (mx == 0) continue;
                const int x = static_cast<int>(mx * sc.h);
                for (int j = 0; j < sc.v; ++j) {
                    const int y = static_cast<int>(my * sc.v + j);
                    own.push_back(static_cast<float>(std::abs(pic.at(l, c, x, y) - pic.at(l, c, x - 1, y))) /
                                  8.0f);
                }
            }
        }
        total += median(fresh) / std::max(median(own), kLevelFloor);
        ++used;
        if (c == 0) out.pairs = n;
    }
    out.score = used > 0 ? total / used : 0.0;
    return out;
}

}  // namespace

struct Reassembler::Photo {
    PhotoStart start;
    ScanLayout layout;
    DcPicture pic;
    struct Checkpoint {
        ScanDecoderState state;
        std::vector<std::uint8_t> tail;  // bytes after the state's position, not yet decoded
        std::size_t dataSize = 0;
        std::size_t blockCount = 0;
    };
    // After the last accepted blocks; the last is the photo's present state.
    std::vector<Checkpoint> history;
    // The entropy-coded bytes accepted are those of the blocks, read again for the result: a photo
    // held through the scan keeps no copy of its data.
    std::vector<std::int64_t> blocks;
    bool complete = false;
    bool givenUp = false;
    int pieces = 1;
    Candidate cached;
    bool cacheValid = false;
    int cachedBack = 0;
    std::int64_t decodes = 0;      // candidate decodes of its searches, trials included
    std::int64_t decodeLimit = 0;  // what decodes may reach, set by its frame
    std::int64_t mostData = 0;     // the most entropy-coded data its frame can hold
    std::int64_t charge = 0;       // what it counts against the memory budget

    const Checkpoint& now() const { return history.back(); }
};

namespace {

struct Fed {
    DecodeResult result;
    ScanDecoderState state;
    std::vector<std::uint8_t> tail;
    std::size_t usedOfBlock = 0;  // Complete: the block's bytes up to and including FF D9
    Continuity cont;
};

Fed feed(const ScanLayout& l, DcPicture& pic, const ScanDecoderState& from,
         const std::vector<std::uint8_t>& tail, const std::uint8_t* bytes, std::size_t n,
         std::vector<std::uint8_t>& scratch) {
    Fed f;
    scratch.resize(tail.size() + n);
    if (!tail.empty()) std::memcpy(scratch.data(), tail.data(), tail.size());
    std::memcpy(scratch.data() + tail.size(), bytes, n);
    f.state = from;
    f.result = decodeScan(l, f.state, scratch.data(), scratch.size(), &pic);
    if (f.result.stop == DecodeStop::NeedMore)
        f.tail.assign(scratch.begin() + static_cast<std::ptrdiff_t>(f.result.position), scratch.end());
    if (f.result.stop == DecodeStop::Complete) f.usedOfBlock = f.result.position - tail.size();
    if (f.result.stop != DecodeStop::Invalid) f.cont = continuity(l, pic, from.mcu, f.state.mcu);
    return f;
}

}  // namespace

Reassembler::Reassembler(const BlockSource& source, ClaimedBlocks& claimed, ReassemblyOptions options)
    : source_(source), claimed_(claimed), options_(options) {}

Reassembler::~Reassembler() = default;

std::size_t Reassembler::photoCount() const {
    return photos_.size();
}

bool Reassembler::completed(int photo) const {
    return photo >= 0 && static_cast<std::size_t>(photo) < photos_.size() &&
           photos_[static_cast<std::size_t>(photo)]->complete;
}

int Reassembler::open(const PhotoStart& start, std::int64_t followBlocks) {
    auto p = std::make_unique<Photo>();
    p->start = start;
    if (parseScanLayout(start.header.data(), start.header.size(), p->layout) != LayoutResult::Ok) return -1;
    if (p->layout.headerEnd != start.header.size()) return -1;
    // A header that the walk followed far past its own size ran into foreign data: it is in pieces
    // itself, which the search does not mend, and its blocks are no part of this photo.
    lastRefusal_ = Refusal::NotFollowed;
    if (start.dataOffset > static_cast<std::int64_t>(start.header.size()) + kHeaderSlack) return -1;
    // What a photo may cost is settled before anything of it is allocated, by the frame its header
    // claims: a made-up header of 65535 x 65535 would otherwise take gigabytes.
    const std::int64_t bytes = stateBytes(p->layout);
    std::int64_t frameBlocks = 0;
    for (int c = 0; c < p->layout.components; ++c)
        frameBlocks += static_cast<std::int64_t>(p->layout.comp[static_cast<std::size_t>(c)].blocksWide) *
                       p->layout.comp[static_cast<std::size_t>(c)].blocksHigh;
    if (bytes > options_.memoryBudget / 4 ||
        (options_.maxFileBytes > 0 && frameBlocks / 4 > options_.maxFileBytes)) {
        lastRefusal_ = Refusal::FrameTooLarge;
        ++stats_.framesTooLarge;
        return -1;
    }
    if (stats_.heldBytes + bytes > options_.memoryBudget / 2) {
        lastRefusal_ = Refusal::OverMemory;
        ++stats_.overMemory;
        return -1;
    }
    p->pic.reset(p->layout);
    p->charge = bytes;
    const std::int64_t bb = static_cast<std::int64_t>(source_.blockBytes());
    // The work on a photo follows what it can hold: its decode budget is in proportion to its
    // largest possible data, so a card of small damaged photos costs what the photos do, not what
    // the budget of a large one would allow.
    p->mostData = frameBlocks * kMaxBytesPerFrameBlock;
    p->decodeLimit =
        std::min(options_.decodesPerPhoto,
                 options_.decodesFloor + options_.decodesPerBlock * ((p->mostData + bb - 1) / bb));
    // The header's blocks, and the block where the data begins, belong to the photo.
    const std::int64_t firstData = start.startBlock + start.dataOffset / bb;
    for (std::int64_t b = start.startBlock; b <= firstData; ++b) {
        p->blocks.push_back(b);
        claimed_.claim(b);
    }
    Photo::Checkpoint cp;
    cp.state = initialDecoderState(p->layout);
    p->history.push_back(cp);
    const std::int64_t inBlock = start.dataOffset % bb;
    if (inBlock == 0) {
        // The data begins with a block of its own: the walk takes it like any other.
        p->blocks.pop_back();
        claimed_.release(firstData);
    } else {
        std::vector<std::uint8_t> block(static_cast<std::size_t>(bb));
        if (!source_.read(firstData, 1, block.data())) {
            for (std::int64_t b : p->blocks) claimed_.release(b);
            return -1;
        }
        Fed f = feed(p->layout, p->pic, cp.state, cp.tail, block.data() + inBlock,
                     static_cast<std::size_t>(bb - inBlock), scratch_);
        if (f.result.stop == DecodeStop::Invalid) {
            p->givenUp = true;
        } else {
            Photo::Checkpoint next;
            next.state = f.state;
            next.tail = std::move(f.tail);
            next.dataSize = static_cast<std::size_t>(bb - inBlock);
            if (f.result.stop == DecodeStop::Complete) {
                next.dataSize = f.usedOfBlock;
                p->complete = true;
            }
            next.blockCount = p->blocks.size();
            p->history.push_back(std::move(next));
        }
    }
    lastRefusal_ = Refusal::None;
    stats_.heldBytes += p->charge;
    stats_.peakHeldBytes = std::max(stats_.peakHeldBytes, stats_.heldBytes);
    photos_.push_back(std::move(p));
    Photo& ref = *photos_.back();
    if (!ref.givenUp && !ref.complete) {
        if (followBlocks >= 0)
            follow(ref, followBlocks);
        else
            walk(ref);
    }
    if (ref.givenUp || ref.complete) finish(ref);
    return static_cast<int>(photos_.size()) - 1;
}

std::int64_t Reassembler::stateBytes(const ScanLayout& l) {
    std::int64_t blocks = 0;
    for (int c = 0; c < l.components; ++c)
        blocks += static_cast<std::int64_t>(l.comp[static_cast<std::size_t>(c)].blocksWide) *
                  l.comp[static_cast<std::size_t>(c)].blocksHigh;
    // A level and the two edge means for every 8x8 block (DcPicture).
    return blocks * static_cast<std::int64_t>(sizeof(std::int32_t) + 2 * sizeof(float));
}

std::int64_t ReassemblyOptions::defaultMemoryBudget() {
    const std::int64_t gib = std::int64_t{1} << 30;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return gib;
    return std::min(gib, static_cast<std::int64_t>(pages) * page / 4);
}

void Reassembler::finish(Photo& p) {
    // Nothing is decoded on from a photo that is done; its blocks and length make its result.
    p.pic = DcPicture{};
    p.history.erase(p.history.begin(), p.history.end() - 1);
    p.history.back().state = ScanDecoderState{};
    p.history.back().tail.clear();
    p.history.back().tail.shrink_to_fit();
    stats_.heldBytes -= p.charge;
    p.charge = 0;
}

std::size_t Reassembler::blockCount(int photo) const {
    if (photo < 0 || static_cast<std::size_t>(photo) >= photos_.size()) return 0;
    return photos_[static_cast<std::size_t>(photo)]->blocks.size();
}

void Reassembler::release(int photo) {
    if (photo < 0 || static_cast<std::size_t>(photo) >= photos_.size()) return;
    Photo& p = *photos_[static_cast<std::size_t>(photo)];
    finish(p);
    p.blocks.clear();
    p.blocks.shrink_to_fit();
}

void Reassembler::follow(Photo& p, std::int64_t blocks) {
    // The judging the walk did decodes only past the photo's present state, and accepting a block
    // decodes it again from that state: what the photo holds after the same blocks is the same.
    const std::int64_t bb = static_cast<std::int64_t>(source_.blockBytes());
    while (!p.complete && !p.givenUp && static_cast<std::int64_t>(p.blocks.size()) < blocks) {
        const std::int64_t next =
            p.blocks.empty() ? p.start.startBlock + p.start.dataOffset / bb : p.blocks.back() + 1;
        if (next >= source_.blockCount()) break;
        accept(p, next);
    }
}

void Reassembler::accept(Photo& p, std::int64_t block) {
    std::vector<std::uint8_t> bytes(source_.blockBytes());
    if (!source_.read(block, 1, bytes.data())) {
        p.givenUp = true;
        return;
    }
    const Photo::Checkpoint& cp = p.now();
    Fed f = feed(p.layout, p.pic, cp.state, cp.tail, bytes.data(), bytes.size(), scratch_);
    if (f.result.stop == DecodeStop::Invalid) {
        p.givenUp = true;
        return;
    }
    const std::size_t dataSize =
        cp.dataSize + (f.result.stop == DecodeStop::Complete ? f.usedOfBlock : bytes.size());
    p.blocks.push_back(block);
    if (trialClaims_ && !claimed_.claimed(block)) trialClaims_->push_back(block);
    claimed_.claim(block);
    Photo::Checkpoint next;
    next.state = f.state;
    next.tail = std::move(f.tail);
    next.dataSize = dataSize;
    next.blockCount = p.blocks.size();
    p.history.push_back(std::move(next));
    // Only the present state is decoded on from.
    if (p.history.size() > 2) p.history.erase(p.history.begin(), p.history.end() - 2);
    if (f.result.stop == DecodeStop::Complete) p.complete = true;
}

Reassembler::Judged Reassembler::judge(Photo& p, std::int64_t block, const std::uint8_t* bytes, bool search) {
    Judged j;
    const std::size_t bb = source_.blockBytes();
    // A block that opens with filler is refused below whatever it decodes to (the end of the photo
    // cannot come before it); seen here, it costs no decode. Cards are mostly zeros where empty.
    if (bb >= kFillerRun &&
        std::all_of(bytes + 1, bytes + kFillerRun, [&](std::uint8_t x) { return x == bytes[0]; }))
        return j;
    auto counted = [&] {
        if (!search) return;
        ++p.decodes;
        ++stats_.candidateDecodes;
    };
    const Photo::Checkpoint& cp = p.now();
    counted();
    Fed f = feed(p.layout, p.pic, cp.state, cp.tail, bytes, bb, scratch_);
    if (f.result.stop == DecodeStop::Invalid) return j;
    j.completes = f.result.stop == DecodeStop::Complete;
    if (holdsFillerRun(bytes, j.completes ? f.usedOfBlock : bb)) return j;
    j.valid = true;
    j.score = f.cont.score;
    j.pairs = f.cont.pairs;
    // A small block holds too few MCUs to judge by: the blocks after it, which in a piece of several
    // blocks continue it, lend theirs. Where they do not decode on, what there is has to do.
    ScanDecoderState state = f.state;
    std::vector<std::uint8_t> tail = std::move(f.tail);
    std::vector<std::uint8_t> ahead(bb);
    for (int k = 1; !j.completes && j.pairs < kJudgedPairs && k <= kLookAhead; ++k) {
        const std::int64_t b = block + k;
        if (b >= source_.blockCount() || claimed_.claimed(b) || !source_.read(b, 1, ahead.data()) ||
            startsJpeg(ahead.data()))
            break;
        counted();
        Fed g = feed(p.layout, p.pic, state, tail, ahead.data(), bb, scratch_);
        if (g.result.stop == DecodeStop::Invalid) break;
        // The blocks ahead may already be past the end of the piece, so they can vouch for the
        // candidate but not speak against it.
        const Continuity c = continuity(p.layout, p.pic, cp.state.mcu, g.state.mcu);
        j.score = std::min(j.score, c.score);
        j.pairs = c.pairs;
        if (g.result.stop == DecodeStop::Complete) break;
        state = g.state;
        tail = std::move(g.tail);
    }
    return j;
}

bool Reassembler::walk(Photo& p) {
    const std::size_t bb = source_.blockBytes();
    std::vector<std::uint8_t> bytes(bb);
    while (!p.complete && !p.givenUp) {
        const std::int64_t next =
            p.blocks.empty() ? p.start.startBlock + p.start.dataOffset / static_cast<std::int64_t>(bb)
                             : p.blocks.back() + 1;
        if (next >= source_.blockCount() || claimed_.claimed(next)) break;
        if (!source_.read(next, 1, bytes.data())) break;
        if (startsJpeg(bytes.data())) break;
        // A doubtful score ends the walk too: the search then weighs this block against the others,
        // with the favour a block right after a piece deserves.
        const Judged j = judge(p, next, bytes.data());
        if (!j.valid || (j.pairs > 0 && j.score > options_.continuityLimit)) break;
        accept(p, next);
    }
    return p.complete;
}

Reassembler::Candidate Reassembler::bestContinuation(Photo& p) {
    Candidate none;
    const std::int64_t bb = static_cast<std::int64_t>(source_.blockBytes());
    // The window follows the photo's size, judged by what its data took so far for the MCUs it
    // covers (no more than its frame can hold): a piece lies within a few photos' worth of its
    // break, and a small photo has no reason to search the megabytes a large one may need.
    const Photo::Checkpoint& at = p.now();
    const std::int64_t done = std::max<std::int64_t>(1, at.state.mcu);
    const double expected =
        static_cast<double>(at.dataSize) * static_cast<double>(p.layout.mcuCount) / static_cast<double>(done);
    const double taken = static_cast<double>(at.dataSize);
    const double size = std::min(std::max(expected, taken), std::max(static_cast<double>(p.mostData), taken));
    const std::int64_t window =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(options_.photoWindows * size),
                                 std::min(kMinWindowBytes, options_.windowBytes), options_.windowBytes);
    const std::int64_t reach = std::max<std::int64_t>(1, window / bb);
    const std::int64_t from = p.blocks.empty() ? p.start.startBlock : p.blocks.back();
    const std::int64_t lo = std::max<std::int64_t>(0, from - reach);
    const std::int64_t hi = std::min<std::int64_t>(source_.blockCount() - 1, from + reach);
    if (hi < lo) return none;
    ++stats_.searches;

    struct Scored {
        std::int64_t block;
        double score;
        bool completes;
    };
    std::vector<Scored> ok;
    // Only the free blocks of the window are read, a run at a time: on a card whose blocks other
    // photos hold, a search costs what is free around the break, not the window.
    constexpr std::int64_t kReadRun = 256;
    std::int64_t loaded = -1, loadedCount = 0;
    for (std::int64_t b = lo; b <= hi; ++b) {
        if (claimed_.claimed(b)) continue;
        if (b >= loaded + loadedCount) {
            std::int64_t n = 1;
            while (n < kReadRun && b + n <= hi && !claimed_.claimed(b + n)) ++n;
            window_.resize(static_cast<std::size_t>(n * bb));
            if (!source_.read(b, n, window_.data())) return none;
            loaded = b;
            loadedCount = n;
        }
        const std::uint8_t* bytes = window_.data() + (b - loaded) * bb;
        if (startsJpeg(bytes)) continue;
        if (p.decodes >= p.decodeLimit) {
            Candidate over;
            over.overWork = true;
            return over;
        }
        const Judged j = judge(p, b, bytes, true);
        if (!j.valid) continue;
        if (j.pairs == 0 && !j.completes) continue;  // nothing to judge it by
        // Most pieces run on into the next block: the walk left it only for a doubtful score, so it
        // is held to a looser limit and counts better than a block from elsewhere with the same score.
        const bool next = b == from + 1;
        const double limit = next ? options_.continuityLimit * kNextBlockFavour : options_.continuityLimit;
        if (j.pairs > 0 && j.score > limit) continue;
        ok.push_back({b, next ? j.score / kNextBlockFavour : j.score, j.completes});
    }
    std::sort(ok.begin(), ok.end(), [](const Scored& a, const Scored& b) { return a.score < b.score; });
    if (ok.empty()) return none;
    Candidate c;
    c.none = false;
    c.block = ok[0].block;
    c.score = ok[0].score;
    c.completes = ok[0].completes;
    std::vector<std::uint8_t> best(static_cast<std::size_t>(bb)), other(static_cast<std::size_t>(bb));
    if (ok.size() > 1 && !source_.read(ok[0].block, 1, best.data())) return none;
    for (std::size_t i = 1; i < ok.size(); ++i) {
        // Past the margin every later one is too (they are in order), copies of the best or not.
        if (ok[i].score >= std::max(ok[0].score, 0.05) * options_.clearMargin) break;
        if (!source_.read(ok[i].block, 1, other.data())) return none;
        if (std::memcmp(best.data(), other.data(), static_cast<std::size_t>(bb)) == 0)
            continue;  // a copy of the same block
        c.ambiguous = true;
        if (c.rivals.empty()) c.rivals.push_back(ok[0].block);
        c.rivals.push_back(ok[i].block);
        if (c.rivals.size() == kTrialRivals) break;
    }
    if (c.ambiguous) {
        // A rival that lies further on in another rival's own run is no piece's start: taking it
        // would leave the blocks between, which decode on as this photo's data, to no photo, and the
        // photo short of their MCUs. In a smooth picture a few blocks on match as well as the start.
        std::vector<std::int64_t> starts;
        for (std::int64_t b : c.rivals) {
            bool inside = false;
            for (std::int64_t a : c.rivals)
                if (a < b && runsInto(p, a, b)) inside = true;
            if (!inside) starts.push_back(b);
        }
        if (starts.size() == 1) {
            for (const Scored& s : ok)
                if (s.block == starts[0]) {
                    c.block = s.block;
                    c.score = s.score;
                    c.completes = s.completes;
                }
            c.ambiguous = false;
            c.rivals.clear();
        } else {
            c.rivals = starts;
        }
    }
    return c;
}

bool Reassembler::runsInto(Photo& p, std::int64_t a, std::int64_t b) {
    constexpr std::int64_t kRunReach = 64;
    if (b - a > kRunReach) return false;
    const std::size_t bb = source_.blockBytes();
    std::vector<std::uint8_t> bytes(bb);
    ScanDecoderState state = p.now().state;
    std::vector<std::uint8_t> tail = p.now().tail;
    for (std::int64_t k = a; k <= b; ++k) {
        if (claimed_.claimed(k) || !source_.read(k, 1, bytes.data()) || startsJpeg(bytes.data()))
            return false;
        if (std::all_of(bytes.begin() + 1,
                        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bb, kFillerRun)),
                        [&](std::uint8_t x) { return x == bytes[0]; }))
            return false;
        ++p.decodes;
        ++stats_.candidateDecodes;
        Fed f = feed(p.layout, p.pic, state, tail, bytes.data(), bb, scratch_);
        if (f.result.stop != DecodeStop::NeedMore) return false;
        state = f.state;
        tail = std::move(f.tail);
    }
    return true;
}

std::int64_t Reassembler::settleByTrial(Photo& p, const Candidate& c) {
    std::int64_t found = -1;
    int completed = 0;
    for (std::int64_t rival : c.rivals) {
        std::vector<std::int64_t> claims;
        trialClaims_ = &claims;
        Photo t = p;
        t.charge = 0;  // a copy, gone after the trial
        accept(t, rival);
        if (!t.complete && !t.givenUp) walk(t);
        for (int piece = t.pieces; !t.complete && !t.givenUp && piece < options_.maxPieces; ++piece) {
            const Candidate next = bestContinuation(t);
            if (next.none || next.ambiguous || next.overWork) break;
            accept(t, next.block);
            if (!t.complete && !t.givenUp) walk(t);
        }
        trialClaims_ = nullptr;
        for (std::int64_t b : claims) claimed_.release(b);
        // The trial's work is the photo's: it counts against the same budget.
        p.decodes = std::max(p.decodes, t.decodes);
        if (t.complete) {
            ++completed;
            found = rival;
        }
    }
    return completed == 1 ? found : -1;
}

bool Reassembler::resolve(const std::function<bool()>& stopped) {
    // The photos still open, in the order opened; those done leave it, so a step costs what is open.
    std::vector<Photo*> open;
    for (auto& up : photos_)
        if (!up->complete && !up->givenUp) open.push_back(up.get());
    for (;;) {
        Photo* bestPhoto = nullptr;
        std::erase_if(open, [&](Photo* p) {
            if (!p->complete && !p->givenUp) return false;
            finish(*p);
            return true;
        });
        for (Photo* pp : open) {
            Photo& p = *pp;
            if (p.complete || p.givenUp) continue;
            if (stopped && stopped()) return false;
            if (p.cacheValid && !p.cached.none && claimed_.claimed(p.cached.block)) p.cacheValid = false;
            if (!p.cacheValid) {
                p.cached = bestContinuation(p);
                p.cacheValid = true;
                if (p.cached.ambiguous) {
                    const std::int64_t pick = settleByTrial(p, p.cached);
                    if (pick >= 0) {
                        p.cached.block = pick;
                        p.cached.ambiguous = false;
                    }
                }
                if (p.cached.overWork) {
                    // Searched as long as one photo may be: left as the walk has it.
                    ++stats_.overWork;
                    p.givenUp = true;
                    continue;
                }
                if (p.cached.none || p.cached.ambiguous) {
                    // Nothing fits now; it may once other photos have taken their blocks, but a photo
                    // with nothing at all to choose from is done.
                    if (p.cached.none) p.givenUp = true;
                    continue;
                }
            }
            if (p.cached.none || p.cached.ambiguous) continue;
            if (!bestPhoto || p.cached.score < bestPhoto->cached.score) bestPhoto = &p;
        }
        if (!bestPhoto) break;
        Photo& p = *bestPhoto;
        const std::int64_t block = p.cached.block;
        p.cacheValid = false;
        if (++p.pieces > options_.maxPieces) {
            p.givenUp = true;
            continue;
        }
        accept(p, block);
        if (!p.complete && !p.givenUp) walk(p);
        for (Photo* up : open)
            if (up->cacheValid && up->cached.block == block) up->cacheValid = false;
    }
    for (Photo* p : open) finish(*p);
    return true;
}

ReassembledPhoto Reassembler::result(int photo) const {
    ReassembledPhoto r;
    if (photo < 0 || static_cast<std::size_t>(photo) >= photos_.size()) return r;
    const Photo& p = *photos_[static_cast<std::size_t>(photo)];
    r.blocks = p.blocks;
    r.fragmented = p.pieces > 1;
    r.complete = p.complete;
    if (p.complete) {
        // The data again from its blocks: from the first data byte of the block where it begins, for
        // as many bytes as were accepted.
        const std::int64_t bb = static_cast<std::int64_t>(source_.blockBytes());
        const std::int64_t firstData = p.start.startBlock + p.start.dataOffset / bb;
        std::size_t left = p.now().dataSize;
        r.file = p.start.header;
        r.file.reserve(r.file.size() + left);
        std::vector<std::uint8_t> block(static_cast<std::size_t>(bb));
        bool started = false;
        for (std::int64_t b : p.blocks) {
            if (!started && b != firstData) continue;  // the header's blocks
            std::size_t from = 0;
            if (!started) {
                from = static_cast<std::size_t>(p.start.dataOffset % bb);
                started = true;
            }
            if (left == 0) break;
            if (!source_.read(b, 1, block.data())) {
                r.complete = false;
                r.file.clear();
                return r;
            }
            const std::size_t n = std::min(static_cast<std::size_t>(bb) - from, left);
            r.file.insert(r.file.end(), block.begin() + static_cast<std::ptrdiff_t>(from),
                          block.begin() + static_cast<std::ptrdiff_t>(from + n));
            left -= n;
        }
        if (left != 0) {
            r.complete = false;
            r.file.clear();
        }
    }
    return r;
}

}  // namespace quarrix
