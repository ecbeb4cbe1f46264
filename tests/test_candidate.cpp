// Candidate recognition: the signature patterns, the passes they start, and what a found file
// publishes (list entry, labels, auto-save) or does not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/context.h"
#include "engine/scan/candidate.h"
#include "engine/scan/scan_driver.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

using fixtures::FakeHost;
using fixtures::FaultyVolume;
using fixtures::MemoryVolume;

class NoPictures : public PictureDecoder {
public:
    std::shared_ptr<const Picture> decode(const std::uint8_t*, std::size_t, int, int) const override {
        return nullptr;
    }
};

struct Rig {
    explicit Rig(const PictureDecoder* other = nullptr) : e{s, host, other ? *other : decoder} {
        s.maxFileSize = 2097152;
        s.walkLimit = s.maxFileSize - 1024;
        s.sectorsPerBlock = 8;
    }
    ScanState s;
    FakeHost host;
    platform::JpegDecoder decoder;
    Engine e;
    FaultyVolume* volume = nullptr;

    void attach(std::vector<std::uint8_t> bytes) {
        auto v = std::make_unique<FaultyVolume>(std::make_unique<MemoryVolume>(std::move(bytes)),
                                                std::set<std::int64_t>{});
        volume = v.get();
        s.driveHandle.attach(std::move(v));
    }
    // The block at sector as the scan driver hands it over.
    void atBlock(Sector sector) {
        s.currentSector = sector;
        std::vector<std::uint8_t> head(512);
        int err = 0;
        volume->readAt(static_cast<std::uint64_t>(sector) * 512, head.data(), 512, err);
        volume->reads.clear();
        std::memcpy(s.blockHead.data(), head.data(), 512);
    }
};

std::vector<std::uint8_t> photo(int w = 800, int h = 600) {
    fixtures::JpegOptions o;
    o.width = w;
    o.height = h;
    return fixtures::makeJpeg(o);
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Candidate, HexPadded) {
    EXPECT_EQ(hexPadded(2, 0x05), "05");
    EXPECT_EQ(hexPadded(2, 0xAB), "AB");
    EXPECT_EQ(hexPadded(4, 0x1F), "001F");
    EXPECT_EQ(hexPadded(0, 0xABC), "ABC");
    EXPECT_EQ(hexPadded(2, 0xABC), "ABC");
    EXPECT_EQ(hexPadded(0, 0), "0");
}

TEST(Candidate, SignatureTextIsFortyFourUpperCaseDigits) {
    ScanState s;
    for (int i = 0; i < 512; ++i) s.blockHead[i] = static_cast<std::uint8_t>(i * 7);
    s.blockHead[0] = 0x00;
    s.blockHead[1] = 0x0A;
    s.blockHead[21] = 0xFE;
    s.blockHead[22] = 0xFF;  // the 23rd byte is not part of it
    const std::string t = signatureText(s);
    ASSERT_EQ(t.size(), 44u);
    EXPECT_EQ(t.substr(0, 4), "000A");
    EXPECT_EQ(t.substr(40), "8CFE");
}

TEST(Candidate, SignaturePatternsDecideThePasses) {
    struct Case {
        std::vector<std::uint8_t> head;
        bool deep;
        int passes;
    };
    const std::vector<std::uint8_t> cr3 = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'c', 'r', 'x'};
    std::vector<std::uint8_t> notCr3 = cr3;
    notCr3[3] = 0x1C;
    const std::vector<Case> cases = {
        {{0xFF, 0xD8, 0xFF, 0xE1}, false, 1},
        {{0xFF, 0xD8, 0xFF, 0xE1}, true, 1},  // only the deep pass
        {{0xFF, 0xD8, 0xFE}, false, 0},
        {cr3, false, 1},
        {notCr3, false, 0},
        {{0x49, 0x49, 0x55, 0x00}, false, 1},
        {{0x4D, 0x4D, 0x00, 0x2A}, false, 1},
        {{0x49, 0x49, 0x2A, 0x00}, false, 1},
        {{0x49, 0x49, 0x2A, 0x00}, true, 1},  // the deep pass would walk the same sector again
        {{0x4D, 0x4D, 0x2A, 0x00}, false, 0},
        {{0x12, 0x34}, false, 0},
        {{0x12, 0x34}, true, 1},
    };
    for (const auto& c : cases) {
        Rig r;
        std::vector<std::uint8_t> card(64 * 1024, 0x11);
        std::copy(c.head.begin(), c.head.end(), card.begin() + 16 * 512);
        r.attach(card);
        r.host.deepOn = c.deep;
        r.atBlock(16);
        testCandidate(r.e);
        SCOPED_TRACE(r.host.hex + (c.deep ? " deep" : ""));
        EXPECT_EQ(r.volume->reads.size(), static_cast<std::size_t>(c.passes));
        for (auto& rd : r.volume->reads) EXPECT_EQ(rd.first, 16) << "the chunk starts at the block";
        EXPECT_EQ(r.host.hex.size(), 44u);
    }
}

TEST(Candidate, FoundFileIsListedAndCounted) {
    Rig r;
    const auto jpeg = photo(800, 600);
    std::vector<std::uint8_t> card(4096 * 512, 0);
    std::copy(jpeg.begin(), jpeg.end(), card.begin() + 2048 * 512);
    r.attach(card);
    r.s.filesDetected = 4;
    r.s.blockEntropy = 7.25;
    r.atBlock(2048);
    testCandidate(r.e);
    EXPECT_EQ(r.host.fileEntries, std::vector<std::string>{"2048"});
    EXPECT_EQ(r.s.filesDetected, 5);
    EXPECT_EQ(r.host.files, "Files: 5");
    EXPECT_EQ(r.host.dimensions, "Dimensions: 800:600");
    EXPECT_EQ(r.host.mapTooltip, "Entropy last successfully detected file: 7.25");
    EXPECT_EQ(r.host.previews, 1);
    EXPECT_TRUE(r.host.messages.empty());
    ASSERT_TRUE(r.s.heldPicture);
    EXPECT_EQ(r.s.heldPicture->width, 800);
    // The file handed on is the walked bytes and two zeros.
    ASSERT_EQ(r.s.rebuilt.size(), static_cast<std::size_t>(r.s.rebuiltLength) + 2);
    EXPECT_EQ(r.s.rebuilt[r.s.rebuiltLength - 2], 0xFF);
    EXPECT_EQ(r.s.rebuilt[r.s.rebuiltLength - 1], 0xD9);
    EXPECT_EQ(r.s.rebuilt[r.s.rebuiltLength], 0);
    EXPECT_EQ(r.s.rebuilt[r.s.rebuiltLength + 1], 0);
}

TEST(Candidate, AutoSaveWritesTheBlankLedNameAndListsNothing) {
    Rig r;
    const auto dir = std::filesystem::temp_directory_path() / ("qx-cand-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    r.s.destinationFolder = dir.string() + "/";
    r.host.autoSaveOn = true;
    const auto jpeg = photo(1024, 768);
    std::vector<std::uint8_t> card(1024 * 512, 0);
    std::copy(jpeg.begin(), jpeg.end(), card.begin() + 512 * 512);
    r.attach(card);
    r.atBlock(512);
    testCandidate(r.e);
    EXPECT_TRUE(r.host.fileEntries.empty());
    EXPECT_EQ(r.s.filesDetected, 1);
    EXPECT_EQ(r.s.filesSaved, 1);
    const auto saved = readFile(dir / " 512.JPG");
    EXPECT_EQ(saved, r.s.rebuilt);
    // A plain camera-like file loses nothing in the rebuild: the saved file is it plus 00 00.
    auto expected = jpeg;
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(saved, expected);
    std::filesystem::remove_all(dir);
}

TEST(Candidate, CompletedWalkThatDoesNotRenderIsDropped) {
    NoPictures none;
    Rig r(&none);
    const auto jpeg = photo(800, 600);
    std::vector<std::uint8_t> card(1024 * 512, 0);
    std::copy(jpeg.begin(), jpeg.end(), card.begin() + 64 * 512);
    r.attach(card);
    r.atBlock(64);
    ASSERT_EQ(walkCandidate(r.e), kWalkComplete);
    r.atBlock(64);
    testCandidate(r.e);
    EXPECT_TRUE(r.host.fileEntries.empty());
    EXPECT_EQ(r.s.filesDetected, 0);
    EXPECT_EQ(r.host.files, "");
    EXPECT_EQ(r.host.previews, 0);
}

// The signature pass and the deep pass walk from the same sector: a RAW's block in a deep scan gives
// its photo once, one row and one count.
TEST(Candidate, RawContainerInDeepScanIsListedOnce) {
    Rig r;
    r.host.deepOn = true;
    const auto jpeg = photo(800, 600);
    std::vector<std::uint8_t> card(1024 * 512, 0);
    const std::size_t base = 32 * 512;
    const std::uint8_t tiff[] = {0x49, 0x49, 0x2A, 0x00, 0x08, 0, 0, 0};
    std::copy(std::begin(tiff), std::end(tiff), card.begin() + base);
    std::copy(jpeg.begin(), jpeg.end(), card.begin() + base + 3000);
    r.attach(card);
    r.atBlock(32);
    testCandidate(r.e);
    EXPECT_EQ(r.host.fileEntries, (std::vector<std::string>{"32"}));
    EXPECT_EQ(r.s.filesDetected, 1);
}

std::vector<std::uint8_t> progressivePhoto(int w, int h) {
    fixtures::JpegOptions o;
    o.width = w;
    o.height = h;
    o.progressive = true;
    o.exifThumbnail = true;
    return fixtures::makeJpeg(o);
}

// The JPEG that begins a block is that block's candidate: one below the minimum resolution is
// refused, and the photo in the blocks after it is not published under its sector.
TEST(Candidate, RefusedJpegAtTheBlockStartPublishesNothing) {
    Rig r;
    const auto small = photo(400, 300), big = photo(1024, 768), prog = progressivePhoto(1200, 900);
    std::vector<std::uint8_t> card(4096 * 512, 0);
    std::copy(small.begin(), small.end(), card.begin() + 64 * 512);
    std::copy(big.begin(), big.end(), card.begin() + 128 * 512);
    std::copy(prog.begin(), prog.end(), card.begin() + 512 * 512);
    r.attach(card);
    for (bool deep : {false, true}) {
        r.host.deepOn = deep;
        r.host.fileEntries.clear();
        for (Sector at : {Sector{64}, Sector{128}, Sector{512}}) {
            r.atBlock(at);
            testCandidate(r.e);
        }
        EXPECT_EQ(r.host.fileEntries, (std::vector<std::string>{"128", "512"})) << (deep ? "deep" : "");
        EXPECT_EQ(r.host.dimensions, "Dimensions: 1200:900");
    }
}

// A deep scan tries every block past the last file; each photo is still found from its own block,
// the small one not at all, and the progressive one whole.
TEST(Candidate, DeepScanNamesEachPhotoAfterItsOwnBlock) {
    const auto small = photo(400, 300), big = photo(1024, 768), prog = progressivePhoto(1200, 900);
    // Blocks of 8 sectors from sector 8: each photo from the block after the one before it ends.
    std::vector<std::uint8_t> card(8192 * 512, 0);
    Sector next = 16;
    std::vector<std::string> starts;
    for (const auto* bytes : {&small, &big, &prog, &big}) {
        std::copy(bytes->begin(), bytes->end(), card.begin() + next * 512);
        if (bytes != &small) starts.push_back(std::to_string(next));
        next += (static_cast<Sector>(bytes->size()) / 4096 + 1) * 8;
    }
    for (bool deep : {false, true}) {
        Rig r;
        r.host.deepOn = deep;
        r.attach(card);
        r.s.startSector = 8;
        r.s.sectorsPerBlock = 8;
        r.s.scanArea = 8184;
        r.s.blockCount = fixedFromWhole(1023);
        scanDrive(r.e);
        EXPECT_EQ(r.host.fileEntries, starts) << (deep ? "deep" : "");
    }
}

TEST(Candidate, WalkOfAFailedReadRejects) {
    Rig r;
    auto card = std::vector<std::uint8_t>(1024 * 512, 0);
    const auto jpeg = photo();
    std::copy(jpeg.begin(), jpeg.end(), card.begin() + 8 * 512);
    auto v = std::make_unique<FaultyVolume>(std::make_unique<MemoryVolume>(card), std::set<std::int64_t>{8});
    r.s.driveHandle.attach(std::move(v));
    r.s.currentSector = 8;  // the photo's first sector, with its start marker, cannot be read
    EXPECT_EQ(walkCandidate(r.e), kWalkFailed);
    ASSERT_EQ(r.host.messages.size(), 1u);
    EXPECT_EQ(r.host.messages[0].first, std::string("Sector 8 could not be read: ") + std::strerror(EIO));
    EXPECT_EQ(r.host.messages[0].second, Icon::None);
    EXPECT_EQ(r.host.events, 2) << "a yield before and after the read";
}

}  // namespace
}  // namespace quarrix
