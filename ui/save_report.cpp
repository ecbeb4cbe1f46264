#include "ui/save_report.h"

#include <filesystem>

#include "platform/source.h"
#include "report/describe.h"

namespace quarrix {

namespace {
constexpr auto kWriteInterval = std::chrono::seconds(5);
}

void SaveReport::begin(const ScanState& s, const Host& host, const std::string& path, int partition) {
    const std::uint64_t imageSize = platform::sourceSize(path);
    report::Creator c;
    c.program = "quarrix";
    c.settings = report::describeSettings(s, host);
    report_ = std::make_unique<report::Report>(
        std::move(c), report::describeSource(s, path, partition, imageSize, host.onlyFreeSpace()));
    report_->setStart(report::unixNow());
    state_ = &s;
    report_->setGuard(s.writeGuard);
    path_.clear();
    note_.clear();
    anySaved_ = false;
    lastWrite_ = std::chrono::steady_clock::now();
}

void SaveReport::saved(const FileRecord& file, const std::string& path) {
    if (!report_) return;
    const std::string folder = state_ ? state_->destinationFolder : "";
    const std::string name = report::nameInFolder(path, folder);
    if (path_.empty()) {
        // The destination names the folder (the first file's, when there is none); a report of the
        // same source there is added to.
        const auto slash = path.find_last_of('/');
        const std::string at = !folder.empty() && name.size() < path.size()
                                   ? path.substr(0, path.size() - name.size())
                               : slash == std::string::npos ? "."
                                                            : path.substr(0, slash);
        path_ = report::chooseReportPath(at, *report_, note_);
    }
    report_->add(report::entryFor(file, name, hashes_));
    anySaved_ = true;
    if (std::chrono::steady_clock::now() - lastWrite_ >= kWriteInterval) {
        std::string ignored;  // told at the end, when the last write fails too
        write(ignored);
    }
}

bool SaveReport::write(std::string& problem) {
    lastWrite_ = std::chrono::steady_clock::now();
    return report_->write(path_, problem);
}

std::string SaveReport::end(bool cancelled) {
    if (!report_) return "";
    std::string told;
    if (anySaved_) {
        report_->setEnd(report::unixNow(), cancelled);
        std::string problem;
        std::error_code ec;
        if (!write(problem)) {
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path_, ec)))
                // One written before still stands, whole, only without the last files.
                told = "The report of the saved files could not be brought up to date: " + problem + ". " +
                       path_ + " is left as it was last written, without the files saved since.";
            else
                told = "The report of the saved files could not be written: " + problem;
        } else if (!note_.empty())
            told = "The report of the saved files went to another name: " + note_;
    }
    report_.reset();
    return told;
}

}  // namespace quarrix
