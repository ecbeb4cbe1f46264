// A card with unreadable sectors still gives up every photo that does not touch them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "platform/jpeg_decoder.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/jpeg_fixtures.h"
#include "tests/fixtures/test_volumes.h"

using namespace quarrix;
using namespace quarrix::fixtures;

namespace {

bool samePixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::vector<std::uint8_t> pa, pb;
    int aw = 0, ah = 0, bw = 0, bh = 0;
    return decodePixels(a, pa, aw, ah) && decodePixels(b, pb, bw, bh) && aw == bw && ah == bh && pa == pb;
}

}  // namespace

TEST(UnreadableSectors, OtherPhotosStillComeBack) {
    constexpr std::int64_t kStart = 64;
    constexpr int kSpc = 16;
    CardBuilder card(12 << 20, kStart, kSpc);
    std::vector<std::vector<std::uint8_t>> photos;
    std::vector<Placement> at;
    std::uint64_t cluster = 2;
    for (unsigned i = 0; i < 4; ++i) {
        JpegOptions o;
        o.seed = 90 + i;
        o.width = 1024;
        o.height = 768;
        photos.push_back(makeJpeg(o));
        at.push_back(card.place(cluster, photos.back()));
        cluster = at.back().endCluster + 3;
    }
    const std::int64_t gapSector = at[0].startSector + static_cast<std::int64_t>(at[0].endCluster - at[0].firstCluster) * kSpc + 5;
    struct Case {
        const char* name;
        std::set<std::int64_t> bad;
        int lost;  // the photo the bad sectors take away, -1 for none
    };
    const std::vector<Case> cases = {
        {"first sector of a photo", {at[1].startSector}, 1},
        {"inside a photo's data", {at[2].startSector + 40, at[2].startSector + 41}, 2},
        {"between photos", {gapSector, gapSector + 1, gapSector + 2}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        ScanState s;
        FakeHost host;
        host.autoSaveOn = true;
        host.destinationAnswer = out.path();
        platform::JpegDecoder decoder;
        Engine e{s, host, decoder};
        s.driveHandle.attach(std::make_unique<FaultyVolume>(card.volume(), c.bad));
        s.startSector = kStart;
        s.sectorsPerBlock = kSpc;
        s.scanArea = static_cast<std::int64_t>(card.size() / 512);
        s.blockCount = fixedFromWhole((s.scanArea - kStart) / kSpc);
        s.maxFileSize = 6291456;
        s.minResolution = 640;

        scanDrive(e);

        const std::string eio = std::strerror(EIO);
        const auto errors = std::count_if(host.messages.begin(), host.messages.end(), [&](const auto& m) {
            return m.first.find(eio) != std::string::npos;
        });
        EXPECT_GE(errors, 1) << "the read error is told";
        ASSERT_FALSE(host.messages.empty());
        EXPECT_EQ(host.messages.back().first, "Scan complete!");
        for (std::size_t i = 0; i < photos.size(); ++i) {
            const std::vector<std::uint8_t> got = readFileBytes(out.file(recoveredFileName(at[i].startSector) + ".JPG"));
            if (static_cast<int>(i) == c.lost)
                EXPECT_FALSE(samePixels(got, photos[i])) << "photo " << i << " cannot be whole";
            else
                EXPECT_TRUE(samePixels(got, photos[i])) << "photo " << i;
        }
    }
}
