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
#include "tests/fixtures/whole_card.h"

namespace quarrix {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;

class WholeCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        photos_ = realPhotos(&why);
        if (!photos_) GTEST_SKIP() << why;
        if (const std::string missing = wholeCardToolsMissing(); !missing.empty())
            GTEST_SKIP() << "missing " << missing;
    }
    WholeCard make(const std::string& dir, bool deleted) {
        WholeCard card = makeWholeCard(*photos_, dir, deleted);
        if (card.error == "no camera RAW in the photo cache") {
            skipped_ = true;
            return card;
        }
        EXPECT_EQ(card.error, "");
        return card;
    }
    const RealPhotos* photos_ = nullptr;
    bool skipped_ = false;
};

TEST_F(WholeCardTest, BareCommandBringsBackEveryKindOnce) {
    TempDir dir;
    const WholeCard card = make(dir.path(), true);
    if (skipped_) GTEST_SKIP() << "no camera RAW in the photo cache";
    ASSERT_TRUE(card.error.empty());
    const std::vector<WholeCardFile>& files = card.files;
    const std::string& image = card.image;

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
        const WholeCardFile& o = files[i];
        SCOPED_TRACE(o.name);
        const std::string start = " " + std::to_string(o.startSector);
        if (o.extension == "CR2") rawSector = o.startSector;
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

TEST_F(WholeCardTest, TypesChooseWhatIsSaved) {
    TempDir dir;
    const WholeCard card = make(dir.path(), false);
    if (skipped_) GTEST_SKIP() << "no camera RAW in the photo cache";
    ASSERT_TRUE(card.error.empty());
    const std::vector<WholeCardFile>& files = card.files;
    const std::string& image = card.image;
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
            std::any_of(files.begin(), files.end(),
                        [](const WholeCardFile& o) { return o.extension == "AVIF"; }))
            want.push_back("AVIF");
        std::sort(want.begin(), want.end());
        std::sort(extensions.begin(), extensions.end());
        EXPECT_EQ(extensions, want);
        const bool jpegs = std::string(c.types) == "JPG";
        EXPECT_EQ(plain > 0, jpegs) << "JPEG entries listed";
    }
    EXPECT_NE(runCli("scan " + q(image) + " --list --types jpg,gif").code, 0);

    // Deep scan, whose failed searches for a JPEG's start mark the blocks they looked through as
    // done: a search ends before a block that begins a phone photo or a video, so those are found too.
    const std::string deep = dir.path() + "/deep.txt";
    const CliRun run = runCli("scan " + q(image) + " --list --deep --entropy 1:8", deep);
    ASSERT_EQ(run.code, 0) << run.out;
    const std::vector<std::uint8_t> text = readFileBytes(deep);
    const std::string listed(text.begin(), text.end());
    for (const WholeCardFile& f : files)
        if (f.extension != "JPG")
            EXPECT_NE(listed.find(std::to_string(f.startSector) + "." + f.extension + "\n"),
                      std::string::npos)
                << f.name << " not found by deep scan:\n"
                << listed;
}

// A video a file system split around a photo (written into the hole a deleted file left, and on after
// the photo): it is saved once, as found, and named partial; the photo between its pieces comes back.
TEST_F(WholeCardTest, AFragmentedVideoIsSavedAsFoundAndNamedPartial) {
    TempDir dir;
    const std::vector<RealPhoto> photos = pickPhotos(*photos_, 4u << 20, 1, 300u << 10, 2u << 20);
    ASSERT_FALSE(photos.empty());
    const std::string photo = photos[0].path;
    for (const char* index : {"", "-movflags +faststart"}) {
        SCOPED_TRACE(*index ? "index first" : "index last");
        const std::string video = dir.file("clip.mp4"), hole = dir.file("hole.bin"),
                          image = dir.file("card.img");
        std::string log;
        ASSERT_EQ(runCommand("ffmpeg -nostdin -loglevel error -y -loop 1 -i " + q(photo) +
                                 " -t 4 -r 25 -vf scale=1280:-2 -c:v libx264 -pix_fmt yuv420p " + index +
                                 " " + q(video) + " 2>&1",
                             &log),
                  0)
            << log;
        // A hole of a tenth of the video, before the photo: the video starts in it and goes on after.
        const std::vector<std::uint8_t> clip = readFileBytes(video);
        ASSERT_TRUE(writeFileBytes(hole, std::vector<std::uint8_t>(clip.size() / 10, 0x5A)));
        const std::string m = "MTOOLS_SKIP_CHECK=1 ";
        ASSERT_EQ(runCommand("rm -f " + q(image) + " && mkfs.vfat -C " + q(image) + " 65536 >/dev/null && " +
                                 m + "mcopy -i " + q(image) + " " + q(hole) + " ::HOLE.BIN && " + m +
                                 "mcopy -i " + q(image) + " " + q(photo) + " ::IMG_0001.JPG && " + m +
                                 "mdel -i " + q(image) + " ::HOLE.BIN && " + m + "mcopy -i " + q(image) +
                                 " " + q(video) + " ::MVI_0001.MP4 2>&1",
                             &log),
                  0)
            << log;
        const std::string out = dir.file(*index ? "out-first" : "out-last");
        const CliRun run = runCli("scan " + q(image) + " --output " + q(out));
        EXPECT_EQ(run.code, 0) << run.out;
        std::vector<std::string> videos;
        bool photoBack = false;
        for (const auto& entry : fs::directory_iterator(out)) {
            if (entry.path().extension() == ".MP4") videos.push_back(entry.path().filename().string());
            if (entry.path().extension() == ".JPG")
                photoBack = photoBack || samePixels(entry.path().string(), readFileBytes(photo));
        }
        ASSERT_EQ(videos.size(), 1u) << run.out;
        EXPECT_NE(readFileBytes(out + "/" + videos[0]), clip) << "a fragmented video cannot come back whole";
        EXPECT_NE(run.out.find("partial"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(videos[0]), std::string::npos) << run.out;
        EXPECT_TRUE(photoBack);
    }
}

// One thread or every core: the same files under the same names, the same bytes, the same lines.
TEST_F(WholeCardTest, OneThreadAndEveryCoreAgree) {
    TempDir dir;
    const WholeCard card = make(dir.path(), true);
    if (skipped_) GTEST_SKIP() << "no camera RAW in the photo cache";
    ASSERT_TRUE(card.error.empty());
    std::vector<std::string> outputs;
    for (const char* threads : {"--threads 1", ""}) {
        SCOPED_TRACE(threads);
        const std::string out = dir.path() + "/out" + std::to_string(outputs.size());
        const std::string json = dir.path() + "/json" + std::to_string(outputs.size());
        const CliRun run =
            runCli("scan " + q(card.image) + " --output " + q(out) + " --json " + threads, json);
        ASSERT_EQ(run.code, 0) << run.out;
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            if (name == "report.xml") continue;
            const std::vector<std::uint8_t> bytes = readFileBytes(entry.path().string());
            files[name] = sha256Hex(bytes.data(), bytes.size());
        }
        std::string text;
        for (const auto& [name, digest] : files) text += name + " " + digest + "\n";
        // The JSON lines name the output folder, which differs between the runs.
        const std::vector<std::uint8_t> lines = readFileBytes(json);
        std::string jsonText(lines.begin(), lines.end());
        for (std::size_t at; (at = jsonText.find(out)) != std::string::npos;)
            jsonText.replace(at, out.size(), "OUT");
        outputs.push_back(text + jsonText);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

}  // namespace
}  // namespace quarrix
