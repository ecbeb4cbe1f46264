#include "engine/scan/scan_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "disk/atomic_file.h"
#include "engine/jpeg/data_walk.h"
#include "engine/reassembly/reassembly_scan.h"

namespace quarrix {

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// readSession demands this exact first line, so changing the number makes it refuse session files
// written with the present one.
constexpr const char* kMagic = "quarrix-session 1";

// FNV-1a, 64 bits: enough to tell two cards apart; the session guards against mistakes, not malice.
std::string hashHex(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The session's own checksum: FNV-1a over the text, in two lanes of 64 bits (bytes at even and odd
// positions mixed in with different starts), so a flipped bit or an edited digit is caught.
}  // namespace

std::string sessionChecksum(std::string_view text) {
    std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ static_cast<std::uint8_t>(c + i)) * 0x100000001b3ull;
    }
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return buf;
}

namespace {

// Paths may hold any byte but a newline would break the line format; '%' escapes both.
constexpr std::pair<char, const char*> kEscapes[] = {{'%', "%25"}, {'\n', "%0A"}, {'\r', "%0D"}};

// Since '%' itself is escaped, a path that already contains the text "%0A" comes back unchanged:
// it is written as "%250A", which unescape does not take for a newline.
std::string escape(const std::string& t) {
    std::string out;
    for (char c : t) {
        const auto* e = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                     [c](const auto& x) { return x.first == c; });
        if (e != std::end(kEscapes))
            out += e->second;
        else
            out += c;
    }
    return out;
}

// Goes through the text once and never looks again at what it has put out, so "%250A" becomes
// "%0A" and stops there. A '%' that starts none of the three known codes, such as one at the very
// end, is kept as it is.
std::string unescape(const std::string& t) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto* e = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                     [&](const auto& x) { return t.compare(i, 3, x.second) == 0; });
        if (e != std::end(kEscapes)) {
            out += e->first;
            // The loop's own ++i takes the third character of the code.
            i += 2;
        } else {
            out += t[i];
        }
    }
    return out;
}

// The whole text has to be the number: "12x", " 12", "+12" and the empty string all fail, as does
// a value too large for T or a minus sign when T is unsigned. On failure v may already have been
// set, as "12x" leaves 12 in it, so callers must go by the result.
template <typename T>
bool parseInt(const std::string& t, T& v) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && end == t.data() + t.size();
}

bool parseDouble(const std::string& t, double& v) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars also accepts "inf" and "nan"; these are refused here, so an entropy read from a
    // session is a finite number.
    return ec == std::errc() && end == t.data() + t.size() && std::isfinite(v);
}

// The shortest text that reads back as the same double.
std::string doubleText(double v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : "0";
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// readSession matches these words literally, so a new state needs its word in both places. The
// return after the switch covers a value outside the enum.
const char* stateName(SessionEntry::State st) {
    switch (st) {
        case SessionEntry::State::Saved:
            return "saved";
        case SessionEntry::State::Failed:
            return "failed";
        case SessionEntry::State::Listed:
            return "listed";
    }
    return "listed";
}

std::string sizeText(std::uint64_t bytes) {
    return std::to_string(bytes) + " bytes";
}

}  // namespace

SourceIdentity identifySource(disk::DriveHandle& drive, const std::string& path, int partition,
                              std::string& readError) {
    SourceIdentity id;
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec);
    id.path = ec ? path : abs.lexically_normal().string();
    id.partition = partition;
    id.size = drive.volume() ? drive.volume()->size() : 0;
    const std::uint64_t n = std::min(id.size, kMiB);
    auto hashAt = [&](std::int64_t sector) {
        std::vector<std::uint8_t> buf(n, 0);
        if (!drive.readAtSector(sector, buf.data(), buf.size()) && readError.empty())
            readError = drive.systemErrorText();
        return hashHex(buf);
    };
    id.headHash = hashAt(0);
    id.tailHash = hashAt(static_cast<std::int64_t>((id.size - n) / kSectorSize));
    id.readStopped = drive.stopped();
    return id;
}

// An empty folder means the current one: the bare file name is returned, not "/" plus the name,
// which would point at the root.
std::string sessionPathIn(const std::string& folder) {
    if (folder.empty()) return kSessionFileName;
    return folder.back() == '/' ? folder + kSessionFileName : folder + "/" + kSessionFileName;
}

std::string sessionMapPath(const std::string& sessionPath) {
    return sessionPath + ".map";
}

std::vector<disk::Area> readSessionMap(const std::string& sessionPath, std::int64_t volumeSectors) {
    std::vector<disk::Area> areas;
    std::error_code ec;
    const std::string path = sessionMapPath(sessionPath);
    // A mapfile of the largest card is a few megabytes; anything far larger is not this one.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > (std::uintmax_t{256} << 20)) return areas;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (!disk::parseDdrescueMapfile(text, volumeSectors, 0, areas, error)) areas.clear();
    return areas;
}

// Removes only temporary files whose name carries the pid of a process that no longer exists, so
// another scan at work in the same folder keeps its own. A folder that cannot be opened is passed
// over silently, and so is a file that cannot be deleted.
void removeStaleSessionTemps(const std::string& folder) {
    const std::string dir = folder.empty() ? "./" : folder.back() == '/' ? folder : folder + "/";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const std::string prefix = std::string(kSessionFileName) + ".";
    std::vector<std::string> stale;
    while (const dirent* ent = ::readdir(d)) {
        // kSessionFileName + "." + pid + ".tmp", as writeSession makes them, and a report's
        // NAME.xml + "." + pid + "-" + attempt + ".tmp", as a checkpoint killed while it wrote the
        // report leaves it.
        const std::string name = ent->d_name;
        if (!name.ends_with(".tmp")) continue;
        std::string pidText;
        if (name.starts_with(prefix)) {
            // The 4 is the length of ".tmp". If nothing stands between the prefix and "tmp", the
            // count wraps round, substr yields "tmp", and parseInt below turns it down.
            pidText = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        } else {
            // For "a.xml.812-0.tmp" the stem is "a.xml.812-0": the last dot splits off "812-0",
            // what precedes it ends in ".xml", and the digits up to the dash give pid 812. A name
            // with no dash after that dot is not a report's and is skipped.
            const std::string stem = name.substr(0, name.size() - 4);
            const std::size_t dot = stem.rfind('.');
            if (dot == std::string::npos || !stem.substr(0, dot).ends_with(".xml")) continue;
            pidText = stem.substr(dot + 1, stem.find('-', dot) - dot - 1);
            if (stem.find('-', dot) == std::string::npos) continue;
        }
        long pid = 0;
        // To kill, zero and negative numbers mean process groups, so the test below would say
        // nothing about a single process.
        if (!parseInt(pidText, pid) || pid <= 0) continue;
        // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH counts as
        // gone; EPERM means it runs under another user, and its file stays.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(dir + name);
    }
    ::closedir(d);
    // Deleting waits until the directory has been read to its end, so that the listing does not
    // change under readdir.
    for (const std::string& p : stale) ::unlink(p.c_str());
}

bool writeSession(const std::string& path, const ScanSession& x, std::string& error,
                  const disk::WriteGuard* guard) {
    std::ostringstream out;
    out << kMagic << "\n"
        << "# An unfinished scan into this folder. quarrix-cli scan ... --resume (or the window's Scan)\n"
        << "# continues it; it is removed when the scan completes.\n";
    out << "source " << escape(x.source.path) << "\n"
        << "partition " << x.source.partition << "\n"
        << "size " << x.source.size << "\n"
        << "head " << x.source.headHash << "\n"
        << "tail " << x.source.tailHash << "\n";
    for (const auto& [name, value] : x.settings) out << "setting " << name << " " << escape(value) << "\n";
    out << "geometry " << x.startSector << " " << x.sectorsPerBlock << " " << x.scanArea << " "
        << x.blockCount << "\n"
        << "reached " << x.reached.blockIndex << " " << x.reached.currentSector << " "
        << x.reached.lastFileEndSector << " " << x.reached.filesDetected << "\n";
    for (const SessionEntry& f : x.files) {
        out << "file " << f.sector << " " << stateName(f.state);
        if (!f.extension.empty()) out << " " << f.extension;
        out << "\n";
    }
    for (const auto& [first, last] : x.held.claimed) out << "claimed " << first << " " << last << "\n";
    for (const ReassemblyHold::Held& h : x.held.held)
        out << "held " << h.sector << " " << doubleText(h.entropy) << " " << h.blocks << "\n";
    for (const ReassemblyHold::Put& p : x.held.files) {
        out << "put " << p.sector << " " << p.dataLength;
        for (const auto& [first, last] : p.blocks) out << " " << first << "-" << last;
        out << "\n";
    }
    // Every line above the checksum is covered by it: a session edited by hand, or damaged on the
    // disk, is refused rather than trusted to say where a scan stood.
    const std::string body = out.str();
    const std::string text = body + "checksum " + sessionChecksum(body) + "\nend\n";
    // The session must survive a power cut as well as a crash: its data reaches the disk before the
    // rename makes it the session. One small fsync every few seconds costs nothing next to the scan.
    const disk::WriteOutcome o = disk::writeFileAtomically(
        path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), true, guard);
    if (!o.ok) error = o.why;
    return o.ok;
}

namespace {

// What in a session that parsed does not agree with the rest of it; "" when all of it does. The
// checksum catches damage; this catches a session that no scan could have written.
std::string inconsistency(const ScanSession& x) {
    if (x.startSector < 0 || x.scanArea <= 0 || x.blockCount <= 0 || x.sectorsPerBlock > 256)
        return "geometry";
    if (x.reached.blockIndex % kFixedOne != 0) return "position between blocks";
    // The scan loop takes block 1 at the start sector and one block further at each step; a position
    // reached between whole blocks (or elsewhere) was never one the loop passed.
    const std::int64_t block = x.reached.blockIndex / kFixedOne;
    if (block > (std::numeric_limits<std::int64_t>::max() - x.startSector) / x.sectorsPerBlock ||
        x.reached.currentSector != x.startSector + (block - 1) * x.sectorsPerBlock)
        return "position and block disagree";
    if (x.reached.filesDetected < 0 || static_cast<std::size_t>(x.reached.filesDetected) != x.files.size())
        return "file count";
    std::vector<std::pair<Sector, std::string>> seen;
    seen.reserve(x.files.size());
    for (const SessionEntry& f : x.files) {
        if (f.sector < 0) return "file sector";
        seen.emplace_back(f.sector, f.extension);
    }
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return "a file listed twice";
    std::vector<Sector> held;
    for (const ReassemblyHold::Held& h : x.held.held) {
        if (h.sector < x.startSector || h.sector >= x.reached.currentSector)
            return "held photo outside the scan";
        held.push_back(h.sector);
    }
    std::sort(held.begin(), held.end());
    if (std::adjacent_find(held.begin(), held.end()) != held.end()) return "a photo held twice";
    const std::int64_t blocks = x.blockCount / kFixedOne + 1;
    for (const auto& [first, last] : x.held.claimed)
        if (last >= blocks) return "claimed blocks outside the scan area";
    // The scan writes each run of claimed blocks once, and each photo put together once: a session
    // of repeats was never written by it (and taking them up again costs time for every repeat).
    std::vector<ReassemblyHold::BlockRange> claimed = x.held.claimed;
    std::sort(claimed.begin(), claimed.end());
    for (std::size_t i = 1; i < claimed.size(); ++i)
        if (claimed[i].first <= claimed[i - 1].second) return "blocks claimed twice";
    std::vector<Sector> put;
    put.reserve(x.held.files.size());
    for (const ReassemblyHold::Put& p : x.held.files) put.push_back(p.sector);
    std::sort(put.begin(), put.end());
    if (std::adjacent_find(put.begin(), put.end()) != put.end()) return "a photo put together twice";
    return {};
}

}  // namespace

namespace {

// A block holds the start of one photo of each kind at most (a RAW and its preview, a video).
constexpr std::size_t kEntriesPerBlock = 8;

std::size_t entryLimit(const ScanSession& x) {
    return static_cast<std::size_t>(std::max<std::int64_t>(1, x.blockCount / kFixedOne + 1));
}

}  // namespace

SessionRead readSession(const std::string& path, ScanSession& out, std::string& error,
                        std::uint64_t cardBytes) {
    auto damaged = [&](const std::string& why) {
        error = path + " is damaged (" + why + ")";
        return SessionRead::Damaged;
    };
    // A FIFO planted at the name would block the open; a link could point anywhere.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return SessionRead::Missing;
        error = path + ": " + std::strerror(errno);
        return SessionRead::Damaged;
    }
    if (!S_ISREG(st.st_mode)) return damaged("not a file");
    // A session names every file found; even a card of millions of photos stays far below this.
    // A card's session grows with what the card can hold: a line or two for each photo, and no card
    // holds a photo in every sector. One far larger than its card was written by no scan of it.
    constexpr off_t kLargestSession = off_t{256} << 20;
    const off_t largest =
        cardBytes == 0 ? kLargestSession
                       : std::min<off_t>(kLargestSession, static_cast<off_t>((1u << 20) + cardBytes / 8));
    if (st.st_size > largest) return damaged("larger than any session");
    // Read once into one string and parsed where it lies: a large session costs its size, not
    // several copies of it.
    std::string text;
    {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            error = path + ": " + std::strerror(errno);
            return SessionRead::Damaged;
        }
        text.resize(static_cast<std::size_t>(st.st_size));
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(file.gcount()));
    }
    const std::size_t mark = text.rfind("\nchecksum ");
    if (mark == std::string::npos) return damaged("no checksum");
    const std::string_view body(text.data(), mark + 1);
    const std::size_t lineEnd = text.find('\n', mark + 1);
    if (lineEnd == std::string::npos || text.compare(lineEnd, std::string::npos, "\nend\n") != 0)
        return damaged("incomplete");
    if (text.substr(mark + 10, lineEnd - mark - 10) != sessionChecksum(body))
        return damaged("checksum does not match");
    // The lines of the body, and then "end".
    std::size_t at = 0;
    bool ended = false;
    auto nextLine = [&](std::string& line) {
        if (at >= body.size()) {
            if (ended) return false;
            ended = true;
            line = "end";
            return true;
        }
        std::size_t nl = body.find('\n', at);
        if (nl == std::string_view::npos) nl = body.size();
        line.assign(body.substr(at, nl - at));
        at = nl + 1;
        return true;
    };
    ScanSession x;
    std::string line;
    if (!nextLine(line) || line != kMagic) return damaged("not a session file");
    bool sawEnd = false, sawGeometry = false, sawReached = false, sawSource = false;
    while (nextLine(line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp);
        const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        const std::vector<std::string> w = words(rest);
        if (key == "end") {
            sawEnd = true;
            break;
        } else if (key == "source") {
            x.source.path = unescape(rest);
            sawSource = true;
        } else if (key == "partition") {
            if (w.size() != 1 || !parseInt(w[0], x.source.partition)) return damaged("partition");
        } else if (key == "size") {
            if (w.size() != 1 || !parseInt(w[0], x.source.size)) return damaged("size");
        } else if (key == "head") {
            x.source.headHash = rest;
        } else if (key == "tail") {
            x.source.tailHash = rest;
        } else if (key == "setting") {
            const std::size_t s2 = rest.find(' ');
            if (s2 == std::string::npos) return damaged("setting");
            x.settings.emplace_back(rest.substr(0, s2), unescape(rest.substr(s2 + 1)));
        } else if (key == "geometry") {
            if (w.size() != 4 || !parseInt(w[0], x.startSector) || !parseInt(w[1], x.sectorsPerBlock) ||
                !parseInt(w[2], x.scanArea) || !parseInt(w[3], x.blockCount))
                return damaged("geometry");
            sawGeometry = true;
        } else if (key == "reached") {
            if (w.size() != 4 || !parseInt(w[0], x.reached.blockIndex) ||
                !parseInt(w[1], x.reached.currentSector) || !parseInt(w[2], x.reached.lastFileEndSector) ||
                !parseInt(w[3], x.reached.filesDetected))
                return damaged("reached");
            sawReached = true;
        } else if ((key == "file" || key == "claimed" || key == "held" || key == "put") &&
                   (!sawGeometry || x.sectorsPerBlock <= 0 || x.blockCount <= 0)) {
            return damaged("geometry");
        } else if ((key == "file" && x.files.size() >= kEntriesPerBlock * entryLimit(x)) ||
                   (key == "claimed" && x.held.claimed.size() >= entryLimit(x)) ||
                   (key == "held" && x.held.held.size() >= entryLimit(x)) ||
                   (key == "put" && x.held.files.size() >= entryLimit(x))) {
            // No scan finds more in an area than it has blocks: more lines than that come from no scan,
            // and would only take memory.
            return damaged("more " + key + " lines than the scan area has blocks");
        } else if (key == "file") {
            SessionEntry f;
            if ((w.size() != 2 && w.size() != 3) || !parseInt(w[0], f.sector)) return damaged("file");
            if (w.size() == 3) {
                f.extension = w[2];
                const bool plain = f.extension.size() <= 8 &&
                                   std::all_of(f.extension.begin(), f.extension.end(), [](char c) {
                                       return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                                   });
                if (!plain || f.extension == "JPG") return damaged("file extension");
            }
            if (w[1] == "saved")
                f.state = SessionEntry::State::Saved;
            else if (w[1] == "failed")
                f.state = SessionEntry::State::Failed;
            else if (w[1] == "listed")
                f.state = SessionEntry::State::Listed;
            else
                return damaged("file state");
            x.files.push_back(f);
        } else if (key == "claimed") {
            ReassemblyHold::BlockRange r;
            if (w.size() != 2 || !parseInt(w[0], r.first) || !parseInt(w[1], r.second) || r.first < 0 ||
                r.second < r.first)
                return damaged("claimed");
            x.held.claimed.push_back(r);
        } else if (key == "held") {
            ReassemblyHold::Held h;
            if (w.size() != 3 || !parseInt(w[0], h.sector) || !parseDouble(w[1], h.entropy) ||
                !parseInt(w[2], h.blocks) || h.blocks < 0)
                return damaged("held");
            x.held.held.push_back(h);
        } else if (key == "put") {
            ReassemblyHold::Put p;
            if (w.size() < 3 || !parseInt(w[0], p.sector) || !parseInt(w[1], p.dataLength))
                return damaged("put");
            for (std::size_t i = 2; i < w.size(); ++i) {
                const std::size_t dash = w[i].find('-');
                ReassemblyHold::BlockRange r;
                if (dash == std::string::npos || !parseInt(w[i].substr(0, dash), r.first) ||
                    !parseInt(w[i].substr(dash + 1), r.second) || r.first < 0 || r.second < r.first)
                    return damaged("put");
                p.blocks.push_back(r);
            }
            x.held.files.push_back(std::move(p));
        } else {
            return damaged("unknown line " + key);
        }
    }
    // The file is only ever replaced whole, so a missing end means it was not written by us.
    if (!sawEnd || !sawSource || !sawGeometry || !sawReached) return damaged("incomplete");
    if (x.sectorsPerBlock <= 0 || x.reached.blockIndex < kFixedOne || x.reached.blockIndex > x.blockCount)
        return damaged("position outside the scan area");
    if (std::string why = inconsistency(x); !why.empty()) return damaged(why);
    out = std::move(x);
    return SessionRead::Ok;
}

// Returns "" when the saved scan can go on, otherwise a phrase for the user. The checks go from
// the source to the settings to the geometry and stop at the first that differs, so someone who
// picked the wrong card is not shown a list of settings.
std::string sessionMismatch(const ScanSession& saved, const ScanSession& now) {
    const SourceIdentity& a = saved.source;
    const SourceIdentity& b = now.source;
    // The partition number is named in the message only when it is not 0.
    if (a.path != b.path || a.partition != b.partition)
        return "it belongs to another source: " + a.path +
               (a.partition ? " partition " + std::to_string(a.partition) : std::string()) + ", not " +
               b.path + (b.partition ? " partition " + std::to_string(b.partition) : std::string());
    if (a.size != b.size)
        return "the source is not the one scanned: it has " + sizeText(b.size) + ", the scanned one had " +
               sizeText(a.size);
    if (a.headHash != b.headHash || a.tailHash != b.tailHash)
        return "the source is not the one scanned: its first or last MiB has changed since";
    std::string diffs;
    // Named copies: clang 14 cannot capture structured bindings in a lambda.
    for (const auto& setting : saved.settings) {
        const std::string& name = setting.first;
        const std::string& value = setting.second;
        // Settings are matched by name, so their order does not matter, and all differences are
        // gathered into one message. A saved entropy of "5:7" against "6:7" now gives "entropy 5:7
        // (now 6:7)".
        auto it = std::find_if(now.settings.begin(), now.settings.end(),
                               [&](const auto& p) { return p.first == name; });
        const std::string present = it == now.settings.end() ? "(none)" : it->second;
        if (present != value)
            diffs += (diffs.empty() ? "" : ", ") + name + " " + value + " (now " + present + ")";
    }
    for (const auto& setting : now.settings) {
        const std::string& name = setting.first;
        const std::string& value = setting.second;
        auto it = std::find_if(saved.settings.begin(), saved.settings.end(),
                               [&](const auto& p) { return p.first == name; });
        // Only names absent from the saved session are reported here; the loop above has already
        // compared those present in both.
        if (it == saved.settings.end())
            diffs += (diffs.empty() ? "" : ", ") + name + " (none) (now " + value + ")";
    }
    if (!diffs.empty()) return "it was started with other settings: " + diffs;
    if (saved.startSector != now.startSector || saved.sectorsPerBlock != now.sectorsPerBlock ||
        saved.scanArea != now.scanArea || saved.blockCount != now.blockCount)
        return "it was started with another scan geometry: start " + std::to_string(saved.startSector) +
               ", block size " + std::to_string(saved.sectorsPerBlock) + ", scan area " +
               std::to_string(saved.scanArea) + " sectors";
    return {};
}

std::vector<std::pair<std::string, std::string>> sessionSettings(const Host& host, const ScanState& s) {
    auto flag = [](bool on) { return std::string(on ? "on" : "off"); };
    std::vector<std::pair<std::string, std::string>> out = {
        {"mode", host.autoSave() ? "save" : "list"},
        {"deep", flag(host.deepScan())},
        {"repair", flag(host.repair())},
        {"skip-corrupt", flag(host.skipCorrupt())},
        {"gap-carving", flag(s.gapCarving)},
        {"ignore-eoi", flag(host.ignoreEoi())},
        {"free-space", flag(host.onlyFreeSpace())},
        {"reassemble", flag(host.reassemble())},
        {"as-found", flag(host.asFound())},
        {"max-file-size", host.maxFileSizeEntry()},
        {"min-resolution", std::to_string(s.minResolution)},
        {"entropy", host.entropyLowText() + ":" + host.entropyHighText()},
    };
    // Only when some kinds are left out, so the sessions of a scan for every kind read as before.
    if (const unsigned kinds = host.fileKinds(); kinds != kAllKinds)
        out.emplace_back("types", std::to_string(kinds));
    return out;
}

// SessionRecorder never sets the geometry itself, so this has to be done on the session before it
// is handed over as the base, and on the present one before sessionMismatch compares the two.
void takeGeometry(ScanSession& x, const ScanState& s) {
    x.startSector = s.startSector;
    x.sectorsPerBlock = s.sectorsPerBlock;
    x.scanArea = s.scanArea;
    x.blockCount = s.blockCount;
}

SessionRecorder::SessionRecorder(std::string path, ScanSession base, std::chrono::milliseconds interval)
    : path_(std::move(path)), session_(std::move(base)), interval_(interval) {}

// Adds at most one entry per call, so it must be called each time the count rises by one. If
// entries and filesDetected drift apart, readSession refuses the written session for its file
// count.
void SessionRecorder::noteFound(const ScanState& s) {
    // One entry per file counted: the files label also changes when a scan starts or resumes.
    if (s.filesDetected <= static_cast<std::int32_t>(session_.files.size())) return;
    SessionEntry f;
    f.sector = s.currentSector;
    f.extension = s.publishedExtension;
    // The state comes from which counter has risen since the last entry: with seenSaved_ at 4 and
    // filesSaved at 5 the file was saved. If neither rose, the file was only listed.
    f.state = s.filesSaved > seenSaved_        ? SessionEntry::State::Saved
              : s.saveFailures > seenFailures_ ? SessionEntry::State::Failed
                                               : SessionEntry::State::Listed;
    seenSaved_ = s.filesSaved;
    seenFailures_ = s.saveFailures;
    session_.files.push_back(f);
}

// True until the first attempt to write, then once per interval. The steady clock keeps a change
// of the system time from delaying or hastening a checkpoint.
bool SessionRecorder::due() const {
    return !written_ || std::chrono::steady_clock::now() - last_ >= interval_;
}

void SessionRecorder::checkpoint(const ScanPosition& at, const ScanState& s) {
    if (due()) writeNow(at, s);
}

bool SessionRecorder::writeNow(const ScanPosition& at, const ScanState& s) {
    last_ = std::chrono::steady_clock::now();
    written_ = true;
    session_.reached = at;
    session_.held = reassemblyHold(s);
    // The pieces of photos put together serve Save selected of a listing scan; one that saves
    // has written them already.
    const auto mode = std::find_if(session_.settings.begin(), session_.settings.end(),
                                   [](const auto& p) { return p.first == "mode"; });
    if (mode == session_.settings.end() || mode->second != "list") session_.held.files.clear();
    if (session_.source.readStopped) {
        // Better no session than one whose source check is of zeros: the scan starts over.
        if (error_.empty()) error_ = "the scan was stopped before the drive could be identified";
        return false;
    }
    std::string error;
    if (!writeSession(path_, session_, error, s.writeGuard)) {
        if (error_.empty()) error_ = error;
        return false;
    }
    writeMap(s);
    return true;
}

// The card's map beside the session, while the card has shown any fault; none on a healthy card.
void SessionRecorder::writeMap(const ScanState& s) {
    const std::string path = sessionMapPath(path_);
    if (!s.driveHandle.valid()) return;
    const disk::RescueMap map = s.driveHandle.rescueMap();
    const auto sectors =
        static_cast<std::int64_t>((s.driveHandle.volume()->size() + kSectorSize - 1) / kSectorSize);
    bool faults = false;
    for (const disk::Area& a : map.areasIn(0, sectors))
        faults = faults || a.status == disk::AreaStatus::Bad || a.status == disk::AreaStatus::NonTrimmed ||
                 a.status == disk::AreaStatus::NonScraped;
    if (!faults) {
        if (mapWritten_) ::unlink(path.c_str());
        mapWritten_ = false;
        return;
    }
    const std::string text = disk::ddrescueMapfile(map, sectors, 0, "quarrix scan session");
    const disk::WriteOutcome w = disk::writeFileAtomically(
        path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false, s.writeGuard);
    if (!w.ok && error_.empty()) error_ = w.why;
    mapWritten_ = mapWritten_ || w.ok;
}

void SessionRecorder::remove() {
    ::unlink(path_.c_str());
    ::unlink(sessionMapPath(path_).c_str());
}

// Hands out the first write error once and "" ever after, even if later writes fail too, so a
// caller may poll it without repeating the message. Asking before any failure does not use up that
// one time.
std::string SessionRecorder::takeError() {
    if (errorTaken_) return {};
    if (!error_.empty()) errorTaken_ = true;
    return error_;
}

}  // namespace quarrix
