// The commands of quarrix-cli. Each returns the process exit code: 0 done, 1 done but incomplete
// (files that could not be written, sectors that could not be read), 2 bad arguments or a source that
// cannot be opened or scanned, 128 + the signal when cancelled (130 Ctrl-C, 143 SIGTERM).
#pragma once

#include <string>
#include <vector>

#include "app/cli/cli_host.h"

namespace quarrix::cli {

constexpr int kExitDone = 0;
constexpr int kExitIncomplete = 1;
constexpr int kExitBadInput = 2;

struct SourceArg {
    std::string path;
    int partition = 0;            // 0: the whole source
    bool partitionGiven = false;  // --partition was given; without it a disk is scanned part by part
    std::string label;            // how messages name it, when not by its path and partition
};

// An argument as a shell would need it typed again.
std::string shellWord(const std::string& w);

int runScan(const SourceArg& source, const Settings& settings);
int runSave(const SourceArg& source, const std::vector<std::string>& sectors, const Settings& settings);
int runSources(const std::vector<std::string>& images);
int runInfo(const SourceArg& source);
int runVote(const SourceArg& source);

}  // namespace quarrix::cli
