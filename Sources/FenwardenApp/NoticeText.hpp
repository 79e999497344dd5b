// The title and body of every drive notice shown as a notification. Kept free
// of Qt and of any delivery, so the texts are checked by a table.
#pragma once

#include <string>
#include <utility>

#include "VaultKit/VaultNotice.hpp"

namespace kavri {

// (title, body): the title is always the drive's label.
std::pair<std::string, std::string> noticeText(const VaultNotice& notice, const std::string& vaultLabel);

}  // namespace kavri
