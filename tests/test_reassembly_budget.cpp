// Reassembly keeps to its budgets whatever the headers on a card claim: the process stays under the
// memory budget on a card of headers claiming 65535 x 65535 and on one of thousands of broken real
// headers, and the work per broken photo does not grow with their number.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "engine/reassembly/reassembly.h"
#include "tests/fixtures/budget_cards.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/memory_block_source.h"

using namespace quarrix;
using namespace quarrix::fixtures;

namespace {

struct ChildRun {
    int code = -1;
    long peakKiB = 0;
    std::string output;
};

// The program on the card as a user runs it, as a child of its own: its peak memory is its own.
ChildRun scanChild(const std::string& image, const std::string& out) {
    ChildRun r;
    const std::string log = out + ".log";
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string program = cli();
        std::freopen(log.c_str(), "w", stdout);
        dup2(fileno(stdout), 2);
        execl(program.c_str(), program.c_str(), "scan", image.c_str(), "--output", out.c_str(), "--no-report",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.peakKiB = usage.ru_maxrss;
    const auto text = readFileBytes(log);
    r.output.assign(text.begin(), text.end());
    return r;
}

}  // namespace

// AddressSanitizer's shadow memory and quarantine about double what a scan holds: the budget is the
// release build's, and the sanitizer build checks only that it stays within twice that.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemorySlack = 2;
#else
constexpr long kMemorySlack = 1;
#endif

TEST(ReassemblyBudget, CardsOfHugeAndOfManyHeadersStayUnderTheMemoryBudget) {
    const auto photos = budgetPhotos(4);
    if (photos.empty() || cli().empty()) GTEST_SKIP() << "real photographs or the program unavailable";
    struct Case {
        const char* name;
        BudgetCard card;
        const char* why;  // what the message must give as the reason
    };
    const Case cases[] = {
        // Unbudgeted, these took 17.8 GB (until the kernel killed the scan) and 4.6 GB.
        {"50 headers of 65535 x 65535 on a 1 MiB card", hugeHeaderCard(photos, 50, 1u << 20),
         "50 whose frames are too large"},
        {"5,000 broken real headers", manyHeadersCard(photos, 5000, 16 * 1024), "beyond its memory budget"},
    };
    const long budgetKiB = static_cast<long>(ReassemblyOptions::defaultMemoryBudget() >> 10) * kMemorySlack;
    TempDir dir;
    for (const Case& c : cases) {
        const std::string image = dir.file("card.img");
        ASSERT_TRUE(writeFileBytes(image, c.card.image));
        const ChildRun r = scanChild(image, dir.file("out"));
        EXPECT_EQ(r.code, 0) << c.name << "\n" << r.output;
        EXPECT_LT(r.peakKiB, budgetKiB) << c.name << ": peak " << (r.peakKiB >> 10) << " MiB";
        // One message, with how many and why.
        EXPECT_NE(r.output.find(c.why), std::string::npos) << c.name << "\n" << r.output;
        EXPECT_EQ(r.output.find("left photos as the walk found them"),
                  r.output.rfind("left photos as the walk found them"))
            << c.name;
        std::filesystem::remove_all(dir.file("out"));
    }
}

// The work on a broken photo is set by what lies around it, never by how many others there are: on
// cards of 100 to 5,000 broken headers of real photos, each photo is searched once and decodes as
// many candidates whatever the count, and none beyond the work budget.
TEST(ReassemblyBudget, WorkPerBrokenPhotoStaysFlatFrom100To5000) {
    const auto photos = budgetPhotos(4, true);
    if (photos.empty()) GTEST_SKIP() << "real photographs unavailable";
    constexpr std::size_t kBlock = 4096, kSlot = 16 * 1024;
    struct Layout {
        const char* name;
        std::size_t freeTail;  // bytes of random data at the end of each slot: free blocks to search
    };
    const Layout layouts[] = {{"headers back to back", 0}, {"a free block of noise after each", kBlock}};
    for (const Layout& layout : layouts) {
        std::vector<double> perPhoto;
        for (int count : {100, 1000, 5000}) {
            BudgetCard card = manyHeadersCard(photos, count, kSlot);
            std::mt19937 rng(7);
            if (layout.freeTail)
                for (std::int64_t at : card.starts)
                    for (std::size_t i = kSlot - layout.freeTail; i < kSlot; ++i)
                        card.image[static_cast<std::size_t>(at) + i] = static_cast<std::uint8_t>(rng());
            MemoryBlockSource source(kBlock, static_cast<std::int64_t>(card.image.size() / kBlock));
            std::memcpy(source.block(0), card.image.data(), card.image.size());
            ClaimedBlocks claimed;
            claimed.resize(source.blockCount());
            ReassemblyOptions options;
            // The whole card is in the window at 100 as at 5,000 only if the window is small: what
            // is compared is the work the count adds, with the window the same.
            options.windowBytes = 64 * 1024;
            Reassembler r(source, claimed, options);
            int opened = 0;
            for (std::size_t k = 0; k < card.starts.size(); ++k) {
                const auto& jpeg = photos[k % photos.size()];
                ScanLayout l;
                ASSERT_EQ(parseScanLayout(jpeg.data(), jpeg.size(), l), LayoutResult::Ok);
                PhotoStart start;
                start.startBlock = card.starts[k] / static_cast<std::int64_t>(kBlock);
                start.header.assign(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(l.headerEnd));
                start.dataOffset = static_cast<std::int64_t>(l.headerEnd);
                if (r.open(start) >= 0) ++opened;
            }
            ASSERT_TRUE(r.resolve());
            const ReassemblyStats& s = r.stats();
            ASSERT_GT(opened, 0);
            EXPECT_LE(s.searches, opened) << layout.name << " at " << count;
            EXPECT_EQ(s.overWork, 0) << layout.name << " at " << count;
            EXPECT_EQ(s.heldBytes, 0) << "resolved photos keep no state";
            perPhoto.push_back(static_cast<double>(s.candidateDecodes) / opened);
        }
        for (std::size_t i = 1; i < perPhoto.size(); ++i)
            EXPECT_LE(perPhoto[i], perPhoto[0] * 1.1 + 0.5)
                << layout.name << ": candidate decodes per photo " << perPhoto[0] << " at 100, "
                << perPhoto[i] << " later";
    }
}

// A card of small real photos, each damaged by a run of random bytes in its middle: no piece can
// follow any break, so every photo searches until it gives up. Its work must follow its own size,
// not the window a large photo needs (it took 24.5 s for 400 photos of ~85 KB, where a clean card
// reads at 600 MB/s).
TEST(ReassemblyBudget, WorkOnADamagedSmallPhotoFollowsItsSize) {
    const auto photos = budgetPhotos(8, true);
    if (photos.size() < 2) GTEST_SKIP() << "real photographs unavailable";
    constexpr std::size_t kBlock = 512, kDamage = 2048;
    constexpr int kCount = 48;
    std::vector<std::uint8_t> image;
    std::vector<std::int64_t> starts;
    std::int64_t photoBlocks = 0;
    std::mt19937 rng(11);
    for (int k = 0; k < kCount; ++k) {
        std::vector<std::uint8_t> jpeg = photos[static_cast<std::size_t>(k) % photos.size()];
        for (std::size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + kDamage; ++i)
            jpeg[i] = static_cast<std::uint8_t>(rng());
        starts.push_back(static_cast<std::int64_t>(image.size()));
        image.insert(image.end(), jpeg.begin(), jpeg.end());
        image.resize((image.size() + kBlock - 1) / kBlock * kBlock);
        photoBlocks += static_cast<std::int64_t>((jpeg.size() + kBlock - 1) / kBlock);
    }
    MemoryBlockSource source(kBlock, static_cast<std::int64_t>(image.size() / kBlock));
    std::memcpy(source.block(0), image.data(), image.size());
    ClaimedBlocks claimed;
    claimed.resize(source.blockCount());
    Reassembler r(source, claimed);  // the defaults a scan runs with
    int opened = 0;
    for (int k = 0; k < kCount; ++k) {
        const auto& jpeg = photos[static_cast<std::size_t>(k) % photos.size()];
        ScanLayout l;
        ASSERT_EQ(parseScanLayout(jpeg.data(), jpeg.size(), l), LayoutResult::Ok);
        PhotoStart start;
        start.startBlock = starts[static_cast<std::size_t>(k)] / static_cast<std::int64_t>(kBlock);
        start.header.assign(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(l.headerEnd));
        start.dataOffset = static_cast<std::int64_t>(l.headerEnd);
        if (r.open(start) >= 0) ++opened;
    }
    ASSERT_EQ(opened, kCount);
    ASSERT_TRUE(r.resolve());
    for (int k = 0; k < kCount; ++k) EXPECT_FALSE(r.completed(k)) << "photo " << k << " passed off as whole";
    // A few decodes for every block of the photos and a constant each: before, a photo decoded
    // every free block of 8 MiB around each break, trials included.
    const double perPhoto = static_cast<double>(r.stats().candidateDecodes) / kCount;
    const double blocksPerPhoto = static_cast<double>(photoBlocks) / kCount;
    EXPECT_LE(perPhoto, 16 * blocksPerPhoto + 4096)
        << perPhoto << " candidate decodes per photo of " << blocksPerPhoto << " blocks";
}
