// VaultStateMachine: the life of one drive as a pure function. Every decision
// about what happens next is made here; everything that touches the outside
// world comes out as a VaultEffect for the coordinator to carry out in order.
//
// An event that does not fit the state is ignored (same state, no effects),
// so late results of abandoned work (a derive that finishes after the key was
// pulled, a detach result after the volume vanished) do no harm.
#pragma once

#include <utility>
#include <vector>

#include "FenwardenCore/Header.hpp"
#include "VaultKit/VaultEffect.hpp"
#include "VaultKit/VaultEvent.hpp"
#include "VaultKit/VaultState.hpp"

namespace kavri::VaultStateMachine {

// Of the policy only gracePeriodSec and lockOnSleep count. Pure and total:
// never throws, equal inputs give equal outputs.
std::pair<VaultState, std::vector<VaultEffect>> reduce(const VaultState& state, const VaultEvent& event,
                                                       const Policy& policy);

}  // namespace kavri::VaultStateMachine
