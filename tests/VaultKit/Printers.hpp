// Readable gtest output for the lifecycle values.
#pragma once

#include <ostream>

#include "VaultKit/VaultEffect.hpp"
#include "VaultKit/VaultEvent.hpp"
#include "VaultKit/VaultNotice.hpp"
#include "VaultKit/VaultState.hpp"

namespace kavri {

// gtest finds PrintTo through the argument's namespace, so these overloads must stay in kavri
// beside the types they print. A mount without a device node ends in "on -".
inline void PrintTo(const MountPoint& m, std::ostream* os) { *os << m.path << " on " << m.devNode.value_or("-"); }
inline void PrintTo(const VaultState& v, std::ostream* os) { *os << v.description(); }
inline void PrintTo(const VaultEvent& v, std::ostream* os) { *os << v.description(); }
inline void PrintTo(const VaultNotice& v, std::ostream* os) { *os << v.description(); }
inline void PrintTo(const VaultEffect& v, std::ostream* os) { *os << v.description(); }

}  // namespace kavri
