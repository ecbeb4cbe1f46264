// The override dialog's model: OK, Cancel, the size list, reopening and refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "disk/boot_record.h"
#include "override/override_model.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/fake_override_view.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

// Keeps the main window's parameter labels as the model last wrote them.
class LabelHost : public fixtures::FakeHost {
public:
    // These stay empty until the model writes them, so a test that finds "" knows the label was
    // left alone.
    std::string start, blockSize, scanArea, scanAreaTip, blocks;
    // A history rather than the last flag, so a test can tell one call with false from no call at
    // all.
    std::vector<bool> freeSpace;
    // Counts calls to the four label setters. The scan area's text and tip arrive in one call and
    // count once, and setFreeSpaceAvailable is not counted.
    int labelWrites = 0;

    void setStartLabel(const std::string& t) override { start = t, ++labelWrites; }
    void setBlockSizeLabel(const std::string& t) override { blockSize = t, ++labelWrites; }
    void setScanAreaLabel(const std::string& t, const std::string& tip) override {
        scanArea = t, scanAreaTip = tip, ++labelWrites;
    }
    void setBlocksLabel(const std::string& t) override { blocks = t, ++labelWrites; }
    void setFreeSpaceAvailable(bool on) override { freeSpace.push_back(on); }
};

// Members are built in declaration order, so s, host and view must stay above model, whose
// constructor is given all three.
struct Rig {
    ScanState s;
    LabelHost host;
    fixtures::FakeOverrideView view;
    OverrideModel model{s, host, view};

    // Takes a whole number of blocks and stores it in fixed point. The saved copies that Cancel
    // relies on are not touched here, so open() has to follow.
    void geometry(Sector start, std::int32_t perBlock, std::int64_t area, std::int64_t blocks) {
        s.startSector = start;
        s.sectorsPerBlock = perBlock;
        s.scanArea = area;
        s.blockCount = fixedFromWhole(blocks);
    }
    // What opening the dialog does: save the geometry, then show.
    void open() {
        // Cancel puts these three values back. The block count gets no saved copy.
        s.savedStartSector = s.startSector;
        s.savedSectorsPerBlock = s.sectorsPerBlock;
        s.savedScanArea = s.scanArea;
        model.onShow();
    }
    // Reads the view at the moment of the press, so text that a test or a vote has put there is
    // what OK converts.
    bool pressOk() { return model.ok(view.startText, view.blockSizeEntry); }
};

TEST(OverrideModel, OkWithNothingChangedRecomputesTheCountWithItsFraction) {
    struct Case {
        const char* name;
        Sector start;
        std::int32_t perBlock;
        std::int64_t area;
        // In ten-thousandths of a block: 25000 is 2.5 blocks.
        std::int64_t blockCountFixed;
        const char* blocksLabel;
    };
    // The count is (area - start) / perBlock. For start 8193 that is 67100671 / 64 =
    // 1048447.984375, held as 10484479844 after rounding to four decimals, while the label rounds
    // to a whole 1048448. A start beyond the area gives a negative count and is not refused.
    const std::vector<Case> cases = {
        {"whole", 8192, 64, 67108864, 10484480000, "blocks: 1048448"},
        {"fraction kept, label rounded", 8193, 64, 67108864, 10484479844, "blocks: 1048448"},
        {"a half rounds down to even", 0, 2, 5, 25000, "blocks: 2"},
        {"a half rounds up to even", 0, 2, 7, 35000, "blocks: 4"},
        {"start beyond the area", 2000, 1, 1000, -10000000, "blocks: -1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        // The count starts at 1, which no case expects, so an OK that skipped the recomputation
        // would fail.
        r.geometry(c.start, c.perBlock, c.area, 1);
        // Tests that go straight to open() get the first load from it. Here it runs ahead of the
        // opening.
        r.model.firstLoad();
        r.open();
        ASSERT_TRUE(r.pressOk());
        EXPECT_EQ(r.s.startSector, c.start);
        EXPECT_EQ(r.s.sectorsPerBlock, c.perBlock);
        EXPECT_EQ(r.s.scanArea, c.area);
        EXPECT_EQ(r.s.blockCount, c.blockCountFixed);
        EXPECT_EQ(r.host.blocks, c.blocksLabel);
        EXPECT_EQ(r.host.start, "start: " + std::to_string(c.start));
        EXPECT_EQ(r.host.blockSize, "blocksize: " + std::to_string(c.perBlock));
        EXPECT_EQ(r.host.scanArea, "");  // no size picked: the area and its label stay
        // One element means that OK sent false exactly once, and that loading and opening sent
        // nothing.
        EXPECT_EQ(r.host.freeSpace, (std::vector<bool>{false}));
        EXPECT_TRUE(r.host.messages.empty());
    }
}

// A pick is parked in userAreaSectors and shown in the dialog, while scanArea keeps the old value.
// Cancel then restores the saved geometry and rewrites the window's labels from it.
TEST(OverrideModel, PickThirtyTwoGigabytesThenCancelRestores) {
    Rig r;
    // Recomputing this count would give (15523840 - 3820) / 64 = 242500.3125, so finding exactly
    // 242500 after Cancel shows that the count was left alone.
    r.geometry(3820, 64, 15523840, 242500);
    r.open();
    // The argument is an index into the size list, where entry n stands for 2^n GB. Entry 5 is 32
    // * 2097152 = 67108864 sectors.
    r.model.pickSize(5);
    // The pick shows in the dialog only; the window's scan area waits for OK.
    EXPECT_EQ(r.s.scanArea, 15523840);
    EXPECT_EQ(r.s.userAreaSectors, 67108864);
    // The first load's label, then the pick's.
    EXPECT_EQ(r.view.maxLabelHistory, (std::vector<std::string>{"max: 15523840", "max: 67108864"}));
    EXPECT_EQ(r.host.scanArea, "");
    EXPECT_EQ(r.host.scanAreaTip, "");
    EXPECT_EQ(r.view.currentLabel, "Currently 32GB.");

    // open() has already taken the saved copies, so these changes reach the live values alone and
    // Cancel must undo them.
    r.s.startSector = 99;  // as a vote would have moved it
    r.s.sectorsPerBlock = 8;
    EXPECT_TRUE(r.model.cancel());
    EXPECT_EQ(r.s.scanArea, 15523840);
    EXPECT_EQ(r.s.startSector, 3820);
    EXPECT_EQ(r.s.sectorsPerBlock, 64);
    EXPECT_EQ(r.s.blockCount, fixedFromWhole(242500));
    EXPECT_EQ(r.host.scanArea, "scanarea: 15523840");
    // 15523840 / 2097152 is about 7.4, shown rounded to whole gigabytes.
    EXPECT_EQ(r.host.scanAreaTip, "7GB");
    EXPECT_EQ(r.host.start, "start: 3820");
    EXPECT_EQ(r.host.blockSize, "blocksize: 64");
    EXPECT_EQ(r.view.currentLabel, "Currently 7GB.");
    EXPECT_EQ(r.view.maxLabel, "max: 15523840");
    EXPECT_TRUE(r.host.freeSpace.empty());
}

// A size past the card's end: nothing of the window moves until OK, which then applies it.
TEST(OverrideModel, PickPastTheCardsEndWaitsForOk) {
    Rig r;
    r.geometry(0, 1, 1048576, 1048576);  // a 512 MB card
    r.open();
    // For this 512 MB area the label carries no figure.
    EXPECT_EQ(r.view.currentLabel, "Currently");
    r.model.pickSize(3);  // 8 GB
    EXPECT_EQ(r.s.scanArea, 1048576);
    EXPECT_EQ(r.host.scanArea, "");
    // Zero covers the opening as well as the pick: neither writes a label in the main window.
    EXPECT_EQ(r.host.labelWrites, 0);
    EXPECT_EQ(r.view.currentLabel, "Currently 8GB.");
    ASSERT_TRUE(r.pressOk());
    EXPECT_EQ(r.s.scanArea, 16777216);
    EXPECT_EQ(r.host.scanArea, "scanarea: 16777216");
    EXPECT_EQ(r.host.scanAreaTip, "8GB");
}

TEST(SizeFigure, MegabytesBelowOneGigabyte) {
    struct Case {
        std::int64_t sectors;
        const char* text;
    };
    // One MB is 2048 sectors and one GB is 2097152. Figures are rounded, not cut: 2047 sectors
    // read as 1 MB, and 62333952 sectors, about 29.7 GB, read as 30GB. The unit is chosen after
    // rounding to megabytes, which is why 2097144 sectors already count as a gigabyte.
    for (const Case& c : std::vector<Case>{{0, "0 MB"},
                                           {1048576, "512 MB"},  // a 512 MB card
                                           {2047, "1 MB"},
                                           {126976, "62 MB"},
                                           {2097144, "1GB"},  // 8 sectors short: 1024 MB reads as 1GB
                                           {2097152, "1GB"},
                                           {62333952, "30GB"},
                                           {67108864, "32GB"}}) {
        SCOPED_TRACE(c.sectors);
        EXPECT_EQ(disk::sizeFigure(c.sectors), c.text);
    }
}

TEST(OverrideModel, SizeListCoversOneToTwoThousandGigabytesIn64Bits) {
    const std::vector<std::string> names = {"1 GB",  "2 GB",   "4 GB",   "8 GB",   "16 GB",   "32 GB",
                                            "64 GB", "128 GB", "256 GB", "512 GB", "1024 GB", "2048 GB"};
    EXPECT_EQ(OverrideModel::sizeEntries(), names);
    EXPECT_EQ(OverrideModel::blockSizeEntries(),
              (std::vector<std::string>{"1", "2", "4", "8", "16", "32", "64", "128", "256"}));

    struct Case {
        int entry;
        std::int64_t sectors;
        const char* tip;
        std::int64_t blocks;  // start 8192, 64 sectors a block
    };
    // The last two areas are 2^31 and 2^32 sectors, too large for a signed 32-bit integer, so a
    // narrowed step anywhere would show. Entry 11 gives (4294967296 - 8192) / 64 = 67108736
    // blocks.
    const std::vector<Case> cases = {
        {0, 2097152, "1GB", 32640},
        {9, 1073741824, "512GB", 16777088},
        {10, 2147483648, "1024GB", 33554304},
        {11, 4294967296, "2048GB", 67108736},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tip);
        Rig r;
        r.geometry(8192, 64, 31116288, 0);
        r.open();
        r.model.pickSize(c.entry);
        ASSERT_TRUE(r.pressOk());
        EXPECT_EQ(r.s.scanArea, c.sectors);
        EXPECT_EQ(r.host.scanArea, "scanarea: " + std::to_string(c.sectors));
        EXPECT_EQ(r.host.scanAreaTip, c.tip);
        EXPECT_EQ(r.s.blockCount, fixedFromWhole(c.blocks));
        EXPECT_EQ(r.host.blocks, "blocks: " + std::to_string(c.blocks));
        // Cancel at a later opening gives the large area back whole.
        r.open();
        // No case expects 1, so the right area can come back only from the copy saved by open().
        r.s.scanArea = 1;
        r.model.cancel();
        EXPECT_EQ(r.s.scanArea, c.sectors);
    }
}

TEST(OverrideModel, PickStaysInForceUntilTheNextFirstLoadOrReset) {
    Rig r;
    r.geometry(0, 1, 0, 0);
    r.open();
    r.model.pickSize(0);
    // Cancel restores the scan area but does not clear the pick in userAreaSectors. The next OK
    // applies it without a new choice from the list.
    r.model.cancel();
    EXPECT_EQ(r.s.scanArea, 0);
    r.open();  // a later opening, as after an unusable boot record: no reset in between
    ASSERT_TRUE(r.pressOk());
    EXPECT_EQ(r.s.scanArea, 2097152);
    EXPECT_EQ(r.s.blockCount, fixedFromWhole(2097152));
}

TEST(OverrideModel, FirstLoadFillsTheListsOnceAndForgetsAPick) {
    Rig r;
    r.geometry(0, 1, 4000, 4000);
    // A leftover pick of 1 GB, which the first load must overwrite.
    r.s.userAreaSectors = 2097152;
    r.open();
    // The value the first load leaves in place of a pick. An OK pressed in that state keeps the
    // scan area as it is.
    EXPECT_EQ(r.s.userAreaSectors, 3);
    EXPECT_EQ(r.view.sizeEntries.size(), 12u);
    EXPECT_EQ(r.view.blockSizeEntries.size(), 9u);
    EXPECT_EQ(r.view.maxLabel, "max: 4000");
    r.model.pickSize(1);
    // This second opening does not repeat the first load, so the 2 GB pick survives.
    r.open();
    EXPECT_EQ(r.s.userAreaSectors, 4194304);
}

TEST(OverrideModel, ReopeningAfterADriveChangeShowsTheNewValues) {
    Rig r;
    r.geometry(3820, 64, 15523840, 242500);
    r.open();
    EXPECT_EQ(r.view.startText, "3820");
    EXPECT_EQ(r.view.blockSizeEntry, 6);
    r.model.setManual(true);
    EXPECT_TRUE(r.view.manualEnabled);
    r.view.manualChecked = true;
    r.view.startText = "12";  // typed, then cancelled
    r.model.cancel();

    struct Drive {
        Sector start;
        std::int32_t perBlock;
        std::string text;
        int entry;
    };
    for (const Drive& d :
         std::vector<Drive>{{16384, 256, "16384", 8}, {0, 1, "0", 0}, {2048, 512, "2048", -1}}) {
        SCOPED_TRACE(d.text);
        r.geometry(d.start, d.perBlock, 62333952, 1);
        r.open();
        EXPECT_EQ(r.view.startText, d.text);
        EXPECT_EQ(r.view.blockSizeEntry, d.entry);
        EXPECT_FALSE(r.view.manualChecked);
        EXPECT_FALSE(r.view.manualEnabled);
    }
}

TEST(OverrideModel, OkRefusesWhatItCannotConvertAndKeepsEverything) {
    struct Case {
        std::string text;
        int entry;
        const char* message;
    };
    const char* badStart = OverrideTexts::badStart;
    const std::vector<Case> cases = {
        {"", 6, badStart},
        {"   ", 6, badStart},
        {"abc", 6, badStart},
        {"12abc", 6, badStart},
        {"-5", 6, badStart},
        {"1e3", 6, badStart},
        {"8 192", 6, badStart},
        {".", 6, badStart},
        {"99999999999999999999", 6, badStart},
        {"18014398509481984", 6, badStart},  // its byte offset does not fit 63 bits
        {"8192", -1, OverrideTexts::noBlockSize},
        {"8192", 9, OverrideTexts::noBlockSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.entry));
        Rig r;
        r.geometry(3820, 64, 15523840, 242500);
        r.open();
        r.model.pickSize(5);
        const int writesBefore = r.host.labelWrites;
        EXPECT_FALSE(r.model.ok(c.text, c.entry));
        ASSERT_EQ(r.host.messages.size(), 1u);
        EXPECT_EQ(r.host.messages[0].first, c.message);
        EXPECT_EQ(r.host.messages[0].second, Icon::Exclamation);
        EXPECT_EQ(r.s.startSector, 3820);
        EXPECT_EQ(r.s.sectorsPerBlock, 64);
        EXPECT_EQ(r.s.blockCount, fixedFromWhole(242500));
        EXPECT_EQ(r.host.labelWrites, writesBefore);
        EXPECT_TRUE(r.host.freeSpace.empty());
        // Corrected, the same opening goes through.
        EXPECT_TRUE(r.model.ok("8192", 6));
        EXPECT_EQ(r.s.blockCount, fixedFromWhole(1048448));
    }
}

TEST(OverrideModel, StartTextsThatConvert) {
    const std::vector<std::pair<std::string, Sector>> cases = {
        {"8192", 8192},
        {" 8192 ", 8192},
        {"+7", 7},
        {"0", 0},
        {"8192.5", 8192},
        {"8193.5", 8194},
        {"8192.50001", 8193},
        {"8192.4999", 8192},
        {".6", 1},
        {"12.", 12},
        {"4294967296", 4294967296},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        Rig r;
        r.geometry(0, 1, 8589934592, 0);
        r.open();
        ASSERT_TRUE(r.model.ok(text, 0));
        EXPECT_EQ(r.s.startSector, want);
        EXPECT_EQ(r.host.start, "start: " + std::to_string(want));
    }
}

TEST(OverrideModel, CountThatCannotBeHeldIsRefused) {
    Rig r;
    // With one sector a block the count would be 2^62, and scaling it by 10000 overflows 64 bits.
    r.geometry(0, 1, std::int64_t{1} << 62, 0);  // as an exFAT boot record of random bytes may claim
    r.open();
    EXPECT_FALSE(r.pressOk());
    ASSERT_EQ(r.host.messages.size(), 1u);
    EXPECT_EQ(r.host.messages[0].first, OverrideTexts::countTooLarge);
    EXPECT_EQ(r.s.blockCount, 0);
}

TEST(OverrideModel, VoteFromTheDialogFeedsOk) {
    // Photo starts 64 sectors apart from 8256; OK then applies the voted grid. OK and Cancel
    // cannot act while the vote runs.
    std::vector<std::uint8_t> bytes(12000 * kSectorSize, 0);
    for (Sector at : {8256, 8320, 8448, 8512}) {
        bytes[at * kSectorSize] = 0xFF, bytes[at * kSectorSize + 1] = 0xD8,
                   bytes[at * kSectorSize + 2] = 0xFF;
    }
    Rig r;
    r.s.driveHandle.attach(std::make_unique<fixtures::MemoryVolume>(bytes));
    r.geometry(0, 1, 12000, 0);
    r.open();
    std::vector<bool> pressed;
    r.host.onProcessEvents = [&] {
        pressed.push_back(r.model.ok(r.view.startText, r.view.blockSizeEntry));
        pressed.push_back(r.model.cancel());
    };
    EXPECT_TRUE(r.model.vote());
    EXPECT_EQ(pressed, (std::vector<bool>(10, false)));  // five yields, at 2000 ... 10000
    EXPECT_TRUE(r.host.freeSpace.empty());
    EXPECT_EQ(r.view.startText, "8256");
    EXPECT_EQ(r.view.blockSizeEntry, 6);
    ASSERT_TRUE(r.pressOk());
    EXPECT_EQ(r.s.startSector, 8256);
    EXPECT_EQ(r.s.sectorsPerBlock, 64);
    EXPECT_EQ(r.s.blockCount, toFixed((12000.0 - 8256.0) / 64.0));
    EXPECT_EQ(r.host.blocks, "blocks: 58");  // 58.5 to even
}

}  // namespace
}  // namespace quarrix
