// The report of what the window saves. Each action that may save (a scan, Save selected, the cluster
// list's Save) begins one; every file written goes into it; it is written into the folder of the
// files when the action ends, cancelled or not, and every few seconds while it runs, so a crash
// leaves the report of what was saved until shortly before.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/host.h"
#include "engine/scan_state.h"
#include "report/report.h"

namespace quarrix {

class SaveReport {
public:
    // path and partition: the drive entry as the window opened it.
    void begin(const ScanState& s, const Host& host, const std::string& path, int partition);
    void saved(const FileRecord& file, const std::string& path);
    // Writes the report when the action saved anything. Returns what the user should be told: why
    // it could not be written, or where it went instead of report.xml; "" otherwise.
    std::string end(bool cancelled);

private:
    bool write(std::string& problem);

    report::HashQueue hashes_;
    std::unique_ptr<report::Report> report_;
    std::string path_, note_;
    std::chrono::steady_clock::time_point lastWrite_{};
    bool anySaved_ = false;
    const ScanState* state_ = nullptr;  // for the destination folder the files' names are taken inside
};

}  // namespace quarrix
