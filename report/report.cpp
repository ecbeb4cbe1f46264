#include "report/report.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "disk/atomic_file.h"
#include "report/digests.h"
#include "report/text.h"

namespace quarrix::report {

namespace {

constexpr const char* kDfxmlNs = "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
constexpr const char* kDcNs = "http://purl.org/dc/elements/1.1/";
// Our own elements: what DFXML has no word for (the scan's geometry and settings, what the walk did).
constexpr const char* kOwnNs = "urn:quarrix:report:1";
constexpr const char* kSectorSize = "512";

const xmlChar* X(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}

// The writer's calls report failure with a negative result; the first one ends the document.
class Writer {
public:
    Writer() : buf_(xmlBufferCreate()), w_(buf_ ? xmlNewTextWriterMemory(buf_, 0) : nullptr) {
        if (w_) {
            xmlTextWriterSetIndent(w_, 1);
            xmlTextWriterSetIndentString(w_, X("  "));
        }
        ok_ = w_ != nullptr;
    }
    ~Writer() {
        if (w_) xmlFreeTextWriter(w_);
        if (buf_) xmlBufferFree(buf_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void check(int rc) {
        if (rc < 0) ok_ = false;
    }
    void startDocument() {
        if (ok_) check(xmlTextWriterStartDocument(w_, "1.0", "UTF-8", nullptr));
    }
    void start(const char* name) {
        if (ok_) check(xmlTextWriterStartElement(w_, X(name)));
    }
    void end() {
        if (ok_) check(xmlTextWriterEndElement(w_));
    }
    void attr(const char* name, const std::string& value) {
        if (ok_) check(xmlTextWriterWriteAttribute(w_, X(name), X(xmlText(value).c_str())));
    }
    void attr(const char* name, std::uint64_t value) { attr(name, std::to_string(value)); }
    void text(const char* name, const std::string& value) {
        if (ok_) check(xmlTextWriterWriteElement(w_, X(name), X(xmlText(value).c_str())));
    }
    void text(const char* name, std::uint64_t value) { text(name, std::to_string(value)); }
    void string(const std::string& value) {
        if (ok_) check(xmlTextWriterWriteString(w_, X(xmlText(value).c_str())));
    }
    bool finish(std::string& out) {
        if (ok_) check(xmlTextWriterEndDocument(w_));
        if (ok_) check(xmlTextWriterFlush(w_));
        if (!ok_) return false;
        out.assign(reinterpret_cast<const char*>(xmlBufferContent(buf_)),
                   static_cast<std::size_t>(xmlBufferLength(buf_)));
        return true;
    }

private:
    xmlBufferPtr buf_;
    xmlTextWriterPtr w_;
    bool ok_ = false;
};

const char* yesNo(bool b) {
    return b ? "1" : "0";
}

std::string durationText(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", seconds);
    return buf;
}

void writeEntry(Writer& w, const Source& src, const Entry& e) {
    w.start("fileobject");
    w.text("filename", e.fileName);
    w.text("filesize", e.size);
    // The times are the original file's, as its directory entry keeps them.
    if (e.original)
        for (const auto& [name, t] :
             {std::pair{"mtime", e.original->mtime}, std::pair{"crtime", e.original->crtime},
              std::pair{"atime", e.original->atime}})
            if (t > 0) w.text(name, isoTime(t));
    // Without a record of the walk (it did not match the bytes) no runs are claimed.
    if (!e.runs.empty()) {
        w.start("byte_runs");
        for (const FileRun& r : e.runs) {
            w.start("byte_run");
            w.attr("file_offset", r.fileOffset);
            if (r.fromVolume) {
                w.attr("fs_offset", r.volumeOffset);
                w.attr("img_offset", r.volumeOffset + src.volumeOffset);
            } else {
                // Bytes the program wrote itself, every one of this value.
                w.attr("fill", std::to_string(r.fill));
            }
            w.attr("len", r.length);
            w.end();
        }
        w.end();
    }
    for (const auto& [type, value] : {std::pair{"sha256", &e.sha256}, std::pair{"md5", &e.md5}}) {
        if (value->empty()) continue;
        w.start("hashdigest");
        w.attr("type", type);
        w.string(*value);
        w.end();
    }
    w.text("q:start_sector", std::to_string(e.sector));
    w.start("q:dimensions");
    w.attr("width", std::to_string(e.width));
    w.attr("height", std::to_string(e.height));
    w.end();
    w.text("q:repaired", yesNo(e.repaired));
    w.text("q:gap_carved", yesNo(e.gapCarved));
    w.text("q:reassembled", yesNo(e.reassembled));
    w.text("q:cut_short", yesNo(e.cutShort));
    w.text("q:damaged", yesNo(e.damaged));
    // Only on an orphan, so the reports of other photos read as before.
    if (e.orphan) {
        w.start("q:orphan");
        w.attr("donor", orphanDonorName(e.donorSector));
        w.attr("donor_sector", std::to_string(e.donorSector));
        w.string("1");
        w.end();
    }
    // Kept out of a JPEG's entry, so the reports of photos read as before.
    if (e.kind != "jpeg") {
        w.text("q:kind", e.kind);
        w.text("q:partial", yesNo(e.partial));
        if (e.durationSeconds > 0) w.text("q:duration", durationText(e.durationSeconds));
    } else if (e.partial) {
        w.text("q:partial", yesNo(true));  // a photo whose data breaks off, saved up to the break
    }
    if (e.original) {
        w.start("q:original_filename");
        w.attr("deleted", yesNo(e.original->deleted));
        w.attr("size", e.original->size);
        w.string(e.original->path);
        w.end();
    }
    w.end();
}

// --- reading a report back, to add to it

bool named(const xmlNode* n, const char* name) {
    return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

const xmlNode* child(const xmlNode* parent, const char* name) {
    for (const xmlNode* n = parent->children; n; n = n->next)
        if (named(n, name)) return n;
    return nullptr;
}

std::string textOf(const xmlNode* n) {
    if (!n) return "";
    xmlChar* c = xmlNodeGetContent(n);
    std::string out = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return out;
}

std::string attrOf(const xmlNode* n, const char* name, bool& present) {
    xmlChar* c = xmlGetProp(n, X(name));
    present = c != nullptr;
    std::string out = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return out;
}

template <class T>
bool number(const std::string& text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The times this report writes back to seconds; 0 for anything else.
std::int64_t parseIsoTime(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (!end || *end != '\0') return 0;
    return static_cast<std::int64_t>(timegm(&tm));
}

bool readEntry(const xmlNode* fo, Entry& e) {
    e.fileName = textOf(child(fo, "filename"));
    if (e.fileName.empty() || !number(textOf(child(fo, "filesize")), e.size)) return false;
    if (const xmlNode* runs = child(fo, "byte_runs")) {
        for (const xmlNode* n = runs->children; n; n = n->next) {
            if (!named(n, "byte_run")) continue;
            FileRun r;
            bool has = false;
            if (!number(attrOf(n, "file_offset", has), r.fileOffset) ||
                !number(attrOf(n, "len", has), r.length))
                return false;
            const std::string fill = attrOf(n, "fill", has);
            if (has) {
                unsigned v = 0;
                if (!number(fill, v) || v > 255) return false;
                r.fromVolume = false;
                r.fill = static_cast<std::uint8_t>(v);
            } else if (!number(attrOf(n, "fs_offset", has), r.volumeOffset)) {
                return false;
            }
            e.runs.push_back(r);
        }
    }
    for (const xmlNode* n = fo->children; n; n = n->next) {
        if (!named(n, "hashdigest")) continue;
        bool has = false;
        const std::string type = attrOf(n, "type", has);
        if (type == "sha256") e.sha256 = textOf(n);
        if (type == "md5") e.md5 = textOf(n);
    }
    number(textOf(child(fo, "start_sector")), e.sector);
    if (const xmlNode* d = child(fo, "dimensions")) {
        bool has = false;
        number(attrOf(d, "width", has), e.width);
        number(attrOf(d, "height", has), e.height);
    }
    e.repaired = textOf(child(fo, "repaired")) == "1";
    e.gapCarved = textOf(child(fo, "gap_carved")) == "1";
    e.reassembled = textOf(child(fo, "reassembled")) == "1";
    e.cutShort = textOf(child(fo, "cut_short")) == "1";
    e.damaged = textOf(child(fo, "damaged")) == "1";
    if (const xmlNode* o = child(fo, "orphan")) {
        bool has = false;
        e.orphan = textOf(o) == "1";
        number(attrOf(o, "donor_sector", has), e.donorSector);
    }
    if (const std::string kind = textOf(child(fo, "kind")); !kind.empty()) e.kind = kind;
    e.partial = textOf(child(fo, "partial")) == "1";
    e.durationSeconds = std::strtod(textOf(child(fo, "duration")).c_str(), nullptr);
    if (const xmlNode* o = child(fo, "original_filename")) {
        OriginalEntry original;
        original.path = textOf(o);
        bool has = false;
        original.deleted = attrOf(o, "deleted", has) == "1";
        number(attrOf(o, "size", has), original.size);
        original.mtime = parseIsoTime(textOf(child(fo, "mtime")));
        original.crtime = parseIsoTime(textOf(child(fo, "crtime")));
        original.atime = parseIsoTime(textOf(child(fo, "atime")));
        e.original = std::move(original);
    }
    return true;
}

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Report::Report(Creator creator, Source source) : creator_(std::move(creator)), source_(std::move(source)) {}

void Report::nameFiles(const std::function<const OriginalEntry*(std::int64_t)>& lookup) {
    for (Entry& e : entries_)
        if (!e.original)
            if (const OriginalEntry* found = lookup(e.sector)) e.original = *found;
}

void Report::add(Entry entry) {
    // By name through the index: a card of a hundred thousand photos must not cost a search of all
    // the files before each one.
    if (index_.size() != entries_.size()) reindex();
    if (auto it = index_.find(entry.fileName); it != index_.end()) {
        entries_[it->second] = std::move(entry);
        return;
    }
    index_.emplace(entry.fileName, entries_.size());
    entries_.push_back(std::move(entry));
}

void Report::reindex() {
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].fileName, i);
}

std::string Report::xml() const {
    Writer w;
    w.startDocument();
    w.start("dfxml");
    w.attr("xmlns", kDfxmlNs);
    w.attr("xmlns:dc", kDcNs);
    w.attr("xmlns:q", kOwnNs);
    w.attr("version", "1.1.1");

    w.start("metadata");
    w.text("dc:type", "Carved files");
    w.end();

    w.start("creator");
    w.attr("version", "1.0");
    w.text("program", creator_.program);
    w.text("version", QUARRIX_VERSION);
    w.start("build_environment");
    w.start("library");
    w.attr("name", "libxml2");
    w.attr("version", LIBXML_DOTTED_VERSION);
    w.end();
    w.end();
    w.start("execution_environment");
    if (!creator_.commandLine.empty()) w.text("command_line", creator_.commandLine);
    // XML holds only Unicode: a command line or path in another encoding is also given as its bytes.
    if (!isUtf8(creator_.commandLine)) w.text("q:command_line_bytes", hexBytes(creator_.commandLine));
    if (start_ > 0) w.text("start_time", isoTime(start_));
    if (end_ > 0) w.text("end_time", isoTime(end_));
    w.end();
    w.start("q:settings");
    for (const auto& [name, value] : creator_.settings) {
        w.start("q:setting");
        w.attr("name", name);
        w.string(value);
        w.end();
    }
    w.end();
    w.text("q:outcome", end_ <= 0 ? "running" : cancelled_ ? "cancelled" : "completed");
    w.end();

    w.start("source");
    w.text("image_filename", source_.imagePath);
    if (!isUtf8(source_.imagePath)) w.text("q:image_filename_bytes", hexBytes(source_.imagePath));
    w.text("image_size", source_.imageSize);
    w.text("sectorsize", kSectorSize);
    w.end();

    w.start("volume");
    w.attr("offset", source_.volumeOffset);
    if (!source_.fileSystem.empty()) w.text("ftype_str", source_.fileSystem);
    w.text("block_size", static_cast<std::uint64_t>(std::max(source_.sectorsPerBlock, 0)) * 512);
    w.text("sector_size", kSectorSize);
    w.text("q:partition", std::to_string(source_.partition));
    w.text("q:volume_size", source_.volumeSize);
    w.start("q:geometry");
    w.attr("start_sector", std::to_string(source_.startSector));
    w.attr("sectors_per_block", std::to_string(source_.sectorsPerBlock));
    w.attr("scan_area_sectors", std::to_string(source_.scanArea));
    w.attr("blocks", std::to_string(source_.blocks));
    w.attr("free_space_only", yesNo(source_.freeSpaceOnly));
    w.end();
    std::vector<const Entry*> order;
    for (const Entry& e : entries_) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry* a, const Entry* b) { return a->sector < b->sector; });
    for (const Entry* e : order) writeEntry(w, source_, *e);
    w.end();

    w.end();
    std::string out;
    if (!w.finish(out)) return "";
    return out;
}

void Report::settle() {
    for (Entry& e : entries_) e.settle();
}

bool Report::write(const std::string& path, std::string& error) {
    settle();
    const std::string text = xml();
    if (text.empty()) {
        error = "the report could not be put together";
        return false;
    }
    // The report is the record of a recovery: on the disk before it takes the name.
    const disk::WriteOutcome o = disk::writeFileAtomically(
        path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), true, guard_);
    if (!o.ok) error = o.why;
    return o.ok;
}

bool Report::adopt(const std::string& path, std::string& error) {
    if (!exists(path)) return true;
    // A FIFO or a link planted at the name is never opened: reading a FIFO blocks, and a link could
    // make the report be written anywhere.
    if (!disk::isFreeOrRegular(path)) {
        error = path + " is not a file";
        return false;
    }
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root || !named(root, "dfxml")) {
        error = path + " is not a DFXML report";
        return false;
    }
    const xmlNode* src = child(root, "source");
    const xmlNode* vol = child(root, "volume");
    bool has = false;
    std::uint64_t size = 0, offset = 0;
    if (!src || !vol || textOf(child(src, "image_filename")) != xmlText(source_.imagePath) ||
        !number(textOf(child(src, "image_size")), size) || size != source_.imageSize ||
        !number(attrOf(vol, "offset", has), offset) || offset != source_.volumeOffset) {
        error = path + " is the report of another source";
        return false;
    }
    std::vector<Entry> earlier;
    for (const xmlNode* n = vol->children; n; n = n->next) {
        if (!named(n, "fileobject")) continue;
        Entry e;
        if (!readEntry(n, e)) {
            error = path + " has a file entry that cannot be read";
            return false;
        }
        earlier.push_back(std::move(e));
    }
    // Files written since take the place of their earlier entries.
    for (Entry& e : entries_)
        earlier.erase(std::remove_if(earlier.begin(), earlier.end(),
                                     [&](const Entry& x) { return x.fileName == e.fileName; }),
                      earlier.end());
    earlier.insert(earlier.end(), std::make_move_iterator(entries_.begin()),
                   std::make_move_iterator(entries_.end()));
    entries_ = std::move(earlier);
    reindex();
    return true;
}

std::string chooseReportPath(const std::string& folder, Report& report, std::string& note) {
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    note.clear();
    std::string why;
    if (report.adopt(dir + "report.xml", why)) return dir + "report.xml";
    for (int n = 1;; ++n) {
        const std::string path = dir + "report-" + std::to_string(n) + ".xml";
        std::string ignored;
        if (report.adopt(path, ignored)) {
            note = why + "; left as it is, this report goes to " + path;
            return path;
        }
    }
}

std::string orphanDonorName(std::int64_t donorSector) {
    return " " + std::to_string(donorSector) + ".JPG";
}

Entry entryFor(const FileRecord& file, const std::string& fileName, bool hash) {
    Entry e;
    e.fileName = fileName;
    e.sector = file.sector;
    e.size = file.size();
    if (!file.digests.sha256.empty()) {
        // Made by the worker that wrote the file, from the same bytes.
        e.sha256 = file.digests.sha256;
        e.md5 = file.digests.md5;
    } else if (file.bytes && hash) {
        const Digests d = digestsOf(file.bytes->data(), file.size());
        e.sha256 = d.sha256;
        e.md5 = d.md5;
    }
    e.runs = file.runs;
    e.width = file.width;
    e.height = file.height;
    e.repaired = file.repaired;
    e.gapCarved = file.gapCarved;
    e.reassembled = file.reassembled;
    e.cutShort = file.cutShort;
    e.damaged = file.damaged;
    e.orphan = file.orphan;
    e.donorSector = file.donorSector;
    e.kind = file.kind;
    e.partial = file.partial;
    e.durationSeconds = file.durationSeconds;
    e.original = file.original;
    return e;
}

Entry entryFor(const FileRecord& file, const std::string& fileName, HashQueue& hashes) {
    Entry e = entryFor(file, fileName, false);
    if (file.bytes && e.sha256.empty())
        e.digests = hashes.submit(std::vector<std::uint8_t>(
            file.bytes->begin(), file.bytes->begin() + static_cast<std::ptrdiff_t>(file.size())));
    return e;
}

std::string nameInFolder(const std::string& path, const std::string& folder) {
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    if (!dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0)
        return path.substr(dir.size());
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string isoTime(std::int64_t t) {
    if (t <= 0) return "";
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!gmtime_r(&tt, &tm)) return "";
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::int64_t unixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace quarrix::report
