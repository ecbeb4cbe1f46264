// What a new user gets from `quarrix-cli scan IMAGE --output DIR` and nothing else, on the cards such a
// user brings (see tests/fixtures/user_cards.h): every photo on the card back pixel for pixel, none
// twice, nothing that is not one of its photos, files named after the photo's start sector, exit 0.
//
// The program run is QUARRIX_TEST_CLI when set (to check another build: it is not overridden by
// ctest's environment), else QUARRIX_CLI, else the quarrix-cli of the build tree the test lies in:
//   QUARRIX_TEST_CLI=/path/to/quarrix-cli ctest --test-dir build -R bare_command
// QUARRIX_KEEP_CARDS=1 keeps the cards and what was saved, and says where.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/real_photos.h"
#include "tests/fixtures/user_cards.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

// One row per card: what it needs of the program, for the failure to name.
struct CardRow {
    const char* card;
    const char* needs;
};

const CardRow kCards[] = {
    {"mbr-fat32",
     "a whole disk scanned by its partition (MBR), the 100 MB default size limit (12-30 MB photos), "
     "deleted photos"},
    {"gpt-fat32-exfat", "a whole disk scanned partition by partition (GPT; FAT32 and exFAT)"},
    {"zeroed-boot", "the vote's geometry when the boot sector is gone"},
    {"raw-dump",
     "the vote's geometry when there never was a boot record (start brought down by whole blocks)"},
    {"fat16-root1024", "FAT16 boot records with a root directory of 1024 entries"},
    {"progressive", "progressive JPEGs (with and without restart markers), no photo under two names"},
    {"below-minimum", "no photo under two names: a refused start stays inside its own file"},
    {"fragmented", "reassembly on by default"},
};

void PrintTo(const CardRow& row, std::ostream* os) {
    *os << row.card;
}

// What a photo of each kind needs, to say beside a problem with it.
std::string kindNeeds(const std::string& kind) {
    static const std::map<std::string, std::string> needs = {
        {"large", "the 100 MB default size limit"},
        {"progressive", "progressive JPEGs"},
        {"progressive-restart", "progressive JPEGs with restart markers"},
        {"below-minimum", "no photo under two names"},
        {"fragmented", "reassembly on by default"},
        {"deleted", "deleted photos found like live ones"},
    };
    const auto it = needs.find(kind);
    return it == needs.end() ? "" : " [" + it->second + "]";
}

std::string testCli() {
    if (const char* p = std::getenv("QUARRIX_TEST_CLI"); p && *p) return p;
    if (!cli().empty()) return cli();
    // Run by hand from the build tree: the quarrix-cli built beside this test.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? "" : (self.parent_path().parent_path() / "app" / "quarrix-cli").string();
}

// The build tree's scratch folder, so that the cards lie on the build's disk, not in a small /tmp.
std::string scratchRoot() {
    const char* b = std::getenv("QUARRIX_BUILD_DIR");
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::string root = b && *b ? std::string(b) + "/tmp"
                       : !ec   ? (self.parent_path().parent_path() / "tmp").string()
                               : fs::temp_directory_path().string();
    fs::create_directories(root, ec);
    return root;
}

std::string lastLines(const std::string& text, std::size_t n) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

class BareCommand : public ::testing::TestWithParam<CardRow> {
protected:
    void SetUp() override {
        if (testCli().empty() || ::access(testCli().c_str(), X_OK) != 0)
            GTEST_SKIP() << "no quarrix-cli: set QUARRIX_TEST_CLI or QUARRIX_CLI";
        std::string tmpl = scratchRoot() + "/bare-command-XXXXXX";
        if (!::mkdtemp(tmpl.data())) GTEST_SKIP() << "cannot make a scratch folder under " << scratchRoot();
        dir_ = tmpl;
    }
    void TearDown() override {
        if (dir_.empty()) return;
        if (std::getenv("QUARRIX_KEEP_CARDS")) {
            std::printf("kept: %s\n", dir_.c_str());
            return;
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_P(BareCommand, BringsBackEveryPhotoOnceAndNothingElse) {
    const CardRow row = GetParam();
    std::string why;
    const RealPhotos* photos = realPhotos(&why);
    if (!photos) GTEST_SKIP() << why;
    UserCard card;
    if (!makeUserCard(*photos, row.card, dir_, card, &why)) GTEST_SKIP() << why;
    const std::string tag = std::string("[") + row.card + "] ";

    // Exactly what a new user types. The output folder does not exist yet, as it usually does not.
    const std::string out = dir_ + "/recovered";
    std::string log;
    const int code =
        runCommand("timeout 600 " + q(testCli()) + " scan " + q(card.image) + " --output " + q(out), &log);

    const std::vector<SavedPhoto> saved = savedPhotos(out);
    const std::vector<Problem> problems =
        recoveryProblems(card, saved, partialSectors(log), orphanSectors(log));
    std::map<std::string, int> byCheck;
    std::ostringstream what;
    for (const Problem& p : problems) {
        ++byCheck[p.check];
        what << "  " << p.check << ": " << p.text << kindNeeds(p.photoKind) << "\n";
    }
    int must = 0;
    for (const UserPhoto& p : card.photos) must += p.mustReturn;
    std::ostringstream summary;
    summary << tag << "exit " << code << ", " << saved.size() << " file(s) saved for " << must
            << " photo(s) that must come back: " << byCheck["missing"] << " missing, " << byCheck["twice"]
            << " twice, " << byCheck["stray"] << " not a photo of the card, " << byCheck["misnamed"]
            << " misnamed";
    std::printf("%s\n", summary.str().c_str());
    EXPECT_TRUE(code == 0 && problems.empty()) << summary.str() << "\n"
                                               << tag << card.about << "\n"
                                               << tag << "needs " << row.needs << "\n"
                                               << what.str() << "the program said (last lines):\n"
                                               << lastLines(log, 6);
}

INSTANTIATE_TEST_SUITE_P(bare_command, BareCommand, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<CardRow>& info) {
                             std::string name = info.param.card;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
