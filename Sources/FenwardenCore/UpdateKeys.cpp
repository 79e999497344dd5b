// The update keys built into this program, from the build setting.
#include "FenwardenCore/UpdateManifest.hpp"

namespace kavri::UpdateManifest {

std::vector<std::string> builtInPublicKeys() {
  std::vector<std::string> keys;
  std::string_view setting = KAVRI_UPDATE_PUBLIC_KEYS;
  while (!setting.empty()) {
    const std::size_t end = setting.find(',');
    const std::string_view key = setting.substr(0, end);
    if (!key.empty()) keys.emplace_back(key);
    if (end == std::string_view::npos) break;
    setting.remove_prefix(end + 1);
  }
  return keys;
}

}  // namespace kavri::UpdateManifest
