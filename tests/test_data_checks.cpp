// A RAW counts as whole once its sensor data unpacks to its end, a video once its first and last
// frames decode: the container's walk can only tell that the pieces lie where the index says. Real
// camera files and videos made from real photographs, whole, cut short, and with another file's
// bytes where their last frame should be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "engine/formats/format.h"
#include "engine/formats/iso_video.h"
#include "engine/formats/tiff_raw.h"
#include "platform/heif_decoder.h"
#include "platform/raw_check.h"
#include "platform/video_frame.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/real_photos.h"

namespace quarrix {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using Bytes = std::vector<std::uint8_t>;
using formats::DataCheck;
using formats::FileCheck;
using formats::MemorySource;

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return at + 4 <= b.size() ? std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 |
                                    std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24
                              : 0;
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
    return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// The sensor data's strip of a little-endian TIFF RAW: the single strip lying furthest into the
// file, and where its byte count is written.
struct RawStrip {
    std::size_t offset = 0, count = 0, countField = 0;
};
RawStrip rawStripOf(const Bytes& file) {
    RawStrip best;
    std::size_t ifd = le32(file, 4);
    for (int n = 0; n < 16 && ifd != 0 && ifd + 2 < file.size(); ++n) {
        const std::uint16_t entries = le16(file, ifd);
        RawStrip s;
        for (std::uint16_t k = 0; k < entries; ++k) {
            const std::size_t e = ifd + 2 + 12u * k;
            if (le32(file, e + 4) != 1) continue;  // one strip
            if (le16(file, e) == 0x111) s.offset = le32(file, e + 8);
            if (le16(file, e) == 0x117) {
                s.count = le32(file, e + 8);
                s.countField = e + 8;
            }
        }
        if (s.countField && s.offset > best.offset) best = s;
        ifd = le32(file, ifd + 2 + 12u * entries);
    }
    return best;
}

// The RAW as a card leaves it when the camera stopped writing part-way through the sensor data and
// its directory says no more: only the decoder can tell it is not all there.
// keep is rounded down so the file ends on an even length, as a TIFF's writer pads it: the scan
// takes a pad byte as the file's.
Bytes cutInSensorData(const Bytes& file, std::size_t keep) {
    const RawStrip s = rawStripOf(file);
    if ((s.offset + keep) % 2 == 1) --keep;
    Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(s.offset + keep));
    for (int i = 0; i < 4; ++i) cut[s.countField + i] = static_cast<std::uint8_t>(keep >> (8 * i));
    return cut;
}

class RawDataCheck : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        photos_ = realPhotos(&why);
        if (!photos_) GTEST_SKIP() << why;
        if (photos_->cr2.empty()) GTEST_SKIP() << "no CR2 among the real photos";
        cr2_ = readFileBytes(photos_->cr2);
        strip_ = rawStripOf(cr2_);
        ASSERT_GT(strip_.count, 1000000u);
        ASSERT_EQ(strip_.offset + strip_.count, cr2_.size()) << "the sensor data ends the file";
    }
    const RealPhotos* photos_ = nullptr;
    Bytes cr2_;
    RawStrip strip_;
};

TEST_F(RawDataCheck, AWholeRawUnpacksAndOneCutInItsSensorDataDoesNot) {
    const struct {
        const char* name;
        std::size_t keep;  // bytes of sensor data left; the whole strip for the file as the camera wrote it
        bool whole;
    } rows[] = {
        {"whole", strip_.count, true},
        {"a quarter of its sensor data", strip_.count / 4, false},
        {"half", strip_.count / 2, false},
        {"all but its last 4 KiB", strip_.count - 4096, false},
        {"all but its last 16 bytes", strip_.count - 16, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes file = row.keep == strip_.count ? cr2_ : cutInSensorData(cr2_, row.keep);
        const DataCheck d = platform::checkRawSensorData(file.data(), file.size());
        EXPECT_TRUE(d.checked);
        EXPECT_EQ(d.whole, row.whole) << d.why;
        EXPECT_EQ(d.width, 3522);
        EXPECT_EQ(d.height, 2348);
        if (!row.whole) EXPECT_NE(d.why.find("sensor data"), std::string::npos) << d.why;
    }
}

// Metadata samples as camera makers' files: their directories are the camera's, their sensor data
// was left out.
TEST_F(RawDataCheck, ARawWhoseSensorDataWasLeftOutIsNotWhole) {
    for (const char* name : {"exiftool-Nikon.nef", "exiftool-Panasonic.rw2", "exiftool-CanonRaw.cr3"}) {
        SCOPED_TRACE(name);
        const Bytes file = readFileBytes(sourceDir() + "/tests/data/" + name);
        ASSERT_FALSE(file.empty());
        const DataCheck d = platform::checkRawSensorData(file.data(), file.size());
        EXPECT_TRUE(d.checked);
        EXPECT_FALSE(d.whole);
        EXPECT_NE(d.why.find("sensor data"), std::string::npos) << d.why;
    }
}

TEST_F(RawDataCheck, WhatLibRawDoesNotKnowStaysUnchecked) {
    const Bytes jpeg = readFileBytes(photos_->baseline.front().path);
    const Bytes headerOnly(cr2_.begin(), cr2_.begin() + 16);
    for (const Bytes* b : {&jpeg, &headerOnly}) {
        const DataCheck d = platform::checkRawSensorData(b->data(), b->size());
        EXPECT_FALSE(d.checked);
        EXPECT_FALSE(d.whole);
    }
    EXPECT_FALSE(platform::checkRawSensorData(nullptr, 0).checked);
}

TEST_F(RawDataCheck, TheRawFormatsCheckNamesACutRawPartialThoughItsWalkAgrees) {
    const platform::ContainerImageDecoders decoders;
    const formats::Format& tiff = formats::tiffRawFormat();
    const Bytes cut = cutInSensorData(cr2_, strip_.count / 2);
    // What follows on the card: the next photo.
    Bytes card = cut;
    const Bytes jpeg = readFileBytes(photos_->baseline.front().path);
    card.insert(card.end(), jpeg.begin(), jpeg.end());
    for (const Bytes* file : {&cr2_, &card}) {
        const bool whole = file == &cr2_;
        SCOPED_TRACE(whole ? "whole" : "cut");
        MemorySource src(*file);
        const formats::FileEnd end = tiff.findEnd(src, src.size());
        ASSERT_EQ(end.length, static_cast<std::int64_t>(whole ? cr2_.size() : cut.size()));
        ASSERT_FALSE(end.partial) << "the walk alone sees nothing wrong";
        const FileCheck c = tiff.check(src, end.length, decoders);
        EXPECT_TRUE(c.ok) << c.why;
        EXPECT_EQ(c.extension, "CR2");
        EXPECT_EQ(c.partial, !whole) << c.why;
        EXPECT_NE(c.picture, nullptr) << "the preview still shows";
        // Read from the volume rather than held in memory: the same.
        struct Streamed final : formats::ByteSource {
            const Bytes& b;
            explicit Streamed(const Bytes& bytes) : b(bytes) {}
            std::size_t read(std::int64_t at, std::uint8_t* out, std::size_t n) override {
                if (at < 0 || static_cast<std::size_t>(at) >= b.size()) return 0;
                n = std::min(n, b.size() - static_cast<std::size_t>(at));
                std::memcpy(out, b.data() + at, n);
                return n;
            }
            std::int64_t size() const override { return static_cast<std::int64_t>(b.size()); }
        } streamed(*file);
        EXPECT_EQ(tiff.check(streamed, end.length, decoders).partial, !whole);
    }
}

// The video stream's packets as ffprobe lists them: where each lies and how long it is.
struct PacketAt {
    std::size_t pos = 0, size = 0;
};
std::vector<PacketAt> videoPackets(const std::string& path) {
    std::string out;
    if (runCommand(
            "ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of default=nw=1 " + q(path),
            &out) != 0)
        return {};
    std::vector<PacketAt> packets;
    std::istringstream lines(out);
    std::string line;
    PacketAt p;
    bool haveSize = false;
    while (std::getline(lines, line)) {
        if (line.rfind("size=", 0) == 0) {
            p.size = std::stoull(line.substr(5));
            haveSize = true;
        } else if (line.rfind("pos=", 0) == 0 && haveSize) {
            p.pos = std::stoull(line.substr(4));
            packets.push_back(p);
            haveSize = false;
        }
    }
    return packets;
}

// The frame's bytes past its first NAL unit's header hold another file's: a cluster of the video
// overwritten, the samples still beginning as the codec's do.
Bytes overwrittenPacket(const Bytes& file, const PacketAt& p, const Bytes& other) {
    Bytes b = file;
    for (std::size_t i = 8; i < p.size && p.pos + i < b.size(); ++i)
        b[p.pos + i] = other[(i * 7919) % other.size()];
    return b;
}

class VideoFrameCheck : public ::testing::Test {
protected:
    // The clips are made once for every test here.
    static void SetUpTestSuite() {
        std::string why;
        photos_ = realPhotos(&why);
        if (!photos_ || findTool("ffmpeg").empty() || findTool("ffprobe").empty()) return;
        const std::vector<RealPhoto> picked = pickPhotos(*photos_, 4u << 20, 1, 300u << 10, 1u << 20);
        if (picked.empty()) return;
        dir_ = new TempDir;
        photo_ = readFileBytes(picked[0].path);
        // Two seconds panning over the photo, so that every frame differs from the one before.
        for (const char* ext : {"mp4", "mov", "mts"}) {
            const std::string path = dir_->file(std::string("clip.") + ext);
            if (runCommand("ffmpeg -nostdin -loglevel error -y -loop 1 -i " + q(picked[0].path) +
                           " -t 2 -r 25 -vf \"scale=1280:-2,crop=640:360:x='t*150':y=0\" -c:v libx264 -g 25 "
                           "-pix_fmt yuv420p " +
                           (std::string(ext) == "mts" ? "-f mpegts " : "") + q(path) + " 2>&1") == 0)
                clips_[ext] = path;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!photos_) GTEST_SKIP() << "no real photos";
        if (clips_.size() != 3) GTEST_SKIP() << "ffmpeg could not make the clips";
    }
    static inline const RealPhotos* photos_ = nullptr;
    static inline TempDir* dir_ = nullptr;
    static inline Bytes photo_;
    static inline std::map<std::string, std::string> clips_;
};

TEST_F(VideoFrameCheck, AWholeVideoDecodesToItsLastFrameAndGivesItsFirst) {
    for (const auto& [ext, path] : clips_) {
        SCOPED_TRACE(ext);
        const Bytes file = readFileBytes(path);
        MemorySource src(file);
        const DataCheck d = platform::checkVideoFrames(src, src.size(), 256);
        EXPECT_TRUE(d.checked);
        EXPECT_TRUE(d.whole) << d.why;
        EXPECT_EQ(d.width, 640);
        EXPECT_EQ(d.height, 360);
        EXPECT_NEAR(d.durationSeconds, 2.0, 0.2);
        ASSERT_NE(d.picture, nullptr);
        EXPECT_EQ(d.picture->width, 640);
        EXPECT_EQ(d.picture->pixelWidth, 256);
        EXPECT_EQ(d.picture->pixelHeight, 144);
        ASSERT_EQ(d.picture->rgb.size(), 256u * 144u * 3u);
        // A photograph, not a grey box: its pixels vary.
        const auto [lo, hi] = std::minmax_element(d.picture->rgb.begin(), d.picture->rgb.end());
        EXPECT_GT(*hi - *lo, 100);

        const std::optional<platform::VideoFrame> first =
            platform::firstVideoFrame(file.data(), file.size(), 256);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->picture->rgb, d.picture->rgb);
        EXPECT_NEAR(first->durationSeconds, 2.0, 0.2);
    }
}

TEST_F(VideoFrameCheck, AVideoWhoseFirstOrLastFrameDoesNotDecodeIsNotWhole) {
    for (const char* ext : {"mp4", "mov"}) {
        const std::vector<PacketAt> packets = videoPackets(clips_[ext]);
        ASSERT_GE(packets.size(), 40u);
        const Bytes file = readFileBytes(clips_[ext]);
        const struct {
            const char* name;
            Bytes bytes;
            const char* why;
        } rows[] = {
            {"last frame overwritten", overwrittenPacket(file, packets.back(), photo_), "last frame"},
            {"last key frame overwritten",
             overwrittenPacket(file, packets[(packets.size() - 1) / 25 * 25], photo_), "last frame"},
            {"first frame overwritten", overwrittenPacket(file, packets.front(), photo_), "first frame"},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(ext) + ": " + row.name);
            MemorySource src(row.bytes);
            const DataCheck d = platform::checkVideoFrames(src, src.size());
            EXPECT_TRUE(d.checked);
            EXPECT_FALSE(d.whole);
            EXPECT_NE(d.why.find(row.why), std::string::npos) << "said: " << d.why;
        }
    }
    // A transport stream's last packets lost to zeros.
    Bytes ts = readFileBytes(clips_["mts"]);
    const std::size_t end = ts.size() / 188 * 188;
    std::fill(ts.begin() + static_cast<std::ptrdiff_t>(end - 188 * 30),
              ts.begin() + static_cast<std::ptrdiff_t>(end - 188 * 10), 0);
    MemorySource src(ts);
    const DataCheck d = platform::checkVideoFrames(src, src.size());
    EXPECT_TRUE(d.checked);
    EXPECT_FALSE(d.whole);
    // Not a video at all.
    MemorySource photo(photo_);
    EXPECT_FALSE(platform::checkVideoFrames(photo, photo.size()).checked);
}

TEST_F(VideoFrameCheck, TheVideoFormatsCheckNamesAVideoWithABadLastFramePartial) {
    const platform::ContainerImageDecoders decoders;
    const formats::Format& iso = formats::isoVideoFormat();
    for (const char* ext : {"mp4", "mov"}) {
        SCOPED_TRACE(ext);
        const Bytes file = readFileBytes(clips_[ext]);
        const Bytes bad = overwrittenPacket(file, videoPackets(clips_[ext]).back(), photo_);
        for (const Bytes* b : {&file, &bad}) {
            MemorySource src(*b);
            const FileCheck c = iso.check(src, src.size(), decoders);
            EXPECT_TRUE(c.ok) << c.why;
            EXPECT_EQ(c.partial, b == &bad) << c.why;
            EXPECT_NE(c.picture, nullptr);
        }
    }
}

// A real QuickTime movie (a metadata project's sample): whole, it decodes to its last frame; with
// another file's bytes in its last frame, the video format's check names it partial.
TEST_F(VideoFrameCheck, ARealMovieDecodesWholeAndNotWithABadLastFrame) {
    const std::string path = sourceDir() + "/tests/data/exiv2-sample_640x360.mov";
    const Bytes file = readFileBytes(path);
    ASSERT_FALSE(file.empty());
    const std::vector<PacketAt> packets = videoPackets(path);
    ASSERT_GT(packets.size(), 10u);
    const Bytes bad = overwrittenPacket(file, packets.back(), photo_);
    const platform::ContainerImageDecoders decoders;
    for (const Bytes* b : {&file, &bad}) {
        const bool whole = b == &file;
        SCOPED_TRACE(whole ? "whole" : "last frame overwritten");
        MemorySource src(*b);
        const DataCheck d = platform::checkVideoFrames(src, src.size());
        EXPECT_TRUE(d.checked);
        EXPECT_EQ(d.whole, whole) << d.why;
        EXPECT_EQ(d.width, 640);
        EXPECT_EQ(d.height, 360);
        ASSERT_NE(d.picture, nullptr);
        const FileCheck c = formats::isoVideoFormat().check(src, src.size(), decoders);
        EXPECT_TRUE(c.ok) << c.why;
        EXPECT_EQ(c.extension, "MOV");
        EXPECT_EQ(c.partial, !whole) << c.why;
    }
}

// The bare command on a card: the whole RAW and video come back byte for byte and whole, the cut
// RAW and the video with a bad last frame come back as found and are named partial.
TEST_F(VideoFrameCheck, TheScanNamesTheRawAndTheVideoThatDoNotDecodePartial) {
    if (photos_->cr2.empty()) GTEST_SKIP() << "no CR2 among the real photos";
    if (!haveFatTools()) GTEST_SKIP() << "no mkfs.vfat / mtools";
    const Bytes cr2 = readFileBytes(photos_->cr2);
    const Bytes cutCr2 = cutInSensorData(cr2, rawStripOf(cr2).count / 2);
    const Bytes clip = readFileBytes(clips_["mp4"]);
    const Bytes badClip = overwrittenPacket(clip, videoPackets(clips_["mp4"]).back(), photo_);
    const std::vector<CardFile> files = {{"IMG_0001.JPG", photo_, false},
                                         {"IMG_0002.CR2", cr2, false},
                                         {"IMG_0003.CR2", cutCr2, false},
                                         {"MVI_0004.MP4", clip, false},
                                         {"MVI_0005.MP4", badClip, false}};
    const FatCard card = makeFat32Card(dir_->file("card.img"), 64, files);
    ASSERT_EQ(card.error, "");
    const std::string out = dir_->file("out");
    const CliRun run = runCli("scan " + q(dir_->file("card.img")) + " --output " + q(out));
    ASSERT_EQ(run.code, 0) << run.out;
    const std::size_t said = run.out.find("2 file(s) are saved as found but are partial");
    ASSERT_NE(said, std::string::npos) << run.out;
    const std::string partialLine = run.out.substr(said, run.out.find('\n', said) - said);

    std::map<std::string, std::string> savedByName;  // the card's name -> the saved file's name
    for (const auto& entry : fs::directory_iterator(out)) {
        if (!entry.is_regular_file()) continue;
        const Bytes saved = readFileBytes(entry.path().string());
        for (const CardFile& f : files)
            if (saved == f.bytes) savedByName[f.name] = entry.path().filename().string();
    }
    for (const char* name : {"IMG_0002.CR2", "IMG_0003.CR2", "MVI_0004.MP4", "MVI_0005.MP4"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(savedByName.count(name), 1u) << "saved byte for byte, as found: " << run.out;
        std::string saved = savedByName[name];
        saved.erase(0, saved.find_first_not_of(' '));
        const bool named = partialLine.find(saved) != std::string::npos;
        EXPECT_EQ(named, std::string(name) == "IMG_0003.CR2" || std::string(name) == "MVI_0005.MP4")
            << partialLine;
    }
}

}  // namespace
}  // namespace quarrix
