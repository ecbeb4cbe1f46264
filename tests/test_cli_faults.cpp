// quarrix-cli on damaged cards and wrong input: what it says, what it writes and what it exits with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/jpeg_fixtures.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* p = std::getenv(name);
    return p ? p : "";
}

std::string q(const std::string& s) { return "'" + s + "'"; }

struct CliRun {
    int code = -1;
    std::string out;  // standard output and error, together
};

CliRun runCli(const std::string& args, const std::string& prefix = "") {
    CliRun r;
    r.code = runCommand(prefix + q(env("QUARRIX_CLI")) + " " + args, &r.out);
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CliFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("QUARRIX_CLI").empty() || ::access(env("QUARRIX_CLI").c_str(), X_OK) != 0)
            GTEST_SKIP() << "QUARRIX_CLI is not set";
    }
    TempDir dir;
};

constexpr std::int64_t kStart = 100;
constexpr int kSpc = 8;
const std::string kGeometry = " --start-sector 100 --block-size 8";

// Three photos on a 16 MiB card image.
std::vector<Placement> threePhotoCard(CardBuilder& card) {
    std::vector<Placement> at;
    std::uint64_t cluster = 4;
    for (unsigned i = 0; i < 3; ++i) {
        JpegOptions o;
        o.seed = 700 + i;
        o.width = 1024;
        o.height = 768;
        at.push_back(card.place(cluster, makeJpeg(o)));
        cluster = at.back().endCluster + 50;
    }
    return at;
}

// The sectors an image file has bad, by way of the preloaded read shim; its log lists every read.
std::string badSectorPrefix(const std::string& img, const std::string& sectors, const std::string& log) {
    // The shim is no sanitizer build; in a sanitizer build of the program it must not come first.
    return "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + q(QUARRIX_EIO_PRELOAD) +
           " QUARRIX_EIO_PATH=" + q(img) + " QUARRIX_EIO_SECTORS=" + sectors + " QUARRIX_EIO_LOG=" + q(log) + " ";
}

int readsOf(const std::string& log, std::int64_t sector) {
    std::istringstream in(readText(log));
    std::int64_t first = 0, last = 0;
    int n = 0;
    while (in >> first >> last) n += first <= sector && sector <= last;
    return n;
}

TEST_F(CliFaults, UnreadableSectorsAreNamedCountedMappedAndMakeTheExitCodeOne) {
    if (::access(QUARRIX_EIO_PRELOAD, R_OK) != 0) GTEST_SKIP() << "no read shim";
    CardBuilder card(16 << 20, kStart, kSpc);
    const std::vector<Placement> at = threePhotoCard(card);
    const std::string img = dir.file("card.img");
    ASSERT_TRUE(card.writeFile(img));
    // One sector inside the second photo, and two together in the free space after the third.
    const std::int64_t inPhoto = at[1].startSector + 20;
    const std::int64_t apart = at[2].startSector + static_cast<std::int64_t>(at[2].endCluster - at[2].firstCluster) * kSpc + 3;
    const std::string bad = std::to_string(inPhoto) + "," + std::to_string(apart) + "," + std::to_string(apart + 1);

    const std::string log = dir.file("reads.log"), map = dir.file("card.map"), out = dir.file("out");
    CliRun r = runCli("scan " + q(img) + " --output " + q(out) + " --bad-sectors " + q(map) + kGeometry,
                      badSectorPrefix(img, bad, log));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "Sector " + std::to_string(inPhoto) + " could not be read: Input/output error")) << r.out;
    EXPECT_TRUE(contains(r.out, "Sectors " + std::to_string(apart) + " to " + std::to_string(apart + 1) +
                                    " could not be read: Input/output error"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "3 sectors of this drive could not be read")) << r.out;
    EXPECT_TRUE(fs::exists(out + "/ " + std::to_string(at[0].startSector) + ".JPG")) << r.out;
    EXPECT_TRUE(fs::exists(out + "/ " + std::to_string(at[2].startSector) + ".JPG")) << r.out;
    for (std::int64_t k : {inPhoto, apart, apart + 1}) EXPECT_LE(readsOf(log, k), 2) << "sector " << k;

    // The mapfile marks exactly those sectors bad, in byte positions, and covers the image.
    std::istringstream lines(readText(map));
    std::string line;
    std::map<std::uint64_t, std::pair<std::uint64_t, char>> blocks;
    bool statusLine = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!statusLine) {
            statusLine = true;
            continue;
        }
        std::istringstream f(line);
        std::string pos, size;
        char status = 0;
        ASSERT_TRUE(f >> pos >> size >> status) << line;
        blocks[std::stoull(pos, nullptr, 16)] = {std::stoull(size, nullptr, 16), status};
    }
    std::uint64_t next = 0;
    std::vector<std::uint64_t> badAt;
    for (const auto& [pos, b] : blocks) {
        EXPECT_EQ(pos, next) << "blocks follow each other";
        next = pos + b.first;
        if (b.second == '-') badAt.push_back(pos);
        else EXPECT_EQ(b.second, '+');
    }
    EXPECT_EQ(next, card.size());
    EXPECT_EQ(badAt, (std::vector<std::uint64_t>{static_cast<std::uint64_t>(inPhoto) * 512,
                                                 static_cast<std::uint64_t>(apart) * 512}));
    EXPECT_EQ(blocks[static_cast<std::uint64_t>(apart) * 512].first, 1024u);

    // Without --bad-sectors the user is told how to get the map; save over the damaged photo is
    // incomplete as well.
    r = runCli("save " + q(img) + " " + std::to_string(at[1].startSector) + " --output " + q(out) + kGeometry,
               badSectorPrefix(img, bad, log));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "--bad-sectors FILE")) << r.out;

    // The same card without bad sectors: exit 0, and an all-good map when one is asked for.
    r = runCli("scan " + q(img) + " --list --bad-sectors " + q(map) + kGeometry);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(contains(readText(map), "\n0x00000000  0x01000000  +\n")) << readText(map);
}

}  // namespace
