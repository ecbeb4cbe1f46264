// The report of a command-line scan or save: well-formed DFXML whose byte runs rebuild every saved
// file from the image and whose hashes are the files'; written also when the scan is cancelled;
// added to by later saves into the same folder, and never written over another source's report.
// And the JSON lines of scan --json.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "report/json.h"
#include "report/text.h"
#include "tests/fixtures/card_builder.h"
#include "tests/fixtures/cli_path.h"
#include "tests/fixtures/cli_run.h"
#include "tests/fixtures/real_photos.h"

using namespace quarrix::fixtures;
namespace fs = std::filesystem;

namespace {

// One stretch of a saved file: either len bytes read from the image, or len copies of one fill
// byte. The has flags record whether the attribute was there, because 0 is a valid offset and a
// valid fill value. img counts from the start of the image and fs from the start of the volume.
struct ByteRun {
    std::uint64_t fileOffset = 0, len = 0;
    bool hasImg = false, hasFill = false;
    std::uint64_t img = 0, fs = 0;
    unsigned fill = 0;
};
struct FileObject {
    std::string name, sha256, md5;
    std::uint64_t size = 0;
    std::vector<ByteRun> runs;
};
// The default value stands for a report that could not be parsed, so callers check ok before they
// trust empty strings or an empty file list.
struct ParsedReport {
    bool ok = false;
    std::string outcome, commandLine;
    std::uint64_t volumeOffset = 0;
    std::vector<FileObject> files;
};

const xmlNode* kid(const xmlNode* n, const char* name) {
    for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0)
            return c;
    return nullptr;
}
std::string text(const xmlNode* n) {
    if (!n) return "";
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = reinterpret_cast<const char*>(c);
    xmlFree(c);
    return s;
}
bool prop(const xmlNode* n, const char* name, std::string& out) {
    xmlChar* c = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!c) return false;
    out = reinterpret_cast<const char*>(c);
    xmlFree(c);
    return true;
}

ParsedReport parseReport(const std::string& path) {
    ParsedReport r;
    xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
    if (!doc) return r;
    const xmlNode* root = xmlDocGetRootElement(doc);
    const xmlNode* creator = kid(root, "creator");
    r.outcome = text(kid(creator, "outcome"));
    r.commandLine = text(kid(kid(creator, "execution_environment"), "command_line"));
    const xmlNode* volume = kid(root, "volume");
    std::string v;
    if (volume && prop(volume, "offset", v)) r.volumeOffset = std::stoull(v);
    for (const xmlNode* fo = volume ? volume->children : nullptr; fo; fo = fo->next) {
        if (fo->type != XML_ELEMENT_NODE ||
            std::strcmp(reinterpret_cast<const char*>(fo->name), "fileobject"))
            continue;
        FileObject f;
        f.name = text(kid(fo, "filename"));
        f.size = std::stoull(text(kid(fo, "filesize")));
        for (const xmlNode* b = kid(kid(fo, "byte_runs"), "byte_run"); b; b = b->next) {
            if (b->type != XML_ELEMENT_NODE) continue;
            ByteRun run;
            prop(b, "file_offset", v);
            run.fileOffset = std::stoull(v);
            prop(b, "len", v);
            run.len = std::stoull(v);
            if ((run.hasImg = prop(b, "img_offset", v))) run.img = std::stoull(v);
            if (prop(b, "fs_offset", v)) run.fs = std::stoull(v);
            if ((run.hasFill = prop(b, "fill", v))) run.fill = static_cast<unsigned>(std::stoul(v));
            f.runs.push_back(run);
        }
        for (const xmlNode* h = fo->children; h; h = h->next) {
            if (h->type != XML_ELEMENT_NODE ||
                std::strcmp(reinterpret_cast<const char*>(h->name), "hashdigest"))
                continue;
            prop(h, "type", v);
            (v == "sha256" ? f.sha256 : f.md5) = text(h);
        }
        r.files.push_back(f);
    }
    xmlFreeDoc(doc);
    r.ok = root != nullptr;
    return r;
}

// The hash as the system's own tool prints it.
std::string toolHash(const char* tool, const std::string& path) {
    // The file goes in on standard input, so the tool prints the hash, a space and a dash. With a
    // file name as argument, sha256sum and md5sum put a backslash before the hash when the name
    // holds one, as the folder in the JSON test does.
    std::string out;
    if (runCommand(std::string(tool) + " <" + q(path), &out) != 0) return "";
    return out.substr(0, out.find(' '));
}

// xmllint gives a judgement from outside this program. Where it is not installed, parsing with
// libxml2 has to do.
bool wellFormed(const std::string& path) {
    if (findTool("xmllint").empty()) return parseReport(path).ok;
    return runCommand("xmllint --noout " + q(path)) == 0;
}

// The match on .JPG is exact, which leaves out report.xml and its like. A set makes the comparison
// with the report independent of the order in which the directory is listed.
std::set<std::string> jpegsIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".JPG") out.insert(e.path().filename().string());
    return out;
}

// Every file of the report is in the folder, rebuilds from the image by its runs, and has the
// hashes sha256sum and md5sum give; every photo in the folder is in the report.
void checkAgainstImage(const ParsedReport& r, const std::string& folder, const std::string& image) {
    // An ASSERT leaves this helper only, not the test that called it, so the caller's later checks
    // still run after a failure here.
    ASSERT_TRUE(r.ok);
    std::set<std::string> named;
    for (const FileObject& f : r.files) {
        SCOPED_TRACE(f.name);
        named.insert(f.name);
        const std::string path = folder + "/" + f.name;
        const std::vector<std::uint8_t> bytes = readFileBytes(path);
        EXPECT_EQ(f.size, bytes.size());
        ASSERT_FALSE(f.runs.empty());
        std::vector<std::uint8_t> rebuilt;
        for (const ByteRun& run : f.runs) {
            // Each run must start where the bytes so far end: after runs of 4096 and 100 bytes the
            // next file_offset has to be 4196. That rules out holes, overlaps and runs out of
            // order.
            EXPECT_EQ(run.fileOffset, rebuilt.size());
            // Two flags that differ mean exactly one source per run, image or fill, not both and
            // not neither.
            EXPECT_NE(run.hasImg, run.hasFill);
            if (run.hasImg) {
                // Ties the two offsets together. With a partition at sector 2048 the volume offset
                // is 1048576, so a run at fs_offset 4096 must have img_offset 1052672.
                EXPECT_EQ(run.img, run.fs + r.volumeOffset);
                const std::vector<std::uint8_t> piece = readFileRange(image, run.img, run.len);
                rebuilt.insert(rebuilt.end(), piece.begin(), piece.end());
            } else {
                rebuilt.insert(rebuilt.end(), run.len, static_cast<std::uint8_t>(run.fill));
            }
        }
        EXPECT_TRUE(rebuilt == bytes) << "the runs do not rebuild the file";
        EXPECT_EQ(f.sha256, toolHash("sha256sum", path));
        EXPECT_EQ(f.md5, toolHash("md5sum", path));
    }
    // Equality works both ways: it fails on a photo the report leaves out as well as on a reported
    // file that is not in the folder.
    EXPECT_EQ(named, jpegsIn(folder));
}

// Skips in SetUp keep the test bodies from running without the program or the photographs, so the
// bodies use both without asking. GoogleTest makes a new fixture object for each test, so each has
// its own dir.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (cli().empty() || ::access(cli().c_str(), X_OK) != 0) GTEST_SKIP() << "QUARRIX_CLI is not set";
        photos = realPhotos(&why);
        if (!photos) GTEST_SKIP() << why;
    }
    // Asks for i + 1 photos and takes the last of them. When fewer are found the result is an
    // empty vector, which a caller that computes cut points from the size has to rule out first.
    std::vector<std::uint8_t> photo(std::size_t i, std::uint64_t minBytes = 100000) {
        const auto picked = pickPhotos(*photos, 64u << 20, i + 1, minBytes, 1500000);
        return picked.size() > i ? readFileBytes(picked[i].path) : std::vector<std::uint8_t>{};
    }
    TempDir dir;
    std::string why;
    const RealPhotos* photos = nullptr;
};

// Has to agree with the cards built as CardBuilder(size, 100, 8): cluster 0 begins at sector 100,
// byte 51200, and a cluster is 8 sectors or 4096 bytes. Tests with another layout pass their own
// options.
const std::string kGeometry = " --start-sector 100 --block-size 8";

TEST_F(ReportTest, ScanReportRebuildsEveryFileOfARawCard) {
    CardBuilder card(24u << 20, 100, 8);
    std::uint64_t next = 1;
    card.place(next, photo(0));
    next = card.place(next + 400, photo(1)).endCluster + 2;
    for (GapKind gap :
         {GapKind::ZeroRun, GapKind::FatDirectory, GapKind::RepeatedByte, GapKind::ForeignJpeg}) {
        const Placement at =
            card.placeSplit(next, photo(2 + static_cast<std::size_t>(gap)), 4, gap, photo(0));
        ASSERT_GT(at.size, 0u);
        next = at.endCluster + 2;
    }
    const std::string img = dir.file("card.img"), out = dir.file("out");
    ASSERT_TRUE(card.writeFile(img));
    const CliRun r = runCli("scan " + q(img) + " --output " + q(out) + kGeometry + " --repair --gap-carving");
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(wellFormed(out + "/report.xml"));
    const ParsedReport rep = parseReport(out + "/report.xml");
    EXPECT_EQ(rep.outcome, "completed");
    EXPECT_NE(rep.commandLine.find(" --repair --gap-carving"), std::string::npos) << rep.commandLine;
    EXPECT_GE(rep.files.size(), 6u);
    std::size_t split = 0;
    for (const FileObject& f : rep.files) {
        std::size_t fromImage = 0;
        for (const ByteRun& run : f.runs) fromImage += run.hasImg;
        split += fromImage >= 2;
    }
    EXPECT_GE(split, 4u) << "each split photo has a run on either side of its gap";
    checkAgainstImage(rep, out, img);
}

TEST_F(ReportTest, ImageOffsetsCountFromTheStartOfAPartitionedImage) {
    if (!haveFatTools()) GTEST_SKIP() << "mkfs.vfat/mcopy not installed";
    std::vector<CardFile> files;
    for (std::size_t i = 0; i < 3; ++i)
        files.push_back({"IMG_000" + std::to_string(i) + ".JPG", photo(i, 200000)});
    Fat32Options o;
    o.sizeMB = 300;
    o.sectorsPerCluster = 8;
    o.partitionStart = 2048;
    const std::string img = dir.file("disk.img"), out = dir.file("out");
    const FatCard card = makeFat32Card(img, o, files);
    ASSERT_TRUE(card.made) << card.error;
    const CliRun r =
        runCli("scan " + q(img) + " --partition 1 --output " + q(out) + " --min-resolution 0 --repair");
    ASSERT_EQ(r.code, 0) << r.out;
    const ParsedReport rep = parseReport(out + "/report.xml");
    EXPECT_EQ(rep.volumeOffset, 2048u * 512);
    ASSERT_EQ(rep.files.size(), 3u) << r.out;
    checkAgainstImage(rep, out, img);
}

// Reassembled photos are pieces from anywhere on the card, the last one even before the first.
TEST_F(ReportTest, ReassembledFilesRebuildFromTheirPieces) {
    CardBuilder card(24u << 20, 64, 8);
    constexpr std::size_t kBlock = 4096;
    std::mt19937 rng(5);
    auto noise = [&](std::uint64_t block, std::uint64_t n) {
        std::vector<std::uint8_t> b(n * kBlock);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        card.write(card.clusterOffset(block), b);
    };
    auto piece = [&](const std::vector<std::uint8_t>& p, std::size_t from, std::size_t to,
                     std::uint64_t block) {
        card.write(card.clusterOffset(block),
                   std::vector<std::uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(from),
                                             p.begin() + static_cast<std::ptrdiff_t>(to)));
    };
    const std::vector<std::uint8_t> a = photo(0, 150000), b = photo(1, 150000);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    std::uint64_t next = 1;
    const std::size_t cutA = a.size() / 2 / kBlock * kBlock;
    piece(a, 0, cutA, next);
    next += cutA / kBlock;
    noise(next, 4);
    next += 4;
    piece(a, cutA, a.size(), next);
    next += card.clustersFor(a.size() - cutA) + 2;
    const std::size_t cutB = b.size() / 2 / kBlock * kBlock;
    piece(b, cutB, b.size(), next);  // the second half first
    next += card.clustersFor(b.size() - cutB) + 3;
    piece(b, 0, cutB, next);
    next += cutB / kBlock;
    noise(next, 2);
    const std::string img = dir.file("card.img"), out = dir.file("out");
    ASSERT_TRUE(card.writeFile(img));
    const CliRun r = runCli("scan " + q(img) + " --output " + q(out) +
                            " --start-sector 64 --block-size 8 --entropy 1.0:8.0 --reassemble");
    ASSERT_EQ(r.code, 0) << r.out;
    const ParsedReport rep = parseReport(out + "/report.xml");
    checkAgainstImage(rep, out, img);
    const std::string text = [&] {
        const auto bytes = readFileBytes(out + "/report.xml");
        return std::string(bytes.begin(), bytes.end());
    }();
    std::size_t reassembled = 0;
    for (std::size_t at = 0; (at = text.find("<q:reassembled>1<", at)) != std::string::npos; ++at)
        ++reassembled;
    EXPECT_EQ(reassembled, 2u) << r.out;
}

// A scan cut short by Ctrl-C still leaves the report of what it saved until then.
TEST_F(ReportTest, CancelledScanReportsTheFilesSavedSoFar) {
    CardBuilder card(400u << 20, 100, 8);
    for (std::uint64_t i = 0; i < 12; ++i) card.place(1 + i * 8000, photo(i % 6));
    const std::string img = dir.file("card.img"), out = dir.file("out");
    ASSERT_TRUE(card.writeFile(img));

    int pipeFd[2];
    ASSERT_EQ(::pipe(pipeFd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(pipeFd[1], 1);
        ::close(pipeFd[0]);
        ::execl(cli().c_str(), cli().c_str(), "scan", img.c_str(), "--output", out.c_str(), "--start-sector",
                "100", "--block-size", "8", "--threads", "1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    // The first saved file's name on standard output, then Ctrl-C.
    char c = 0;
    while (::read(pipeFd[0], &c, 1) == 1 && c != '\n') {
    }
    ::kill(pid, SIGINT);
    while (::read(pipeFd[0], &c, 1) == 1) {
    }
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 130) << "the scan ended before Ctrl-C reached it";
    ASSERT_TRUE(wellFormed(out + "/report.xml"));
    const ParsedReport rep = parseReport(out + "/report.xml");
    EXPECT_EQ(rep.outcome, "cancelled");
    EXPECT_GE(rep.files.size(), 1u);
    EXPECT_LT(rep.files.size(), 12u);
    checkAgainstImage(rep, out, img);
    for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(e.path().extension() == ".tmp", false);
}

TEST_F(ReportTest, SavesAddToTheReportOfTheirSourceAndLeaveOthersAlone) {
    CardBuilder card(16u << 20, 100, 8);
    std::vector<std::int64_t> sectors;
    for (std::uint64_t i = 0; i < 3; ++i) sectors.push_back(card.place(1 + i * 600, photo(i)).startSector);
    const std::string img = dir.file("card.img"), other = dir.file("other.img");
    ASSERT_TRUE(card.writeFile(img));
    ASSERT_TRUE(card.writeFile(other));
    const std::string s0 = std::to_string(sectors[0]), s1 = std::to_string(sectors[1]),
                      s2 = std::to_string(sectors[2]);

    struct Case {
        const char* name;
        std::string before;      // a report.xml already in the folder: "" none, or a command making it
        std::string reportFile;  // where this save's report must go
        std::size_t files;       // files it must name
        bool untouched;          // report.xml keeps its bytes
    };
    const std::vector<Case> cases = {
        {"a fresh folder", "", "report.xml", 1, false},
        {"an earlier save of the same card", "save " + q(img) + " " + s1 + " " + s2, "report.xml", 3, false},
        {"the same file saved again", "save " + q(img) + " " + s0, "report.xml", 1, false},
        {"another card's report", "save " + q(other) + " " + s1, "report-1.xml", 1, true},
        {"a file that is no report", "text", "report-1.xml", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.file(std::string("out-") + std::to_string(&c - cases.data()));
        if (c.before == "text") {
            fs::create_directories(out);
            ASSERT_TRUE(writeFileBytes(out + "/report.xml", {'h', 'i', '\n'}));
        } else if (!c.before.empty()) {
            ASSERT_EQ(runCli(c.before + " --output " + q(out) + kGeometry).code, 0);
        }
        const std::vector<std::uint8_t> earlier = fs::exists(out + "/report.xml")
                                                      ? readFileBytes(out + "/report.xml")
                                                      : std::vector<std::uint8_t>{};
        const CliRun r = runCli("save " + q(img) + " " + s0 + " --output " + q(out) + kGeometry);
        ASSERT_EQ(r.code, 0) << r.out;
        const ParsedReport rep = parseReport(out + "/" + c.reportFile);
        ASSERT_TRUE(rep.ok) << r.out;
        EXPECT_EQ(rep.files.size(), c.files);
        if (c.untouched) {
            EXPECT_EQ(readFileBytes(out + "/report.xml"), earlier);
            EXPECT_NE(r.out.find("left as it is, this report goes to"), std::string::npos) << r.out;
        }
    }

    // A --report file that is another's is refused before anything is read or written.
    const std::string theirs = dir.file("theirs.xml");
    ASSERT_TRUE(writeFileBytes(theirs, {'<', 'x', '/', '>'}));
    const CliRun r = runCli("save " + q(img) + " " + s0 + " --output " + q(dir.file("refused")) +
                            " --report " + q(theirs) + kGeometry);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(readFileBytes(theirs), (std::vector<std::uint8_t>{'<', 'x', '/', '>'}));
    EXPECT_FALSE(fs::exists(dir.file("refused") + "/ " + s0 + ".JPG"));
}

TEST_F(ReportTest, JsonLinesAreAllThatStandardOutputHolds) {
    CardBuilder card(16u << 20, 100, 8);
    for (std::uint64_t i = 0; i < 3; ++i) card.place(1 + i * 600, photo(i));
    const std::string img = dir.file("card.img");
    ASSERT_TRUE(card.writeFile(img));
    // A folder name that needs escaping in JSON.
    const std::string out = dir.file("say \"cheese\"\\now");
    for (bool list : {false, true}) {
        SCOPED_TRACE(list ? "--list" : "saving");
        const std::string lines = dir.file(list ? "list.json" : "save.json");
        const CliRun r = runCli("scan " + q(img) + (list ? std::string(" --list") : " --output " + q(out)) +
                                    kGeometry + " --json",
                                lines);
        ASSERT_EQ(r.code, 0);
        std::istringstream in(std::string(reinterpret_cast<const char*>(readFileBytes(lines).data()),
                                          readFileBytes(lines).size()));
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            ++n;
            EXPECT_EQ(line.front(), '{');
            EXPECT_EQ(line.back(), '}');
            EXPECT_NE(line.find("\"runs\":[{\"file_offset\":0,"), std::string::npos) << line;
            if (list) {
                EXPECT_NE(line.find("\"saved\":false"), std::string::npos) << line;
                EXPECT_EQ(line.find("sha256"), std::string::npos) << line;
            } else {
                EXPECT_NE(line.find("\"path\":\"" + dir.path() + "/say \\\"cheese\\\"\\\\now/ "),
                          std::string::npos)
                    << line;
                const std::string name = line.substr(line.find("\"name\":\"") + 8,
                                                     line.find(".JPG") + 4 - line.find("\"name\":\"") - 8);
                EXPECT_NE(line.find("\"sha256\":\"" + toolHash("sha256sum", out + "/" + name) + "\""),
                          std::string::npos);
            }
        }
        EXPECT_EQ(n, 3);
    }
}

TEST_F(ReportTest, NoReportWhenAskedOrWhenNothingIsSaved) {
    CardBuilder card(8u << 20, 100, 8);
    card.place(1, photo(0));
    const std::string img = dir.file("card.img"), out = dir.file("out");
    ASSERT_TRUE(card.writeFile(img));
    EXPECT_EQ(runCli("scan " + q(img) + " --output " + q(out) + kGeometry + " --no-report").code, 0);
    EXPECT_EQ(jpegsIn(out).size(), 1u);
    EXPECT_FALSE(fs::exists(out + "/report.xml"));
    // A list saves nothing, so asking for a report with it is refused with exit code 2 and the
    // report file is not created.
    EXPECT_EQ(runCli("scan " + q(img) + " --list --report " + q(dir.file("r.xml")) + kGeometry).code, 2);
    EXPECT_FALSE(fs::exists(dir.file("r.xml")));
}

TEST(Json, StringsAreEscaped) {
    struct Case {
        std::string in, want;
    };
    // Valid UTF-8 passes through unchanged and a slash is not escaped. In the last case each byte
    // of the overlong and the cut sequence is escaped by itself: 0xC0 becomes DC00 + C0 = DCC0.
    const std::vector<Case> cases = {
        {"plain / path", "\"plain / path\""},
        {"a \"quote\" and a \\", "\"a \\\"quote\\\" and a \\\\\""},
        {"tab\tnew\nline\x01", "\"tab\\tnew\\nline\\u0001\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        // Bytes that are no UTF-8 stay recoverable, as U+DC00 plus the byte (surrogateescape).
        {"latin-1 caf\xe9", "\"latin-1 caf\\udce9\""},
        {"overlong \xc0\xaf and cut \xe2\x82", "\"overlong \\udcc0\\udcaf and cut \\udce2\\udc82\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quarrix::report::jsonString(c.in), c.want) << c.in;
}

// A source path in another encoding: the report stays well-formed and also gives the path's bytes,
// so the source it describes can be named exactly.
TEST(ReportText, APathThatIsNoUtf8IsAlsoGivenAsItsBytes) {
    quarrix::report::Source src;
    src.imagePath = "/media/caf\xe9/card.img";
    quarrix::report::Creator c;
    c.program = "quarrix-cli";
    c.commandLine = "quarrix-cli scan '/media/caf\xe9/card.img'";
    quarrix::report::Report r(c, src);
    const std::string xml = r.xml();
    EXPECT_NE(xml.find("<q:image_filename_bytes>" + quarrix::report::hexBytes(src.imagePath) +
                       "</q:image_filename_bytes>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<q:command_line_bytes>"), std::string::npos);
    EXPECT_EQ(quarrix::report::hexBytes("\xe9"
                                        "a"),
              "e961");
}

// Paths and command lines are bytes; the report must stay well-formed XML whatever they hold, and a
// later save must still know it for its own.
TEST(ReportText, OddBytesKeepTheReportWellFormedAndItsOwn) {
    struct Case {
        std::string in, want;
    };
    // EF BF BD is U+FFFD, the replacement character. XML 1.0 allows the tab but not the bell, and
    // it also bars U+FFFE, which is why EF BF BE is replaced although it is valid UTF-8.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"latin-1 caf\xe9", "latin-1 caf\xef\xbf\xbd"},
        {"bell\x07 tab\t", "bell\xef\xbf\xbd tab\t"},
        {"not a character \xef\xbf\xbe", "not a character \xef\xbf\xbd"},
    };
    for (const Case& c : cases) EXPECT_EQ(quarrix::report::xmlText(c.in), c.want) << c.in;

    TempDir dir;
    quarrix::report::Source src;
    // One byte that is not UTF-8 and one control character: both turn into the same replacement
    // character in the text, so the readable path alone no longer identifies the image.
    src.imagePath = dir.path() + "/caf\xe9\x01.img";
    src.imageSize = 1000;
    quarrix::report::Report r({"quarrix-cli", "quarrix-cli scan 'caf\xe9\x01.img'", {}}, src);
    quarrix::report::Entry e;
    e.fileName = " 100.JPG";
    e.size = 10;
    // 51200 is sector 100 times 512 bytes, in line with the file name.
    e.runs = {{0, 10, true, 51200, 0}};
    r.add(e);
    std::string error;
    ASSERT_TRUE(r.write(dir.file("report.xml"), error)) << error;
    EXPECT_TRUE(wellFormed(dir.file("report.xml")));
    // Same source, but an empty command line: adopt has to recognise the report by its source, and
    // a different command must not make it a stranger's.
    quarrix::report::Report again({"quarrix-cli", "", {}}, src);
    EXPECT_TRUE(again.adopt(dir.file("report.xml"), error)) << error;
    // The entry written by the first report must have been taken over, or a later save would drop
    // the files saved before it.
    EXPECT_EQ(again.entries().size(), 1u);
}

}  // namespace
