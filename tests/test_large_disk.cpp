// A large disk scans in memory that does not grow with it: a sparse image, mostly zeros, with real
// photographs at its start, in its middle and at its end, is scanned at two sizes eight times apart.
// Peak memory is the same within a margin, and far below a bound; every photo comes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/context.h"
#include "engine/scan/scan_driver.h"
#include "override/vote.h"
#include "platform/jpeg_decoder.h"
#include "platform/posix_volume.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/image_file_volume.h"
#include "tests/fixtures/real_photos.h"

extern char** environ;

using namespace quarrix;
using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

struct CliRun {
    int code = -1;
    long peakKiB = 0;  // the child's peak resident set
};

// Runs the command line tool with args, its output thrown away, and takes its peak memory from
// wait4 (a child of its own, so no other process's peak is counted).
CliRun runCli(const std::vector<std::string>& args) {
    std::vector<std::string> all{cli()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    CliRun r;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
            r.code = WEXITSTATUS(status);
            r.peakKiB = usage.ru_maxrss;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

// A sparse image of the given size with the photos written at its start, middle and end (each on a
// 32 KiB block boundary); returns how many were placed.
std::size_t makeSparseDisk(const std::string& path, std::uint64_t size,
                           const std::vector<RealPhoto>& photos) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 0;
    constexpr std::uint64_t kBlock = 32768;
    std::uint64_t photoBytes = 0;
    for (const RealPhoto& p : photos) photoBytes += (p.size + kBlock - 1) / kBlock * kBlock + kBlock;
    std::size_t placed = 0;
    for (const std::uint64_t from :
         {std::uint64_t{0}, size / 2 / kBlock * kBlock, size - photoBytes - kBlock}) {
        std::uint64_t at = from;
        for (const RealPhoto& p : photos) {
            const std::vector<std::uint8_t> bytes = readFileBytes(p.path);
            if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
                static_cast<ssize_t>(bytes.size()))
                return 0;
            at += (bytes.size() + kBlock - 1) / kBlock * kBlock + kBlock;
            ++placed;
        }
    }
    ::close(fd);
    return placed;
}

std::size_t jpegsIn(const std::string& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".JPG") ++n;
    return n;
}

// The vote and the scan of an image, through a volume that counts what it is asked for.
struct SparseRun {
    ScanState s;
    FakeHost host;
    platform::JpegDecoder decoder;
    Engine e{s, host, decoder};
    CountingVolume* volume = nullptr;
    RangeVote vote;

    SparseRun(std::unique_ptr<disk::Volume> v, unsigned threads) {
        host.threads = threads;
        host.skipCorruptOn = false;  // real photos have runs of equal bytes a strict walk calls corrupt
        auto counted = std::make_unique<CountingVolume>(std::move(v));
        volume = counted.get();
        const std::uint64_t size = volume->size();
        s.driveHandle.attach(std::move(counted));
        vote = voteOverRange(s, host, 0, static_cast<Sector>(size / kSectorSize));
        s.startSector = 0;
        s.sectorsPerBlock = 64;
        s.scanArea = static_cast<std::int64_t>(size / kSectorSize);
        s.blockCount = fixedFromWhole(static_cast<std::int64_t>(size / 32768));
        scanDrive(e);
    }
};

}  // namespace

// The holes of a sparse image are not read: the vote passes over them and the scan takes their
// blocks as zeros without asking the volume, and finds, votes and marks as read exactly what the
// same image gives read byte for byte (a volume that cannot tell its holes), on one thread or many.
TEST(LargeDisk, HolesOfASparseImageAreNotReadAndChangeNothing) {
    std::string why;
    const RealPhotos* photos = realPhotos(&why);
    if (!photos) GTEST_SKIP() << why;
    const std::vector<RealPhoto> picked = pickPhotos(*photos, 6u << 20, 3, 300u << 10, 3u << 20);
    ASSERT_GE(picked.size(), 2u);
    TempDir dir;
    const std::string image = dir.file("sparse.img");
    constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
    const std::size_t placed = makeSparseDisk(image, kSize, picked);
    ASSERT_EQ(placed, 3 * picked.size());
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    const std::uint64_t stored = static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (stored > kSize / 4) GTEST_SKIP() << "this file system keeps no holes";

    auto dense = std::make_unique<ImageFileVolume>(image);
    ASSERT_TRUE(dense->ok());
    const SparseRun whole(std::move(dense), 4);
    ASSERT_EQ(whole.host.fileEntries.size(), placed)
        << "the photos at the start, in the middle and at the end";
    EXPECT_GE(whole.volume->bytes, kSize);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        std::string error;
        auto v = platform::PosixVolume::open(image, error);
        ASSERT_TRUE(v) << error;
        const SparseRun sparse(std::move(v), threads);
        EXPECT_EQ(sparse.host.fileEntries, whole.host.fileEntries);
        EXPECT_EQ(sparse.vote.hits, whole.vote.hits);
        EXPECT_EQ(sparse.vote.firstHit, whole.vote.firstHit);
        EXPECT_EQ(sparse.vote.counts, whole.vote.counts);
        EXPECT_EQ(sparse.vote.end, whole.vote.end);
        EXPECT_EQ(sparse.host.messages, whole.host.messages);
        // What is stored, a candidate's chunk read past the last span at the end, and the vote's
        // reads of the stretches it looked at.
        EXPECT_LT(sparse.volume->bytes, 3 * stored + (16u << 20))
            << "of " << kSize << " bytes, " << stored << " stored";
        const disk::RescueMap map = sparse.s.driveHandle.rescueMap(),
                              wholeMap = whole.s.driveHandle.rescueMap();
        EXPECT_EQ(map.sectorsWith(disk::AreaStatus::Finished),
                  wholeMap.sectorsWith(disk::AreaStatus::Finished))
            << "holes count as read";
    }
}

TEST(LargeDisk, PeakMemoryDoesNotGrowWithTheDisk) {
    if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
    std::string why;
    const RealPhotos* photos = realPhotos(&why);
    if (!photos) GTEST_SKIP() << why;
    const std::vector<RealPhoto> picked = pickPhotos(*photos, 12u << 20, 4, 300u << 10, 4u << 20);
    ASSERT_GE(picked.size(), 2u);

    TempDir dir;
    std::vector<long> peaks;
    for (const std::uint64_t size : {std::uint64_t{1} << 30, std::uint64_t{8} << 30}) {
        SCOPED_TRACE(size >> 30);
        const std::string image = dir.file("disk.img"), out = dir.file("out" + std::to_string(size >> 30));
        const std::size_t placed = makeSparseDisk(image, size, picked);
        ASSERT_EQ(placed, 3 * picked.size());
        const CliRun r = runCli({"scan", image, "--output", out, "--start-sector", "0", "--block-size", "64",
                                 "--entropy", "1.0:8.0", "--no-skip-corrupt"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(jpegsIn(out), placed) << "the photos at the start, in the middle and at the end";
        // Generous: the scan of a dense card peaks near 0.35 GB.
        EXPECT_LT(r.peakKiB, 1L << 20) << "peak memory under 1 GiB";
        peaks.push_back(r.peakKiB);
        fs::remove(image);
    }
    // Eight times the disk: no more memory than a margin for the allocator's moods.
    EXPECT_LT(peaks[1], peaks[0] + (64L << 10))
        << "peak " << peaks[0] << " KiB on 1 GiB, " << peaks[1] << " KiB on 8 GiB";
}
