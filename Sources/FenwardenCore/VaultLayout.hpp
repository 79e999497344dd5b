// The paths of one drive folder. Computes paths only; touches no file.
#pragma once

#include <filesystem>
#include <string_view>

namespace kavri {

struct VaultLayout {
  // Any folder path is accepted; trailing separators are dropped so that
  // "/a/b/" and "/a/b" name the same drive (and the same keychain account).
  explicit VaultLayout(std::filesystem::path rootPath);

  std::filesystem::path root;

  std::filesystem::path headerURL() const { return root / "header.json"; }
  std::filesystem::path backupURL() const { return root / "header.json.bak"; }
  std::filesystem::path temporaryURL() const { return root / ".header.json.tmp"; }
  std::filesystem::path containerURL() const { return root / "container.sparsebundle"; }

  // Extension of a drive folder, without the dot, and the one drive folders
  // of the older product generation carry.
  static constexpr std::string_view ext = "kavri";
  static constexpr std::string_view legacyExt = "fenwarden";

  // True for either extension in any letter case; the dot is not part of it.
  static bool isVaultExtension(std::string_view extension) noexcept;

  bool operator==(const VaultLayout&) const = default;
};

}  // namespace kavri
