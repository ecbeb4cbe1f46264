// The whole card as a camera and a phone leave it: JPEGs, a camera RAW, HEIC and AVIF photos, MP4 and
// MOV videos, two of them deleted, made from real photographs by the tools that make such files.
// The bare command brings back every file: the JPEGs pixel for pixel, the others byte for byte, each
// exactly once, under its own extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/fragmented_card.h"
#include "tests/fixtures/real_photos.h"

namespace quarrix {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;

bool have(const std::string& tool) { return runCommand("command -v " + tool + " >/dev/null 2>&1") == 0; }

struct Original {
    std::string name;       // on the card
    std::string extension;  // of the file the scan should save
    std::vector<std::uint8_t> bytes;
    bool deleted = false;
};

// Runs a maker command that writes `out`; the file's bytes, or none when the tool could not make it.
std::vector<std::uint8_t> made(const std::string& command, const std::string& out) {
    std::string log;
    if (runCommand(command + " 2>&1", &log) != 0) return {};
    return readFileBytes(out);
}

class WholeCard : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        photos_ = realPhotos(&why);
        if (!photos_) GTEST_SKIP() << why;
        if (photos_->cr2.empty()) GTEST_SKIP() << "no camera RAW in the photo cache";
        if (!have("heif-enc") || !have("ffmpeg")) GTEST_SKIP() << "heif-enc (libheif-examples) or ffmpeg missing";
    }

    // The card's files, made in dir from real photographs.
    std::vector<Original> originals(const std::string& dir) {
        std::vector<Original> out;
        // Three different photographs: a wallpaper package ships one picture under several names.
        std::vector<RealPhoto> jpegs;
        for (const RealPhoto& p : pickPhotos(*photos_, 64u << 20, 40, 400u << 10, 4u << 20))
            if (jpegs.size() < 3 && std::none_of(jpegs.begin(), jpegs.end(), [&](const RealPhoto& j) { return j.size == p.size; }))
                jpegs.push_back(p);
        for (std::size_t i = 0; i < jpegs.size(); ++i)
            out.push_back({"IMG_000" + std::to_string(i + 1) + ".JPG", "JPG", readFileBytes(jpegs[i].path), i == 1});
        out.push_back({"IMG_5952.CR2", "CR2", readFileBytes(photos_->cr2), false});
        const std::string photo = q(jpegs.front().path);
        const std::string heic = dir + "/phone.heic", avif = dir + "/phone.avif";
        out.push_back({"IMG_0100.HEI", "HEIC", made("heif-enc -q 50 -o " + q(heic) + " " + photo, heic), false});
        // AVIF needs an AV1 encoder in libheif; without one the card holds the others.
        if (auto bytes = made("heif-enc -A -q 50 -o " + q(avif) + " " + photo, avif); !bytes.empty())
            out.push_back({"IMG_0101.AVI", "AVIF", std::move(bytes), false});
        const std::string film = "ffmpeg -nostdin -loglevel error -y -loop 1 -i " + photo +
                                 " -t 2 -r 10 -vf scale=640:-2 -c:v libx264 -pix_fmt yuv420p ";
        const std::string mp4 = dir + "/clip.mp4", fast = dir + "/fast.mp4", mov = dir + "/clip.mov";
        out.push_back({"MVI_0001.MP4", "MP4", made(film + q(mp4), mp4), false});
        out.push_back({"MVI_0002.MP4", "MP4", made(film + "-movflags +faststart " + q(fast), fast), false});
        out.push_back({"MVI_0003.MOV", "MOV", made(film + "-f mov " + q(mov), mov), true});
        for (const Original& o : out)
            if (o.bytes.empty()) ADD_FAILURE() << o.name << " could not be made";
        return out;
    }

    const RealPhotos* photos_ = nullptr;
};

TEST_F(WholeCard, BareCommandBringsBackEveryKindOnce) {
    TempDir dir;
    const std::vector<Original> files = originals(dir.path());
    ASSERT_FALSE(HasFailure());
    std::vector<CardFile> cardFiles;
    std::uint64_t total = 0;
    for (const Original& o : files) {
        cardFiles.push_back({o.name, o.bytes, o.deleted});
        total += o.bytes.size();
    }
    const std::string image = dir.path() + "/card.img";
    const FatCard card = makeFat32Card(image, static_cast<int>(total >> 20) + 48, cardFiles);
    ASSERT_TRUE(card.made) << card.error;
    for (const FatFileLocation& l : card.files) ASSERT_TRUE(l.contiguous) << l.name;

    const std::string out = dir.path() + "/out";
    const CliRun run = runCli("scan " + q(image) + " --output " + q(out));
    ASSERT_EQ(run.code, 0) << run.out;

    // Every saved file, by its bytes' digest and its extension.
    std::map<std::string, std::vector<std::string>> savedByDigest;
    std::vector<fs::path> savedJpegs;
    for (const auto& entry : fs::directory_iterator(out)) {
        const std::string name = entry.path().filename().string();
        if (name == "report.xml" || name == "quarrix.session") continue;
        const std::vector<std::uint8_t> bytes = readFileBytes(entry.path().string());
        savedByDigest[sha256Hex(bytes.data(), bytes.size())].push_back(name);
        if (entry.path().extension() == ".JPG") savedJpegs.push_back(entry.path());
    }
    std::int64_t rawSector = -1;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Original& o = files[i];
        SCOPED_TRACE(o.name);
        const std::string start = " " + std::to_string(card.files[i].startSector);
        if (o.extension == "CR2") rawSector = card.files[i].startSector;
        if (o.extension == "JPG") {
            int same = 0;
            for (const fs::path& p : savedJpegs) same += samePixels(p.string(), o.bytes) ? 1 : 0;
            EXPECT_EQ(same, 1) << "saved JPEGs with its pixels";
            continue;
        }
        const auto it = savedByDigest.find(sha256Hex(o.bytes.data(), o.bytes.size()));
        ASSERT_NE(it, savedByDigest.end()) << "not saved byte for byte";
        EXPECT_EQ(it->second, std::vector<std::string>{start + "." + o.extension});
    }
    // Nothing else, but the RAW's own preview beside it.
    std::size_t expected = files.size() + 1;
    EXPECT_EQ(savedByDigest.size(), expected);
    EXPECT_TRUE(fs::exists(out + "/ " + std::to_string(rawSector) + ".JPG")) << "the RAW's preview";

    // The report says what each file is.
    const std::vector<std::uint8_t> report = readFileBytes(out + "/report.xml");
    const std::string xml(report.begin(), report.end());
    for (const char* kind : {"<q:kind>raw</q:kind>", "<q:kind>heif</q:kind>", "<q:kind>video</q:kind>"})
        EXPECT_NE(xml.find(kind), std::string::npos) << kind;
}

TEST_F(WholeCard, TypesChooseWhatIsSaved) {
    TempDir dir;
    const std::vector<Original> files = originals(dir.path());
    ASSERT_FALSE(HasFailure());
    std::vector<CardFile> cardFiles;
    std::uint64_t total = 0;
    for (const Original& o : files) {
        cardFiles.push_back({o.name, o.bytes, false});
        total += o.bytes.size();
    }
    const std::string image = dir.path() + "/card.img";
    const FatCard card = makeFat32Card(image, static_cast<int>(total >> 20) + 48, cardFiles);
    ASSERT_TRUE(card.made) << card.error;
    struct Case {
        const char* types;
        std::vector<std::string> extensions;  // of the files listed, sorted
    };
    const std::vector<Case> cases = {
        {"video", {"MOV", "MP4", "MP4"}},
        {"raw,heic", {"CR2", "HEIC"}},
        {"JPG", {}},  // JPEGs are listed by their sector alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types);
        const std::string list = dir.path() + "/list.txt";
        const CliRun run = runCli("scan " + q(image) + " --list --types " + c.types, list);
        ASSERT_EQ(run.code, 0) << run.out;
        std::vector<std::string> extensions;
        int plain = 0;
        const std::vector<std::uint8_t> text = readFileBytes(list);
        std::string line;
        for (char ch : std::string(text.begin(), text.end())) {
            if (ch != '\n') {
                line += ch;
                continue;
            }
            if (const auto dot = line.find('.'); dot != std::string::npos)
                extensions.push_back(line.substr(dot + 1));
            else if (!line.empty())
                ++plain;
            line.clear();
        }
        std::vector<std::string> want = c.extensions;
        if (std::string(c.types).find("heic") != std::string::npos &&
            std::any_of(files.begin(), files.end(), [](const Original& o) { return o.extension == "AVIF"; }))
            want.push_back("AVIF");
        std::sort(want.begin(), want.end());
        std::sort(extensions.begin(), extensions.end());
        EXPECT_EQ(extensions, want);
        const bool jpegs = std::string(c.types) == "JPG";
        EXPECT_EQ(plain > 0, jpegs) << "JPEG entries listed";
    }
    EXPECT_NE(runCli("scan " + q(image) + " --list --types jpg,gif").code, 0);
}

}  // namespace
}  // namespace quarrix
