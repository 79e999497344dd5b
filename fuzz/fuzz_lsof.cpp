// The reader of `lsof -F pc` output, which names the processes holding a
// volume open. Command names are chosen by whoever runs them, so every input
// must parse without a crash or a hang. A process is listed once, under the
// first command name that follows its pid line.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "VolumeKit/HdiutilVolumeManager.hpp"

using namespace kavri;

namespace {

std::set<std::string> commandLines(const std::string& text) {
  std::set<std::string> commands;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    if (end > start && text[start] == 'c') commands.insert(text.substr(start + 1, end - start - 1));
    start = end + 1;
  }
  return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto holders = HdiutilVolumeManager::parseLsof(text);
  const auto commands = commandLines(text);
  std::set<std::int32_t> pids;
  for (const auto& holder : holders) {
    if (!pids.insert(holder.pid).second) std::abort();
    if (!commands.contains(holder.command)) std::abort();
    if (holder.command.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
