// Clearing away what an attach left behind when its helper died or its loop
// went: a detach of each stale record, taken by whichever tool looks next.
#pragma once

#include <optional>
#include <string>

namespace kavri::diskimage {

class PrivilegedOps;

// Clears away stale records (and what the kernel still holds of them) whose
// image no other tool is working on. Only imagePath's when one is given.
void collectStale(PrivilegedOps& ops, const std::optional<std::string>& imagePath = std::nullopt);

}  // namespace kavri::diskimage
