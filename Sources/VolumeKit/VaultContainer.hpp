// Which image paths are drive containers, for the detach ladder and the
// guard's clean-up alike.
#pragma once

#include <filesystem>

namespace kavri::VaultContainer {

// A "container.sparsebundle" with a "header.json" beside it.
bool isVaultContainer(const std::filesystem::path& path);

}  // namespace kavri::VaultContainer
