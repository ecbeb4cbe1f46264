// Fragment reassembly on small cards laid out in memory: real photographs cut into pieces at block
// boundaries with random data, text, zeros or other photos' pieces between them, in order, reversed
// and interleaved; the photo must come back byte for byte, or not at all.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "engine/reassembly/reassembly.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/memory_block_source.h"
#include "tests/fixtures/real_photos.h"

using namespace quarrix;

namespace {

using MemorySource = fixtures::MemoryBlockSource;

// A file that cannot be opened gives an empty vector rather than an error; the size check in
// realBaseline drops it.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The photo's blocks: piece k of the photo (a run of whole blocks; the last is partly used) goes to the
// block given for it.
struct Layout {
    // In the photo's order, not the card's: a reversed layout has falling starts here, and entry 0
    // is where the photo begins.
    std::vector<std::int64_t> pieceStarts;  // where each piece begins on the card
    std::vector<std::int64_t> pieceBlocks;  // blocks per piece; the last piece takes what is left
};

void place(MemorySource& card, const std::vector<std::uint8_t>& jpeg, const Layout& l) {
    const std::size_t bb = card.blockBytes();
    std::size_t off = 0;
    for (std::size_t k = 0; k < l.pieceStarts.size() && off < jpeg.size(); ++k) {
        const bool last = k + 1 == l.pieceStarts.size();
        const std::size_t n =
            last ? jpeg.size() - off
                 : std::min(jpeg.size() - off, static_cast<std::size_t>(l.pieceBlocks[k]) * bb);
        std::memcpy(card.block(l.pieceStarts[k]), jpeg.data() + off, n);
        off += n;
    }
}

void fillRandom(MemorySource& card, std::int64_t first, std::int64_t count, unsigned seed) {
    std::mt19937 rng(seed);
    for (std::int64_t b = first; b < first + count; ++b)
        for (std::size_t i = 0; i < card.blockBytes(); ++i)
            card.block(b)[i] = static_cast<std::uint8_t>(rng());
}

void fillText(MemorySource& card, std::int64_t first, std::int64_t count) {
    const char* text =
        "The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs. ";
    const std::size_t n = std::strlen(text);
    for (std::int64_t b = first; b < first + count; ++b)
        for (std::size_t i = 0; i < card.blockBytes(); ++i)
            card.block(b)[i] = static_cast<std::uint8_t>(text[(i + static_cast<std::size_t>(b)) % n]);
}

// The parse result is not checked here, so pass only photos that realBaseline has accepted. The
// header is everything before headerEnd, and dataOffset counts from the photo's first byte, not
// from the card's.
PhotoStart startOf(const std::vector<std::uint8_t>& jpeg, std::int64_t block) {
    ScanLayout l;
    parseScanLayout(jpeg.data(), jpeg.size(), l);
    PhotoStart s;
    s.startBlock = block;
    s.header.assign(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(l.headerEnd));
    s.dataOffset = static_cast<std::int64_t>(l.headerEnd);
    return s;
}

std::int64_t blocksFor(std::size_t bytes, std::size_t bb) {
    return static_cast<std::int64_t>((bytes + bb - 1) / bb);
}

// May return fewer photos than asked for, or none, so each test checks the size and skips before
// it indexes.
std::vector<std::vector<std::uint8_t>> realBaseline(std::size_t count) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto* photos = fixtures::realPhotos();
    if (!photos) return out;
    for (const auto& p : fixtures::pickPhotos(*photos, 8u << 20, 12, 150000, 1200000)) {
        auto bytes = fileBytes(p.path);
        ScanLayout l;
        if (parseScanLayout(bytes.data(), bytes.size(), l) != LayoutResult::Ok) continue;
        // Keeps only files whose last two bytes are the JPEG end-of-image marker, FF D9. The size
        // test comes first because size() - 2 would wrap on a shorter file.
        if (bytes.size() < 4 || bytes[bytes.size() - 2] != 0xFF || bytes.back() != 0xD9) continue;
        out.push_back(std::move(bytes));
        if (out.size() == count) break;
    }
    return out;
}

}  // namespace

TEST(Reassembly, OnePhotoInPiecesComesBackByteForByte) {
    const auto photos = realBaseline(3);
    if (photos.size() < 3) GTEST_SKIP() << "real photographs unavailable";
    const auto& a = photos[0];
    const auto& other = photos[1];
    struct Case {
        const char* name;
        std::size_t bb;
        int gap;  // 0 random, 1 text, 2 zeros, 3 another photo's middle
        bool reversed;
        int pieces;
        bool fragmented;
    };
    const Case cases[] = {
        {"contiguous", 4096, 0, false, 1, false},
        {"two pieces, random between, 4 KiB", 4096, 0, false, 2, true},
        {"two pieces, text between, 16 KiB", 16384, 1, false, 2, true},
        {"two pieces, zeros between, 32 KiB", 32768, 2, false, 2, true},
        {"two pieces, another photo between, 4 KiB", 4096, 3, false, 2, true},
        {"two pieces, reversed, 16 KiB", 16384, 0, true, 2, true},
        {"three pieces, 4 KiB", 4096, 0, false, 3, true},
        {"four pieces, reversed, 4 KiB", 4096, 1, true, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t n = blocksFor(a.size(), c.bb);
        const std::int64_t gap = 3;
        const std::int64_t total = n + gap * (c.pieces + 1) + blocksFor(other.size(), c.bb) + 8;
        MemorySource card(c.bb, total);
        fillRandom(card, 0, total, 7);
        Layout l;
        const std::int64_t per = std::max<std::int64_t>(1, n / c.pieces);
        std::vector<std::int64_t> sizes;
        for (int k = 0; k < c.pieces; ++k)
            sizes.push_back(k + 1 == c.pieces ? n - per * (c.pieces - 1) : per);
        // Pieces in order (or reversed on the card), a gap after each.
        std::vector<std::int64_t> at(static_cast<std::size_t>(c.pieces));
        std::int64_t pos = 1;
        for (int i = 0; i < c.pieces; ++i) {
            const int k = c.reversed ? c.pieces - 1 - i : i;
            at[static_cast<std::size_t>(k)] = pos;
            pos += sizes[static_cast<std::size_t>(k)];
            if (c.gap == 1) fillText(card, pos, gap);
            if (c.gap == 2) std::memset(card.block(pos), 0, c.bb * gap);
            if (c.gap == 3) {
                // The middle of another photo, whole blocks of it.
                const std::size_t from = (other.size() / 2) / c.bb * c.bb;
                for (std::int64_t g = 0; g < gap; ++g)
                    std::memcpy(card.block(pos + g), other.data() + from + static_cast<std::size_t>(g) * c.bb,
                                c.bb);
            }
            pos += gap;
        }
        l.pieceStarts = at;
        l.pieceBlocks = sizes;
        place(card, a, l);

        ClaimedBlocks claimed;
        claimed.resize(card.blockCount());
        Reassembler r(card, claimed);
        const int id = r.open(startOf(a, at[0]));
        ASSERT_GE(id, 0);
        r.resolve();
        const ReassembledPhoto out = r.result(id);
        ASSERT_TRUE(out.complete);
        EXPECT_EQ(out.fragmented, c.fragmented);
        EXPECT_TRUE(out.file == a) << out.file.size() << " bytes against " << a.size();
    }
}

// Both ends of the photo are on the card and only its middle is lost, so finding the true end must
// not be enough to call it complete.
TEST(Reassembly, AMissingPieceLeavesThePhotoIncomplete) {
    const auto photos = realBaseline(1);
    if (photos.empty()) GTEST_SKIP() << "real photographs unavailable";
    const auto& a = photos[0];
    const std::size_t bb = 4096;
    const std::int64_t n = blocksFor(a.size(), bb);
    MemorySource card(bb, n + 20);
    fillRandom(card, 0, n + 20, 3);
    // Blocks 0 .. n/2-1 at 2, the blocks from n/2 + 4 on after a gap; the four between are lost.
    const std::int64_t cut = n / 2;
    std::memcpy(card.block(2), a.data(), static_cast<std::size_t>(cut) * bb);
    // The photo must be longer than cut + 4 blocks, or the unsigned a.size() - rest wraps. With n
    // = 100, blocks 0 to 49 lie at 2 to 51, noise fills 52 to 57, and blocks 54 to 99 lie at 58 to
    // 103 of 120.
    const std::size_t rest = static_cast<std::size_t>(cut + 4) * bb;
    std::memcpy(card.block(2 + cut + 6), a.data() + rest, a.size() - rest);
    ClaimedBlocks claimed;
    claimed.resize(card.blockCount());
    Reassembler r(card, claimed);
    const int id = r.open(startOf(a, 2));
    r.resolve();
    EXPECT_FALSE(r.result(id).complete);
}

TEST(Reassembly, InterleavedPhotosEachGetTheirOwnPieces) {
    const auto photos = realBaseline(2);
    if (photos.size() < 2) GTEST_SKIP() << "real photographs unavailable";
    const auto& a = photos[0];
    const auto& b = photos[1];
    const std::size_t bb = 16384;
    const std::int64_t na = blocksFor(a.size(), bb), nb = blocksFor(b.size(), bb);
    const std::int64_t ha = na / 2, hb = nb / 2;
    MemorySource card(bb, na + nb + 10);
    fillRandom(card, 0, na + nb + 10, 5);
    // A1 B1 A2 B2
    Layout la{{1, 1 + ha + hb}, {ha, na - ha}};
    // No gaps here: each piece borders the other photo's data. With na = 10 and nb = 6, A1 is at 1
    // to 5, B1 at 6 to 8, A2 at 9 to 13 and B2 at 14 to 16.
    Layout lb{{1 + ha, 1 + ha + hb + (na - ha)}, {hb, nb - hb}};
    place(card, a, la);
    place(card, b, lb);
    ClaimedBlocks claimed;
    claimed.resize(card.blockCount());
    Reassembler r(card, claimed);
    // Both photos are opened before the single resolve, so they are worked out together over one
    // set of claimed blocks.
    const int ia = r.open(startOf(a, 1));
    const int ib = r.open(startOf(b, 1 + ha));
    r.resolve();
    EXPECT_TRUE(r.result(ia).complete && r.result(ia).file == a);
    EXPECT_TRUE(r.result(ib).complete && r.result(ib).file == b);
}
