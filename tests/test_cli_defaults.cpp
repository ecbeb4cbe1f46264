// What the command line does with nothing set beyond the source and the output: photos of any size
// up to the limit come back whole, one that reaches the limit is never passed off as whole, files can
// be had byte for byte as they lie on the card, and an output that cannot take the files is refused
// before the card is read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "report/digests.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

// The "cut_short" flag of each JSON line, by sector.
std::map<std::int64_t, bool> cutShortBySector(const std::string& json) {
    std::map<std::int64_t, bool> out;
    std::istringstream in(json);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("{\"sector\":", 0) != 0) continue;
        const std::int64_t sector = std::stoll(line.substr(10));
        out[sector] = line.find("\"cut_short\":true") != std::string::npos;
    }
    return out;
}

class CliDefaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
    }
    TempDir dir;
};

constexpr std::int64_t kStart = 2048;
constexpr int kSpc = 64;
const std::string kGeometry = " --start-sector 2048 --block-size 64";

struct Placed {
    std::vector<std::uint8_t> bytes;
    Placement at;
};

// A card of real photographs, two of them enlarged to the sizes of today's high-resolution cameras:
// one past the first chunk a walk looks at, one past the second.
class LargePhotos : public CliDefaults {
protected:
    void SetUp() override {
        CliDefaults::SetUp();
        if (IsSkipped()) return;
        std::string why;
        const RealPhotos* set = realPhotos(&why);
        if (!set) GTEST_SKIP() << why;
        const std::vector<std::vector<std::uint8_t>> normal = cardPhotos(*set, 3);
        ASSERT_EQ(normal.size(), 3u);
        // The largest photographs at hand, made larger still.
        std::vector<RealPhoto> big = set->baseline;
        std::sort(big.begin(), big.end(),
                  [](const RealPhoto& a, const RealPhoto& b) { return a.size > b.size; });
        ASSERT_GE(big.size(), 2u);
        const std::vector<std::uint8_t> mid = enlargedPhoto(readFileBytes(big[1].path), 2, 98);
        const std::vector<std::uint8_t> huge = enlargedPhoto(readFileBytes(big[0].path), 2, 100);
        ASSERT_GT(mid.size(), 10u << 20) << "past the first 8 MiB chunk";
        ASSERT_LT(mid.size(), 30u << 20);
        ASSERT_GT(huge.size(), 33u << 20) << "past the second, 32 MiB chunk";
        ASSERT_LT(huge.size(), 95u << 20);

        const std::vector<const std::vector<std::uint8_t>*> order = {&normal[0], &mid, &normal[1], &huge,
                                                                     &normal[2]};
        std::uint64_t total = 0;
        for (const auto* b : order) total += b->size() + (1 << 20);
        CardBuilder card(total + (8 << 20), kStart, kSpc);
        std::uint64_t cluster = 1;
        for (const auto* b : order) {
            Placed p;
            p.bytes = *b;
            p.at = card.place(cluster, *b);
            cluster = p.at.endCluster + 2;
            photos_.push_back(std::move(p));
        }
        img_ = dir.file("large.img");
        ASSERT_TRUE(card.writeFile(img_));
    }
    std::vector<Placed> photos_;  // normal, mid, normal, huge, normal
    std::string img_;
};

TEST_F(LargePhotos, ComeBackWholeAtTheDefaultSizeLimit) {
    for (const char* threads : {"", " --threads 1"}) {
        SCOPED_TRACE(std::string("options:") + threads);
        const std::string out = dir.file(std::string("out") + threads);
        const std::string json = dir.file("found.json");
        const CliRun r =
            runCli("scan " + q(img_) + " --output " + q(out) + kGeometry + threads + " --json", json);
        ASSERT_EQ(r.code, 0) << r.out;
        for (const Placed& p : photos_)
            EXPECT_TRUE(samePixels(recovered(out, p.at.startSector), p.bytes)) << r.out;
        const std::vector<std::uint8_t> text = readFileBytes(json);
        const auto cut = cutShortBySector(std::string(text.begin(), text.end()));
        EXPECT_EQ(cut.size(), photos_.size());
        for (const auto& [sector, isCut] : cut) EXPECT_FALSE(isCut) << sector;
        EXPECT_EQ(r.out.find("cut short"), std::string::npos) << r.out;
    }
}

// A photo larger than the limit is kept, since what was read of it is real, but named as cut short:
// in the messages after the scan, in --json and in the report. The photos around it are whole.
// (Reassembly, on by default, follows a photo that does not decode to its end block by block and
// brings this one back whole: that is checked below; the cut is the plain walk's.)
TEST_F(LargePhotos, OnePastTheLimitIsNamedAsCutShort) {
    {
        const std::string out = dir.file("out20-reassembled");
        const CliRun r =
            runCli("scan " + q(img_) + " --output " + q(out) + kGeometry + " --max-file-size 20MB");
        ASSERT_EQ(r.code, 0) << r.out;
        for (const Placed& p : photos_)
            EXPECT_TRUE(samePixels(recovered(out, p.at.startSector), p.bytes)) << r.out;
    }
    const std::string out = dir.file("out20"), json = dir.file("found.json");
    const CliRun r = runCli("scan " + q(img_) + " --output " + q(out) + kGeometry +
                                " --max-file-size 20MB --no-reassemble --json",
                            json);
    ASSERT_EQ(r.code, 0) << r.out;
    const std::int64_t hugeAt = photos_[3].at.startSector;
    const std::vector<std::uint8_t> text = readFileBytes(json);
    const auto cut = cutShortBySector(std::string(text.begin(), text.end()));
    ASSERT_EQ(cut.size(), photos_.size()) << r.out;
    for (const auto& [sector, isCut] : cut) EXPECT_EQ(isCut, sector == hugeAt) << sector;
    for (std::size_t i = 0; i < photos_.size(); ++i)
        if (i != 3) EXPECT_TRUE(samePixels(recovered(out, photos_[i].at.startSector), photos_[i].bytes));
    EXPECT_FALSE(samePixels(recovered(out, hugeAt), photos_[3].bytes));
    const std::size_t complete = r.out.find("Scan complete!");
    const std::size_t said = r.out.find("cut short (start sectors): " + std::to_string(hugeAt));
    ASSERT_NE(said, std::string::npos) << r.out;
    EXPECT_LT(complete, said) << "told after the scan";
    const std::vector<std::uint8_t> xml = readFileBytes(out + "/report.xml");
    const std::string report(xml.begin(), xml.end());
    const std::size_t entry = report.find("<q:start_sector>" + std::to_string(hugeAt) + "</q:start_sector>");
    ASSERT_NE(entry, std::string::npos);
    const std::string cutTag = "<q:cut_short>1</q:cut_short>";
    EXPECT_NE(report.find(cutTag, entry), std::string::npos);
    EXPECT_EQ(report.find(cutTag), report.rfind(cutTag)) << "only the one photo is cut short";
}

// --as-found: each photo found in one piece is saved byte for byte as the camera wrote it, so its hash
// is the original's, and the report describes exactly those bytes (no fill after the end marker).
TEST_F(CliDefaults, AsFoundSavesTheOriginalBytes) {
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
    const std::vector<std::vector<std::uint8_t>> photos = cardPhotos(*set, 8);
    ASSERT_GE(photos.size(), 6u);
    const std::string img = dir.file("card.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 32, photos);
    ASSERT_TRUE(card.made) << card.error;
    struct Case {
        const char* options;
        bool identical;
    };
    for (const Case c : {Case{" --as-found", true}, Case{"", false}}) {
        SCOPED_TRACE(std::string("options:") + c.options);
        const std::string out = dir.file(std::string("out") + c.options);
        const CliRun r = runCli("scan " + q(img) + " --output " + q(out) + c.options);
        ASSERT_EQ(r.code, 0) << r.out;
        const std::vector<std::uint8_t> xml = readFileBytes(out + "/report.xml");
        const std::string report(xml.begin(), xml.end());
        std::size_t identical = 0;
        for (std::size_t i = 0; i < photos.size(); ++i) {
            const std::vector<std::uint8_t> got = readFileBytes(recovered(out, card.starts[i]));
            EXPECT_TRUE(samePixels(recovered(out, card.starts[i]), photos[i]));
            // Some of the album's photos carry a line feed after their end marker: nothing on a card
            // tells where such a file ends, so as found is up to its end marker.
            std::vector<std::uint8_t> toEnd = photos[i];
            while (toEnd.size() >= 2 && !(toEnd[toEnd.size() - 2] == 0xFF && toEnd.back() == 0xD9))
                toEnd.pop_back();
            identical += got == toEnd;
            // The report's size and hash are those of the file as written.
            const std::size_t entry =
                report.find("<q:start_sector>" + std::to_string(card.starts[i]) + "</q:start_sector>");
            ASSERT_NE(entry, std::string::npos);
            const std::size_t open = report.rfind("<fileobject>", entry);
            const std::string object = report.substr(open, entry - open);
            EXPECT_NE(object.find("<filesize>" + std::to_string(got.size()) + "</filesize>"),
                      std::string::npos);
            EXPECT_NE(object.find(quarrix::report::digestsOf(got.data(), got.size()).sha256),
                      std::string::npos);
            // Rebuilt files end in the two zeros the program adds; files as found in nothing of its own.
            EXPECT_EQ(object.find("fill=") == std::string::npos, c.identical) << object;
        }
        if (c.identical)
            EXPECT_EQ(identical, photos.size());
        else
            EXPECT_EQ(identical, 0u) << "the clean rebuild adds two zeros after the end marker";
    }
}

// An output that cannot take the files is found before the card is read: the source here is a named
// pipe no one writes to, so a program that opened it to read would hang, not exit.
TEST_F(CliDefaults, UnwritableOutputIsRefusedBeforeTheSourceIsRead) {
    const std::string fifo = dir.file("card.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string fresh = dir.file("fresh");
    struct Case {
        std::string options;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"--output /sys/kernel", "cannot write into the output folder /sys/kernel"},
        {"--output /proc/quarrix-none/out", "cannot create the output folder /proc/quarrix-none/out"},
        {"--output " + q(fresh) + " --report " + q(dir.file("none/report.xml")),
         "--report " + dir.file("none/report.xml") + ": there is no folder"},
        {"--output " + q(fresh) + " --report /sys/kernel/report.xml",
         "--report /sys/kernel/report.xml: cannot write"},
        {"--output " + q(fresh) + " --bad-sectors /sys/kernel/card.map",
         "--bad-sectors /sys/kernel/card.map: cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string out;
        const int code = runCommand("timeout 20 " + q(cli()) + " scan " + q(fifo) + " " + c.options, &out);
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(fresh)) << "a refused run leaves no folder behind";
    }
}

}  // namespace
