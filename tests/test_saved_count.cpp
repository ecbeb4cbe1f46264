// "N saved" counts the files written: a file already in the output folder with the same bytes (an
// earlier scan into it) is left as it is, and neither counted nor told as saved again.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"

namespace quarrix {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;

TEST(SavedCount, FilesAlreadyThereWithTheSameBytesAreNotCountedAgain) {
    std::string why;
    const RealPhotos* photos = realPhotos(&why);
    if (!photos) GTEST_SKIP() << why;
    const std::vector<std::vector<std::uint8_t>> real = cardPhotos(*photos, 2);
    ASSERT_EQ(real.size(), 2u);
    TempDir dir;
    const std::string img = dir.file("card.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 16, real);
    if (!card.made) GTEST_SKIP() << card.error;
    const std::string out = dir.file("out");
    const std::string first = recovered(out, card.starts[0]);

    const CliRun once = runCli("scan " + q(img) + " --output " + q(out));
    ASSERT_EQ(once.code, 0) << once.out;
    EXPECT_NE(once.out.find("2 saved"), std::string::npos) << once.out;
    EXPECT_NE(once.out.find(first), std::string::npos) << once.out;

    // Again into the same folder: the files are listed where they are, but nothing new is written,
    // and nothing is counted as saved.
    const CliRun again = runCli("scan " + q(img) + " --output " + q(out));
    ASSERT_EQ(again.code, 0) << again.out;
    EXPECT_NE(again.out.find("2 files found, 0 saved"), std::string::npos) << again.out;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(out)) files += entry.path().filename() != "report.xml";
    EXPECT_EQ(files, 2u) << again.out;

    // A different file under a name already taken goes beside it, and is counted.
    std::vector<std::uint8_t> other = readFileBytes(first);
    other[other.size() / 2] ^= 0x55;
    ASSERT_TRUE(writeFileBytes(first, other));
    const CliRun beside = runCli("scan " + q(img) + " --output " + q(out));
    EXPECT_NE(beside.out.find("2 files found, 1 saved"), std::string::npos) << beside.out;
    EXPECT_EQ(readFileBytes(first), other);
}

}  // namespace
}  // namespace quarrix
