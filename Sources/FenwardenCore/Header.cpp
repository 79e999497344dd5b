/*
 * Maps unlocker types to their stored text and back through one shared table, so the two
 * directions cannot disagree, and picks a header's unlockers by type. The picks are copies, so
 * changing one leaves the header as it was.
 */
#include "FenwardenCore/Header.hpp"

#include <algorithm>

namespace kavri {

const std::string_view Header::rpID = KAVRI_RP_ID;

namespace {
struct TypeText {
  UnlockerType type;
  std::string_view text;
};
// A type without a row here would be written as empty text by rawText and refused when read back,
// so a new enumerator needs its row.
constexpr TypeText typeTexts[] = {
    {UnlockerType::fido2HmacSecret, "fido2-hmac-secret"},
    {UnlockerType::fido2PRF, "fido2-prf"},
    {UnlockerType::recoveryPhrase, "recovery-phrase"},
};
}  // namespace

std::string_view rawText(UnlockerType type) noexcept {
  for (const auto& t : typeTexts)
    if (t.type == type) return t.text;
  return {};
}

std::optional<UnlockerType> unlockerTypeFromRawText(std::string_view text) noexcept {
  for (const auto& t : typeTexts)
    if (t.text == text) return t.type;
  return std::nullopt;
}

std::vector<Unlocker> Header::fidoUnlockers() const {
  std::vector<Unlocker> result;
  std::copy_if(unlockers.begin(), unlockers.end(), std::back_inserter(result), [](const Unlocker& u) {
    return u.type == UnlockerType::fido2HmacSecret || u.type == UnlockerType::fido2PRF;
  });
  return result;
}

std::optional<Unlocker> Header::recoveryUnlocker() const {
  auto it = std::find_if(unlockers.begin(), unlockers.end(),
                         [](const Unlocker& u) { return u.type == UnlockerType::recoveryPhrase; });
  if (it == unlockers.end()) return std::nullopt;
  return *it;
}

}  // namespace kavri
