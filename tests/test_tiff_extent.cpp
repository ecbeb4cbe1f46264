// The extent of camera RAW containers: the TIFF IFD walk (chains, SubIFDs, Exif, strips, tiles, the
// JPEG stream, values out of line), its bounds and loop checks, the ISO box walk of CR3, and the
// signatures the header walk tests block starts for, which must be the scan's own.
#include <gtest/gtest.h>

#include <random>

#include "engine/formats/tiff_extent.h"
#include "engine/scan/candidate.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/real_photos.h"
#include "tests/fixtures/tiff_builder.h"

namespace quarrix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fixtures::TiffBuilder;
using Entry = TiffBuilder::Entry;

std::int64_t extentOf(const Bytes& b) {
    return tiffExtent(b.data(), b.size());
}

TEST(TiffExtent, StripsJpegStreamAndTheIfdsThemselves) {
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "II" : "MM");
        TiffBuilder t(le, 4096);
        // IFD0: one strip of 1000 bytes at 5000; IFD1: a JPEG stream of 3000 at 7000.
        t.ifd(8, {{0x0100, 3, 1, 640}, {0x0111, 4, 1, 5000}, {0x0117, 4, 1, 1000}}, 200);
        t.ifd(200, {{0x0201, 4, 1, 7000}, {0x0202, 4, 1, 3000}}, 0);
        EXPECT_EQ(extentOf(t.bytes), 10000);
        // An IFD further on than everything it points to.
        t.ifd(200, {{0x0201, 4, 1, 7000}, {0x0202, 4, 1, 3000}}, 3000);
        t.ifd(3000, {{0x0100, 3, 1, 10}}, 0);
        EXPECT_EQ(extentOf(t.bytes), 10000);
        TiffBuilder late(le, 4096);
        late.ifd(8, {{0x0111, 4, 1, 100}, {0x0117, 4, 1, 100}}, 3900);
        late.ifd(3900, {{0x0100, 3, 1, 10}}, 0);
        EXPECT_EQ(extentOf(late.bytes), 3900 + 2 + 12 + 4);
    }
}

TEST(TiffExtent, ManyStripsTilesSubIfdsExifAndValuesOutOfLine) {
    TiffBuilder t(true, 8192);
    // Three strips: offsets at 1000, byte counts (SHORT) at 1100.
    t.u32(1000, 20000);
    t.u32(1004, 30000);
    t.u32(1008, 25000);
    t.u16(1100, 100);
    t.u16(1102, 9000);
    t.u16(1104, 500);
    // SubIFDs at 2000 and 2100 (array at 1200); Exif IFD at 2200 with a MakerNote of 50,000 bytes.
    t.u32(1200, 2000);
    t.u32(1204, 2100);
    t.ifd(8, {{0x0111, 4, 3, 1000}, {0x0117, 3, 3, 1100}, {0x014A, 4, 2, 1200}, {0x8769, 4, 1, 2200}}, 0);
    t.ifd(2000, {{0x0144, 4, 1, 40000}, {0x0145, 4, 1, 1234}}, 0);  // one tile
    t.ifd(2100, {{0x0201, 4, 1, 60000}, {0x0202, 4, 1, 4000}}, 0);  // a JPEG stream
    t.ifd(2200, {{0x927C, 7, 50000, 3000}}, 0);                     // MakerNote
    EXPECT_EQ(extentOf(t.bytes), 64000);
    t.ifd(2200, {{0x927C, 7, 80000, 3000}}, 0);
    EXPECT_EQ(extentOf(t.bytes), 83000);
    // RW2: magic 0x55, the embedded JPEG as tag 0x2E of UNDEFINED bytes.
    TiffBuilder rw2(true, 4096, 24, 0x55);
    rw2.ifd(24, {{0x0002, 3, 1, 4000}, {0x002E, 7, 700000, 5000}}, 0);
    EXPECT_EQ(extentOf(rw2.bytes), 705000);
}

TEST(TiffExtent, LoopsAndBoundsEndTheWalk) {
    {
        // IFD0 -> IFD1 -> IFD0, and an Exif IFD that names itself.
        TiffBuilder t(true, 4096);
        t.ifd(8, {{0x0111, 4, 1, 9000}, {0x0117, 4, 1, 1000}, {0x8769, 4, 1, 300}}, 200);
        t.ifd(200, {{0x0100, 3, 1, 1}}, 8);
        t.ifd(300, {{0x8769, 4, 1, 300}}, 300);
        EXPECT_EQ(extentOf(t.bytes), 10000);
    }
    {
        // A chain of IFDs longer than the walk visits ends: each further one claims more.
        TiffBuilder t(true, 70 * 100 + 200);
        for (int i = 0; i < 70; ++i)
            t.ifd(8 + 100 * static_cast<std::size_t>(i), {{0x0100, 3, 1, 1}},
                  static_cast<std::uint32_t>(8 + 100 * (i + 1)));
        const std::int64_t e = extentOf(t.bytes);
        EXPECT_GT(e, 0);
        EXPECT_LT(e, 8 + 100 * 70);
    }
    {
        // An IFD beyond the bytes at hand claims what it would hold at least; its entries are unread.
        TiffBuilder t(true, 4096);
        t.ifd(8, {{0x0100, 3, 1, 1}}, 1000000);
        EXPECT_EQ(extentOf(t.bytes), 1000002);
        // Values beyond the bytes at hand count with their claimed length.
        t.ifd(8, {{0x0111, 4, 5, 900000}, {0x0117, 4, 5, 900020}}, 0);
        EXPECT_EQ(extentOf(t.bytes), 900040);
    }
    // Headers that tell nothing.
    const std::vector<std::pair<const char*, Bytes>> none = {
        {"too short", {'I', 'I', 0x2A, 0x00}},
        {"no byte order", {'I', 'M', 0x2A, 0x00, 8, 0, 0, 0, 1, 0}},
        {"wrong magic", {'I', 'I', 0x2B, 0x00, 8, 0, 0, 0, 1, 0}},
        {"IFD0 at 0", {'I', 'I', 0x2A, 0x00, 0, 0, 0, 0, 1, 0}},
        {"IFD0 in the header", {'I', 'I', 0x2A, 0x00, 4, 0, 0, 0, 1, 0}},
        {"IFD0 past the data", {'I', 'I', 0x2A, 0x00, 0, 1, 0, 0, 1, 0}},
        {"IFD0 empty", {'I', 'I', 0x2A, 0x00, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"IFD0 of 2000 entries", {'I', 'I', 0x2A, 0x00, 8, 0, 0, 0, 0xD0, 0x07}},
    };
    for (const auto& [name, bytes] : none) EXPECT_EQ(extentOf(bytes), -1) << name;
    {
        // More strips than the walk reads.
        TiffBuilder t(true, 4096);
        t.ifd(8, {{0x0111, 4, 3000000, 100000}, {0x0117, 4, 3000000, 20000000}}, 0);
        EXPECT_EQ(extentOf(t.bytes), -1);
    }
}

TEST(TiffExtent, ArbitraryBytesAfterAHeaderNeverReadOutside) {
    // Under the sanitizers this would show any read past the data; here: the walk always ends.
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        Bytes b(8 + rng() % 600);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 3 : rng());
        b[0] = b[1] = round % 2 ? 'I' : 'M';
        b[2] = round % 2 ? 0x2A : 0x00;
        b[3] = round % 2 ? 0x00 : 0x2A;
        b[4] = round % 2 ? static_cast<std::uint8_t>(8 + rng() % 64) : 0;
        b[5] = b[6] = 0;
        b[7] = round % 2 ? 0 : static_cast<std::uint8_t>(8 + rng() % 64);
        const std::int64_t e = containerExtent(b.data(), b.size());
        EXPECT_TRUE(e == -1 || e >= 8);
    }
}

TEST(IsoBoxesExtent, TopLevelBoxesOfACr3) {
    const Bytes ftyp = fixtures::cr3Ftyp();
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto padTo = [](Bytes b, std::size_t n) {
        b.resize(n, 0);
        return b;
    };
    // ftyp, moov of 1000, uuid of 5000, mdat of 100,000 of which only the header is at hand.
    Bytes b = padTo(join({ftyp, fixtures::isoBoxHeader(1000, "moov")}), 1024);
    b = padTo(join({b, fixtures::isoBoxHeader(5000, "uuid")}), 6024);
    b = join({b, fixtures::isoBoxHeader(100000, "mdat")});
    EXPECT_EQ(isoBoxesExtent(b.data(), b.size()), 106024);
    EXPECT_EQ(containerExtent(b.data(), b.size()), 106024);
    // A 64-bit size.
    Bytes large = join({ftyp, fixtures::isoBoxHeader(std::uint64_t{5} << 32, "mdat", true)});
    EXPECT_EQ(isoBoxesExtent(large.data(), large.size()), 24 + (std::int64_t{5} << 32));
    // A box to the end of the file: unknown.
    Bytes open = join({ftyp, fixtures::isoBoxHeader(0, "mdat")});
    EXPECT_EQ(isoBoxesExtent(open.data(), open.size()), -1);
    // What is no box header ends the walk at the end of the last one.
    Bytes broken = padTo(join({ftyp, fixtures::isoBoxHeader(1000, "moov")}), 1024);
    broken = join({broken, {0x00, 0x00, 0x10, 0x00, 0x01, 0x02, 0x03, 0x04}});
    EXPECT_EQ(isoBoxesExtent(broken.data(), broken.size()), 1024);
    Bytes tiny = join({ftyp, {0x00, 0x00, 0x00, 0x04, 'f', 'r', 'e', 'e'}});
    EXPECT_EQ(isoBoxesExtent(tiny.data(), tiny.size()), 24);
    // A header cut off by the end of the data ends it where it starts.
    Bytes cut = join({ftyp, {0x00, 0x00}});
    EXPECT_EQ(isoBoxesExtent(cut.data(), cut.size()), 24);
}

TEST(PhotoSignature, TheScansOwnPatterns) {
    // beginsLikePhoto is the scan's signature test (on the hex text of candidate recognition); the
    // header walk's byte test must say the same of every head.
    std::vector<Bytes> heads = {
        {0xFF, 0xD8, 0xFF, 0xE1},
        {0xFF, 0xD8, 0xFE},
        {'I', 'I', 0x2A, 0x00},
        {'M', 'M', 0x00, 0x2A},
        {'M', 'M', 0x2A, 0x00},
        {'I', 'I', 0x55, 0x00},
        {'I', 'I', 0x00, 0x2A},
        {0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p', 'c', 'r', 'x'},
        {0x00, 0x00, 0x00, 0x1C, 'f', 't', 'y', 'p', 'c', 'r', 'x'},
        {0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p', 'c', 'r', '3'},
        {0x12, 0x34},
    };
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) {
        Bytes h(12);
        for (auto& x : h)
            x = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : "\xFF\xD8IIMM*U\x00\x18"[rng() % 10]);
        heads.push_back(h);
    }
    for (Bytes h : heads) {
        h.resize(512, 0);
        EXPECT_EQ(photoSignatureAt(h.data()) != PhotoSignature::None, beginsLikePhoto(h.data()));
    }
    EXPECT_EQ(photoSignatureAt(heads[0].data()), PhotoSignature::Jpeg);
    EXPECT_EQ(photoSignatureAt(heads[5].data()), PhotoSignature::Rw2);
    EXPECT_EQ(photoSignatureAt(heads[7].data()), PhotoSignature::Cr3);
}

// The Canon EOS 30D RAW of the real photos: its IFDs lead to the end of its raw data, the end of
// the file, also from the part of it a 6 MB chunk holds.
TEST(TiffExtent, RealCr2) {
    std::string why;
    const fixtures::RealPhotos* photos = fixtures::realPhotos(&why);
    if (!photos || photos->cr2.empty()) GTEST_SKIP() << (why.empty() ? "no CR2 among the real photos" : why);
    const Bytes cr2 = fixtures::readFileBytes(photos->cr2);
    ASSERT_GT(cr2.size(), 6u << 20);
    EXPECT_EQ(containerExtent(cr2.data(), cr2.size()), static_cast<std::int64_t>(cr2.size()));
    EXPECT_EQ(containerExtent(cr2.data(), 6u << 20), static_cast<std::int64_t>(cr2.size()));
}

}  // namespace
}  // namespace quarrix
