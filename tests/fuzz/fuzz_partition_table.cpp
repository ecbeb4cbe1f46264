// Feeds arbitrary disks (as pieces, see fuzz_volume.h) to the MBR/GPT reader. Whatever the table claims, an
// entry the reader offers to open lies inside the disk, and the space left outside the partitions stays
// inside it too and clear of sector 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_volume.h"
#include "platform/partition_table.h"

using namespace quarrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::PieceVolume disk(data, size);
    platform::PartitionTable table;
    std::string error;
    if (!platform::readPartitionTable(disk, table, error)) return 0;
    for (const auto& p : table.partitions) {
        if (!p.problem.empty()) continue;
        if (p.size == 0 || p.offset > disk.size() || p.size > disk.size() - p.offset) std::abort();
    }
    const std::uint64_t sectors = disk.size() / 512;
    for (const auto& span : platform::spaceOutsidePartitions(table, disk.size(), 1))
        if (span.first == 0 || span.first >= span.end || span.end > sectors) std::abort();
    return 0;
}
