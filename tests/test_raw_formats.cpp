// Whole camera RAW files: the TIFF-based makes and CR3 as the fixture tool lays them out (TIFF 6.0,
// TIFF/EP and DNG 1.4 for the directories, Exif 2.3 for the Exif IFD and its maker notes, the makers'
// maker-note headers, and the published description of Canon's CR3 boxes), a genuine Canon CR2, and
// damaged files: each ends where its structure says, is named by its make, and counts only when its
// structure holds and its preview decodes; no walk reads more than its structure.
#include <gtest/gtest.h>

#include <random>

#include "engine/formats/cr3.h"
#include "engine/formats/tiff_raw.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/jpeg_recoding.h"
#include "tests/fixtures/raw_builder.h"
#include "tests/fixtures/real_photos.h"

namespace quarrix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fixtures::RawLayout;
using formats::ByteSource;
using formats::FileCheck;
using formats::FileEnd;
using formats::Format;
using formats::MemorySource;

constexpr std::int64_t kMaxLength = std::int64_t{1} << 30;

// Counts what a walk reads, so a test can tell a walk over the structure from a read of the file.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(const Bytes& b) : inner_(b) {}
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        bytesRead += n;
        return inner_.read(offset, out, n);
    }
    std::int64_t size() const override { return inner_.size(); }
    std::uint64_t bytesRead = 0;

private:
    MemorySource inner_;
};

const Format& formatFor(RawLayout layout) {
    return layout == RawLayout::Cr3 ? formats::cr3Format() : formats::tiffRawFormat();
}

FileEnd endOf(const Format& f, const Bytes& b, std::int64_t maxLength = kMaxLength) {
    MemorySource src(b);
    return f.findEnd(src, maxLength);
}

FileCheck checkOf(const Format& f, const Bytes& b, std::int64_t length) {
    MemorySource src(b);
    return f.check(src, length, fixtures::jpegOnlyDecoders());
}

Bytes head(const Bytes& b) {
    Bytes h(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 512)));
    h.resize(512, 0);
    return h;
}

class RawFormats : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        const fixtures::RealPhotos* photos = fixtures::realPhotos(&why);
        if (!photos) {
            skip_ = why;
            return;
        }
        photos_ = photos;
        const auto picked = fixtures::pickPhotos(*photos, 8u << 20, 2, 150u << 10, 3u << 20);
        if (picked.size() < 2) {
            skip_ = "no photos of 150 KB to 3 MB";
            return;
        }
        preview_ = fixtures::readFileBytes(picked[0].path);
        other_ = fixtures::readFileBytes(picked[1].path);
        previewWidth_ = picked[0].width;
        thumbnail_ = fixtures::scaledBelow(preview_, 160);
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    static fixtures::RawFile build(RawLayout layout, std::uint32_t seed = 1) {
        return fixtures::buildRaw(layout, preview_, thumbnail_, 300000, seed);
    }

    static inline std::string skip_;
    static inline const fixtures::RealPhotos* photos_ = nullptr;
    static inline Bytes preview_, other_, thumbnail_;
    static inline int previewWidth_ = 0;
};

TEST_F(RawFormats, EveryMakeEndsExactlyIsNamedAndShowsItsPreview) {
    const std::vector<std::pair<RawLayout, const char*>> rows = {
        {RawLayout::Nef, "NEF"}, {RawLayout::Arw, "ARW"}, {RawLayout::Sr2, "SR2"}, {RawLayout::Dng, "DNG"},
        {RawLayout::Orf, "ORF"}, {RawLayout::Pef, "PEF"}, {RawLayout::Rw2, "RW2"}, {RawLayout::Cr3, "CR3"},
    };
    for (const auto& [layout, extension] : rows) {
        SCOPED_TRACE(extension);
        const fixtures::RawFile raw = build(layout);
        ASSERT_EQ(raw.extension, extension);
        const Format& f = formatFor(layout);
        const Format& otherFormat =
            layout == RawLayout::Cr3 ? formats::tiffRawFormat() : formats::cr3Format();
        const Bytes h = head(raw.bytes);
        EXPECT_TRUE(f.recognises(h.data(), h.size()));
        EXPECT_FALSE(otherFormat.recognises(h.data(), h.size()));
        const std::int64_t size = static_cast<std::int64_t>(raw.bytes.size());
        const FileEnd end = endOf(f, raw.bytes);
        EXPECT_EQ(end.length, size);
        EXPECT_FALSE(end.partial);
        const FileCheck c = checkOf(f, raw.bytes, size);
        EXPECT_TRUE(c.ok) << c.why;
        EXPECT_FALSE(c.partial);
        EXPECT_EQ(c.extension, extension);
        ASSERT_TRUE(c.picture);
        const auto largest = fixtures::jpegOnlyDecoders().decodeJpeg(
            raw.bytes.data() + raw.previewAt, static_cast<std::size_t>(raw.previewLength));
        ASSERT_TRUE(largest);
        EXPECT_GE(largest->width, previewWidth_);
        EXPECT_EQ(c.picture->width, largest->width) << "the largest preview, not the thumbnail";
        EXPECT_EQ(c.picture->height, largest->height);
        EXPECT_EQ(c.picture->rgb, largest->rgb);
        EXPECT_GE(c.width, largest->width);
    }
}

// On a card the next file follows at once: a JPEG, another RAW of the same make, random bytes.
TEST_F(RawFormats, TheEndIsExactWithOtherFilesAfterIt) {
    for (RawLayout layout : fixtures::allRawLayouts()) {
        const fixtures::RawFile raw = build(layout, 3);
        SCOPED_TRACE(raw.extension);
        const Format& f = formatFor(layout);
        const std::vector<Bytes> afters = {other_, build(layout, 4).bytes, Bytes(700000, 0),
                                           fixtures::buildRaw(layout, other_, thumbnail_, 1000, 5).bytes};
        for (const Bytes& after : afters) {
            Bytes card = raw.bytes;
            card.insert(card.end(), after.begin(), after.end());
            const FileEnd end = endOf(f, card);
            EXPECT_EQ(end.length, static_cast<std::int64_t>(raw.bytes.size()));
            EXPECT_FALSE(end.partial);
            EXPECT_TRUE(checkOf(f, card, end.length).ok);
        }
    }
}

// The Canon EOS 30D's CR2 of Debian's rawtran-doc: a real camera's directories and maker note.
TEST_F(RawFormats, RealCanonCr2) {
    if (photos_->cr2.empty()) GTEST_SKIP() << "no CR2 among the real photos";
    const Bytes cr2 = fixtures::readFileBytes(photos_->cr2);
    const std::int64_t size = static_cast<std::int64_t>(cr2.size());
    const Format& f = formats::tiffRawFormat();
    const Bytes h = head(cr2);
    EXPECT_TRUE(f.recognises(h.data(), h.size()));
    CountingSource src(cr2);
    const FileEnd end = f.findEnd(src, kMaxLength);
    EXPECT_EQ(end.length, size);
    EXPECT_FALSE(end.partial);
    EXPECT_LT(src.bytesRead, 256u << 10) << "the end comes from the directories, not from reading the file";
    const FileCheck c = checkOf(f, cr2, size);
    EXPECT_TRUE(c.ok) << c.why;
    EXPECT_EQ(c.extension, "CR2");
    ASSERT_TRUE(c.picture);
    EXPECT_GE(c.picture->width, 1000) << "the large preview, not the thumbnail";
    Bytes card = cr2;
    card.insert(card.end(), other_.begin(), other_.end());
    EXPECT_EQ(endOf(f, card).length, size);
}

// A little-endian TIFF's IFD entry: where the 4-byte value field of the tag is.
std::size_t fieldOf(const Bytes& b, std::size_t ifd, std::uint16_t tag) {
    const std::size_t n = b[ifd] | b[ifd + 1] << 8;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t e = ifd + 2 + 12 * i;
        if ((b[e] | b[e + 1] << 8) == tag) return e + 8;
    }
    return 0;
}
void put32le(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put32be(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
        b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

// Damage that a walk must survive: each ends cleanly, claims no more than the volume or maxLength,
// and either says partial or is refused by the check.
TEST_F(RawFormats, DamagedFilesEndCleanlyAndAreNotCounted) {
    const Bytes dng = build(RawLayout::Dng).bytes;  // little-endian, IFD0 at 8
    const fixtures::RawFile cr3Fixture = build(RawLayout::Cr3);
    const Bytes& cr3 = cr3Fixture.bytes;  // mdat holds the full-size JPEG first
    const std::size_t ifd0Count = dng[8] | dng[9] << 8;
    const std::size_t ifd0Next = 8 + 2 + 12 * ifd0Count;
    // What the end should be: the undamaged file's size, the damaged bytes' size, maxLength, none.
    enum class Length { Whole, Damaged, Max, None };
    struct Row {
        const char* name;
        RawLayout layout;
        std::function<void(Bytes&)> damage;
        Length length;
        bool partial;
        const char* why;
        std::int64_t maxLength = kMaxLength;
    };
    auto noDamage = [](Bytes&) {};
    const std::vector<Row> rows = {
        {"an IFD chain that loops", RawLayout::Dng, [&](Bytes& b) { put32le(b, ifd0Next, 8); }, Length::Whole,
         false, "a directory pointed at twice"},
        {"an Exif IFD that is IFD0", RawLayout::Dng, [&](Bytes& b) { put32le(b, fieldOf(b, 8, 0x8769), 8); },
         Length::Whole, false, "a directory pointed at twice"},
        {"a strip past the end", RawLayout::Dng,
         [&](Bytes& b) { put32le(b, fieldOf(b, 8, 0x0111), 0xFFFF0000u); }, Length::Whole, true,
         "a strip past the end of the file"},
        {"a 4 GB strip", RawLayout::Dng, [&](Bytes& b) { put32le(b, fieldOf(b, 8, 0x0117), 0xFFFFFFF0u); },
         Length::Whole, true, "a strip past the end of the file"},
        {"a strip of no byte count", RawLayout::Dng, [&](Bytes& b) { put32le(b, fieldOf(b, 8, 0x0117), 0); },
         Length::Damaged, true, "a strip without a byte count"},
        {"IFD0 of 65535 entries", RawLayout::Dng, [&](Bytes& b) { b[8] = b[9] = 0xFF; }, Length::None, false,
         "no TIFF directory at the start"},
        {"IFD0 past the end", RawLayout::Dng, [&](Bytes& b) { put32le(b, 4, 0x7FFFFFF0u); }, Length::None,
         false, "no TIFF directory at the start"},
        {"a truncated DNG", RawLayout::Dng, [&](Bytes& b) { b.resize(b.size() / 2); }, Length::Damaged, true,
         "a strip past the end of the file"},
        {"a DNG longer than the largest file", RawLayout::Dng, noDamage, Length::Max, true,
         "a strip past the end of the file", 100000},
        {"a truncated CR3", RawLayout::Cr3, [&](Bytes& b) { b.resize(b.size() - 1000); }, Length::Damaged,
         true, "the boxes do not fill the file"},
        {"a CR3 whose mdat claims 4 GB", RawLayout::Cr3,
         [&](Bytes& b) { put32be(b, static_cast<std::size_t>(cr3Fixture.previewAt) - 8, 0xFFFFFFF0u); },
         Length::Whole, true, "the boxes do not fill the file"},
        {"a CR3 longer than the largest file", RawLayout::Cr3, noDamage, Length::Max, true,
         "the boxes do not fill the file", 100000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes& whole = row.layout == RawLayout::Dng ? dng : cr3;
        Bytes b = whole;
        row.damage(b);
        const Format& f = formatFor(row.layout);
        CountingSource src(b);
        const FileEnd end = f.findEnd(src, row.maxLength);
        const std::int64_t expected = row.length == Length::Whole ? static_cast<std::int64_t>(whole.size())
                                      : row.length == Length::Damaged ? static_cast<std::int64_t>(b.size())
                                      : row.length == Length::Max     ? row.maxLength
                                                                      : -1;
        EXPECT_EQ(end.length, expected);
        EXPECT_EQ(end.partial, row.partial);
        EXPECT_LT(src.bytesRead, 1u << 20);
        const FileCheck c = checkOf(f, b, end.length > 0 ? end.length : static_cast<std::int64_t>(b.size()));
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.why, row.why);
    }
}

// The large preview's header overwritten: the structure still gives the end, but the file is not
// counted, even where a thumbnail beside it would decode.
TEST_F(RawFormats, ADamagedPreviewIsNotCounted) {
    for (RawLayout layout : fixtures::allRawLayouts()) {
        fixtures::RawFile raw = build(layout);
        SCOPED_TRACE(raw.extension);
        std::fill_n(raw.bytes.begin() + raw.previewAt + 2, 400, 0);
        const Format& f = formatFor(layout);
        const std::int64_t size = static_cast<std::int64_t>(raw.bytes.size());
        EXPECT_EQ(endOf(f, raw.bytes).length, size);
        const FileCheck c = checkOf(f, raw.bytes, size);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.why, "no JPEG preview decodes");
        EXPECT_EQ(c.extension, raw.extension);
    }
}

TEST_F(RawFormats, ACr3TrackOutsideItsMdatOrWithoutMoovIsRefused) {
    const Bytes cr3 = build(RawLayout::Cr3).bytes;
    const std::int64_t size = static_cast<std::int64_t>(cr3.size());
    auto findType = [&](const char* type) {
        return static_cast<std::size_t>(std::search(cr3.begin(), cr3.end(), type, type + 4) - cr3.begin());
    };
    {
        Bytes b = cr3;
        const std::size_t co64 = findType("co64");
        // The first chunk's 64-bit offset: past mdat's end.
        for (int k = 0; k < 8; ++k) b[co64 + 12 + static_cast<std::size_t>(k)] = k < 3 ? 0 : 0x7F;
        EXPECT_EQ(endOf(formats::cr3Format(), b).length, size);
        EXPECT_FALSE(checkOf(formats::cr3Format(), b, size).ok);
    }
    {
        Bytes b = cr3;
        std::copy_n("free", 4, b.begin() + static_cast<std::ptrdiff_t>(findType("moov")));
        const FileCheck c = checkOf(formats::cr3Format(), b, size);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.why, "not one moov box");
    }
}

// The make and the magic name the file; the rules that rest on more than the Make tag.
TEST(TiffRawNames, MakeMagicAndMarkers) {
    struct Row {
        const char* make;
        const char* model;
        std::uint16_t magic;
        bool canonMarker, dng;
        const char* extension;
    };
    const std::vector<Row> rows = {
        {"Canon", "Canon EOS 30D", 42, true, false, "CR2"},
        {"Canon", "Canon EOS-1D", 42, false, false, "TIF"},  // Canon's TIFF RAW before CR2
        {"Canon", "Canon EOS 5D", 42, true, true, "DNG"},    // converted: DNGVersion decides
        {"NIKON CORPORATION", "NIKON D700", 42, false, false, "NEF"},
        {"SONY", "DSC-R1", 42, false, false, "SR2"},
        {"SONY", "DSLR-A100", 42, false, false, "ARW"},
        {"OLYMPUS IMAGING CORP.", "E-M5", 0x4F52, false, false, "ORF"},
        {"OLYMPUS CORPORATION", "E-M1", 0x5352, false, false, "ORF"},
        {"PENTAX Corporation", "PENTAX K10D", 42, false, false, "PEF"},
        {"RICOH IMAGING COMPANY, LTD.", "PENTAX K-1", 42, false, false, "PEF"},
        {"RICOH IMAGING COMPANY, LTD.", "GR III", 42, false, true, "DNG"},
        {"Panasonic", "DMC-GH4", 0x55, false, false, "RW2"},
        {"LEICA", "D-LUX 7", 0x55, false, false, "RWL"},
        {"SAMSUNG", "NX300", 42, false, false, "SRW"},
        {"", "", 42, false, false, "TIF"},
    };
    for (const Row& r : rows) {
        formats::TiffLayout t;
        t.make = r.make;
        t.model = r.model;
        t.magic = r.magic;
        t.canonRawMarker = r.canonMarker;
        t.dngVersion = r.dng;
        EXPECT_EQ(formats::tiffRawExtension(t), r.extension) << r.make << " " << r.model;
    }
    const std::vector<std::pair<Bytes, bool>> heads = {
        {{'I', 'I', 0x2A, 0, 8, 0, 0, 0}, true},  {{'M', 'M', 0, 0x2A, 0, 0, 0, 8}, true},
        {{'I', 'I', 'R', 'O', 8, 0, 0, 0}, true}, {{'I', 'I', 'R', 'S', 8, 0, 0, 0}, true},
        {{'M', 'M', 'O', 'R', 0, 0, 0, 8}, true}, {{'I', 'I', 'U', 0, 0x18, 0, 0, 0}, true},
        {{'I', 'I', 0x2A, 0, 4, 0, 0, 0}, false}, {{'I', 'I', 'R', 'X', 8, 0, 0, 0}, false},
        {{'I', 'M', 0x2A, 0, 8, 0, 0, 0}, false}, {{'M', 'M', 'R', 'O', 0, 0, 0, 8}, false},
    };
    for (const auto& [bytes, recognised] : heads) {
        Bytes h = bytes;
        h.resize(512, 0);
        EXPECT_EQ(formats::tiffRawFormat().recognises(h.data(), h.size()), recognised);
    }
}

// Sectors that could not be read lie inside: the file is saved as found, named partial.
TEST_F(RawFormats, UnreadableSectorsInsideMakeItPartial) {
    class Damaged final : public ByteSource {
    public:
        explicit Damaged(const Bytes& b) : inner_(b) {}
        std::size_t read(std::int64_t o, std::uint8_t* out, std::size_t n) override {
            return inner_.read(o, out, n);
        }
        std::int64_t size() const override { return inner_.size(); }
        bool damagedIn(std::int64_t offset, std::int64_t n) const override {
            return offset < size() - 512 && offset + n > size() - 1024;
        }

    private:
        MemorySource inner_;
    };
    for (RawLayout layout : {RawLayout::Nef, RawLayout::Cr3}) {
        const Bytes b = build(layout).bytes;
        Damaged src(b);
        const FileCheck c =
            formatFor(layout).check(src, static_cast<std::int64_t>(b.size()), fixtures::jpegOnlyDecoders());
        EXPECT_TRUE(c.partial);
        EXPECT_TRUE(c.ok) << c.why;
    }
}

// A plain TIFF is claimed only when a JPEG in it decodes; the extension says it is no RAW.
TEST_F(RawFormats, APlainTiffWithoutAPreviewIsNotAPhoto) {
    Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        for (std::uint32_t v : {std::uint32_t{tag}, std::uint32_t{type}}) {
            tiff.push_back(static_cast<std::uint8_t>(v));
            tiff.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        for (std::uint32_t v : {count, value})
            for (int k = 0; k < 4; ++k) tiff.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    tiff.push_back(5);
    tiff.push_back(0);
    entry(0x0100, 4, 1, 100);
    entry(0x0101, 4, 1, 100);
    entry(0x0106, 3, 1, 2);
    entry(0x0111, 4, 1, 80);
    entry(0x0117, 4, 1, 30000);
    tiff.resize(tiff.size() + 4, 0);
    tiff.resize(80 + 30000, 0x80);
    const Format& f = formats::tiffRawFormat();
    EXPECT_EQ(endOf(f, tiff).length, 30080);
    const FileCheck c = checkOf(f, tiff, 30080);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.extension, "TIF");
    EXPECT_EQ(c.why, "no JPEG preview");
}

// Bytes flipped anywhere in a file's structure: every walk ends, within the volume, reading little.
TEST_F(RawFormats, FlippedBytesNeverRunAWalkAway) {
    std::mt19937 rng(11);
    for (RawLayout layout : fixtures::allRawLayouts()) {
        const fixtures::RawFile raw = fixtures::buildRaw(layout, thumbnail_, thumbnail_, 2000, 9);
        SCOPED_TRACE(raw.extension);
        const Format& f = formatFor(layout);
        const std::size_t structure = std::min<std::size_t>(raw.bytes.size(), 4096);
        for (int round = 0; round < 400; ++round) {
            Bytes b = raw.bytes;
            for (int k = 0; k < 4; ++k) b[8 + rng() % (structure - 8)] = static_cast<std::uint8_t>(rng());
            CountingSource src(b);
            const FileEnd end = f.findEnd(src, kMaxLength);
            ASSERT_LE(end.length, static_cast<std::int64_t>(b.size()));
            ASSERT_LT(src.bytesRead, 2u << 20);
            if (end.length > 0) (void)checkOf(f, b, end.length);
        }
    }
}

// A TIFF's writer pads it to an even length: the pad byte after the furthest byte a directory
// points at is the file's. A genuine NEF whose last strip is made one byte shorter ends on an odd
// byte, and its end is still the file's last byte.
TEST(RawFormatsReal, ThePadByteToAnEvenLengthIsTheFiles) {
    Bytes nef = fixtures::readFileBytes(fixtures::sourceDir() + "/tests/data/exiftool-Nikon.nef");
    if (nef.empty()) GTEST_SKIP() << "exiftool-Nikon.nef is missing";
    ASSERT_EQ(nef.size(), 6188u);
    ASSERT_EQ(endOf(formats::tiffRawFormat(), nef).length, 6188)
        << "the strip at 6170 is 18 bytes, to the file's end";
    // IFD0's StripByteCounts (little-endian LONG at 0xA2): 18 becomes 17.
    ASSERT_EQ(nef[0xA2], 18);
    nef[0xA2] = 17;
    Bytes onCard = nef;
    onCard.resize(nef.size() + 4096, 0x5A);  // what follows on the card
    const FileEnd end = endOf(formats::tiffRawFormat(), onCard);
    EXPECT_EQ(end.length, 6188);
    EXPECT_FALSE(end.partial);
}

}  // namespace
}  // namespace quarrix
