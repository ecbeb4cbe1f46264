// The saved files' digests made many at once agree with those made file by file.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "report/digests.h"

using namespace quarrix;

TEST(DigestBatch, ManyFilesAtOnceGiveTheDigestsOfEachAlone) {
    // Lengths about the padding edges and photo sizes, more files than lanes, so that lanes free up
    // at different times and are filled again.
    const std::vector<std::size_t> lengths = {
        0,  1,      55,  56,     63, 64,    65, 119,   120, 4096, 1 << 20, (3 << 20) + 37,
        17, 600000, 128, 900001, 5,  70000, 2,  333333};
    std::mt19937 rng(3);
    std::vector<std::vector<std::uint8_t>> files;
    for (std::size_t n : lengths) {
        std::vector<std::uint8_t> f(n);
        for (auto& b : f) b = static_cast<std::uint8_t>(rng());
        files.push_back(std::move(f));
    }
    const auto batch = report::digestBatch();
    ASSERT_GE(batch->lanes(), 1u);
    std::map<std::uint64_t, FileDigests> got;
    std::size_t next = 0;
    std::vector<std::pair<std::uint64_t, FileDigests>> done;
    while (next < files.size() || batch->active() > 0) {
        while (next < files.size() && batch->active() < batch->lanes()) {
            batch->start(next, files[next].data(), files[next].size());
            ++next;
        }
        done.clear();
        batch->advance(done);
        for (auto& [tag, d] : done) {
            EXPECT_FALSE(got.count(tag)) << "file " << tag << " handed back twice";
            got[tag] = d;
        }
    }
    ASSERT_EQ(got.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileDigests want = report::digestsOf(files[i].data(), files[i].size());
        EXPECT_EQ(got[i].sha256, want.sha256) << "file " << i << " of " << files[i].size() << " bytes";
        EXPECT_EQ(got[i].md5, want.md5) << "file " << i << " of " << files[i].size() << " bytes";
    }
}
