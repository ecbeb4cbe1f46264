// Photos that carry more after their first end marker and say so: an HDR photo's gain map and a
// stereo photo's second view (listed in an MPF index), a motion photo's video (declared in the XMP).
// They come back whole, byte for byte, in the clean rebuild and as found; a declaration that does not
// match the bytes on the card is not followed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/real_cards.h"
#include "tests/fixtures/real_photos.h"

namespace quarrix {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

Bytes afterStart(const Bytes& jpeg, const Bytes& segment) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// first with an MPF index listing second appended after it; shift moves the second's declared offset.
Bytes makeMpo(const Bytes& first, const Bytes& second, std::int64_t shift = 0) {
    constexpr std::uint32_t kSegment = 2 + 4 + 58, kTiffAt = 2 + 4 + 4;
    Bytes seg = {0xFF, 0xE2};
    put16(seg, kSegment);
    for (char c : std::string("MPF")) seg.push_back(static_cast<std::uint8_t>(c));
    seg.push_back(0);
    seg.insert(seg.end(), {'M', 'M', 0, 0x2A});
    put32(seg, 8);
    put16(seg, 1);  // one tag: the MP entries
    put16(seg, 0xB002);
    put16(seg, 7);
    put32(seg, 32);
    put32(seg, 26);
    put32(seg, 0);  // no next directory
    const std::uint32_t firstSize = static_cast<std::uint32_t>(first.size() + kSegment + 2);
    put32(seg, 0x20030000);  // the primary picture
    put32(seg, firstSize);
    put32(seg, 0);
    put32(seg, 0);
    put32(seg, 0x00020002);  // a second view
    put32(seg, static_cast<std::uint32_t>(second.size()));
    put32(seg, static_cast<std::uint32_t>(firstSize - kTiffAt + shift));
    put32(seg, 0);
    Bytes out = afterStart(first, seg);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// A motion photo: the XMP (a Container directory or the older MicroVideoOffset) declares the video
// appended after the picture.
Bytes makeMotionPhoto(const Bytes& photo, const Bytes& video, bool container) {
    const std::string n = std::to_string(video.size());
    const std::string xmp =
        std::string("http://ns.adobe.com/xap/1.0/") + '\0' +
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:GCamera=\"http://ns.google.com/photos/1.0/camera/\" "
        "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
        "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" GCamera:MotionPhoto=\"1\"" +
        (container
             ? std::string(">"
                           "<Container:Directory><rdf:Seq>"
                           "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"image/jpeg\" "
                           "Item:Semantic=\"Primary\" Item:Length=\"0\" Item:Padding=\"0\"/></rdf:li>"
                           "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Mime=\"video/mp4\" "
                           "Item:Semantic=\"MotionPhoto\" Item:Length=\"" +
                           n +
                           "\" Item:Padding=\"0\"/></rdf:li>"
                           "</rdf:Seq></Container:Directory></rdf:Description>")
             : std::string(
                   " GCamera:MicroVideo=\"1\" GCamera:MicroVideoVersion=\"1\" GCamera:MicroVideoOffset=\"" +
                   n + "\"/>")) +
        "</rdf:RDF></x:xmpmeta>";
    Bytes seg = {0xFF, 0xE1};
    put16(seg, static_cast<std::uint16_t>(xmp.size() + 2));
    seg.insert(seg.end(), xmp.begin(), xmp.end());
    Bytes out = afterStart(photo, seg);
    out.insert(out.end(), video.begin(), video.end());
    return out;
}

TEST(DeclaredTrailers, WhatAPhotoDeclaresAfterItsEndComesBackWithIt) {
    std::string why;
    const RealPhotos* photos = realPhotos(&why);
    if (!photos) GTEST_SKIP() << why;
    std::vector<Bytes> real = cardPhotos(*photos, 2);
    ASSERT_EQ(real.size(), 2u);
    // These end in a line feed after their end marker, which a phone does not write.
    for (Bytes& photo : real)
        while (photo.size() > 2 && !(photo[photo.size() - 2] == 0xFF && photo.back() == 0xD9))
            photo.pop_back();
    TempDir dir;
    const std::string still = dir.file("still.jpg"), clip = dir.file("clip.mp4");
    writeFileBytes(still, real[1]);
    if (runCommand("ffmpeg -nostdin -loglevel error -y -loop 1 -i " + q(still) +
                   " -t 1 -r 10 -vf scale=320:-2 -c:v libx264 -pix_fmt yuv420p " + q(clip) + " 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is missing";
    const Bytes video = readFileBytes(clip);
    const Bytes pixel = readFileBytes(sourceDir() + "/tests/data/ente-pixel_8.jpg");
    if (pixel.empty()) GTEST_SKIP() << "ente-pixel_8.jpg is missing";

    struct Case {
        std::string what;
        Bytes file;
        bool declaredBack;  // false: the photo comes back alone, up to its first end marker
    };
    const Bytes mpo = makeMpo(real[0], real[1]);
    const Bytes misplaced = makeMpo(real[1], real[0], 512);
    const std::vector<Case> cases = {
        {"an Ultra HDR photo with its gain map", pixel, true},
        {"a stereo MPO", mpo, true},
        {"a motion photo with a Container directory", makeMotionPhoto(real[0], video, true), true},
        {"a motion photo with MicroVideoOffset", makeMotionPhoto(real[1], video, false), true},
        // The index points 512 bytes past where the second picture starts: not followed.
        {"an MPF index pointing at no picture", misplaced, false},
    };
    std::vector<Bytes> files;
    for (const Case& c : cases) files.push_back(c.file);
    const std::string img = dir.file("card.img");
    const RealPhotoCard card = makeRealPhotoCard(img, 16, files);
    if (!card.made) GTEST_SKIP() << card.error;

    for (const std::string mode : {"", " --as-found"}) {
        SCOPED_TRACE(mode.empty() ? "clean rebuild" : "as found");
        const std::string out = dir.file("out" + std::to_string(mode.size()));
        const CliRun run = runCli("scan " + q(img) + " --output " + q(out) + mode);
        ASSERT_EQ(run.code, 0) << run.out;
        std::set<std::string> expected;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const std::string path = recovered(out, card.starts[i]);
            expected.insert(fs::path(path).filename().string());
            const Bytes got = readFileBytes(path);
            if (cases[i].declaredBack) {
                EXPECT_EQ(got.size(), cases[i].file.size()) << cases[i].what << "\n" << run.out;
                EXPECT_TRUE(got == cases[i].file) << cases[i].what << " not byte for byte";
                continue;
            }
            const Bytes alone(cases[i].file.begin(),
                              cases[i].file.end() - static_cast<std::ptrdiff_t>(real[0].size()));
            if (mode.empty())
                EXPECT_LE(got.size(), alone.size()) << cases[i].what << "\n" << run.out;
            else
                EXPECT_TRUE(got == alone) << cases[i].what << ": not the photo as found\n" << run.out;
        }
        // The gain map, the second view and the video are the photo's, not files of their own.
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            if (name == "report.xml" || expected.count(name)) continue;
            const std::int64_t at = std::atoll(name.c_str());
            for (std::size_t i = 0; i < cases.size(); ++i)
                if (cases[i].declaredBack)
                    EXPECT_FALSE(at > card.starts[i] &&
                                 at < card.starts[i] + static_cast<std::int64_t>(cases[i].file.size() / 512) +
                                          1)
                        << name << " is from inside " << cases[i].what << "\n"
                        << run.out;
        }
    }
}

}  // namespace
}  // namespace quarrix
