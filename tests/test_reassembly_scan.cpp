// quarrix-cli scan --reassemble on a card of real photographs, some of them in pieces: without the
// option every file is what the scan made before it existed; with it, the whole photos come back the
// same and the ones in pieces come back whole, or are named partial when a piece is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "engine/context.h"
#include "engine/reassembly/cluster_list.h"
#include "engine/scan/scan_driver.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/real_photos.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 4096;
constexpr int kStart = 64;  // sectors before block 0
using quarrix::fixtures::FakeHost;
using quarrix::fixtures::MemoryVolume;

struct Card {
    CardBuilder builder{24u << 20, kStart, 8};
    std::vector<std::vector<std::uint8_t>> photos;  // by role below
    std::vector<std::int64_t> sectors;              // where each one starts
    std::uint64_t next = 1;                         // next free block
    std::mt19937 rng{11};

    std::uint64_t blocksOf(std::size_t n) const { return (n + kBlock - 1) / kBlock; }
    void noise(std::uint64_t block, std::uint64_t count) {
        std::vector<std::uint8_t> b(count * kBlock);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        builder.write(builder.clusterOffset(block), b);
    }
    // The photo's bytes [from, to) at block.
    void piece(const std::vector<std::uint8_t>& p, std::size_t from, std::size_t to, std::uint64_t block) {
        builder.write(builder.clusterOffset(block),
                      std::vector<std::uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(from),
                                                p.begin() + static_cast<std::ptrdiff_t>(to)));
    }
    std::int64_t sectorOf(std::uint64_t block) const { return kStart + static_cast<std::int64_t>(block) * 8; }
};

std::string scan(const std::string& image, const std::string& out, const std::string& extra, int* code) {
    fs::create_directories(out);
    std::string text;
    *code = runCommand("'" + cli() + "' scan '" + image + "' --start-sector " + std::to_string(kStart) +
                           " --block-size 8 --entropy 1.0:8.0 -o '" + out + "' " + extra,
                       &text);
    return text;
}

std::string saved(const std::string& dir, std::int64_t sector) {
    return dir + "/ " + std::to_string(sector) + ".JPG";
}

bool sameFile(const std::string& a, const std::string& b) {
    const auto x = readFileBytes(a), y = readFileBytes(b);
    return !x.empty() && x == y;
}

bool samePixels(const std::vector<std::uint8_t>& file, const std::vector<std::uint8_t>& original) {
    std::vector<std::uint8_t> a, b;
    int aw = 0, ah = 0, bw = 0, bh = 0;
    return decodePixels(file, a, aw, ah) && decodePixels(original, b, bw, bh) && aw == bw && ah == bh &&
           a == b;
}
bool samePixels(const std::string& path, const std::vector<std::uint8_t>& original) {
    return samePixels(readFileBytes(path), original);
}

}  // namespace

TEST(ReassemblyScan, OffChangesNothingOnGivesWholePhotosTheSameAndPiecesBackWhole) {
    const RealPhotos* set = realPhotos();
    if (!set) GTEST_SKIP() << "real photographs unavailable";
    const auto picked = pickPhotos(*set, 6u << 20, 5, 150000, 1000000);
    if (picked.size() < 5) GTEST_SKIP() << "not enough photographs";
    Card c;
    for (const auto& p : picked) c.photos.push_back(readFileBytes(p.path));

    // 0 and 1 whole; 2 in two pieces with noise between; 3 in three pieces, the last first on the card;
    // 4 with a piece that is not on the card at all.
    auto whole = [&](int i) {
        c.sectors.push_back(c.sectorOf(c.next));
        c.piece(c.photos[i], 0, c.photos[i].size(), c.next);
        c.next += c.blocksOf(c.photos[i].size()) + 1;
    };
    whole(0);
    {
        const auto& p = c.photos[2];
        const std::size_t cut = (p.size() / 2) / kBlock * kBlock;
        c.sectors.push_back(c.sectorOf(c.next));
        c.piece(p, 0, cut, c.next);
        c.next += cut / kBlock;
        c.noise(c.next, 5);
        c.next += 5;
        c.piece(p, cut, p.size(), c.next);
        c.next += c.blocksOf(p.size() - cut) + 2;
    }
    whole(1);
    {
        const auto& p = c.photos[3];
        const std::size_t a = (p.size() / 3) / kBlock * kBlock, b = (2 * p.size() / 3) / kBlock * kBlock;
        c.piece(p, b, p.size(), c.next);  // the last piece lies before the first
        c.next += c.blocksOf(p.size() - b) + 3;
        c.sectors.push_back(c.sectorOf(c.next));
        c.piece(p, 0, a, c.next);
        c.next += a / kBlock;
        c.noise(c.next, 2);
        c.next += 2;
        c.piece(p, a, b, c.next);
        c.next += (b - a) / kBlock + 1;
    }
    {
        const auto& p = c.photos[4];
        const std::size_t a = (p.size() / 3) / kBlock * kBlock, b = (2 * p.size() / 3) / kBlock * kBlock;
        c.sectors.push_back(c.sectorOf(c.next));
        c.piece(p, 0, a, c.next);
        c.next += a / kBlock;
        c.noise(c.next, 3);
        c.next += 3;
        c.piece(p, b, p.size(), c.next);  // [a, b) is lost
        c.next += c.blocksOf(p.size() - b) + 1;
    }
    ASSERT_LT(c.builder.clusterOffset(c.next), c.builder.size());

    TempDir dir;
    const std::string image = dir.file("card.img");
    ASSERT_TRUE(c.builder.writeFile(image));
    // sectors: [0] photo 0, [1] photo 2, [2] photo 1, [3] photo 3, [4] photo 4
    for (const char* options : {"", "--repair --gap-carving"}) {
        SCOPED_TRACE(options);
        const std::string off = dir.file(std::string("off") + options),
                          on = dir.file(std::string("on") + options);
        int codeOff = 0, codeOn = 0;
        // Orphan recovery stays out of the comparison: without reassembly the lost photo's last piece
        // is an orphan, with it the piece is reassembly's to judge.
        scan(image, off, std::string(options) + " --no-reassemble --no-orphans", &codeOff);
        const std::string text =
            scan(image, on, std::string(options) + " --reassemble --no-orphans", &codeOn);
        EXPECT_EQ(codeOff, codeOn);

        // Every file of the scan without it comes out of the scan with it; those that decode cleanly
        // are the same bytes.
        for (const auto& entry : fs::directory_iterator(off)) {
            const std::string name = entry.path().filename().string();
            const std::string other = on + "/" + name;
            ASSERT_TRUE(fs::exists(other)) << name;
            std::vector<std::uint8_t> rgb;
            int w = 0, h = 0;
            if (decodePixels(readFileBytes(entry.path().string()), rgb, w, h))
                EXPECT_TRUE(sameFile(entry.path().string(), other)) << name;
        }
        EXPECT_TRUE(samePixels(saved(on, c.sectors[0]), c.photos[0]));
        EXPECT_TRUE(samePixels(saved(on, c.sectors[2]), c.photos[1]));
        EXPECT_TRUE(samePixels(saved(on, c.sectors[1]), c.photos[2]));
        EXPECT_TRUE(samePixels(saved(on, c.sectors[3]), c.photos[3]));
        EXPECT_FALSE(samePixels(saved(off, c.sectors[1]), c.photos[2]));
        // The one with a lost piece never passes for whole, and the messages name it.
        EXPECT_FALSE(samePixels(saved(on, c.sectors[4]), c.photos[4]));
        if (fs::exists(saved(on, c.sectors[4])))
            EXPECT_NE(text.find("partial (start sectors): " + std::to_string(c.sectors[4])),
                      std::string::npos)
                << text;
    }
}

// The file list's entry of a photo put back together rebuilds it again, and the virtual cluster list
// marks the blocks it was put together from, the piece after the noise included and the noise not.
TEST(ReassemblyScan, ClusterListShowsTheChosenBlocks) {
    const RealPhotos* set = realPhotos();
    if (!set) GTEST_SKIP() << "real photographs unavailable";
    const auto picked = pickPhotos(*set, 1u << 20, 1, 150000, 400000);
    if (picked.empty()) GTEST_SKIP() << "no photograph of that size";
    const std::vector<std::uint8_t> photo = readFileBytes(picked[0].path);
    const std::size_t head = (photo.size() / 2) / kBlock;  // blocks in the first piece
    const std::size_t gap = 3;
    const std::size_t blocks = (photo.size() + kBlock - 1) / kBlock + gap + 8;

    std::vector<std::uint8_t> card(kStart * 512 + blocks * kBlock);
    std::mt19937 rng(5);
    for (auto& b : card) b = static_cast<std::uint8_t>(rng());
    std::uint8_t* block0 = card.data() + kStart * 512;
    // Block 1 on: the first piece, three blocks of noise, the rest; a zero tail after the end.
    std::memcpy(block0 + kBlock, photo.data(), head * kBlock);
    const std::size_t second = 1 + head + gap;
    std::memset(block0 + second * kBlock, 0, (blocks - second) * kBlock);
    std::memcpy(block0 + second * kBlock, photo.data() + head * kBlock, photo.size() - head * kBlock);

    quarrix::ScanState s;
    FakeHost host;
    host.reassembleOn = true;
    host.threads = 1;
    quarrix::platform::JpegDecoder decoder;
    quarrix::Engine e{s, host, decoder};
    s.driveHandle.attach(std::make_unique<MemoryVolume>(std::move(card)));
    s.startSector = kStart;
    s.sectorsPerBlock = 8;
    s.blockCount = quarrix::toFixed(static_cast<double>(blocks));
    s.scanArea = static_cast<std::int64_t>(blocks) * 8;
    quarrix::scanDrive(e);
    const std::string entry = std::to_string(kStart + 8);
    ASSERT_EQ(host.fileEntries, std::vector<std::string>{entry});

    s.clusterListMode = true;
    quarrix::rebuildFromEntry(e, kStart + 8);
    s.clusterListMode = false;
    std::vector<std::uint8_t> file(s.rebuilt.begin(), s.rebuilt.begin() + s.rebuiltLength);
    EXPECT_TRUE(samePixels(file, photo));
    // Entry k stands for block k of the window that begins at the photo's first block.
    ASSERT_GT(host.clusters.size(), second + gap);
    const std::size_t last =
        second - 2 + (photo.size() - head * kBlock + kBlock - 1) / kBlock;  // entry of the end
    for (std::size_t k = 1; k <= last + 2; ++k) {
        const bool chosen = k < head || (k >= second - 1 && k <= last);
        EXPECT_EQ(host.clusters[k - 1], chosen) << "entry " << k;
    }
}
