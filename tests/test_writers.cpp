// Nothing the command line writes may land on the source: not the mapfile, not the report, not a
// recovered photo, whether the path names the card image itself, a link to it, or the image behind a
// loop device; and nothing planted at a file's name (a link, a FIFO) is followed or blocks the scan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "report/digests.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

std::string sha(const std::string& path) {
    const std::vector<std::uint8_t> b = readFileBytes(path);
    return quarrix::report::digestsOf(b.data(), b.size()).sha256;
}

class Writers : public ::testing::Test {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
        if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
        std::string why;
        const RealPhotos* set = realPhotos(&why);
        if (!set) GTEST_SKIP() << why;
        photos_ = cardPhotos(*set, 4);
        ASSERT_GE(photos_.size(), 3u);
        card_ = dir.file("card.img");
        const RealPhotoCard made = makeRealPhotoCard(card_, 16, photos_);
        ASSERT_TRUE(made.made) << made.error;
        starts_ = made.starts;
        before_ = sha(card_);
        ASSERT_EQ(::symlink(card_.c_str(), dir.file("link-to-card").c_str()), 0);
    }
    int scan(const std::string& source, const std::string& options, std::string* out) {
        return runCommand("timeout 120 " + q(cli()) + " scan " + q(source) + " " + options, out);
    }
    TempDir dir;
    std::vector<std::vector<std::uint8_t>> photos_;
    std::vector<std::int64_t> starts_;
    std::string card_, before_;
};

// A mapfile or report given the card's own name, by path or through a link, is refused before the
// scan reads anything, and the card stays as it was.
TEST_F(Writers, MapfileAndReportNeverOverwriteTheSource) {
    const std::string out = dir.file("out");
    for (const std::string option : {"--bad-sectors", "--report"}) {
        for (const std::string target : {card_, dir.file("link-to-card")}) {
            SCOPED_TRACE(option + " " + target);
            std::string log;
            EXPECT_EQ(scan(card_, "--output " + q(out) + " " + option + " " + q(target), &log), 2) << log;
            EXPECT_NE(log.find("is the source"), std::string::npos) << log;
            EXPECT_EQ(sha(card_), before_);
            EXPECT_TRUE(fs::is_symlink(dir.file("link-to-card")));
        }
    }
}

// Links and FIFOs planted in the output folder under the names the scan writes: a link at a photo's
// name is not followed (that photo is not written, and the run says so), a FIFO or link at
// report.xml is left alone and the report goes to report-1.xml; the scan never blocks.
TEST_F(Writers, PlantedLinksAndFifosAreLeftAlone) {
    const std::string out = dir.file("shared");
    fs::create_directories(out);
    const std::string photoName = out + "/ " + std::to_string(starts_[0]) + ".JPG";
    ASSERT_EQ(::symlink(card_.c_str(), photoName.c_str()), 0);
    ASSERT_EQ(::mkfifo((out + "/report.xml").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((out + "/quarrix.session").c_str(), 0600), 0);
    std::string log;
    const int code = scan(card_, "--output " + q(out), &log);
    EXPECT_EQ(code, 1) << log;  // one photo could not be written
    EXPECT_NE(log.find(std::to_string(starts_[0])), std::string::npos) << log;
    EXPECT_EQ(sha(card_), before_);
    EXPECT_TRUE(fs::is_symlink(photoName));
    EXPECT_TRUE(fs::is_fifo(out + "/report.xml"));
    EXPECT_TRUE(fs::is_fifo(out + "/quarrix.session"));
    EXPECT_TRUE(fs::is_regular_file(out + "/report-1.xml")) << log;
    for (std::size_t i = 1; i < starts_.size(); ++i)
        EXPECT_TRUE(fs::is_regular_file(out + "/ " + std::to_string(starts_[i]) + ".JPG"));
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// The source as a loop device over the card image: the device node and the image behind it are both
// the source, for every file named on the command line.
TEST_F(Writers, LoopDeviceAndTheImageBehindIt) {
    if (::geteuid() != 0 || findTool("losetup").empty()) GTEST_SKIP() << "needs root and losetup";
    std::string dev;
    if (runCommand(findTool("losetup") + " --find --show --read-only " + q(card_), &dev) != 0 || dev.empty())
        GTEST_SKIP() << "no loop device: " << dev;
    dev.erase(dev.find_last_not_of("\n ") + 1);
    struct Detach {
        std::string dev;
        ~Detach() { runCommand(findTool("losetup") + " -d " + q(dev)); }
    } detach{dev};
    const std::string out = dir.file("out");
    for (const std::string option : {"--bad-sectors", "--report"}) {
        for (const std::string target : {dev, card_, dir.file("link-to-card")}) {
            SCOPED_TRACE(option + " " + target);
            std::string log;
            EXPECT_EQ(scan(dev, "--output " + q(out) + " " + option + " " + q(target), &log), 2) << log;
            EXPECT_EQ(sha(card_), before_);
        }
    }
}

}  // namespace
