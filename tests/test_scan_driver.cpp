// The block loop: which blocks are read and tested, the entropy gate, deep-scan skipping, free-space
// mode, the item limit, Cancel and read errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>

#include "engine/context.h"
#include "engine/jpeg/data_walk.h"
#include "engine/scan/scan_driver.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

using fixtures::FakeHost;
using fixtures::FaultyVolume;
using fixtures::MemoryVolume;

// Records every hex label, so that a test can tell which blocks reached the candidate test (each
// test block begins with its own number).
class ScanHost : public FakeHost {
public:
    std::vector<std::string> hexes;
    std::function<bool()> freeSpace;  // when set, answers "Only free space" per call
    void setHexLabel(const std::string& t) override {
        hexes.push_back(t);
        FakeHost::setHexLabel(t);
    }
    bool onlyFreeSpace() const override { return freeSpace ? freeSpace() : FakeHost::onlyFreeSpace(); }
};

// A block whose byte values 0x01 and 0x02 occur equally often (entropy exactly 1.0), led by its
// block number so the hex label tells the blocks apart without changing the entropy.
void fillTwoValueBlock(std::uint8_t* p, std::size_t n, std::uint16_t number) {
    for (std::size_t i = 0; i < n; ++i) p[i] = (i % 2) ? 0x02 : 0x01;
    // Swapping the order of a pair keeps the counts; the pattern of swaps spells the number.
    for (int bit = 0; bit < 16; ++bit)
        if (number & (1u << bit)) std::swap(p[2 * bit], p[2 * bit + 1]);
}

struct Rig {
    ScanState s;
    ScanHost host;
    platform::JpegDecoder decoder;
    Engine e{s, host, decoder};
    FaultyVolume* volume = nullptr;

    // blocks of spb sectors from startSector on, wholeBlocks of them laid out; blockCount as given.
    void attach(std::vector<std::uint8_t> bytes, std::set<std::int64_t> bad = {}) {
        auto v =
            std::make_unique<FaultyVolume>(std::make_unique<MemoryVolume>(std::move(bytes)), std::move(bad));
        volume = v.get();
        s.driveHandle.attach(std::move(v));
    }
    void geometry(Sector start, int spb, double blockCount) {
        s.startSector = start;
        s.sectorsPerBlock = spb;
        s.blockCount = toFixed(blockCount);
        s.scanArea = start + static_cast<std::int64_t>(blockCount * spb);
    }
    // First sectors of the reads made, in order.
    std::vector<std::int64_t> readStarts() const {
        std::vector<std::int64_t> out;
        for (auto& r : volume->reads) out.push_back(r.first);
        return out;
    }
    // Every sector any read covered, in order, each once.
    std::vector<std::int64_t> sectorsCovered() const {
        std::set<std::int64_t> all;
        for (auto& r : volume->reads)
            for (std::int64_t k = r.first; k <= r.second; ++k) all.insert(k);
        return {all.begin(), all.end()};
    }
    std::vector<std::string> messageTexts() const {
        std::vector<std::string> out;
        for (auto& m : host.messages) out.push_back(m.first);
        return out;
    }
};

std::vector<std::uint8_t> twoValueCard(Sector start, int spb, int blocks) {
    const std::size_t blockBytes = static_cast<std::size_t>(spb) * 512;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(start) * 512 + blockBytes * blocks, 0);
    for (int b = 0; b < blocks; ++b)
        fillTwoValueBlock(bytes.data() + start * 512 + b * blockBytes, blockBytes,
                          static_cast<std::uint16_t>(b + 1));
    return bytes;
}

TEST(ScanDriver, VisitsBlocksOneToBlockCountMinusOne) {
    struct Case {
        double blockCount;
        int expectedReads;
    };
    const std::vector<Case> cases = {{1, 0}, {10, 9}, {100.5, 99}, {2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blockCount);
        Rig r;
        r.host.entropyLo = "5";  // gate everything out: only the reads are of interest
        r.attach(std::vector<std::uint8_t>(512 * 1024, 0));
        r.geometry(32, 4, c.blockCount);
        scanDrive(r.e);
        // Blocks may be read ahead in spans, but exactly the visited blocks are read, the last one never.
        std::vector<std::int64_t> expected;
        for (int k = 0; k < c.expectedReads * 4; ++k) expected.push_back(32 + k);
        EXPECT_EQ(r.sectorsCovered(), expected);
        EXPECT_EQ(r.messageTexts(), std::vector<std::string>{"Scan complete!"});
        EXPECT_EQ(r.host.messages.back().second, Icon::Information);
        EXPECT_FALSE(r.s.busy);
        EXPECT_GE(r.host.progressClears, 1);
        EXPECT_EQ(r.host.columns.size(), static_cast<std::size_t>(c.expectedReads));
    }
}

TEST(ScanDriver, RefusesWithoutGeometry) {
    struct Case {
        int spb;
        std::int64_t area;
        double blocks;
    };
    for (const auto& c : std::vector<Case>{{0, 100, 10}, {4, 0, 10}, {4, 100, 0}, {-8, 100, 10}}) {
        Rig r;
        r.attach(std::vector<std::uint8_t>(64 * 1024, 0));
        r.s.sectorsPerBlock = c.spb;
        r.s.scanArea = c.area;
        r.s.blockCount = toFixed(c.blocks);
        scanDrive(r.e);
        ASSERT_EQ(r.host.messages.size(), 1u);
        EXPECT_EQ(r.host.messages[0].first,
                  "I can not scan this drive. Use Override to set scan parameters.");
        EXPECT_EQ(r.host.messages[0].second, Icon::Error);
        EXPECT_TRUE(r.volume->reads.empty());
        EXPECT_FALSE(r.s.busy);
    }
}

TEST(ScanDriver, EntropyWindowIsInclusiveAtBothEnds) {
    // Every block has entropy exactly 1.0.
    struct Case {
        std::string lo, hi;
        bool tested;
    };
    const std::vector<Case> cases = {
        {"1.0", "7.9", true},  {"0", "1", true},     {"1.0001", "7.9", false}, {"0", "0.9999", false},
        {"7.9", "1.0", false}, {" 1", "1abc", true}, {"junk", "1", true},  // a box without a number reads as
                                                                           // 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lo + " .. " + c.hi);
        Rig r;
        r.host.entropyLo = c.lo;
        r.host.entropyHi = c.hi;
        r.attach(twoValueCard(8, 1, 4));
        r.geometry(8, 1, 4);
        scanDrive(r.e);
        EXPECT_EQ(r.host.hexes.size(), c.tested ? 3u : 0u);
        EXPECT_DOUBLE_EQ(r.s.blockEntropy, 1.0);
    }
}

TEST(ScanDriver, CrossedWindowLeavesFreeSpaceModeTesting) {
    Rig r;
    r.host.entropyLo = "7.9";
    r.host.entropyHi = "1.0";
    r.host.freeSpaceOn = true;
    r.attach(twoValueCard(8, 1, 4));
    r.geometry(8, 1, 4);
    scanDrive(r.e);
    EXPECT_EQ(r.host.hexes.size(), 3u);
}

TEST(ScanDriver, DeepScanSkipsBlocksInsideTheLastWalk) {
    // 2 MB chunks: a walk over a chunk without any start marker gives up half way in, so the deep scan
    // counts about 2047 sectors behind the block as searched. With 1024-sector blocks that is the
    // next block; the one after it is tested again. (Block 1 starts past sector 0: a block at sector
    // 0 is never beyond lastFileEndSector 0.)
    Rig r;
    r.host.deepOn = true;
    r.host.maxFileSize = "2 MB";
    r.attach(twoValueCard(8, 1024, 6));
    r.geometry(8, 1024, 6);
    scanDrive(r.e);
    ASSERT_EQ(r.host.hexes.size(), 3u);
    Rig plain;
    plain.attach(twoValueCard(8, 1024, 6));
    plain.geometry(8, 1024, 6);
    scanDrive(plain.e);
    ASSERT_EQ(plain.host.hexes.size(), 5u);
    EXPECT_EQ(r.host.hexes[0], plain.host.hexes[0]);
    EXPECT_EQ(r.host.hexes[1], plain.host.hexes[2]);
    EXPECT_EQ(r.host.hexes[2], plain.host.hexes[4]);
    EXPECT_EQ(r.s.lastFileEndSector, 8 + 4 * 1024 + 2046);
}

TEST(ScanDriver, FreeSpaceModeReadsOnlyFreeBlocksFirstSectors) {
    Rig r;
    r.host.freeSpaceOn = true;
    r.attach(std::vector<std::uint8_t>(200 * 4 * 512, 0));
    r.geometry(100, 4, 27);  // visits blocks 1..26; the map covers 24 of them
    r.s.freeBlockMap = {0xFF, 0x00, 0x05};
    r.s.blockEntropy = 3.25;
    scanDrive(r.e);
    std::vector<std::int64_t> expected;
    for (int k = 1; k <= 26; ++k) {
        const bool inUse = k <= 8 || k == 17 || k == 19;
        if (!inUse) expected.push_back(100 + (k - 1) * 4);
    }
    EXPECT_EQ(r.readStarts(), expected);
    for (auto& rd : r.volume->reads) EXPECT_EQ(rd.first, rd.second) << "one sector per free block";
    EXPECT_EQ(r.host.hexes.size(), expected.size());
    EXPECT_TRUE(r.host.columns.empty());
    EXPECT_DOUBLE_EQ(r.s.blockEntropy, 3.25);
}

TEST(ScanDriver, SwitchingFromFreeSpaceToNormalReadsTheRightBlocks) {
    Rig r;
    int calls = 0;
    r.host.freeSpace = [&] { return ++calls <= 3; };
    r.attach(std::vector<std::uint8_t>(64 * 8 * 512, 0));
    r.geometry(16, 8, 8);
    scanDrive(r.e);
    // One sector of each of blocks 1 to 3, then blocks 4 to 7 whole, from block 4's first sector on.
    EXPECT_EQ(r.readStarts(), (std::vector<std::int64_t>{16, 24, 32, 40}));
    EXPECT_EQ(r.volume->reads.back().second, 16 + 7 * 8 - 1);
    EXPECT_EQ(r.host.columns.size(), 4u);
}

TEST(ScanDriver, FailedReadShowsSystemTextAndGoesOn) {
    for (bool freeSpace : {false, true}) {
        SCOPED_TRACE(freeSpace);
        Rig r;
        r.host.freeSpaceOn = freeSpace;
        r.attach(twoValueCard(0, 2, 9), {4});  // block 3 starts at sector 4
        r.geometry(0, 2, 9);
        scanDrive(r.e);
        ASSERT_EQ(r.host.messages.size(), 3u);
        EXPECT_EQ(r.host.messages[0].first, std::string("Sector 4 could not be read: ") + std::strerror(EIO));
        EXPECT_EQ(r.host.messages[0].second, Icon::None);
        EXPECT_EQ(r.host.messages[1].first, "Scan complete!");
        // The span's request fails and is trimmed at once, one read more of sector 4; a free-space read
        // is of that one sector, bad when it fails.
        EXPECT_EQ(r.host.messages[2].first,
                  std::string("1 sector of this drive could not be read (sector 4); the scan took it as "
                              "zeros. The card failed ") +
                      (freeSpace ? "1 read" : "2 reads") + " in 1 bad area, 0.0 s of waiting.");
        // One message for the one bad block, also when it spoiled a read-ahead span.
        if (freeSpace) {
            EXPECT_EQ(r.volume->reads.size(), 8u) << "a failed read of one sector is not made again";
        }
        EXPECT_EQ(r.host.hexes.size(), 8u) << "the failed block is still tested";
    }
}

TEST(ScanDriver, ProgressEveryFiveHundredBlocks) {
    Rig r;
    r.host.entropyLo = "5";
    r.attach(std::vector<std::uint8_t>(1600 * 512, 0));
    r.geometry(0, 1, 1501);
    scanDrive(r.e);
    EXPECT_EQ(r.host.progress, (std::vector<std::string>{"500/1501 Scanning ..", "1000/1501 Scanning ..",
                                                         "1500/1501 Scanning .."}));
    EXPECT_EQ(r.host.events, 3);
}

TEST(ScanDriver, CancelAtTheCadenceEndsTheScanAfterThatBlock) {
    Rig r;
    r.host.entropyLo = "5";
    r.attach(std::vector<std::uint8_t>(2100 * 512, 0));
    r.geometry(0, 1, 2000);
    r.host.onProcessEvents = [&] { cancelAction(r.e); };
    scanDrive(r.e);
    EXPECT_EQ(r.host.columns.size(), 500u);
    EXPECT_EQ(r.messageTexts(), std::vector<std::string>{"Scan complete!"});
    EXPECT_FALSE(r.s.busy);
    EXPECT_EQ(r.s.blockIndex, r.s.blockCount + kFixedOne);
}

// Raises the handle's stop flag (as Ctrl-C does) when a read reaches byte offset `at`, before that
// read is made: everything from there on reads as zeros the card never gave.
class StopAtVolume : public MemoryVolume {
public:
    StopAtVolume(std::vector<std::uint8_t> bytes, std::uint64_t at, std::atomic<bool>* stop)
        : MemoryVolume(std::move(bytes)), at_(at), stop_(stop) {}
    std::int64_t readAt(std::uint64_t offset, std::uint8_t* buf, std::size_t n, int& err) override {
        if (offset + n > at_) stop_->store(true);
        return MemoryVolume::readAt(offset, buf, n, err);
    }

private:
    std::uint64_t at_;
    std::atomic<bool>* stop_;
};

// A stop of the reads ends the scan before the first block it kept from being read, not at the next
// yield hundreds of blocks on: a session must never count unread blocks done. A stop that came
// before the scan (during the vote, while directories were read) ends it before block 1. The sectors
// the stop left unread are not the card's fault, and no message says they could not be read.
TEST(ScanDriver, AStopOfTheReadsEndsTheScanBeforeTheFirstBlockNotRead) {
    constexpr std::int64_t kBlocks = 40000;  // 1-sector blocks: more than one read-ahead span
    struct Case {
        const char* name;
        std::int64_t stopAtSector;  // -1: stopped before the scan began
        unsigned threads;
    };
    const Case cases[] = {
        {"before the scan, one thread", -1, 1},
        {"before the scan, workers", -1, 4},
        {"at the second span, one thread", 32768, 1},
        {"at the second span, workers", 32768, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.host.entropyLo = "5";
        r.host.threads = c.threads;
        std::atomic<bool>& stop = r.s.driveHandle.stopFlag();
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kBlocks + 100) * 512, 0);
        const std::uint64_t at = c.stopAtSector < 0 ? 0 : static_cast<std::uint64_t>(c.stopAtSector) * 512;
        r.s.driveHandle.attach(
            std::make_unique<StopAtVolume>(std::move(bytes), c.stopAtSector < 0 ? ~0ull : at, &stop));
        if (c.stopAtSector < 0) stop = true;
        r.geometry(0, 1, static_cast<double>(kBlocks));
        r.host.onProcessEvents = [&] {
            if (r.s.busy && stop) cancelAction(r.e);
        };
        scanDrive(r.e);
        ASSERT_TRUE(r.s.stoppedAt.has_value());
        const std::int64_t resumeBlock = r.s.stoppedAt->blockIndex / kFixedOne;
        if (c.stopAtSector < 0) {
            EXPECT_EQ(resumeBlock, 1);
            EXPECT_EQ(r.s.stoppedAt->currentSector, 0);
            EXPECT_TRUE(r.host.columns.empty());
        } else {
            // Block k begins at sector k - 1. On one thread the spans are read as the loop needs
            // them, so every block of the first span was read and passed; with workers the second
            // span may be read ahead (and stopped) before the loop has passed any.
            EXPECT_LE(resumeBlock, c.stopAtSector + 1);
            if (c.threads == 1) EXPECT_GT(resumeBlock, 500);
            EXPECT_EQ(r.s.stoppedAt->currentSector, resumeBlock - 1);
        }
        EXPECT_EQ(r.messageTexts(), std::vector<std::string>{"Scan complete!"});
    }
}

// A card of 1-sector blocks with a photo at the given block; the rest is zeros.
std::vector<std::uint8_t> cardWithPhoto(int blocks, int photoBlock,
                                        std::vector<std::uint8_t>* photo = nullptr) {
    fixtures::JpegOptions o;
    o.width = 800;
    o.height = 600;
    auto jpeg = fixtures::makeJpeg(o);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(blocks) * 512, 0);
    std::memcpy(bytes.data() + (photoBlock - 1) * 512, jpeg.data(), jpeg.size());
    if (photo) *photo = jpeg;
    return bytes;
}

TEST(ScanDriver, CancelDuringACandidateLetsItFinish) {
    Rig r;
    r.host.threads = 1;  // each file checked and published before the scan reads on
    r.host.entropyHi = "8";
    r.host.maxFileSize = "2 MB";
    r.attach(cardWithPhoto(600, 3));
    r.geometry(0, 1, 600);
    r.host.onProcessEvents = [&] {
        if (r.s.busy) cancelAction(r.e);
    };
    scanDrive(r.e);
    EXPECT_EQ(r.host.fileEntries, std::vector<std::string>{"2"});
    EXPECT_EQ(r.messageTexts(), std::vector<std::string>{"Scan complete!"});
    // Blocks 1 to 3 and the photo's chunk; no block after.
    EXPECT_EQ(r.volume->reads.back().first, 2) << "the chunk read is the last";
    EXPECT_EQ(r.host.columns.size(), 3u);
}

// With decode workers, Cancel drops the checks in flight: the walked file is neither listed, counted
// nor saved, and no part of it is left in the folder.
TEST(ScanDriver, CancelWithWorkersDropsTheChecksInFlight) {
    for (bool autoSave : {false, true}) {
        SCOPED_TRACE(autoSave);
        Rig r;
        r.host.threads = 4;
        r.host.autoSaveOn = autoSave;
        r.host.entropyHi = "8";
        r.host.maxFileSize = "2 MB";
        fixtures::TempDir dir;
        r.s.destinationFolder = dir.path() + "/";
        r.attach(cardWithPhoto(600, 3));
        r.geometry(0, 1, 600);
        r.host.onProcessEvents = [&] {
            if (r.s.busy) cancelAction(r.e);
        };
        scanDrive(r.e);
        EXPECT_TRUE(r.host.fileEntries.empty());
        EXPECT_EQ(r.s.filesDetected, 0);
        EXPECT_EQ(r.messageTexts(), std::vector<std::string>{"Scan complete!"});
        EXPECT_EQ(r.host.columns.size(), 3u);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// A list of files has no limit of its own: past 32,766 files listed the scan goes on to its last
// block, saving or not, and says nothing of "Too many Items!".
TEST(ScanDriver, NoItemLimitEndsTheScan) {
    for (bool autoSave : {false, true}) {
        SCOPED_TRACE(autoSave);
        Rig r;
        r.host.entropyHi = "8";
        r.host.maxFileSize = "2 MB";
        r.host.autoSaveOn = autoSave;
        const auto dir = std::filesystem::temp_directory_path() / ("qx-limit-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        r.s.destinationFolder = dir.string() + "/";
        r.attach(cardWithPhoto(1000, 600));
        r.geometry(0, 1, 1000);
        // Stands for the 32,766 files found before block 500: the next find is the 32,767th.
        r.host.onProcessEvents = [&] {
            if (r.s.filesDetected < 32766) r.s.filesDetected = 32766;
        };
        scanDrive(r.e);
        EXPECT_EQ(r.s.filesDetected, 32767);
        EXPECT_EQ(r.messageTexts(), std::vector<std::string>{"Scan complete!"});
        EXPECT_EQ(r.host.columns.size(), 999u) << "every block to the last";
        if (autoSave)
            EXPECT_TRUE(std::filesystem::exists(dir / " 599.JPG"));
        else
            EXPECT_EQ(r.host.fileEntries, std::vector<std::string>{"599"});
        std::filesystem::remove_all(dir);
    }
}

TEST(ScanDriver, ScanStartTakesTheSettings) {
    struct Case {
        std::string entry;
        bool gap;
        std::int32_t maxFileSize, walkLimit;
        std::size_t chunkBytes;  // 0: not sized by the scan start
    };
    const std::vector<Case> cases = {
        {"6 MB", true, 15728640, 6290432, 15728651},
        {"2 MB", false, 2097152, 2096128, 0},
        {"100 MB", false, 104857600, 104856576, 0},
        {"7 MB", false, 3145728, 3144704, 0},  // matches no entry: the size stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        Rig r;
        r.s.maxFileSize = 3145728;
        r.s.gapCarving = c.gap;
        r.host.maxFileSize = c.entry;
        r.host.map = 520;
        r.attach(std::vector<std::uint8_t>(4096, 0));
        r.geometry(0, 1, 1);
        r.s.blockCount = toFixed(10000);  // for blocksPerMapColumn only; the volume reads as zeros
        r.host.entropyLo = "9";
        scanDrive(r.e);
        EXPECT_EQ(r.s.maxFileSize, c.maxFileSize);
        EXPECT_EQ(r.s.walkLimit, c.walkLimit);
        if (c.chunkBytes) {
            EXPECT_EQ(r.s.chunk.size(), c.chunkBytes);
        }
        EXPECT_EQ(r.s.blocksPerMapColumn, 19);
        EXPECT_EQ(r.s.blockBuffer.size(), 512u);
        EXPECT_EQ(r.host.files, "Files:");
    }
}

TEST(ScanDriver, ListEntryTables) {
    EXPECT_EQ(maxFileSizeFromEntry("6 MB"), 6291456);
    EXPECT_EQ(maxFileSizeFromEntry("12 MB"), 12582912);
    EXPECT_EQ(maxFileSizeFromEntry("6MB"), 0);
    EXPECT_EQ(minResolutionFromEntry("0 (no limit)"), 0);
    EXPECT_EQ(minResolutionFromEntry("12.0 (4920*3264)"), 4920);
    EXPECT_EQ(minResolutionFromEntry("640"), -1);
}

}  // namespace
}  // namespace quarrix
