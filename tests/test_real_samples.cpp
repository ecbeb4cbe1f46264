// Files as real cameras and phones write them (tests/data), on cards made by the file systems' own
// tools: the bare command brings each whole file back once, under its own start sector, and nothing
// from inside another file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/jpeg_recoding.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"

namespace quarrix {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;

std::string sample(const std::string& name) {
    return sourceDir() + "/tests/data/" + name;
}

struct Sample {
    std::string name;       // in tests/data, or "" for the clip made here
    std::string extension;  // what the scan names it
    bool back;              // a whole file the scan must bring back
};

// An AVCHD-style stream (192-byte packets) of about half a megabyte, as a camcorder writes a short
// clip; empty when ffmpeg is missing.
std::vector<std::uint8_t> makeClip(const std::string& dir) {
    const std::string path = dir + "/clip.mts";
    if (runCommand(
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=640x480:rate=25 -t 5 -c:v libx264 "
            "-b:v 800k -pix_fmt yuv420p -f mpegts -mpegts_m2ts_mode 1 " +
            q(path) + " 2>&1") != 0)
        return {};
    return readFileBytes(path);
}

TEST(RealSamples, EachWholeFileComesBackOnceFromItsOwnStart) {
    const std::vector<Sample> samples = {
        {"exiftool-M2TS.mts", "MTS", true},       // 1.3 KB: a block of it measures under the entropy floor
        {"exiftool-QuickTime.mov", "MOV", true},  // 3.9 KB, likewise
        {"exiv2-sample_640x360.mov", "MOV", true},
        {"exiv2-IMG_3578.heic", "HEIC", true},
        {"ente-motionphoto.heic", "HEIC", true},   // boxes ftyp mdat meta free mpvd: the video is the photo's
        {"exiftool-Panasonic.rw2", "RW2", false},  // metadata sample: its sensor data was cut away
        {"ente-pixel_8.jpg", "JPG", true},         // the photo a RAW's preview search must not take
        {"", "MTS", true},                         // every block of a clip begins with a packet
    };
    TempDir dir;
    std::vector<std::vector<std::uint8_t>> files;
    for (const Sample& s : samples) {
        files.push_back(s.name.empty() ? makeClip(dir.path()) : readFileBytes(sample(s.name)));
        if (files.back().empty())
            GTEST_SKIP() << (s.name.empty() ? "ffmpeg is missing" : sample(s.name) + " is missing");
    }
    // FAT16 with 16 KiB clusters (a clip spans 32 blocks), and exFAT with 128 KiB clusters (the small
    // files leave their blocks almost all zeros).
    for (const int clusterKiB : {16, 128}) {
        SCOPED_TRACE(std::to_string(clusterKiB) + " KiB clusters");
        const std::string img = dir.file("card" + std::to_string(clusterKiB) + ".img");
        const RealPhotoCard card = makeRealPhotoCard(img, clusterKiB, files);
        if (!card.made) GTEST_SKIP() << card.error;
        const std::string out = dir.file("out" + std::to_string(clusterKiB));
        const CliRun run = runCli("scan " + q(img) + " --output " + q(out));
        ASSERT_EQ(run.code, 0) << run.out;

        std::map<std::string, int> saved;  // file name -> 1
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().filename() != "report.xml") saved[entry.path().filename().string()] = 1;
        std::set<std::string> expected;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::string name = " " + std::to_string(card.starts[i]) + "." + samples[i].extension;
            const std::string label = samples[i].name.empty() ? "the clip" : samples[i].name;
            if (samples[i].extension != "JPG")
                EXPECT_FALSE(saved.count(" " + std::to_string(card.starts[i]) + ".JPG"))
                    << label << ": a JPEG past its end taken for its preview\n"
                    << run.out;
            if (!samples[i].back) {
                if (saved.count(name)) expected.insert(name);
                continue;
            }
            expected.insert(name);
            ASSERT_TRUE(saved.count(name)) << label << " not back\n" << run.out;
            if (samples[i].extension == "JPG")
                EXPECT_TRUE(samePixels(out + "/" + name, files[i])) << label;
            else
                EXPECT_EQ(readFileBytes(out + "/" + name), files[i]) << label << " not byte for byte";
        }
        // Nothing else: no tail of the clip saved again from a block inside it, no file twice.
        for (const auto& [name, one] : saved)
            EXPECT_TRUE(expected.count(name)) << name << " is extra\n" << run.out;
    }
}

// The card's directory entry gives a file's size: where that agrees with the file's structure (a
// few bytes more, a trailer the structure does not describe), the file comes back at that size.
// (The entries are read before the scan where files are told as they are found, as with --json.)
TEST(RealSamples, TheDirectoryEntrysSizeKeepsATrailer) {
    std::vector<std::uint8_t> movie = readFileBytes(sample("exiv2-sample_640x360.mov"));
    if (movie.empty()) GTEST_SKIP() << "exiv2-sample_640x360.mov is missing";
    const std::vector<std::uint8_t> plain = movie;
    for (char c : std::string("maker trailer, 18")) movie.push_back(static_cast<std::uint8_t>(c));
    movie.push_back(0);
    TempDir dir;
    const std::string img = dir.file("card.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 16, {movie});
    if (!card.made) GTEST_SKIP() << card.error;
    const std::string out = dir.file("out");
    const CliRun run = runCli("scan " + q(img) + " --output " + q(out) + " --json", dir.file("found.json"));
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(readFileBytes(out + "/ " + std::to_string(card.starts[0]) + ".MOV"), movie) << run.out;
}

// The default minimum resolution, "0.3 (640*480)", keeps a 640 x 480 photo; a smaller one is
// skipped, and the end of the scan says so.
TEST(RealSamples, AQuarterMegapixelPhotoIsKeptAndASmallerOneCounted) {
    std::string why;
    const RealPhotos* photos = realPhotos(&why);
    if (!photos) GTEST_SKIP() << why;
    if (jpegtranPath().empty()) GTEST_SKIP() << "jpegtran is missing";
    const std::vector<std::vector<std::uint8_t>> large = cardPhotos(*photos, 1);
    ASSERT_FALSE(large.empty());
    // Cut losslessly from a real photograph, on its blocks of 16 pixels.
    const std::vector<std::uint8_t> vga = runJpegtran(large[0], "-crop 640x480+0+0");
    const std::vector<std::uint8_t> smaller = runJpegtran(large[0], "-crop 624x464+16+16");
    ASSERT_FALSE(vga.empty());
    ASSERT_FALSE(smaller.empty());
    TempDir dir;
    const std::string img = dir.file("card.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 16, {vga, smaller});
    if (!card.made) GTEST_SKIP() << card.error;
    const std::string out = dir.file("out");
    const CliRun run = runCli("scan " + q(img) + " --output " + q(out));
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_TRUE(samePixels(recovered(out, card.starts[0]), vga)) << run.out;
    EXPECT_FALSE(fs::exists(recovered(out, card.starts[1]))) << run.out;
    EXPECT_NE(run.out.find("1 smaller picture skipped; --min-resolution 0 keeps it"), std::string::npos)
        << run.out;
    const CliRun all = runCli("scan " + q(img) + " --output " + q(out + "0") + " --min-resolution 0");
    EXPECT_TRUE(samePixels(recovered(out + "0", card.starts[1]), smaller)) << all.out;
    EXPECT_EQ(all.out.find("smaller picture"), std::string::npos) << all.out;
}

}  // namespace
}  // namespace quarrix
