// The guard against writing recovered files onto the device being recovered from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include "platform/mounts.h"
#include "tests/fixtures/card_builder.h"

namespace quarrix {
namespace {

using fixtures::TempDir;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text << "\n";
}

void makeDirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

// A /sys with the shapes the kernel gives it: disk sdz with partitions sdz1 and sdz2, a mapped
// device dm-0 stacked on sdz2 (LUKS or LVM), and an unrelated disk sdy with sdy1. class/block holds
// links into devices/, partitions sit inside their disk's folder.
class FakeSystem {
public:
    FakeSystem() {
        const std::string devices = root_.path() + "/sys/devices";
        add(devices + "/block/sdz", "sdz", "250:0", false);
        add(devices + "/block/sdz/sdz1", "sdz1", "250:1", true);
        add(devices + "/block/sdz/sdz2", "sdz2", "250:2", true);
        add(devices + "/block/sdy", "sdy", "251:0", false);
        add(devices + "/block/sdy/sdy1", "sdy1", "251:1", true);
        add(devices + "/virtual/block/dm-0", "dm-0", "252:0", false);
        add(devices + "/virtual/block/loop3", "loop3", "7:3", false);
        add(devices + "/virtual/block/loop3/loop3p1", "loop3p1", "259:0", true);
        add(devices + "/virtual/block/loop4", "loop4", "7:4", false);
        makeDirs(devices + "/virtual/block/dm-0/slaves/sdz2");
        makeDirs(devices + "/block/sdz/sdz2/holders/dm-0");
        makeDirs(root_.path() + "/proc/self");
        makeDirs(root_.path() + "/out/photos");
    }
    platform::SystemRoots roots() const { return {root_.path() + "/proc", root_.path() + "/sys"}; }
    // Sets up loop device name as backed by the file (its backing_file, as the kernel writes it).
    void backLoop(const std::string& name, const std::string& file) const {
        makeDirs(root_.path() + "/sys/class/block/" + name + "/loop");
        writeText(root_.path() + "/sys/class/block/" + name + "/loop/backing_file", file);
    }
    std::string file(const std::string& name) const { return root_.path() + "/" + name; }
    std::string outputDir() const { return root_.path() + "/out/photos"; }
    // Says that the output folder's file system is mounted from source.
    void mountOutputFrom(const std::string& source) const {
        struct stat st {};
        ASSERT_EQ(::stat(outputDir().c_str(), &st), 0);
        writeText(root_.path() + "/proc/self/mountinfo",
                  "28 1 254:9 / / rw,relatime - ext4 /dev/vdq rw\n"
                  "40 28 " +
                      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + " / " +
                      root_.path() + "/out rw,relatime shared:5 - vfat " + source + " rw");
    }
    dev_t outputDevice() const {
        struct stat st {};
        ::stat(outputDir().c_str(), &st);
        return st.st_dev;
    }

private:
    void add(const std::string& dir, const std::string& name, const std::string& dev, bool partition) {
        makeDirs(dir);
        writeText(dir + "/dev", dev);
        writeText(dir + "/size", "2048");
        if (partition) writeText(dir + "/partition", name.substr(name.size() - 1));
        makeDirs(root_.path() + "/sys/class/block");
        ASSERT_EQ(::symlink(dir.c_str(), (root_.path() + "/sys/class/block/" + name).c_str()), 0);
    }
    TempDir root_;
};

TEST(OutputOnSourceDevice, RefusesFoldersWhoseFileSystemSharesTheSourcesStorage) {
    struct Case {
        const char* mountSource;
        dev_t source;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"/dev/sdz1", makedev(250, 0), true},   // the disk, output on one of its partitions
        {"/dev/sdz1", makedev(250, 1), true},   // the partition itself
        {"/dev/sdz1", makedev(250, 2), false},  // a sibling partition is other sectors
        {"/dev/sdz", makedev(250, 1), true},    // a partition, output on its disk's own file system
        {"/dev/dm-0", makedev(250, 0), true},   // stacked on a partition of the disk
        {"/dev/dm-0", makedev(250, 2), true},   // stacked on the partition itself
        {"/dev/dm-0", makedev(250, 1), false},
        {"/dev/sdy1", makedev(250, 0), false},  // another disk
        {"/dev/mapper/unknown", makedev(250, 0), false},
        {"tmpfs", makedev(250, 0), false},
    };
    FakeSystem sys;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mountSource) + " for source " + std::to_string(major(c.source)) + ":" +
                     std::to_string(minor(c.source)));
        sys.mountOutputFrom(c.mountSource);
        std::string why;
        EXPECT_EQ(platform::outputOnDevice(sys.outputDir(), c.source, "/dev/src", why, sys.roots()),
                  c.refused);
        if (c.refused) {
            EXPECT_NE(why.find(sys.outputDir()), std::string::npos) << why;
            EXPECT_NE(why.find(c.mountSource), std::string::npos) << why;
        }
        // A folder still to be made is judged by the folder it will be made in.
        EXPECT_EQ(
            platform::outputOnDevice(sys.outputDir() + "/new/deeper", c.source, "/dev/src", why, sys.roots()),
            c.refused);
    }
}

TEST(OutputOnSourceDevice, FolderDirectlyOnTheSourceDeviceIsRefused) {
    FakeSystem sys;
    sys.mountOutputFrom("tmpfs");
    std::string why;
    EXPECT_TRUE(platform::outputOnDevice(sys.outputDir(), sys.outputDevice(), "/dev/src", why, sys.roots()));
    EXPECT_NE(why.find("/dev/src"), std::string::npos) << why;
}

// An image file set up as a loop device and mounted: a folder on that mount is inside the image.
TEST(OutputOnSourceDevice, ImageBehindAMountedLoopDeviceCountsAsTheDevice) {
    struct Case {
        const char* what;
        const char* mountSource;
        const char* backs;  // the image behind loop3; loop4 is backed by another file
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the loop device mounted", "/dev/loop3", "card.img", true},
        {"its partition mounted", "/dev/loop3p1", "card.img", true},
        {"another image's loop device mounted", "/dev/loop4", "card.img", false},
        {"the loop device backed by another file", "/dev/loop3", "other.img", false},
        {"a deleted file of the same name", "/dev/loop3", "card.img (deleted)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem sys;
        ASSERT_TRUE(fixtures::writeFileBytes(sys.file("card.img"), std::vector<std::uint8_t>(4096, 1)));
        ASSERT_TRUE(fixtures::writeFileBytes(sys.file("other.img"), std::vector<std::uint8_t>(4096, 2)));
        sys.backLoop("loop3", sys.file(c.backs));
        sys.backLoop("loop4", sys.file("other.img"));
        sys.mountOutputFrom(c.mountSource);
        std::string why;
        EXPECT_EQ(platform::outputOnSourceDevice(sys.outputDir() + "/not/yet", sys.file("card.img"), why,
                                                 sys.roots()),
                  c.refused)
            << why;
        if (c.refused)
            EXPECT_NE(why.find("a loop device set up from " + sys.file("card.img")), std::string::npos)
                << why;
    }
}

// Writing beside an image file cannot touch its contents, whichever file system holds both; what is
// no block device at all is never refused either.
TEST(OutputOnSourceDevice, ImagesAndOtherNonDevicesAreNeverRefused) {
    TempDir dir;
    ASSERT_TRUE(fixtures::writeFileBytes(dir.file("card.img"), std::vector<std::uint8_t>(4096, 1)));
    makeDirs(dir.file("out"));
    for (const std::string& source :
         {dir.file("card.img"), dir.file("missing.img"), std::string("/dev/null"), dir.path()}) {
        for (const std::string& output :
             {dir.path(), dir.file("out"), dir.file("not/yet"), std::string("/")}) {
            SCOPED_TRACE(source + " -> " + output);
            std::string why;
            EXPECT_FALSE(platform::outputOnSourceDevice(output, source, why));
        }
    }
}

}  // namespace
}  // namespace quarrix
