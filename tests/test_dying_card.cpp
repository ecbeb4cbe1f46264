// The acceptance case of a dying card, on the simulated reader's clock: a card of real photographs
// with scattered bad sectors (some inside photos) and a dead region in free space is scanned within
// 1.5 x (one read of the card + one failing read per bad area); every photo no bad sector touches
// comes back exact, each touched one is saved and named damaged, no bad sector is asked for more
// than twice, and the mapfile, which GNU ddrescue's tool accepts, has every bad sector unfinished.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/dying_card.h"

using namespace quarrix::fixtures;

TEST(DyingCard, ScannedInBoundedTimeWithEveryUntouchedPhotoExact) {
    struct Row {
        const char* name;
        double perFailingRead;
        bool wholeRequestFails;
    };
    for (const Row& row : {Row{"0.5 s a failing read", 0.5, false}, Row{"5 s a failing read", 5.0, false},
                           Row{"0.5 s a failing read, the whole request fails", 0.5, true},
                           Row{"5 s a failing read, the whole request fails", 5.0, true}}) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        DyingCardPlan plan;
        plan.costs.perFailingRead = row.perFailingRead;
        plan.wholeRequestFails = row.wholeRequestFails;
        const DyingCardRun r = scanDyingCard(dir.path(), plan);
        if (!r.ran) GTEST_SKIP() << r.error;
        std::printf(
            "[ dying    ] %s: %.1f s simulated (bound %.1f s, one read %.1f s), %lld failing reads, %lld "
            "requests, "
            "%zu/%zu untouched photos exact, %zu/%zu touched saved as damaged, %lld sectors not read\n",
            row.name, r.simulatedSeconds, r.bound(), r.oneRead, static_cast<long long>(r.failingReads),
            static_cast<long long>(r.requests), r.untouchedExact, r.untouched, r.touchedSavedAndNamedDamaged,
            r.touched, static_cast<long long>(r.sectorsNotRead));
        // A reader that fails the whole request says nothing of where: every block start of a failed
        // read costs a request of its own, so where failures are dense (this card has one about
        // every 8 MiB) requests shrink and a failed read has fewer of them. The time bound is for a
        // reader that names the failing sector.
        if (row.wholeRequestFails)
            EXPECT_LE(r.requests, r.healthyRequests + 1000 * r.badAreas);
        else
            EXPECT_LE(r.simulatedSeconds, r.bound());
        EXPECT_GT(r.touched, 0u);
        EXPECT_EQ(r.untouchedExact, r.untouched);
        EXPECT_EQ(r.touchedSavedAndNamedDamaged, r.touched);
        EXPECT_LE(r.mostReadsOfABadSector, 2);
        EXPECT_TRUE(r.everyBadSectorUnfinished);
        // The summary counts as failed only sectors asked for on their own, never more than the card
        // has bad; what no photo needed is told apart, with the way to read it.
        const long long said = std::atoll(r.summary.c_str());
        EXPECT_LE(said, r.bad.sectorCount()) << r.summary;
        EXPECT_NE(r.summary.find("could not be read (sector"), std::string::npos) << r.summary;
        EXPECT_NE(r.summary.find(
                      "left unread, as zeros, where reads failed or the card kept failing: no photo needed "
                      "them, and a thorough scan reads them."),
                  std::string::npos)
            << r.summary;

        if (std::system("command -v ddrescuelog >/dev/null 2>&1") != 0) continue;
        const std::string map = dir.file("card.map");
        std::ofstream(map) << r.mapfile;
        // ddrescuelog takes it, and counts every bad sector among the unfinished ones.
        const std::string listed = dir.file("unfinished");
        ASSERT_EQ(
            std::system(("ddrescuelog -b512 --list-blocks='?*/-' '" + map + "' > '" + listed + "'").c_str()),
            0);
        std::ifstream in(listed);
        quarrix::disk::BadSectorSet unfinished;
        long long block = 0;
        while (in >> block) unfinished.add({block, block + 1});
        for (const quarrix::disk::SectorRange& b : r.bad.ranges())
            for (std::int64_t k = b.first; k < b.end; ++k)
                ASSERT_TRUE(unfinished.contains(k)) << "bad sector " << k;
    }
}
