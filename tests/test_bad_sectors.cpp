// The set of unreadable sectors and the mapfile it is written as.
#include <gtest/gtest.h>

#include "disk/bad_sectors.h"

namespace quarrix::disk {
namespace {

TEST(BadSectorSet, MergesTouchingAndOverlappingRanges) {
    struct Case {
        const char* name;
        std::vector<SectorRange> added;
        std::vector<SectorRange> ranges;
    };
    const std::vector<Case> cases = {
        {"apart", {{10, 11}, {20, 22}}, {{10, 11}, {20, 22}}},
        {"touching", {{10, 11}, {11, 12}, {9, 10}}, {{9, 12}}},
        {"overlapping several", {{10, 12}, {20, 22}, {30, 31}, {11, 25}}, {{10, 25}, {30, 31}}},
        {"inside another", {{10, 20}, {12, 13}}, {{10, 20}}},
        {"same twice", {{5, 6}, {5, 6}}, {{5, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BadSectorSet set;
        for (const SectorRange& r : c.added) set.add(r);
        EXPECT_EQ(set.ranges(), c.ranges);
        std::int64_t n = 0;
        for (const SectorRange& r : c.ranges) n += r.count();
        EXPECT_EQ(set.sectorCount(), n);
        for (const SectorRange& r : c.ranges) {
            EXPECT_TRUE(set.contains(r.first));
            EXPECT_TRUE(set.contains(r.end - 1));
            EXPECT_FALSE(set.contains(r.end));
            EXPECT_FALSE(set.contains(r.first - 1));
        }
    }
    BadSectorSet set;
    set.add({10, 20});
    EXPECT_EQ(set.firstIn(0, 10), (SectorRange{10, 10})) << "none in [0, 10)";
    EXPECT_EQ(set.firstIn(0, 11), (SectorRange{10, 20}));
    EXPECT_EQ(set.firstIn(15, 30), (SectorRange{10, 20})) << "the range the start lies in";
}

TEST(BadSectorSet, MapfileCoversTheVolumeInOrder) {
    BadSectorSet set;
    set.add({2, 3});
    set.add({8, 12});
    const std::string map = ddrescueMapfile(set, 16 * 512, 0, "quarrix-cli scan card.img");
    const std::string body = map.substr(map.find("#      pos"));
    EXPECT_EQ(body,
              "#      pos        size  status\n"
              "0x00000000  0x00000400  +\n"
              "0x00000400  0x00000200  -\n"
              "0x00000600  0x00000A00  +\n"
              "0x00001000  0x00000800  -\n"
              "0x00001800  0x00000800  +\n");
    EXPECT_NE(map.find("# Command line: quarrix-cli scan card.img\n"), std::string::npos);
    EXPECT_NE(map.find("\n0x00002000     +               1\n"), std::string::npos) << map;

    // A partition inside a disk: positions on the disk, the part before the partition untried; a bad
    // stretch at the very end of the volume closes the map.
    BadSectorSet end;
    end.add({14, 16});
    const std::string part = ddrescueMapfile(end, 16 * 512, 1 << 20, "x");
    EXPECT_EQ(part.substr(part.find("#      pos")),
              "#      pos        size  status\n"
              "0x00000000  0x00100000  ?\n"
              "0x00100000  0x00001C00  +\n"
              "0x00101C00  0x00000400  -\n");
}

}  // namespace
}  // namespace quarrix::disk
