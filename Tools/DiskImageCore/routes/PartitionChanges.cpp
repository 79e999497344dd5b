/*
 * Compares the kernel's partitions with the table by number and start, and returns the requests
 * that reconcile them. Each kind is gathered in its own list, and the lists are joined at the end
 * to fix the order.
 */
#include "DiskImageCore/routes/PartitionChanges.hpp"

#include <algorithm>

namespace kavri::diskimage {

static_assert(gpt::kSectorSize == kLoopSectorSize, "the table is read in the loop device's own sectors");

std::vector<PartitionChange> partitionChanges(const std::vector<PartitionInfo>& kernel, const gpt::Table& table) {
  std::vector<PartitionChange> removals, resizes, additions;
  const auto inTable = [&](int number) {
    return std::find_if(table.partitions.begin(), table.partitions.end(),
                        [&](const gpt::Partition& p) { return static_cast<int>(p.number) == number; });
  };
  // A removal carries the kernel's old start and size, not the table's.
  for (const auto& known : kernel) {
    const auto wanted = inTable(known.number);
    if (wanted == table.partitions.end() || wanted->offsetBytes() != known.start)
      removals.push_back({PartitionChange::Kind::remove, known.number, known.start, known.size});
  }
  for (const auto& p : table.partitions) {
    const int number = static_cast<int>(p.number);
    const auto known = std::find_if(kernel.begin(), kernel.end(), [&](const PartitionInfo& k) { return k.number == number; });
    const PartitionChange change{PartitionChange::Kind::add, number, p.offsetBytes(), p.sizeBytes()};
    // A partition 1 moved from 1 MiB to 2 MiB was put in removals above and is added here at its
    // new start; one that matches in start and size yields no change.
    if (known == kernel.end() || known->start != change.start) {
      additions.push_back(change);
    } else if (known->size != change.length) {
      resizes.push_back(change);
      resizes.back().kind = PartitionChange::Kind::resize;
    }
  }
  removals.insert(removals.end(), resizes.begin(), resizes.end());
  removals.insert(removals.end(), additions.begin(), additions.end());
  return removals;
}

}  // namespace kavri::diskimage
