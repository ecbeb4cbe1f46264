// Cards of real photographs with progressive and extended JPEGs among them, photos below the minimum
// resolution and a camera RAW, scanned by quarrix-cli as a user runs it: every photo comes back pixel
// for pixel under the sector where it starts, no photo is saved twice or under another's name, and a
// progressive photo that is cut is never passed off as whole, with or without reassembly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "platform/jpeg_decoder.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/fragmented_card.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/jpeg_recoding.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"
#include "tests/fixtures/recall_check.h"

using namespace quarrix::fixtures;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct CardPhoto {
    std::string name;
    Bytes bytes;
    bool expectBack = true;  // larger than the minimum resolution, and whole on the card
};

bool hasMarker(const Bytes& jpeg, std::uint8_t code) {
    for (const MarkerAt& m : listMarkers(jpeg))
        if (m.marker == code) return true;
    return false;
}

std::string pixelsOf(const Bytes& jpeg, bool strict) {
    Bytes rgb;
    int w = 0, h = 0;
    if (!decodePixels(jpeg, rgb, w, h, !strict)) return "";
    return std::to_string(w) + "x" + std::to_string(h) + ":" + sha256Hex(rgb.data(), rgb.size());
}

// Decodes cleanly both for the test's decoder and for the program's render check (which also tells
// a progressive file that stops between two of its scans).
bool passesAsWhole(const Bytes& jpeg) {
    if (pixelsOf(jpeg, true).empty()) return false;
    quarrix::platform::JpegDecoder d;
    auto pic = d.decode(jpeg.data(), jpeg.size(), 0, 0);
    return pic && pic->warnings == 0;
}

class ProgressiveCards : public ::testing::Test {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
        std::string why;
        photos_ = realPhotos(&why);
        if (!photos_) GTEST_SKIP() << why;
        if (jpegtranPath().empty()) GTEST_SKIP() << "jpegtran (package libjpeg-turbo-progs) is not installed";
        base_ = cardPhotos(*photos_, 10);
        if (base_.size() < 8) GTEST_SKIP() << "too few real photos";
    }

    // jpegtran's output for a photo, checked to hold the same pixels and the frame asked for.
    Bytes transcoded(const Bytes& photo, const std::string& args, std::uint8_t frame) {
        Bytes out = runJpegtran(photo, args);
        EXPECT_FALSE(out.empty()) << "jpegtran " << args;
        EXPECT_TRUE(hasMarker(out, frame)) << "jpegtran " << args;
        EXPECT_EQ(pixelsOf(out, true), pixelsOf(photo, true)) << "jpegtran " << args;
        return out;
    }
    Bytes demoPhoto(const std::string& name) {
        return readFileBytes(photos_->root + "/usr/share/kphotoalbum/demo/" + name);
    }

    // Scans the image with quarrix-cli; the files saved, by the sector their name gives.
    std::map<std::int64_t, std::string> scan(const std::string& image, const std::string& options) {
        const std::string out = dir_.file("out" + std::to_string(++runs_));
        std::string log;
        const int code =
            runCommand(q(cli()) + " scan " + q(image) + " --output " + q(out) + " " + options, &log);
        EXPECT_EQ(code, 0) << log;
        log_ = log;
        return savedFilesBySector(out);
    }

    // What every scan must give: each photo expected back is there pixel for pixel under its own
    // start sector; every file saved is named after a photo's start; no two files hold one picture.
    void expectEachPhotoOnceUnderItsName(const std::vector<CardPhoto>& photos,
                                         const std::vector<std::int64_t>& starts,
                                         const std::map<std::int64_t, std::string>& saved) {
        ASSERT_EQ(photos.size(), starts.size());
        std::map<std::int64_t, const CardPhoto*> at;
        for (std::size_t i = 0; i < photos.size(); ++i) at[starts[i]] = &photos[i];
        for (std::size_t i = 0; i < photos.size(); ++i) {
            if (!photos[i].expectBack) continue;
            auto it = saved.find(starts[i]);
            if (it == saved.end()) {
                ADD_FAILURE() << photos[i].name << " at " << starts[i] << " is missing\n" << log_;
                continue;
            }
            EXPECT_EQ(pixelsOf(readFileBytes(it->second), true), pixelsOf(photos[i].bytes, true))
                << photos[i].name << " at " << starts[i];
        }
        std::map<std::string, std::int64_t> seen;
        for (const auto& [sector, path] : saved) {
            EXPECT_TRUE(at.count(sector)) << path << " is named after no photo's start";
            const std::string pixels = pixelsOf(readFileBytes(path), false);
            if (pixels.empty()) continue;
            auto [where, fresh] = seen.emplace(pixels, sector);
            EXPECT_TRUE(fresh) << "the files of sectors " << where->second << " and " << sector
                               << " hold one photo ("
                               << (at.count(where->second) ? at[where->second]->name : "?") << ", "
                               << (at.count(sector) ? at[sector]->name : "?") << ")";
        }
    }

    const RealPhotos* photos_ = nullptr;
    std::vector<Bytes> base_;
    TempDir dir_;
    int runs_ = 0;
    std::string log_;
};

// Progressive photos (made by jpegtran, losslessly, and one the packages ship progressive), with and
// without restart markers, an extended (SOF1) and arithmetic-coded ones, on a FAT card between
// baseline photos: a scan at the defaults brings each back pixel for pixel under its own start
// sector, and so do scans with repair and with reassembly.
TEST_F(ProgressiveCards, ProgressiveAndExtendedPhotosComeBackWhole) {
    std::vector<CardPhoto> photos = {
        {"baseline", base_[0]},
        {"progressive", transcoded(base_[1], "-progressive", 0xC2)},
        {"progressive, restart every 2 rows", transcoded(base_[2], "-progressive -restart 2", 0xC2)},
        {"extended frame (SOF1)", withFrameCode(base_[3], 0xC1)},
        // Below the 100 kB of cardPhotos, so no photo of those.
        {"progressive with camera Exif", transcoded(demoPhoto("cold_water.jpg"), "-progressive", 0xC2)},
        {"arithmetic-coded", transcoded(base_[4], "-arithmetic", 0xC9)},
        {"progressive, arithmetic-coded", transcoded(base_[5], "-arithmetic -progressive", 0xCA)},
        {"progressive, restart every MCU", transcoded(base_[6], "-progressive -restart 1B", 0xC2)},
        {"baseline after them", base_[7]},
    };
    for (const RealPhoto& p : photos_->progressive) {
        if (p.size < 100000 || p.size > 1500000 || (p.width <= 640 && p.height <= 640)) continue;
        const Bytes b = readFileBytes(p.path);
        const std::string pixels = pixelsOf(b, true);
        if (pixels.empty()) continue;
        // The wallpaper packages ship some pictures twice, in baseline and progressive form.
        bool again = false;
        for (const CardPhoto& other : photos) again |= pixelsOf(other.bytes, true) == pixels;
        if (again) continue;
        photos.insert(photos.begin() + 4, {"progressive as shipped: " + p.path, b});
        break;
    }
    ASSERT_FALSE(pixelsOf(photos[3].bytes, true).empty()) << "libjpeg decodes SOF1 as baseline";
    std::vector<Bytes> bytes;
    for (const CardPhoto& p : photos) bytes.push_back(p.bytes);
    const std::string img = dir_.file("progressive.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 16, bytes);
    ASSERT_TRUE(card.made) << card.error;
    for (const std::string options : {"", "--repair", "--reassemble", "--reassemble --repair"}) {
        SCOPED_TRACE("options: " + options);
        const auto saved = scan(img, options);
        expectEachPhotoOnceUnderItsName(photos, card.starts, saved);
        EXPECT_EQ(saved.size(), photos.size()) << log_;
    }
}

// A photo below the minimum resolution (one a camera made, with its Exif thumbnail, and one scaled
// down), a progressive one and a Canon CR2 between normal photos: no file holds another's photo or
// bears another's name, the small ones are not saved, and the CR2's full-size preview comes back.
// A deep scan, which tries every block past the last file, names every file after its start too.
TEST_F(ProgressiveCards, NoPhotoUnderTwoNames) {
    if (photos_->cr2.empty()) GTEST_SKIP() << "no CR2 among the real photos";
    const Bytes cr2 = readFileBytes(photos_->cr2);
    const Bytes small = demoPhoto("anne_helene.jpg");  // 400 x 600, camera Exif with a thumbnail
    ASSERT_FALSE(pixelsOf(small, true).empty());
    const Bytes scaled = scaledBelow(base_[4], 600);
    ASSERT_FALSE(scaled.empty());
    std::vector<CardPhoto> photos = {
        {"baseline 1", base_[0]},
        {"progressive", transcoded(base_[1], "-progressive", 0xC2)},
        {"camera photo below the minimum resolution", small, false},
        {"baseline 2", base_[2]},
        {"scaled below the minimum resolution", scaled, false},
        {"baseline 3", base_[3]},
        {"Canon CR2", cr2},
        {"progressive with restart markers", transcoded(base_[5], "-progressive -restart 2", 0xC2)},
        {"small and progressive", transcoded(scaled, "-progressive", 0xC2), false},
        {"baseline 4", base_[6]},
    };
    std::vector<Bytes> bytes;
    for (const CardPhoto& p : photos) bytes.push_back(p.bytes);
    const std::string img = dir_.file("names.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 16, bytes);
    ASSERT_TRUE(card.made) << card.error;
    Bytes preview;
    for (const std::string options : {"", "--reassemble"}) {
        SCOPED_TRACE("options: " + options);
        // The CR2's photo is its preview.
        const auto saved = scan(img, options);
        auto cr2File = saved.find(card.starts[6]);
        ASSERT_NE(cr2File, saved.end()) << log_;
        preview = readFileBytes(cr2File->second);
        Bytes rgb;
        int w = 0, h = 0;
        ASSERT_TRUE(decodePixels(preview, rgb, w, h)) << "the CR2's preview decodes cleanly";
        EXPECT_GE(w, 1000) << "the full-size preview, not the thumbnail";
        std::vector<CardPhoto> expected = photos;
        expected[6].bytes = preview;
        expectEachPhotoOnceUnderItsName(expected, card.starts, saved);
        for (std::size_t i : {2u, 4u, 8u}) EXPECT_FALSE(saved.count(card.starts[i])) << photos[i].name;
        EXPECT_EQ(saved.size(), photos.size() - 3) << log_;
    }
    // A deep scan's search starts at every block its entropy window lets through past the last file,
    // and at every block that begins with a file's signature whatever its entropy: the CR2's header
    // block lies below the window but is tried, so its preview is found from the CR2's own start and
    // named after it, as in a normal scan; every other photo is named after its own start, and none is
    // found twice.
    auto saved = scan(img, "--deep");
    std::int64_t inside = -1;
    for (const auto& [sector, path] : saved)
        if (pixelsOf(readFileBytes(path), true) == pixelsOf(preview, true)) inside = sector;
    EXPECT_EQ(inside, card.starts[6]) << log_;
    std::vector<CardPhoto> expected = photos;
    expected[6].bytes = preview;
    expectEachPhotoOnceUnderItsName(expected, card.starts, saved);
    EXPECT_EQ(saved.size(), photos.size() - 3) << log_;
}

// A progressive photo larger than the size limit: the photos around it come back whole, and what is
// saved for it is never a clean picture, at the defaults and with reassembly (which does not follow
// progressive photos and leaves it as the walk made it).
TEST_F(ProgressiveCards, ProgressivePhotoCutByTheSizeLimit) {
    const std::vector<RealPhoto> big = pickPhotos(*photos_, 40u << 20, 1, 2400000, 6000000);
    if (big.empty()) GTEST_SKIP() << "no photo of 2.4 to 6 MB";
    const Bytes large = transcoded(readFileBytes(big[0].path), "-progressive", 0xC2);
    ASSERT_GT(large.size(), 2300000u);
    std::vector<CardPhoto> photos = {{"baseline before", base_[0]},
                                     {"progressive over the limit", large, false},
                                     {"baseline after", base_[1]}};
    std::vector<Bytes> bytes;
    for (const CardPhoto& p : photos) bytes.push_back(p.bytes);
    const std::string img = dir_.file("large.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 32, bytes);
    ASSERT_TRUE(card.made) << card.error;
    for (const std::string options : {"--max-file-size 2MB", "--max-file-size 2MB --reassemble"}) {
        SCOPED_TRACE("options: " + options);
        const auto saved = scan(img, options);
        expectEachPhotoOnceUnderItsName(photos, card.starts, saved);
        auto cut = saved.find(card.starts[1]);
        if (cut != saved.end()) {
            EXPECT_FALSE(passesAsWhole(readFileBytes(cut->second))) << "a cut photo passed off as whole";
        }
    }
    // With room for it, it comes back whole.
    const auto saved = scan(img, "--max-file-size 6MB");
    photos[1].expectBack = true;
    expectEachPhotoOnceUnderItsName(photos, card.starts, saved);
}

// A progressive photo whose last clusters another photo overwrote, on a card without a file system:
// the other photo comes back under its own name, and the cut one is dropped (the defaults) or saved
// as a picture that does not pass for whole, at most once, whatever the settings, reassembly included.
TEST_F(ProgressiveCards, ProgressivePhotoOverwrittenByAnother) {
    CardBuilder builder(24 << 20, 2048, 32);
    const Bytes cut = transcoded(base_[2], "-progressive -restart 4", 0xC2);
    const Bytes over = transcoded(base_[3], "-progressive", 0xC2);
    const Placement a = builder.place(4, cut);
    const Placement b = builder.place(4 + builder.clustersFor(cut.size()) / 2, over);
    const Placement c = builder.place(b.endCluster + 1, base_[4]);
    const std::string img = dir_.file("overwritten.img");
    ASSERT_TRUE(builder.writeFile(img));
    std::vector<CardPhoto> photos = {
        {"progressive, cut", cut, false}, {"progressive over it", over}, {"baseline", base_[4]}};
    const std::vector<std::int64_t> starts = {a.startSector, b.startSector, c.startSector};
    for (const std::string options :
         {"", "--repair", "--repair --gap-carving", "--reassemble", "--reassemble --repair"}) {
        SCOPED_TRACE("options: " + options);
        const auto saved = scan(img, "--start-sector 2048 --block-size 32 " + options);
        expectEachPhotoOnceUnderItsName(photos, starts, saved);
        auto broken = saved.find(a.startSector);
        if (broken != saved.end()) {
            EXPECT_FALSE(passesAsWhole(readFileBytes(broken->second))) << "a cut photo passed off as whole";
        }
        if (options.empty()) {
            EXPECT_FALSE(saved.count(a.startSector)) << "the default skips corrupt files";
        }
    }
}

}  // namespace
