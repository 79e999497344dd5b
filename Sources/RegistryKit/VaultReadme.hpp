// The welcome file put at the root of a newly created drive's volume, once,
// right after its first mount.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"

namespace kavri {

class VaultItem;

namespace VaultReadme {

inline constexpr std::string_view fileName = "[READ] Drag files here to protect them with KAVRI.txt";
// The file's exact text: 52 lines, no line feed after the last.
std::string_view text();

// Looks at the item's state 50 times, 200 ms apart, starting at once; the
// first look that finds it unlocked or in its grace period writes the file
// (off the executor) and answers the volume's root. Answers none when the
// drive was never seen mounted. Runs and answers on `executor`; never fails.
// Holds the executor and the clock weakly: once either is gone the looking
// stops without an answer.
void writeWhenMounted(std::shared_ptr<VaultItem> item, ExecutorPtr executor, ClockPtr clock,
                      std::function<void(std::optional<std::filesystem::path>)> done);

// Writes the file into the folder unless something of that name is there;
// failures are ignored. Blocks.
void write(const std::filesystem::path& root);

}  // namespace VaultReadme
}  // namespace kavri
