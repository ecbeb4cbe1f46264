// quarrix-cli end to end: cards built in code (and by mkfs.vfat/mcopy) go in, and the photos that come
// out must decode to exactly the pixels that went in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/scan/entropy.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

std::set<std::int64_t> sectorsIn(const std::string& text) {
    std::set<std::int64_t> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            out.insert(std::stoll(line));
    return out;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
    }
    TempDir dir;
};

constexpr std::int64_t kStart = 100;
constexpr int kSpc = 8;
const std::string kGeometry = " --start-sector 100 --block-size 8";

struct CardPhoto {
    Placement at;
    std::vector<std::uint8_t> bytes;
};

// Photos of every shape the walks must carry through: Exif thumbnail, restart markers, dropped
// segments, 4:4:4 and 4:2:2, low and high quality.
std::vector<CardPhoto> contiguousCard(CardBuilder& card) {
    std::vector<JpegOptions> shapes(5);
    shapes[0].exifThumbnail = true;
    shapes[1].restartInterval = 6;
    shapes[1].width = 1024;
    shapes[1].height = 768;
    shapes[2].app2 = true;
    shapes[2].comment = "holiday";
    shapes[2].subsampling = 444;
    shapes[3].subsampling = 422;
    shapes[3].quality = 60;
    shapes[3].width = 1280;
    shapes[3].height = 960;
    shapes[4].quality = 98;
    shapes[4].exifThumbnail = true;
    shapes[4].restartInterval = 1;
    std::vector<CardPhoto> photos;
    std::uint64_t cluster = 3;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        shapes[i].seed = 40 + static_cast<unsigned>(i);
        CardPhoto p;
        p.bytes = makeJpeg(shapes[i]);
        p.at = card.place(cluster, p.bytes);
        cluster = p.at.endCluster + 2 + i;  // uneven gaps of empty clusters between the photos
        photos.push_back(p);
    }
    return photos;
}

TEST_F(CliTest, ContiguousPhotosComeBackPixelForPixel) {
    CardBuilder card(16 << 20, kStart, kSpc);
    const std::vector<CardPhoto> photos = contiguousCard(card);
    const std::string img = dir.file("card.img"), out = dir.file("out");
    ASSERT_TRUE(card.writeFile(img));

    CliRun r = runCli("scan " + q(img) + " --output " + q(out) + kGeometry);
    ASSERT_EQ(r.code, 0) << r.out;
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(out))
        files += e.is_regular_file() && e.path().filename() != "report.xml";
    EXPECT_EQ(files, photos.size()) << r.out;
    for (const CardPhoto& p : photos) EXPECT_TRUE(samePixels(recovered(out, p.at.startSector), p.bytes));

    // --list names the same start sectors and writes nothing; save then writes the same bytes.
    const std::string listed = dir.file("list.txt"), out2 = dir.file("out2");
    r = runCli("scan " + q(img) + " --list" + kGeometry, listed);
    ASSERT_EQ(r.code, 0) << r.out;
    std::set<std::int64_t> want;
    for (const CardPhoto& p : photos) want.insert(p.at.startSector);
    std::ifstream in(listed);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sectorsIn(text), want);
    std::string args;
    for (std::int64_t s : want) args += " " + std::to_string(s);
    r = runCli("save " + q(img) + args + " --output " + q(out2) + kGeometry);
    ASSERT_EQ(r.code, 0) << r.out;
    for (std::int64_t s : want)
        EXPECT_EQ(readFileBytes(recovered(out2, s)), readFileBytes(recovered(out, s))) << s;
}

TEST_F(CliTest, FragmentedPhotosNeedTheirOption) {
    struct Case {
        const char* name;
        GapKind gap;
        const char* option;
    };
    const std::vector<Case> cases = {
        {"foreign JPEG in the gap", GapKind::ForeignJpeg, "--gap-carving"},
        {"zero run in the gap", GapKind::ZeroRun, "--repair"},
        {"repeated byte in the gap", GapKind::RepeatedByte, "--repair"},
        {"directory cluster in the gap", GapKind::FatDirectory, "--repair"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardBuilder card(16 << 20, kStart, kSpc);
        JpegOptions o;
        o.width = 1024;
        o.height = 768;
        o.seed = 7;
        const std::vector<std::uint8_t> photo = makeJpeg(o);
        const Placement at = card.placeSplit(2, photo, 8, c.gap);
        ASSERT_GT(at.size, 0u);
        const std::string img = dir.file(std::string("frag-") + c.option + ".img");
        ASSERT_TRUE(card.writeFile(img));
        // The walk alone, without fragment reassembly: the option is what brings the photo back.
        for (bool on : {true, false}) {
            SCOPED_TRACE(on ? c.option : "without it");
            const std::string out =
                dir.file("out-" + std::to_string(static_cast<int>(c.gap)) + (on ? "-on" : "-off"));
            CliRun r = runCli("scan " + q(img) + " --output " + q(out) + kGeometry + " --no-reassemble" +
                              (on ? std::string(" ") + c.option : ""));
            ASSERT_EQ(r.code, 0) << r.out;
            const std::string path = recovered(out, at.startSector);
            if (on)
                EXPECT_TRUE(samePixels(path, photo)) << r.out;
            else
                EXPECT_FALSE(samePixels(path, photo)) << "recovered whole without " << c.option;
        }
        // At the defaults reassembly follows the picture's own data past the gap.
        const std::string out = dir.file("out-" + std::to_string(static_cast<int>(c.gap)) + "-defaults");
        CliRun r = runCli("scan " + q(img) + " --output " + q(out) + kGeometry);
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(samePixels(recovered(out, at.startSector), photo)) << "not whole at the defaults\n"
                                                                       << r.out;
    }
}

// A copy of a JPEG with one byte of a segment changed (at, from the FF of the first marker code).
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> jpeg, std::uint8_t code, std::size_t at,
                                  std::uint8_t v) {
    for (const MarkerAt& m : listMarkers(jpeg))
        if (m.marker == code) {
            jpeg[m.offset + at] = v;
            break;
        }
    return jpeg;
}

// Files the decoder refuses, each followed by sound photos: a refused file is not saved, and every
// photo after it still is. The second start-of-image inside the scan data only reaches the decoder
// when corrupt files are not skipped, and is still no picture.
TEST_F(CliTest, RefusedFilesHideNoLaterPhoto) {
    JpegOptions base;
    base.seed = 90;
    const std::vector<std::uint8_t> good = makeJpeg(base);
    std::vector<std::uint8_t> twoSoi = good;
    {
        std::size_t sos = 0;
        for (const MarkerAt& m : listMarkers(good))
            if (m.marker == 0xDA) sos = m.offset;
        std::size_t i = (sos + good.size()) / 2;
        while (twoSoi[i - 1] == 0xFF || twoSoi[i] == 0xFF || twoSoi[i + 1] == 0xFF) ++i;
        twoSoi[i] = 0xFF;
        twoSoi[i + 1] = 0xD8;
    }
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> refused = {
        {"two SOI markers", twoSoi},
        {"frame wider than 65500", patched(patched(good, 0xC0, 7, 0xFF), 0xC0, 8, 0xFF)},
        {"12-bit precision", patched(good, 0xC0, 4, 12)},
        {"SOS with 0 components", patched(good, 0xDA, 4, 0)},
        {"SOS with 255 components", patched(good, 0xDA, 4, 255)},
    };
    CardBuilder card(16 << 20, kStart, kSpc);
    std::vector<CardPhoto> photos;
    std::vector<std::int64_t> refusedAt;
    std::uint64_t cluster = 2;
    for (std::size_t i = 0; i < refused.size(); ++i) {
        refusedAt.push_back(card.place(cluster, refused[i].second).startSector);
        cluster = card.clustersFor(refused[i].second.size()) + cluster + 1;
        for (unsigned k = 0; k < 2; ++k) {
            JpegOptions o;
            o.seed = 100 + static_cast<unsigned>(i * 2 + k);
            CardPhoto p;
            p.bytes = makeJpeg(o);
            p.at = card.place(cluster, p.bytes);
            cluster = p.at.endCluster + 1;
            photos.push_back(p);
        }
    }
    const std::string img = dir.file("refused.img");
    ASSERT_TRUE(card.writeFile(img));
    // The walk's refusals, without fragment reassembly (which decodes the file with two start markers
    // to the picture it still is); at the defaults every sound photo is saved all the same.
    for (const char* options : {" --no-reassemble", " --no-reassemble --no-skip-corrupt", ""}) {
        SCOPED_TRACE(options[0] ? options : "defaults");
        const std::string out = dir.file(std::string("out") + options);
        CliRun r = runCli("scan " + q(img) + " --output " + q(out) + kGeometry + options);
        ASSERT_EQ(r.code, 0) << r.out;
        for (const CardPhoto& p : photos)
            EXPECT_TRUE(samePixels(recovered(out, p.at.startSector), p.bytes)) << r.out;
        // A second start marker inside the data breaks the photo off there: what comes before it is
        // the photo, kept partial where the walk refuses it (Skip Corrupt on). The headers that cannot
        // be decoded give nothing.
        const bool skipCorrupt = std::string(options).find("--no-skip-corrupt") == std::string::npos;
        for (std::size_t i = 0; i < refused.size() && options[0]; ++i)
            EXPECT_EQ(fs::exists(recovered(out, refusedAt[i])), i == 0 && skipCorrupt) << refused[i].first;
    }
}

// Deep scan takes its own window unless one is given: a block inside a photo's header measures well
// below 7 bits a byte, so with one-sector blocks a photo that begins there, off the block's start, is
// found only under a window reaching below that. (A block that begins with a photo's signature is
// tried whatever its entropy.)
TEST_F(CliTest, DeepScanTakesTheDeepWindowUnlessOneIsGiven) {
    CardBuilder card(4 << 20, kStart, 1);
    const std::vector<std::uint8_t> photo = makeJpeg({});
    // Eight bytes of zeros before the photo: the block does not begin with its signature.
    std::vector<std::uint8_t> shifted(8, 0);
    shifted.insert(shifted.end(), photo.begin(), photo.end());
    const Placement at = card.place(40, shifted);
    const std::string img = dir.file("deep.img");
    ASSERT_TRUE(card.writeFile(img));
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},  // a normal scan looks for photos at block starts only
        {" --deep", false},
        {" --deep --entropy 1.0:8.0", true},
    };
    for (const auto& [options, found] : cases) {
        SCOPED_TRACE(options);
        const std::string listed = dir.file("deep-list.txt");
        CliRun r = runCli("scan " + q(img) + " --list --start-sector 100 --block-size 1" + options, listed);
        ASSERT_EQ(r.code, 0) << r.out;
        const std::vector<std::uint8_t> text = readFileBytes(listed);
        EXPECT_EQ(sectorsIn(std::string(text.begin(), text.end())).count(at.startSector), found ? 1u : 0u)
            << r.out;
    }
}

// A subdirectory's first cluster as mkfs.vfat and mtools write it; empty when the tools are missing.
std::vector<std::uint8_t> mtoolsDirectoryCluster(const TempDir& dir) {
    const std::string img = dir.file("dirs.img");
    std::string out;
    const std::string mm = "MTOOLS_SKIP_CHECK=1 " + q(findTool("mmd")) + " -i " + q(img);
    if (findTool("mmd").empty() ||
        runCommand("truncate -s 40M " + q(img) + " && " + q(findTool("mkfs.vfat")) + " -F 16 -s 8 " + q(img) +
                       " && " + mm + " ::DCIM && " + mm + " ::DCIM/100CANON",
                   &out) != 0)
        return {};
    const std::vector<std::uint8_t> bytes = readFileRange(img, 0, 8 << 20);
    for (std::size_t at = 0; at + 4096 <= bytes.size(); at += 512) {
        if (bytes[at] != '.' || bytes[at + 32] != '.' || bytes[at + 33] != '.' ||
            (bytes[at + 11] & 0x10) == 0)
            continue;
        return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(at + 4096));
    }
    return {};
}

// Repair cuts a directory block a FAT file system wrote into the middle of a photo, and only that: a
// sector of photo data that begins with 2E and holds 2E at 32 and 33 by chance is left as it is.
TEST_F(CliTest, DirectoryBlocksAreCutAndPhotoDataThatLooksLikeOneIsNot) {
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
    const std::vector<std::uint8_t> directory = mtoolsDirectoryCluster(dir);
    ASSERT_EQ(directory.size(), 4096u) << "no directory cluster found on the card mtools made";
    JpegOptions o;
    o.width = 1024;
    o.height = 768;
    o.seed = 12;
    const std::vector<std::uint8_t> photo = makeJpeg(o);

    // The photo split around the directory cluster, as a card written in between leaves it.
    CardBuilder split(16 << 20, kStart, kSpc);
    const Placement at = split.placeSplit(2, photo, 8, GapKind::FatDirectory);
    ASSERT_GT(at.size, 0u);
    split.write(split.clusterOffset(2 + at.splitAt / split.clusterBytes()), directory);

    // A photo whose data has the three full stops at a sector start; its bytes are kept exactly.
    std::vector<std::uint8_t> dotted = photo;
    std::size_t sector = (dotted.size() / 2) / 512 * 512;
    auto fits = [&](std::size_t s) {
        for (std::size_t k : {s, s + 32, s + 33})
            if (dotted[k - 1] == 0xFF || dotted[k] == 0xFF) return false;
        return true;
    };
    while (!fits(sector)) sector += 512;
    for (std::size_t k : {sector, sector + 32, sector + 33}) dotted[k] = 0x2E;
    CardBuilder whole(16 << 20, kStart, kSpc);
    const Placement dottedAt = whole.place(2, dotted);

    const std::string splitImg = dir.file("split-dir.img"), wholeImg = dir.file("dotted.img");
    ASSERT_TRUE(split.writeFile(splitImg));
    ASSERT_TRUE(whole.writeFile(wholeImg));
    CliRun r =
        runCli("scan " + q(splitImg) + " --output " + q(dir.file("out-split")) + kGeometry + " --repair");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(samePixels(recovered(dir.file("out-split"), at.startSector), photo)) << r.out;
    for (const char* options : {"", " --repair"}) {
        SCOPED_TRACE(options[0] ? options : "defaults");
        const std::string out = dir.file(options[0] ? "out-dotted-repair" : "out-dotted");
        r = runCli("scan " + q(wholeImg) + " --output " + q(out) + kGeometry + options);
        ASSERT_EQ(r.code, 0) << r.out;
        // A saved file is the walked bytes and the two zeros after them.
        std::vector<std::uint8_t> saved = readFileBytes(recovered(out, dottedAt.startSector));
        ASSERT_EQ(saved.size(), dotted.size() + 2) << r.out;
        saved.resize(dotted.size());
        EXPECT_TRUE(saved == dotted) << "the bytes around the three full stops were changed";
    }
}

TEST_F(CliTest, UnwritableFileIsReportedAndTheRestIsSaved) {
    CardBuilder card(16 << 20, kStart, kSpc);
    const std::vector<CardPhoto> photos = contiguousCard(card);
    const std::string img = dir.file("card.img"), out = dir.file("out");
    ASSERT_TRUE(card.writeFile(img));
    // A folder where the second photo's file should go: no write can replace it, not even root's.
    const std::int64_t blocked = photos[1].at.startSector;
    fs::create_directories(recovered(out, blocked));
    ASSERT_TRUE(writeFileBytes(recovered(out, blocked) + "/keep.txt", {'k'}));

    CliRun r = runCli("scan " + q(img) + " --output " + q(out) + kGeometry);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("not written: the files at sectors " + std::to_string(blocked)), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 file(s) could not be written to"), std::string::npos) << r.out;
    EXPECT_EQ(readFileBytes(recovered(out, blocked) + "/keep.txt"), std::vector<std::uint8_t>{'k'});
    for (const CardPhoto& p : photos) {
        if (p.at.startSector == blocked) continue;
        EXPECT_TRUE(samePixels(recovered(out, p.at.startSector), p.bytes));
    }
    // What was not written can be saved elsewhere from the sectors named.
    const std::string other = dir.file("other");
    r = runCli("save " + q(img) + " " + std::to_string(blocked) + " --output " + q(other) + kGeometry);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(samePixels(recovered(other, blocked), photos[1].bytes));

    if (::geteuid() != 0) {
        const std::string ro = dir.file("readonly");
        fs::create_directories(ro);
        ::chmod(ro.c_str(), 0555);
        r = runCli("scan " + q(img) + " --output " + q(ro) + kGeometry);
        EXPECT_EQ(r.code, 1) << r.out;
        ::chmod(ro.c_str(), 0755);
    }
}

TEST_F(CliTest, BadArgumentsExitWithTwoAndTouchNothing) {
    CardBuilder card(4 << 20, kStart, kSpc);
    card.place(1, makeJpeg({}));
    const std::string img = dir.file("card.img"), out = dir.file("never");
    ASSERT_TRUE(card.writeFile(img));
    const std::string o = " --output " + q(out);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "subcommand"},
        {"scan " + q(img) + kGeometry, "--output"},
        {"scan " + q(img) + o + kGeometry + " --max-file-size 7MB", "--max-file-size"},
        {"scan " + q(img) + o + kGeometry + " --min-resolution 700", "--min-resolution"},
        {"scan " + q(img) + o + kGeometry + " --entropy 7.9:1.0", "--entropy"},
        {"scan " + q(img) + o + kGeometry + " --entropy high", "--entropy"},
        {"scan " + q(img) + o + " --start-sector 100 --block-size 3", "--block-size"},
        {"scan " + q(img) + o + kGeometry + " --no-such-option", "no-such-option"},
        {"scan " + q(dir.file("missing.img")) + o + kGeometry, "missing.img"},
        // (A raw card without geometry options is scanned with the geometry its photo starts vote for.)
        {"scan " + q(img) + o + " --block-size 5", "--block-size"},
        {"scan " + q(img) + o + kGeometry + " --free-space", "--free-space"},
        {"save " + q(img) + " 12x" + o + kGeometry, "12x"},
        {"info " + q(dir.file("missing.img")), "missing.img"},
    };
    for (const auto& [args, mention] : cases) {
        SCOPED_TRACE(args);
        CliRun r = runCli(args);
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_NE(r.out.find(mention), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(out));
    }
    // The 6MB entry may be written with or without its blank, and in any case.
    for (const char* size : {"6MB", "'6 MB'", "6mb"}) {
        CliRun r = runCli("scan " + q(img) + " --list" + kGeometry + " --max-file-size " + size);
        EXPECT_EQ(r.code, 0) << size << r.out;
    }
}

TEST_F(CliTest, Fat32CardNeedsNoGeometryOptions) {
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
    std::vector<CardFile> files;
    for (unsigned i = 0; i < 5; ++i) {
        JpegOptions o;
        o.seed = 60 + i;
        o.width = 800 + 224 * static_cast<int>(i);
        o.height = 600 + 168 * static_cast<int>(i);
        o.exifThumbnail = i % 2 == 0;
        files.push_back({"DSC_000" + std::to_string(i) + ".JPG", makeJpeg(o), i == 2});
    }
    for (int spc : {1, 8}) {
        SCOPED_TRACE(spc);
        Fat32Options fo;
        fo.sizeMB = spc == 1 ? 40 : 300;
        fo.sectorsPerCluster = spc;
        const std::string img = dir.file("fat" + std::to_string(spc) + ".img");
        const std::string out = dir.file("fat-out" + std::to_string(spc));
        FatCard card = makeFat32Card(img, fo, files);
        ASSERT_TRUE(card.made) << card.error;
        CliRun r = runCli("scan " + q(img) + " --output " + q(out));
        ASSERT_EQ(r.code, 0) << r.out;
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_TRUE(samePixels(recovered(out, card.files[i].startSector), files[i].bytes))
                << files[i].name;
    }
}

TEST_F(CliTest, CtrlCCancelsAfterTheFileInProgress) {
    // SIGTERM (a logout, timeout(1)) cancels as Ctrl-C does.
    for (const auto& [sig, code] : {std::pair{SIGINT, "exit=130\n"}, std::pair{SIGTERM, "exit=143\n"}}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        // Photos spread over a large sparse card, so the scan is still running when the signal comes.
        CardBuilder card(std::uint64_t{512} << 20, kStart, kSpc);
        std::vector<Placement> at;
        for (unsigned i = 0; i < 16; ++i) {
            JpegOptions o;
            o.seed = 200 + i;
            at.push_back(card.place(1 + i * (card.clusterCount() / 16), makeJpeg(o)));
        }
        const std::string img = dir.file("big.img"), out = dir.file("out");
        ASSERT_TRUE(card.writeFile(img));
        const std::string pidFile = dir.file("pid");
        // The shell prints the scan's pid, then the scan's own lines; the first saved file triggers the
        // signal.
        FILE* p = ::popen(("sh -c \"echo \\$\\$ >" + q(pidFile) + "; exec " + q(cli()) + " scan " + q(img) +
                           " --output " + q(out) + kGeometry + " 2>&1\"; echo exit=$?")
                              .c_str(),
                          "r");
        ASSERT_NE(p, nullptr);
        char line[512];
        bool signalled = false;
        std::string last;
        bool summed = false;
        while (std::fgets(line, sizeof line, p)) {
            last = line;
            summed |= last.find("(cancelled)") != std::string::npos;
            if (!signalled && last.find(".JPG") != std::string::npos) {
                const std::vector<std::uint8_t> pid = readFileBytes(pidFile);
                ASSERT_FALSE(pid.empty());
                ::kill(std::stoi(std::string(pid.begin(), pid.end())), sig);
                signalled = true;
            }
        }
        ::pclose(p);
        ASSERT_TRUE(signalled);
        EXPECT_EQ(last, code);
        EXPECT_TRUE(summed) << "the scan ended as cancelled, with its summary, not killed";
        std::size_t written = 0;
        for (const Placement& a : at) {
            std::vector<std::uint8_t> rgb;
            int w = 0, h = 0;
            const std::vector<std::uint8_t> bytes = readFileBytes(recovered(out, a.startSector));
            if (bytes.empty()) continue;
            ++written;
            EXPECT_TRUE(decodePixels(bytes, rgb, w, h)) << "a file cut short by the cancel";
        }
        EXPECT_GE(written, 1u);
        EXPECT_LT(written, at.size());
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_NE(e.path().extension(), ".part") << "a half-written file left behind: " << e.path();
    }
}

// Real camera files from Debian packages: a Canon CR2 (a TIFF whose full-size JPEG preview is the
// prize) and the JPEGs of a photo album's demo. Skipped when the archive cannot be reached.
TEST_F(CliTest, RealCameraFilesOnACard) {
    std::string why;
    const RealPhotos* photos = realPhotos(&why);
    if (!photos || photos->cr2.empty()) GTEST_SKIP() << why;
    const std::string cr2 = photos->cr2;
    const std::string demo = photos->root + "/usr/share/kphotoalbum/demo";
    CardBuilder card(64 << 20, 8192, 64);
    std::uint64_t cluster = 0;
    const std::vector<std::uint8_t> raw = readFileBytes(cr2);
    const Placement rawAt = card.place(cluster, raw);
    cluster = rawAt.endCluster + 1;
    std::vector<std::pair<Placement, std::vector<std::uint8_t>>> jpegs;
    for (const auto& e : fs::directory_iterator(demo)) {
        if (e.path().extension() != ".jpg") continue;
        std::vector<std::uint8_t> b = readFileBytes(e.path());
        // Only baseline photos are carved; progressive ones are left alone by design.
        bool baseline = false;
        for (const MarkerAt& m : listMarkers(b)) baseline |= m.marker == 0xc0;
        std::vector<std::uint8_t> rgb;
        int w = 0, h = 0;
        if (!baseline || !decodePixels(b, rgb, w, h)) continue;
        jpegs.emplace_back(card.place(cluster, b), b);
        cluster = jpegs.back().first.endCluster + 1;
        if (jpegs.size() == 8) break;
    }
    ASSERT_GE(jpegs.size(), 3u) << "too few baseline photos in the album demo";
    const std::string img = dir.file("camera.img"), out = dir.file("camera-out");
    ASSERT_TRUE(card.writeFile(img));
    CliRun r = runCli("scan " + q(img) + " --output " + q(out) +
                      " --start-sector 8192 --block-size 64 --max-file-size 20MB");
    ASSERT_EQ(r.code, 0) << r.out;
    std::vector<std::uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(decodePixels(readFileBytes(recovered(out, rawAt.startSector)), rgb, w, h)) << r.out;
    EXPECT_GE(w, 1000) << "the CR2's full-size preview, not its thumbnail";
    for (const auto& [at, bytes] : jpegs)
        EXPECT_TRUE(samePixels(recovered(out, at.startSector), bytes)) << r.out;
}

// The cluster sizes SD cards come formatted with, and the ones around them: a scan with the settings
// a user gets without touching them finds every photograph whole. Camera photos measure up to about
// 7.97 bits a byte in their first cluster, so a window that stops short of 8 passes over many.
TEST_F(CliTest, RealPhotoCardsComeBackWholeWithTheDefaults) {
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
    const std::vector<std::vector<std::uint8_t>> photos = cardPhotos(*set, 12);
    ASSERT_GE(photos.size(), 8u);
    struct Case {
        int clusterKiB;
        bool exfat;
    };
    for (const Case c : {Case{16, false}, Case{32, false}, Case{64, false}, Case{128, true}}) {
        SCOPED_TRACE(std::to_string(c.clusterKiB) + " KiB clusters");
        const std::string tag = std::to_string(c.clusterKiB);
        const std::string img = dir.file("real" + tag + ".img"), out = dir.file("real-out" + tag);
        if (c.exfat && findTool("mkfs.exfat").empty()) continue;
        const RealPhotoCard card = makeRealPhotoCard(img, c.clusterKiB, photos);
        ASSERT_TRUE(card.made) << card.error;
        const std::vector<std::int64_t>& starts = card.starts;
        // The fault this guards against needs first clusters above 7.9 on the card.
        std::size_t above = 0;
        for (const auto& p : photos)
            above += quarrix::entropyOfBytes(p.data(),
                                             std::min<std::size_t>(p.size(), c.clusterKiB * 1024u)) > 7.9;
        EXPECT_GE(above, 2u);

        CliRun r = runCli("scan " + q(img) + " --output " + q(out));
        ASSERT_EQ(r.code, 0) << r.out;
        // The card's own geometry is right: nothing to warn of, and a finished scan leaves no session.
        EXPECT_EQ(r.out.find("runs past the end"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(out + "/quarrix.session"));
        std::size_t found = 0;
        for (std::size_t i = 0; i < photos.size(); ++i)
            found += samePixels(recovered(out, starts[i]), photos[i]);
        EXPECT_EQ(found, photos.size()) << r.out;
    }
}

// Real photographs whose scan data holds runs of zeros or of one byte, each from a cluster start as a
// camera writes it: every one comes back pixel for pixel at the defaults (skip corrupt), with repair
// and with gap carving (which repairs too). Such runs are data; only whole sectors of them are filler.
TEST_F(CliTest, RealPhotosWithRunsInTheirDataComeBackWhole) {
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    std::vector<std::vector<std::uint8_t>> photos;
    std::set<std::uint64_t> sizes;
    for (const RealPhoto& p : set->baseline) {
        if (photos.size() == 6) break;
        if (p.size > 1300000 || (p.width <= 640 && p.height <= 640) || !sizes.insert(p.size).second) continue;
        std::vector<std::uint8_t> b = readFileBytes(p.path), rgb;
        int w = 0, h = 0;
        if (hasFillerLikeRun(b) && decodePixels(b, rgb, w, h)) photos.push_back(std::move(b));
    }
    ASSERT_GE(photos.size(), 3u) << "the wallpaper packages hold several such photos";

    CardBuilder card(24 << 20, kStart, kSpc);
    std::vector<CardPhoto> placed;
    std::uint64_t cluster = 2;
    for (const auto& b : photos) {
        CardPhoto p;
        p.bytes = b;
        p.at = card.place(cluster, b);
        cluster = p.at.endCluster + 1;
        placed.push_back(p);
    }
    const std::string img = dir.file("runs.img");
    ASSERT_TRUE(card.writeFile(img));
    for (const char* options : {"", " --repair", " --gap-carving"}) {
        SCOPED_TRACE(std::string("options:") + options);
        const std::string out = dir.file(std::string("runs-out") + options);
        CliRun r = runCli("scan " + q(img) + " --output " + q(out) + kGeometry + options);
        ASSERT_EQ(r.code, 0) << r.out;
        for (const CardPhoto& p : placed)
            EXPECT_TRUE(samePixels(recovered(out, p.at.startSector), p.bytes)) << r.out;
    }
}

}  // namespace

namespace {

// Photos whose second half is gone (overwritten by other data from a cluster start on) are saved in
// every mode, up to the break, decoding to their top part as the camera took it, and named partial:
// never dropped without a word.
TEST_F(CliTest, PhotosWhoseSecondHalfIsGoneAreSavedPartial) {
    std::string why;
    const RealPhotos* set = realPhotos(&why);
    if (!set) GTEST_SKIP() << why;
    std::vector<std::vector<std::uint8_t>> photos;
    for (std::vector<std::uint8_t>& p : cardPhotos(*set, 40))
        if (p.size() > 300000 && p.size() < 3000000 && photos.size() < 3) photos.push_back(std::move(p));
    ASSERT_EQ(photos.size(), 3u);
    CardBuilder card(24 << 20, kStart, kSpc);
    std::vector<Placement> at;
    std::uint64_t cluster = 2;
    std::uint32_t x = 99;
    for (const auto& p : photos) {
        // The first half whole, at a cluster start; the rest of its clusters another file's bytes.
        std::vector<std::uint8_t> cut = p;
        const std::size_t half = p.size() / 2 / (kSpc * 512) * (kSpc * 512);
        for (std::size_t i = half; i < cut.size(); ++i)
            cut[i] = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        at.push_back(card.place(cluster, cut));
        cluster = at.back().endCluster + 3;
    }
    const std::string img = dir.file("halves.img");
    ASSERT_TRUE(card.writeFile(img));
    for (const char* options : {"", " --no-reassemble", " --repair", " --threads 1"}) {
        SCOPED_TRACE(std::string("options:") + options);
        const std::string out = dir.file(std::string("halves-out") + options);
        const CliRun r = runCli("scan " + q(img) + " --output " + q(out) + kGeometry + options);
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find("3 files found"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("partial"), std::string::npos) << r.out;
        for (std::size_t i = 0; i < photos.size(); ++i) {
            std::vector<std::uint8_t> got, want;
            int gw = 0, gh = 0, ww = 0, wh = 0;
            ASSERT_TRUE(decodePixels(readFileBytes(recovered(out, at[i].startSector)), got, gw, gh, true))
                << i;
            ASSERT_TRUE(decodePixels(photos[i], want, ww, wh)) << i;
            ASSERT_EQ(std::pair(gw, gh), std::pair(ww, wh)) << i;
            // Its top rows are the photo's own.
            const std::size_t rows = static_cast<std::size_t>(wh) / 8;
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(rows * ww * 3),
                                   want.begin()))
                << "photo " << i;
        }
        const std::string report = [&] {
            std::ifstream in(out + "/report.xml");
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str();
        }();
        std::size_t named = 0;
        for (std::size_t at = report.find("<q:partial>1</q:partial>"); at != std::string::npos;
             at = report.find("<q:partial>1</q:partial>", at + 1))
            ++named;
        EXPECT_EQ(named, photos.size()) << report;
    }
}

}  // namespace
