/*
 * Normalizes a drive's folder path when the layout is built and recognizes drive folder
 * extensions.
 */
#include "FenwardenCore/VaultLayout.hpp"

#include <algorithm>

namespace kavri {

namespace {
std::filesystem::path withoutTrailingSeparators(std::filesystem::path path) {
  // The size check keeps the root directory: "/a/b//" becomes "/a/b", but "//" stops at "/".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
  // The four-iterator form also compares lengths, so a mere prefix does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}
}  // namespace

VaultLayout::VaultLayout(std::filesystem::path rootPath) : root(withoutTrailingSeparators(std::move(rootPath))) {}

bool VaultLayout::isVaultExtension(std::string_view extension) noexcept {
  return equalsIgnoringASCIICase(extension, ext) || equalsIgnoringASCIICase(extension, legacyExt);
}

}  // namespace kavri
