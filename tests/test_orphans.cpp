// Photos whose beginning was overwritten: the orphaned data decoded with a borrowed header, put in
// place, and refused where it is no photo's data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "engine/context.h"
#include "engine/orphans/orphans.h"
#include "engine/reassembly/cluster_list.h"
#include "engine/scan/scan_driver.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/orphan_card.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix;
namespace fx = quarrix::fixtures;

namespace {

const std::vector<double> kShares = {0.15, 0.35, 0.55, 0.25, 0.45, 0.30};

const fx::OrphanCard* orphanCard() {
    static const fx::OrphanCard card = [] {
        const fx::RealPhotos* photos = fx::realPhotos();
        return photos ? fx::buildOrphanCard(*photos, kShares) : fx::OrphanCard{};
    }();
    return card.image.empty() ? nullptr : &card;
}

OrphanDonor donorOf(const std::vector<std::uint8_t>& jpeg, std::int64_t sector = 0) {
    OrphanDonor d;
    EXPECT_TRUE(makeOrphanDonor(jpeg.data(), jpeg.size(), sector, d));
    return d;
}

// The orphan's run as the card holds it: from its first surviving block to just past its end marker.
std::vector<std::uint8_t> runOf(const fx::OrphanCard& card, const fx::OrphanTruth& o) {
    const std::size_t from = static_cast<std::size_t>(o.survivingBlock()) * card.blockBytes;
    const std::size_t to = static_cast<std::size_t>(o.firstBlock) * card.blockBytes + o.original.size();
    return std::vector<std::uint8_t>(card.image.begin() + static_cast<std::ptrdiff_t>(from),
                                     card.image.begin() + static_cast<std::ptrdiff_t>(to));
}

struct Match {
    double residual =
        1e9;  // mean absolute difference per channel once each channel's mean offset is taken out
    int rows = 0;
};

// Compares rows [fromRow, height) of the recovered picture with the original's rows shifted by
// rowShift (recovered row r is original row r - rowShift), each channel up to a constant offset.
Match compareRows(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& recovered,
                  int fromRow, int rowShift = 0) {
    Match m;
    std::vector<std::uint8_t> a, b;
    int aw = 0, ah = 0, bw = 0, bh = 0;
    if (!fx::decodePixels(original, a, aw, ah) || !fx::decodePixels(recovered, b, bw, bh) || aw != bw)
        return m;
    double sum[3] = {0, 0, 0};
    std::int64_t n = 0;
    for (int y = fromRow; y < bh; ++y) {
        const int oy = y - rowShift;
        if (oy < 0 || oy >= ah) continue;
        for (int x = 0; x < bw; ++x)
            for (int c = 0; c < 3; ++c)
                sum[c] +=
                    int(b[(std::size_t(y) * bw + x) * 3 + c]) - int(a[(std::size_t(oy) * aw + x) * 3 + c]);
        ++m.rows;
    }
    if (m.rows == 0) return m;
    n = std::int64_t(m.rows) * bw;
    double off[3], res = 0;
    for (int c = 0; c < 3; ++c) off[c] = sum[c] / double(n);
    for (int y = fromRow; y < bh; ++y) {
        const int oy = y - rowShift;
        if (oy < 0 || oy >= ah) continue;
        for (int x = 0; x < bw; ++x)
            for (int c = 0; c < 3; ++c)
                res += std::abs(int(b[(std::size_t(y) * bw + x) * 3 + c]) -
                                int(a[(std::size_t(oy) * aw + x) * 3 + c]) - off[c]);
    }
    m.residual = res / double(n * 3);
    return m;
}

int mcuHeightOf(const OrphanDonor& d) {
    int v = 1;
    for (int c = 0; c < d.layout.components; ++c) v = std::max(v, d.layout.comp[std::size_t(c)].v);
    return 8 * v;
}

}  // namespace

// Each orphan of the card, with and without restart markers, over shares of 15 to 55 per cent lost:
// decoding falls into step, the surviving rows stand where they stood (from the first whole MCU row
// after the sync on) and match the photo up to a colour offset per channel.
TEST(Orphans, SyncAndPlacementOnRealPhotos) {
    const fx::OrphanCard* card = orphanCard();
    if (!card) GTEST_SKIP() << "real photographs unavailable";
    const std::vector<OrphanDonor> donors = {donorOf(card->whole[0].bytes, 1),
                                             donorOf(card->whole[1].bytes, 2)};
    int back = 0;
    for (std::size_t i = 0; i < card->orphans.size(); ++i) {
        const fx::OrphanTruth& o = card->orphans[i];
        SCOPED_TRACE("orphan " + std::to_string(i) +
                     (o.restartMarked ? " with restart markers" : " without") + ", " +
                     std::to_string(o.overwritten) + " of " + std::to_string(o.blocks) + " blocks lost");
        const std::vector<std::uint8_t> run = runOf(*card, o);
        OrphanStats stats;
        const OrphanPicture pic = recoverOrphan(run.data(), run.size(), donors, OrphanOptions{}, stats);
        ASSERT_TRUE(pic.ok);
        EXPECT_EQ(pic.donor, o.restartMarked ? 1 : 0);
        EXPECT_EQ(pic.restartMarked, o.restartMarked);
        EXPECT_FALSE(pic.widthChanged);
        const OrphanDonor& d = donors[std::size_t(pic.donor)];
        EXPECT_EQ(pic.width, d.layout.width);
        EXPECT_EQ(pic.height, d.layout.height);
        const int fromRow = int(pic.firstMcu / pic.mcusWide + 1) * mcuHeightOf(d);
        const Match m = compareRows(o.original, pic.file, fromRow);
        EXPECT_GT(m.rows, 100);
        EXPECT_LT(m.residual, o.restartMarked ? 1.0 : 3.0);
        // The rows stand where they stood: one MCU row off, they match far worse.
        const Match off = compareRows(o.original, pic.file, fromRow, mcuHeightOf(d));
        EXPECT_GT(off.residual, 2 * m.residual + 3);
        std::printf(
            "orphan %zu: lost %lld of %lld blocks, sync at byte %zu bit %d phase %d, rows from %d, residual "
            "%.2f (one row off %.2f)\n",
            i, (long long)o.overwritten, (long long)o.blocks, pic.syncByte, pic.syncBit, pic.phase, fromRow,
            m.residual, off.residual);
        if (pic.ok && m.residual < 6.0) ++back;
        if (const char* dump = std::getenv("QUARRIX_ORPHAN_DUMP")) {
            std::ofstream(std::string(dump) + "/orphan" + std::to_string(i) + ".jpg", std::ios::binary)
                .write(reinterpret_cast<const char*>(pic.file.data()), std::streamsize(pic.file.size()));
        }
    }
    EXPECT_GE(back, 5);
}

// The donor's frame is narrower than the orphan's photo: the width comes from the continuity of the
// rows, and the rows stand aligned with the photo's bottom, where the data ends.
TEST(Orphans, WidthFromRowContinuityWhereTheDonorDiffers) {
    const fx::OrphanCard* card = orphanCard();
    if (!card) GTEST_SKIP() << "real photographs unavailable";
    const fx::OrphanTruth& o = card->orphans[1];  // a plain one
    ASSERT_FALSE(o.restartMarked);
    // The same camera settings at another frame size: the same tables.
    const fx::RealPhotos* photos = fx::realPhotos();
    std::vector<std::uint8_t> narrow;
    for (const fx::RealPhoto& p : photos->baseline) {
        std::ifstream in(p.path, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        narrow = fx::cameraPhoto(bytes, 800, 600, 90, 2 /* TJSAMP_420 */, 0);
        if (!narrow.empty()) break;
    }
    ASSERT_FALSE(narrow.empty());
    const std::vector<OrphanDonor> donors = {donorOf(narrow)};
    const std::vector<std::uint8_t> run = runOf(*card, o);
    OrphanStats stats;
    const OrphanPicture pic = recoverOrphan(run.data(), run.size(), donors, OrphanOptions{}, stats);
    ASSERT_TRUE(pic.ok);
    EXPECT_TRUE(pic.widthChanged);
    EXPECT_EQ(pic.mcusWide, 1600 / 16);
    EXPECT_EQ(pic.width, 1600);
    const int rowShift = pic.height - 1200;  // bottoms aligned
    const int fromRow = int(pic.firstMcu / pic.mcusWide + 1) * 16;
    const Match m = compareRows(o.original, pic.file, fromRow, rowShift);
    EXPECT_GT(m.rows, 100);
    EXPECT_LT(m.residual, 6.0);
}

// Data that is no photo's scan data, or a photo's data under tables that did not make it, gives no
// picture, at a cost bounded by the run's size.
TEST(Orphans, RefusesWhatIsNoOrphan) {
    const fx::OrphanCard* card = orphanCard();
    if (!card) GTEST_SKIP() << "real photographs unavailable";
    const std::vector<OrphanDonor> donors = {donorOf(card->whole[0].bytes), donorOf(card->whole[1].bytes)};
    std::mt19937 rng(7);
    auto withEnd = [](std::vector<std::uint8_t> v) {
        v.push_back(0xFF);
        v.push_back(0xD9);
        return v;
    };
    std::vector<std::uint8_t> random(200000), noMarkers(200000), text;
    for (auto& b : random) b = std::uint8_t(rng());
    // Random bytes with every FF stuffed, as scan data would be: passes the marker test, not the decode.
    for (std::size_t i = 0; i < noMarkers.size(); ++i) {
        noMarkers[i] = std::uint8_t(rng());
        if (noMarkers[i] == 0xFF && i + 1 < noMarkers.size()) noMarkers[++i] = 0;
    }
    while (text.size() < 200000) text.insert(text.end(), {'T', 'h', 'e', ' ', 'c', 'a', 'r', 'd', '.', '\n'});
    // A photo of a third encoder (other Huffman tables): jpegtran-style optimised tables.
    const fx::OrphanTruth& o = card->orphans[0];
    const std::vector<std::uint8_t> data(o.original.begin() + std::ptrdiff_t(o.original.size() / 2),
                                         o.original.end());
    const std::vector<OrphanDonor> otherDonor = {
        donorOf(card->whole[1].bytes)};  // restart-marked: no markers in data
    struct Case {
        const char* name;
        std::vector<std::uint8_t> run;
        const std::vector<OrphanDonor>* donors;
    } cases[] = {
        {"random bytes", withEnd(random), &donors},
        {"stuffed random bytes", withEnd(noMarkers), &donors},
        {"text", withEnd(text), &donors},
        {"zeros", withEnd(std::vector<std::uint8_t>(100000, 0)), &donors},
        {"a photo's data under another camera's header", data, &otherDonor},
        {"no end marker", std::vector<std::uint8_t>(random.begin(), random.begin() + 5000), &donors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrphanStats stats;
        OrphanOptions options;
        const OrphanPicture pic = recoverOrphan(c.run.data(), c.run.size(), *c.donors, options, stats);
        EXPECT_FALSE(pic.ok);
        EXPECT_LE(stats.bytesDecoded,
                  options.workFixed + options.workPerByte * std::int64_t(c.run.size()) + 65536);
    }
}

// The block test the scan makes of every block: scan data, the block holding its end, or neither.
TEST(Orphans, ClassifiesBlocks) {
    const fx::OrphanCard* card = orphanCard();
    if (!card) GTEST_SKIP() << "real photographs unavailable";
    const fx::OrphanTruth& o = card->orphans[0];
    const std::size_t bb = card->blockBytes;
    const std::uint8_t* first = card->image.data() + std::size_t(o.firstBlock) * bb;
    const std::size_t lastAt = std::size_t(o.blocks - 1) * bb;
    std::mt19937 rng(3);
    std::vector<std::uint8_t> random(bb), text(bb, 'a'), zeros(bb, 0);
    for (auto& b : random) b = std::uint8_t(rng());
    struct Case {
        const char* name;
        const std::uint8_t* block;
        ScanDataBlock want;
        std::size_t endAt;
    } cases[] = {
        {"middle of a photo's data", first + std::size_t(o.blocks / 2) * bb, ScanDataBlock::Middle, 0},
        {"its last block", first + lastAt, ScanDataBlock::End, o.original.size() - lastAt},
        {"its first block (the header's markers)", first, ScanDataBlock::Not, 0},
        {"random bytes", random.data(), ScanDataBlock::Not, 0},
        {"text", text.data(), ScanDataBlock::Not, 0},
        {"zeros", zeros.data(), ScanDataBlock::Not, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t end = 0;
        EXPECT_EQ(classifyScanData(c.block, bb, &end), c.want);
        if (c.want == ScanDataBlock::End) {
            EXPECT_EQ(end, c.endAt);
        }
    }
}

// The work budget: an orphan that would need more decoding than its budget is given up, having
// decoded no more than the budget.
TEST(Orphans, WorkBudgetBoundsTheSearch) {
    const fx::OrphanCard* card = orphanCard();
    if (!card) GTEST_SKIP() << "real photographs unavailable";
    const std::vector<OrphanDonor> donors = {donorOf(card->whole[0].bytes)};
    const std::vector<std::uint8_t> run = runOf(*card, card->orphans[2]);
    OrphanOptions tight;
    tight.workFixed = 0;
    tight.workPerByte = 1;  // not even one decode to the end and one to write
    OrphanStats stats;
    EXPECT_FALSE(recoverOrphan(run.data(), run.size(), donors, tight, stats).ok);
    EXPECT_TRUE(stats.overWork);
    EXPECT_LE(stats.bytesDecoded, std::int64_t(run.size()) + 65536);
    OrphanStats enough;
    EXPECT_TRUE(recoverOrphan(run.data(), run.size(), donors, OrphanOptions{}, enough).ok);
    EXPECT_FALSE(enough.overWork);
    // The memory budget: the decoded state an orphan would take (a level a MCU the data could hold)
    // beyond it, the orphan is not taken, and said so.
    OrphanOptions small;
    small.memoryBudget = std::int64_t(run.size());  // under four bytes a bit of data
    OrphanStats over;
    EXPECT_FALSE(recoverOrphan(run.data(), run.size(), donors, small, over).ok);
    EXPECT_TRUE(over.overMemory);
    EXPECT_EQ(over.bytesDecoded, 0);
}

// --- the whole scan, through the command line ---

namespace {

constexpr int kBlockSectors = 16;  // the card's 8 KiB blocks

struct ScanOut {
    fx::CliRun run;
    std::vector<std::string> lines;  // --json
};

ScanOut scanCard(const fx::TempDir& dir, const std::string& image, const std::string& out,
                 const std::string& extra) {
    ScanOut r;
    const std::string json = dir.file(out + ".json");
    const std::string resolution =
        extra.find("--min-resolution") == std::string::npos ? " --min-resolution 0" : "";
    r.run = fx::runCli("scan " + fx::q(image) + " --start-sector 0 --block-size " +
                           std::to_string(kBlockSectors) + resolution + " --json -o " + fx::q(dir.file(out)) +
                           " " + extra,
                       json);
    std::ifstream in(json);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == '{') r.lines.push_back(line);
    return r;
}

std::int64_t numberAfter(const std::string& line, const std::string& key) {
    const std::size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 3));
}

bool isOrphanLine(const std::string& line) {
    return line.find("\"orphan\":true") != std::string::npos;
}

}  // namespace

// A card of real photographs from two cameras, newer photos written over 15 to 55 per cent of older
// ones: every orphan comes back once, under its first surviving sector, flagged with its donor, and
// made as the decoder makes it; every whole photo comes back as it did without orphan recovery.
TEST(OrphansScan, BringsBackTheOrphansOfACardAndChangesNoWholePhoto) {
    const fx::OrphanCard* card = orphanCard();
    if (!card) GTEST_SKIP() << "real photographs unavailable";
    if (fx::cli().empty()) GTEST_SKIP() << "QUARRIX_CLI is not set";
    fx::TempDir dir;
    const std::string image = dir.file("card.img");
    ASSERT_TRUE(fx::writeFileBytes(image, card->image));
    const ScanOut on = scanCard(dir, image, "on", "");
    const ScanOut off = scanCard(dir, image, "off", "--no-orphans");
    ASSERT_EQ(on.run.code, 0) << on.run.out;
    ASSERT_EQ(off.run.code, 0) << off.run.out;

    const std::vector<OrphanDonor> donors = {donorOf(card->whole[0].bytes), donorOf(card->whole[1].bytes)};
    const std::int64_t donorSectors[2] = {card->whole[0].firstBlock * kBlockSectors,
                                          card->whole[1].firstBlock * kBlockSectors};
    int back = 0;
    std::set<std::int64_t> orphanSectors;
    for (const std::string& line : on.lines) {
        if (!isOrphanLine(line)) continue;
        const std::int64_t sector = numberAfter(line, "sector");
        EXPECT_TRUE(orphanSectors.insert(sector).second) << "saved twice: " << sector;
        const fx::OrphanTruth* truth = nullptr;
        for (const fx::OrphanTruth& o : card->orphans)
            if (o.survivingBlock() * kBlockSectors == sector) truth = &o;
        ASSERT_NE(truth, nullptr) << "an orphan where none lies: " << line;
        EXPECT_EQ(numberAfter(line, "donor_sector"), donorSectors[truth->restartMarked ? 1 : 0]);
        const std::vector<std::uint8_t> run = runOf(*card, *truth);
        OrphanStats stats;
        const OrphanPicture pic = recoverOrphan(run.data(), run.size(), donors, OrphanOptions{}, stats);
        ASSERT_TRUE(pic.ok);
        // Saved as every rebuilt file is: its bytes, then two zeros.
        std::vector<std::uint8_t> want = pic.file;
        want.insert(want.end(), {0, 0});
        EXPECT_EQ(fx::readFileBytes(fx::recovered(dir.file("on"), sector)), want);
        ++back;
    }
    EXPECT_GE(back, 5);
    for (const std::string& line : off.lines) EXPECT_FALSE(isOrphanLine(line)) << line;
    // The rest is the same file for file, and every whole photo is there with its own pixels.
    EXPECT_EQ(on.lines.size() - std::size_t(back), off.lines.size());
    for (const fx::WholeTruth& w : card->whole) {
        const std::int64_t sector = w.firstBlock * kBlockSectors;
        EXPECT_TRUE(fx::samePixels(fx::recovered(dir.file("on"), sector), w.bytes)) << sector;
        EXPECT_EQ(fx::readFileBytes(fx::recovered(dir.file("on"), sector)),
                  fx::readFileBytes(fx::recovered(dir.file("off"), sector)));
    }
    // The report names them too.
    const std::string report = [&] {
        const auto b = fx::readFileBytes(dir.file("on") + "/report.xml");
        return std::string(b.begin(), b.end());
    }();
    EXPECT_NE(report.find("<q:orphan donor=\" " + std::to_string(donorSectors[0]) + ".JPG\""),
              std::string::npos);
}

// Cards with photos but no orphans: random data, or other files' data (text, data that looks like scan
// data but is none, zeros) after the photos: nothing is made of them.
TEST(OrphansScan, NoOrphanFromDataThatIsNone) {
    const fx::OrphanCard* card = orphanCard();
    if (!card) GTEST_SKIP() << "real photographs unavailable";
    if (fx::cli().empty()) GTEST_SKIP() << "QUARRIX_CLI is not set";
    const std::size_t bb = card->blockBytes;
    // The card's two whole photos, then 3 MB of other data.
    const std::size_t head =
        std::size_t(card->whole[1].firstBlock) * bb + (card->whole[1].bytes.size() + bb - 1) / bb * bb + bb;
    std::mt19937 rng(5);
    auto cardWith = [&](int kind) {
        std::vector<std::uint8_t> img(card->image.begin(), card->image.begin() + std::ptrdiff_t(head));
        for (std::size_t i = 0; i < (3u << 20); ++i) {
            std::uint8_t b = 0;
            if (kind == 0) b = std::uint8_t(rng());
            if (kind == 1) b = "Minutes of the meeting, item four: the card.\n"[i % 45];
            if (kind == 2) {
                b = std::uint8_t(rng());
                if (b == 0xFF) {
                    img.push_back(b);
                    b = 0;
                    ++i;
                }
            }
            img.push_back(b);
            // Now and then an end marker, as if scan data ended there.
            if (i % 100000 == 99999) {
                img.push_back(0xFF);
                img.push_back(0xD9);
            }
        }
        img.resize(img.size() + 4 * bb, 0);
        return img;
    };
    fx::TempDir dir;
    for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind == 0 ? "random data" : kind == 1 ? "text" : "stuffed random data");
        const std::string image = dir.file("card" + std::to_string(kind) + ".img");
        ASSERT_TRUE(fx::writeFileBytes(image, cardWith(kind)));
        const ScanOut r = scanCard(dir, image, "out" + std::to_string(kind), "");
        ASSERT_EQ(r.run.code, 0) << r.run.out;
        EXPECT_EQ(r.lines.size(), 2u);
        for (const std::string& line : r.lines) EXPECT_FALSE(isOrphanLine(line)) << line;
    }
}

// The rest of a photo the scan has, or whose header is on the card, is no orphan: a photo below the
// minimum resolution (its start of scan lies just before its data), the rest of one cut short at the
// maximum file size, and a run of scan data longer than any file the scan takes.
TEST(OrphansScan, NoOrphanFromTheRestOfAPhotoWhoseStartIsThere) {
    const fx::OrphanCard* card = orphanCard();
    if (!card) GTEST_SKIP() << "real photographs unavailable";
    if (fx::cli().empty()) GTEST_SKIP() << "QUARRIX_CLI is not set";
    const fx::RealPhotos* photos = fx::realPhotos();
    const std::size_t bb = card->blockBytes;
    // A photo of the first camera's coding at a size the default minimum resolution refuses, and one
    // too large for the smallest maximum file size.
    std::vector<std::uint8_t> small, large;
    for (const fx::RealPhoto& p : photos->baseline) {
        if (p.width < 4000) continue;
        std::ifstream in(p.path, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        if (small.empty()) small = fx::cameraPhoto(bytes, 608, 400, 90, 2 /* TJSAMP_420 */, 0);
        // Nearest 3 MB: what the 2 MB limit leaves of it is shorter than the limit itself.
        std::vector<std::uint8_t> l = fx::cameraPhoto(bytes, 4800, 2700, 98, 2, 0);
        auto off = [](std::size_t n) { return n > (3u << 20) ? n - (3u << 20) : (3u << 20) - n; };
        if (l.size() > (5u << 19) && (large.empty() || off(l.size()) < off(large.size())))
            large = std::move(l);
    }
    ASSERT_FALSE(small.empty());
    if (large.size() < (5u << 19) || large.size() > (7u << 19))
        GTEST_SKIP() << "no photograph of 2.5 to 3.5 MB";
    auto cardWith = [&](const std::vector<std::uint8_t>& photo, std::size_t from = 0) {
        // The donors, then the photo (from its byte from on) at a block start.
        std::vector<std::uint8_t> img(
            card->image.begin(),
            card->image.begin() + std::ptrdiff_t(card->orphans[0].firstBlock * std::int64_t(bb)));
        img.insert(img.end(), photo.begin() + std::ptrdiff_t(from), photo.end());
        img.resize((img.size() + bb - 1) / bb * bb + 4 * bb, 0);
        return img;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        std::string options;
    } cases[] = {
        {"below the minimum resolution", cardWith(small), "--min-resolution 640"},
        {"cut short at the size limit", cardWith(large), "--max-file-size 2MB --no-reassemble"},
        {"scan data longer than the size limit", cardWith(large, 8 * bb), "--max-file-size 2MB"},
    };
    fx::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.file("card" + std::to_string(n) + ".img");
        ASSERT_TRUE(fx::writeFileBytes(image, c.image));
        const ScanOut r = scanCard(dir, image, "out" + std::to_string(n++), c.options);
        ASSERT_EQ(r.run.code, 0) << r.run.out;
        for (const std::string& line : r.lines) EXPECT_FALSE(isOrphanLine(line)) << line;
    }
}

// In the engine, on one thread and on several: the orphans are listed after the files of the scan,
// the same either way, and the list's entry of one builds the same file again (Save selected, the
// preview), as the scan made it.
TEST(OrphansScan, TheListEntryOfAnOrphanBuildsItAgain) {
    const fx::OrphanCard* card = orphanCard();
    if (!card) GTEST_SKIP() << "real photographs unavailable";
    std::vector<std::string> entriesBefore;
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s)");
        ScanState s;
        fx::FakeHost host;
        host.reassembleOn = true;
        host.orphansOn = true;
        host.threads = threads;
        platform::JpegDecoder decoder;
        Engine e{s, host, decoder};
        s.driveHandle.attach(std::make_unique<fx::MemoryVolume>(card->image));
        s.startSector = 0;
        s.sectorsPerBlock = kBlockSectors;
        const std::int64_t blocks = std::int64_t(card->image.size() / card->blockBytes);
        s.blockCount = toFixed(double(blocks));
        s.scanArea = blocks * kBlockSectors;
        s.minResolution = 0;  // the newer photos are small
        scanDrive(e);
        std::set<std::string> orphans;
        for (const fx::OrphanTruth& o : card->orphans)
            orphans.insert(std::to_string(o.survivingBlock() * kBlockSectors));
        int listed = 0;
        for (const std::string& entry : host.fileEntries) listed += orphans.count(entry) ? 1 : 0;
        EXPECT_GE(listed, 5);
        EXPECT_EQ(host.fileEntries.size(), card->whole.size() + std::size_t(listed));
        if (entriesBefore.empty())
            entriesBefore = host.fileEntries;
        else
            EXPECT_EQ(host.fileEntries, entriesBefore);
        const std::vector<OrphanDonor> donors = {donorOf(card->whole[0].bytes),
                                                 donorOf(card->whole[1].bytes)};
        for (const fx::OrphanTruth& o : card->orphans) {
            const Sector sector = o.survivingBlock() * kBlockSectors;
            if (!orphans.count(std::to_string(sector))) continue;
            rebuildFromEntry(e, sector);
            ASSERT_GE(s.rebuiltLength, 0);
            const std::vector<std::uint8_t> file(s.rebuilt.begin(), s.rebuilt.begin() + s.rebuiltLength);
            const std::vector<std::uint8_t> run = runOf(*card, o);
            OrphanStats stats;
            EXPECT_EQ(file, recoverOrphan(run.data(), run.size(), donors, OrphanOptions{}, stats).file)
                << sector;
            EXPECT_TRUE(s.provenance.orphan);
        }
    }
}
