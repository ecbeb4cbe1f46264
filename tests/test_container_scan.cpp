// The scan's path for container files (RAW, HEIF, video), on a format made for the test: a file is
// published in the order found among the JPEGs, written byte for byte from the volume under its own
// extension, counted once, left out when its kind is not asked for, and named when partial or damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "engine/context.h"
#include "engine/formats/format.h"
#include "engine/scan/containers.h"
#include "engine/scan/saving.h"
#include "engine/scan/scan_driver.h"
#include "platform/jpeg_decoder.h"
#include "report/digests.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/test_volumes.h"

namespace quarrix {
namespace {

namespace fs = std::filesystem;

// "QRXF", a little-endian 64-bit length, then the body; a flag byte asks for a partial file. The
// length may point past the volume: the end is then what the volume holds, partial.
class TestFormat final : public formats::Format {
public:
    formats::FileKind kind() const override { return formats::FileKind::Raw; }
    std::string_view name() const override { return "test"; }
    bool recognises(const std::uint8_t* head, std::size_t n) const override {
        return n >= 16 && std::memcmp(head, "QRXF", 4) == 0;
    }
    formats::FileEnd findEnd(formats::ByteSource& src, std::int64_t maxLength) const override {
        std::uint8_t h[16] = {};
        if (src.read(0, h, sizeof h) != sizeof h) return {};
        std::uint64_t length = 0;
        for (int i = 7; i >= 0; --i) length = length << 8 | h[4 + i];
        formats::FileEnd end;
        end.length =
            static_cast<std::int64_t>(std::min<std::uint64_t>(length, static_cast<std::uint64_t>(maxLength)));
        end.partial = h[12] != 0 || end.length < static_cast<std::int64_t>(length);
        return end;
    }
    formats::FileCheck check(formats::ByteSource& src, std::int64_t length,
                             const formats::ImageDecoders&) const override {
        formats::FileCheck c;
        std::uint8_t last = 0;
        // The body's last byte is 0x5A in a whole file: reading it proves the check reads far into the file.
        c.ok = src.read(length - 1, &last, 1) == 1;
        c.partial = last != 0x5A;
        c.extension = "QRX";
        c.width = 4000;
        c.height = 3000;
        return c;
    }
};

std::vector<std::uint8_t> testFile(std::size_t length, unsigned seed, bool partialFlag = false) {
    std::vector<std::uint8_t> f(length);
    std::mt19937 rng(seed);
    for (auto& b : f) b = static_cast<std::uint8_t>(rng());
    std::memcpy(f.data(), "QRXF", 4);
    for (int i = 0; i < 8; ++i)
        f[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (8 * i));
    f[12] = partialFlag ? 1 : 0;
    f.back() = 0x5A;
    return f;
}

std::vector<std::uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class RecordingHost : public fixtures::FakeHost {
public:
    struct Found {
        std::int64_t sector;
        std::string extension, kind, savedPath;
        bool partial, damaged;
        std::size_t size;
        std::vector<FileRun> runs;
        std::string sha256;
    };
    std::vector<Found> found;
    void fileFound(const FileRecord& f, const std::string& savedPath) override {
        found.push_back({f.sector, f.extension, f.kind, savedPath, f.partial, f.damaged, f.size(), f.runs,
                         f.digests.sha256});
    }
    StreamDigestMaker streamDigester() const override { return &report::streamDigest; }
    FileDigester fileDigester() const override { return &report::digestsOf; }
};

struct Layout {
    fixtures::CardBuilder card{16u << 20, 0, 8};
    std::vector<fixtures::Placement> at;
    std::vector<std::vector<std::uint8_t>> files;
};

// A JPEG, a container file of 300 KiB, a JPEG, and a second container file at the card's end whose
// length points past it.
Layout mixedCard() {
    Layout l;
    auto place = [&](std::uint32_t cluster, std::vector<std::uint8_t> bytes) {
        l.at.push_back(l.card.place(cluster, bytes));
        l.files.push_back(std::move(bytes));
    };
    fixtures::JpegOptions o;
    o.width = 800;
    o.height = 600;
    o.seed = 3;
    place(10, fixtures::makeJpeg(o));
    place(40, testFile(300 * 1024, 7));
    o.seed = 4;
    place(200, fixtures::makeJpeg(o));
    std::vector<std::uint8_t> tail = testFile(64 * 1024, 9);
    const std::uint64_t claimed = 1u << 30;
    for (int i = 0; i < 8; ++i) tail[4 + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
    l.files.push_back(tail);
    return l;
}

struct ScanRun {
    ScanState s;
    RecordingHost host;
    platform::JpegDecoder decoder;
    Engine e{s, host, decoder};
    std::vector<const formats::Format*> list;
    TestFormat format;
    ScanRun(const fixtures::CardBuilder& card, const std::set<std::int64_t>& bad = {}) {
        list = {&format};
        e.formats = &list;
        s.driveHandle.attach(std::make_unique<fixtures::FaultyVolume>(
            std::make_unique<fixtures::MemoryVolume>(card.bytes()), bad));
        s.startSector = card.startSector();
        s.sectorsPerBlock = card.sectorsPerCluster();
        s.scanArea = static_cast<std::int64_t>(card.size() / 512);
        s.blockCount = fixedFromWhole(static_cast<std::int64_t>(card.clusterCount()));
        host.entropyHi = "8";
        host.maxFileSize = "6 MB";
    }
};

class ContainerScan : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qx-containers-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string folder(const std::string& sub) {
        fs::create_directories(dir_ / sub);
        return (dir_ / sub).string() + "/";
    }
    fs::path dir_;
    static inline int n_ = 0;
};

TEST_F(ContainerScan, SavedWholeFromTheVolumeInTheOrderFoundOnEveryThreadCount) {
    Layout l = mixedCard();
    // The tail file at the card's last clusters: its header claims a gigabyte.
    const std::uint32_t lastCluster = static_cast<std::uint32_t>(l.card.clusterCount() - 2);
    l.at.push_back(l.card.place(lastCluster, l.files[3]));
    const Sector jpeg1 = l.at[0].startSector;
    const Sector qrx = l.at[1].startSector;
    const Sector jpeg2 = l.at[2].startSector;
    const Sector tail = l.at[3].startSector;
    for (unsigned threads : {1u, 6u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ScanRun r(l.card);
        r.host.threads = threads;
        r.host.autoSaveOn = true;
        r.s.destinationFolder = folder("t" + std::to_string(threads));
        scanDrive(r.e);
        ASSERT_EQ(r.host.found.size(), 4u);
        const std::vector<std::pair<Sector, std::string>> order = {
            {jpeg1, "JPG"}, {qrx, "QRX"}, {jpeg2, "JPG"}, {tail, "QRX"}};
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(r.host.found[i].sector, order[i].first);
            EXPECT_EQ(r.host.found[i].extension, order[i].second);
        }
        EXPECT_EQ(r.s.filesDetected, 4);
        const auto& c = r.host.found[1];
        EXPECT_EQ(c.kind, "raw");
        EXPECT_FALSE(c.partial);
        EXPECT_EQ(readFile(r.s.destinationFolder + recoveredFileName(qrx) + ".QRX"), l.files[1]);
        EXPECT_EQ(c.sha256, report::digestsOf(l.files[1].data(), l.files[1].size()).sha256);
        ASSERT_EQ(c.runs.size(), 1u);
        EXPECT_EQ(c.runs[0].volumeOffset, static_cast<std::uint64_t>(qrx) * 512);
        EXPECT_EQ(c.runs[0].length, l.files[1].size());
        // The tail's end is the card's end, and it is named partial, never passed off as whole.
        EXPECT_TRUE(r.host.found[3].partial);
        EXPECT_EQ(r.host.found[3].size, l.card.size() - static_cast<std::uint64_t>(tail) * 512);
        bool named = false;
        for (const auto& [text, icon] : r.host.messages)
            named = named || (text.find("partial") != std::string::npos &&
                              text.find(recoveredFileName(tail) + ".QRX") != std::string::npos);
        EXPECT_TRUE(named);
    }
}

TEST_F(ContainerScan, KindsNotAskedForAreLeftOut) {
    Layout l = mixedCard();
    struct Case {
        unsigned kinds;
        std::vector<std::string> extensions;
    };
    for (const Case& c : {Case{kAllKinds, {"JPG", "QRX", "JPG"}}, Case{kKindJpeg, {"JPG", "JPG"}},
                          Case{kKindRaw, {"QRX"}}, Case{kKindHeif | kKindVideo, {}}}) {
        SCOPED_TRACE(c.kinds);
        ScanRun r(l.card);
        r.host.kinds = c.kinds;
        scanDrive(r.e);
        std::vector<std::string> got;
        for (const auto& f : r.host.found) got.push_back(f.extension);
        EXPECT_EQ(got, c.extensions);
    }
}

TEST_F(ContainerScan, ListedThenSavedFromTheFileList) {
    Layout l = mixedCard();
    ScanRun r(l.card);
    scanDrive(r.e);
    const Sector qrx = l.at[1].startSector;
    ASSERT_EQ(r.host.fileEntries.size(), 3u);
    EXPECT_EQ(r.host.fileEntries[1], std::to_string(qrx) + ".QRX");
    r.s.destinationFolder = folder("listed");
    saveSelected(r.e, r.host.fileEntries, {false, true, false}, true);
    EXPECT_EQ(r.s.filesSaved, 1);
    EXPECT_EQ(readFile(r.s.destinationFolder + recoveredFileName(qrx) + ".QRX"), l.files[1]);
    // A second save into the same folder leaves the same file as it is.
    saveSelected(r.e, r.host.fileEntries, {false, true, false}, true);
    EXPECT_EQ(std::distance(fs::directory_iterator(r.s.destinationFolder), fs::directory_iterator{}), 1);
}

TEST_F(ContainerScan, AnUnreadableSectorInsideIsSavedAsZerosAndNamedDamaged) {
    Layout l = mixedCard();
    const Sector qrx = l.at[1].startSector;
    const Sector bad = qrx + 100;
    ScanRun r(l.card, {bad});
    r.host.autoSaveOn = true;
    r.s.destinationFolder = folder("damaged");
    scanDrive(r.e);
    std::vector<std::uint8_t> want = l.files[1];
    std::fill_n(want.begin() + 100 * 512, 512, 0);
    EXPECT_EQ(readFile(r.s.destinationFolder + recoveredFileName(qrx) + ".QRX"), want);
    ASSERT_GE(r.host.found.size(), 2u);
    EXPECT_TRUE(r.host.found[1].damaged);
    // The report's runs leave out the sector that was not read.
    std::uint64_t fromVolume = 0;
    for (const FileRun& run : r.host.found[1].runs) fromVolume += run.fromVolume ? run.length : 0;
    EXPECT_EQ(fromVolume, l.files[1].size() - 512);
}

TEST(ContainerEntry, TextsRoundTripAndOthersAreRefused) {
    Sector s = 0;
    std::string ext;
    EXPECT_TRUE(parseContainerEntry(containerEntryText(4294967296LL, "CR2"), s, ext));
    EXPECT_EQ(s, 4294967296LL);
    EXPECT_EQ(ext, "CR2");
    for (const char* bad : {"2051", ".CR2", "2051.", "20x1.CR2", "2051.C/2", "99999999999999999999.MP4"})
        EXPECT_FALSE(parseContainerEntry(bad, s, ext)) << bad;
}

}  // namespace
}  // namespace quarrix
