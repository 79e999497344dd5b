/*
 * Runs VaultStateMachine::reduce on each pairing of a listed state, a listed event and a generated
 * policy, and compares the result with a hand-written table. The table holds only the pairs that
 * do something; for a pair without a row the test expects the same state back and no effects. Rows
 * refer to states and events by their text names, so a name has to be spelled the same in both
 * places. The last two tests feed several events in a row, passing each returned state into the
 * next call. Effects are compared as vectors, so their order is part of what is checked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VaultKit/Printers.hpp"
#include "VaultKit/VaultStateMachine.hpp"

using namespace kavri;
using S = VaultState;
using E = VaultEvent;
using F = VaultEffect;
using N = VaultNotice;

namespace {

// The mount point carried by states. It differs from eventMP in both members, so an expected value
// shows which of the two reduce kept: mounting + mounted must give eventMP, gracePeriod +
// keyInserted must give stateMP. Objects in this file are initialised in the order they are
// written, so these values have to stay above the lists and the table that copy them.
const MountPoint stateMP{"/media/kavri/Vault", "/dev/loop7p1"};
const MountPoint eventMP{"/media/kavri/Other", std::nullopt};
// Two holders with different names, in the order in which forcedLock expects the names: editor,
// then shell.
const std::vector<VolumeHolder> holders{{4242, "editor"}, {77, "shell"}};
// Each error is used both in an event and in the notice or question of what follows, so a row also
// proves that the error passes through unchanged.
const FenwardenError touchTimeout = FenwardenError::touchTimeout();
const FenwardenError cancelled = FenwardenError::cancelled();
const FenwardenError toolFailure = FenwardenError::hdiutilFailure(1, "attach failed");
const FenwardenError diskFull = FenwardenError::syncFailed(false, "No space left on device");

// A state or an event with the name that rows and failure messages use. Entries of states fill
// only state and entries of events fill only event; the test dereferences the matching optional
// without a check, so an entry placed in the wrong list would be undefined behaviour.
struct Named {
  std::string name;
  std::optional<VaultState> state;
  std::optional<VaultEvent> event;
};

// A new state needs an entry here to be tested at all. With an entry but no rows, it is expected
// to ignore each event.
const std::vector<Named> states{
    {"unlocked", S::Unlocked{stateMP}, {}},          {"gracePeriod", S::GracePeriod{stateMP}, {}},
    {"lockPending", S::LockPending{stateMP}, {}},    {"locked", S::Locked{}, {}},
    {"awaitingTouch", S::AwaitingTouch{}, {}},       {"mounting", S::Mounting{}, {}},
    {"mountingThenLock", S::MountingThenLock{}, {}}, {"forceDetaching", S::ForceDetaching{}, {}},
    {"detaching", S::Detaching{stateMP}, {}},
};

// Some events appear more than once because their payload changes the outcome: a cancelled
// assertionFailed ends without a notice while a touchTimeout reports one, and the three forms of
// detached lead to three different notices.
const std::vector<Named> events{
    {"assertionFailed(touchTimeout)", {}, E::AssertionFailed{touchTimeout}},
    {"assertionFailed(cancelled)", {}, E::AssertionFailed{cancelled}},
    {"mounted", {}, E::Mounted{eventMP}},
    {"mountFailed(hdiutilFailure)", {}, E::MountFailed{toolFailure}},
    {"mountFailed(cancelled)", {}, E::MountFailed{cancelled}},
    {"detachFailed", {}, E::DetachFailed{eventMP}},
    {"lockStalled", {}, E::LockStalled{holders}},
    {"unlockRequested", {}, E::UnlockRequested{}},
    {"keyInserted", {}, E::KeyInserted{}},
    {"keyRemoved", {}, E::KeyRemoved{}},
    {"assertionSucceeded", {}, E::AssertionSucceeded{}},
    {"graceExpired", {}, E::GraceExpired{}},
    {"willSleep", {}, E::WillSleep{}},
    {"detached(ending holders)", {}, E::Detached{holders}},
    {"detached(ending nothing)", {}, E::Detached{}},
    {"detached(changes lost)", {}, E::Detached{{}, true}},
    {"externallyUnmounted", {}, E::ExternallyUnmounted{}},
    {"lockRetryRequested", {}, E::LockRetryRequested{}},
    {"lockNow", {}, E::LockNow{}},
    {"lockRequested", {}, E::LockRequested{}},
    {"holdersFound", {}, E::HoldersFound{holders}},
    {"detachRefused(syncFailed)", {}, E::DetachRefused{diskFull}},
    {"lockDeclined", {}, E::LockDeclined{}},
};

// One handled pair of the table. A row with a grace or sleep value applies
// only to policies with that value; every pair without a row must come back
// unchanged with no effects.
struct Row {
  // Must equal the name of an entry in states, as event must equal one in events. A misspelled
  // name matches nothing and shows up as a row that was never applied.
  std::string state;
  std::string event;
  // Empty means that the row holds for any grace. A value has to be one that policies() generates,
  // or the row is never used.
  std::optional<std::int64_t> grace;
  // Empty means that the row holds for both settings. Unlocked + willSleep has a row for true
  // only, so with false the same pair must change nothing.
  std::optional<bool> lockOnSleep;
  VaultState expected;
  std::vector<VaultEffect> effects;
};

// The key is wiped before the detach is ordered, and the comparison fails if the two are swapped.
const std::vector<F> detachNow{F::ZeroizeKey{}, F::ForceDetach{}};
// The ending when the volume is gone and no program was ended for it.
const std::vector<F> relocked{F::ZeroizeSecrets{}, F::Notify{N::Relocked{}}};
// "Force-locked" names the programs ended, each once.
const std::vector<F> forcedLock{F::ZeroizeSecrets{}, F::Notify{N::ForcedLock{{"editor", "shell"}}}};
// Lost changes add a second notice after the usual one; they do not replace it.
const std::vector<F> relockedChangesLost{F::ZeroizeSecrets{}, F::Notify{N::Relocked{}}, F::Notify{N::ChangesLost{}}};
// Leaving lockPending for locked also has to stop the retries, and that comes first. The vector is
// taken by value, so the insertion changes a copy and shared lists such as relocked stay as they
// are.
std::vector<F> afterRetry(std::vector<F> effects) {
  effects.insert(effects.begin(), F::CancelLockRetry{});
  return effects;
}
// A lock that cuts the grace period short cancels its timer first. The graceExpired row uses
// detachNow instead, because there the timer has already run out.
const std::vector<F> gracePeriodLock{F::CancelGraceTimer{}, F::ZeroizeKey{}, F::ForceDetach{}};
// The notice comes before the derivation, so the user is told about the touch before the step that
// waits for it.
const std::vector<F> unlockStarts{F::Notify{N::AwaitingTouch{}}, F::DeriveAndUnwrap{}};

// The secrets are wiped before the failure is reported, and the notice carries the same error that
// the event brought.
std::vector<F> unlockFailed(const FenwardenError& e) { return {F::ZeroizeSecrets{}, F::Notify{N::UnlockFailed{e}}}; }

// The order of rows does not matter, since the test scans the whole table for each combination.
// Where a policy value decides, one pair has several rows: unlocked + keyRemoved starts a timer of
// 30 or 1 for those graces, but for 0 and -5 it detaches at once. Each of those rows applies under
// two policies, one per lockOnSleep setting.
const std::vector<Row> table{
    // From unlocked.
    {"unlocked", "keyRemoved", 30, {}, S::GracePeriod{stateMP}, {F::StartGraceTimer{30}}},
    {"unlocked", "keyRemoved", 1, {}, S::GracePeriod{stateMP}, {F::StartGraceTimer{1}}},
    {"unlocked", "keyRemoved", 0, {}, S::ForceDetaching{}, detachNow},
    {"unlocked", "keyRemoved", -5, {}, S::ForceDetaching{}, detachNow},
    {"unlocked", "willSleep", {}, true, S::ForceDetaching{}, detachNow},
    {"unlocked", "externallyUnmounted", {}, {}, S::ForceDetaching{}, detachNow},
    {"unlocked", "lockNow", {}, {}, S::ForceDetaching{}, detachNow},
    // The menu's Lock tries a normal detach first and asks before ending
    // anything.
    {"unlocked", "lockRequested", {}, {}, S::Detaching{stateMP}, {F::DetachNormally{}}},
    // From gracePeriod.
    {"gracePeriod", "keyInserted", {}, {}, S::Unlocked{stateMP}, {F::CancelGraceTimer{}}},
    {"gracePeriod", "graceExpired", {}, {}, S::ForceDetaching{}, detachNow},
    {"gracePeriod",
     "willSleep",
     {},
     {},
     S::ForceDetaching{},
     {F::CancelGraceTimer{}, F::ZeroizeKey{}, F::ForceDetach{}}},
    {"gracePeriod", "lockNow", {}, {}, S::ForceDetaching{}, gracePeriodLock},
    {"gracePeriod", "lockRequested", {}, {}, S::ForceDetaching{}, gracePeriodLock},
    {"gracePeriod",
     "externallyUnmounted",
     {},
     {},
     S::ForceDetaching{},
     {F::CancelGraceTimer{}, F::ZeroizeKey{}, F::ForceDetach{}}},
    // From lockPending: the state's mount point goes into lockStuck.
    {"lockPending", "lockStalled", {}, {}, S::LockPending{stateMP}, {F::Notify{N::LockStuck{stateMP, holders}}}},
    {"lockPending", "keyRemoved", {}, {}, S::LockPending{stateMP}, {F::RetryDetachNow{}}},
    {"lockPending", "lockRetryRequested", {}, {}, S::LockPending{stateMP}, {F::RetryDetachNow{}}},
    {"lockPending", "lockNow", {}, {}, S::LockPending{stateMP}, {F::RetryDetachNow{}}},
    {"lockPending", "lockRequested", {}, {}, S::LockPending{stateMP}, {F::RetryDetachNow{}}},
    // Force-locked only when a retry ended a program: not when the volume
    // vanished or a retry found nothing left to end.
    {"lockPending", "detached(ending holders)", {}, {}, S::Locked{}, afterRetry(forcedLock)},
    {"lockPending", "detached(ending nothing)", {}, {}, S::Locked{}, afterRetry(relocked)},
    {"lockPending", "detached(changes lost)", {}, {}, S::Locked{}, afterRetry(relockedChangesLost)},
    {"lockPending", "externallyUnmounted", {}, {}, S::Locked{}, afterRetry(relocked)},
    // From locked.
    {"locked", "unlockRequested", {}, {}, S::AwaitingTouch{}, unlockStarts},
    {"locked", "keyInserted", {}, {}, S::AwaitingTouch{}, unlockStarts},
    // From awaitingTouch: a cancelled derive and a pulled key end silently.
    {"awaitingTouch", "assertionFailed(cancelled)", {}, {}, S::Locked{}, {F::ZeroizeSecrets{}}},
    {"awaitingTouch", "assertionFailed(touchTimeout)", {}, {}, S::Locked{}, unlockFailed(touchTimeout)},
    {"awaitingTouch", "keyRemoved", {}, {}, S::Locked{}, {F::ZeroizeSecrets{}}},
    {"awaitingTouch", "lockNow", {}, {}, S::Locked{}, {F::ZeroizeSecrets{}}},
    {"awaitingTouch", "lockRequested", {}, {}, S::Locked{}, {F::ZeroizeSecrets{}}},
    {"awaitingTouch", "assertionSucceeded", {}, {}, S::Mounting{}, {F::Mount{}}},
    // From mounting: the event's mount point is kept; a cancelled attach is
    // still reported.
    {"mounting", "mounted", {}, {}, S::Unlocked{eventMP}, {F::Notify{N::Unlocked{}}}},
    {"mounting", "mountFailed(hdiutilFailure)", {}, {}, S::Locked{}, unlockFailed(toolFailure)},
    {"mounting", "mountFailed(cancelled)", {}, {}, S::Locked{}, unlockFailed(cancelled)},
    {"mounting", "keyRemoved", {}, {}, S::MountingThenLock{}, {}},
    {"mounting", "lockNow", {}, {}, S::MountingThenLock{}, {}},
    {"mounting", "lockRequested", {}, {}, S::MountingThenLock{}, {}},
    {"mounting", "willSleep", {}, true, S::MountingThenLock{}, {}},
    // From mountingThenLock.
    {"mountingThenLock", "keyInserted", {}, {}, S::Mounting{}, {}},
    {"mountingThenLock", "mounted", {}, {}, S::ForceDetaching{}, detachNow},
    {"mountingThenLock", "mountFailed(hdiutilFailure)", {}, {}, S::Locked{}, unlockFailed(toolFailure)},
    {"mountingThenLock", "mountFailed(cancelled)", {}, {}, S::Locked{}, unlockFailed(cancelled)},
    // From forceDetaching: the event's mount point goes into lockPending.
    {"forceDetaching",
     "detachFailed",
     {},
     {},
     S::LockPending{eventMP},
     {F::ZeroizeKey{}, F::Notify{N::LockFailed{}}, F::StartLockRetry{}}},
    {"forceDetaching", "detached(ending holders)", {}, {}, S::Locked{}, forcedLock},
    // Nothing held the volume: nothing was ended, so it is not a forced lock.
    {"forceDetaching", "detached(ending nothing)", {}, {}, S::Locked{}, relocked},
    {"forceDetaching", "detached(changes lost)", {}, {}, S::Locked{}, relockedChangesLost},
    // From detaching, the lock the user chose: the question while held, the
    // drive kept open on a no or a failed sync, and every lock the system
    // orders going on by force without waiting for the answer.
    {"detaching", "detached(ending nothing)", {}, {}, S::Locked{}, relocked},
    {"detaching", "detached(ending holders)", {}, {}, S::Locked{}, forcedLock},
    {"detaching", "detached(changes lost)", {}, {}, S::Locked{}, relockedChangesLost},
    {"detaching", "holdersFound", {}, {}, S::Detaching{stateMP}, {F::Notify{N::LockQuestion{stateMP, holders}}}},
    {"detaching", "detachRefused(syncFailed)", {}, {}, S::Unlocked{stateMP}, {F::Notify{N::StaysUnlocked{diskFull}}}},
    {"detaching", "lockDeclined", {}, {}, S::Unlocked{stateMP}, {F::Notify{N::StaysUnlocked{}}}},
    {"detaching", "lockNow", {}, {}, S::ForceDetaching{}, detachNow},
    {"detaching", "keyRemoved", {}, {}, S::ForceDetaching{}, detachNow},
    {"detaching", "willSleep", {}, true, S::ForceDetaching{}, detachNow},
    {"detaching", "externallyUnmounted", {}, {}, S::ForceDetaching{}, detachNow},
};

// Four graces times two sleep settings give eight policies. The graces cover a negative value,
// zero, the smallest positive one and an ordinary one, and include each grace that the table
// names; dropping one here would leave its row unused.
std::vector<Policy> policies() {
  std::vector<Policy> out;
  bool requirePIN = false;
  for (std::int64_t grace : {-5, 0, 1, 30}) {
    for (bool sleep : {false, true}) {
      Policy p;
      p.requirePIN = requirePIN = !requirePIN;  // plays no part; varied to show it
      p.gracePeriodSec = grace;
      p.lockOnSleep = sleep;
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace

// Nine states, 23 events and eight policies make 1656 combinations. The check works both ways:
// each combination has to agree with the table, and each row has to be reached by some
// combination.
TEST(VaultStateMachine, EveryStateWithEveryEventUnderEveryPolicy) {
  std::vector<int> rowUses(table.size(), 0);
  for (const Policy& policy : policies()) {
    for (const auto& st : states) {
      for (const auto& ev : events) {
        // Names the combination in any failure reported before the end of this loop pass; without
        // it a failure in the shared checks below could not be placed.
        SCOPED_TRACE(st.name + " + " + ev.name + " (grace " + std::to_string(policy.gracePeriodSec) + ", lockOnSleep " +
                     (policy.lockOnSleep ? "true" : "false") + ")");
        // Stays null when no row applies, which selects the expectation for an unhandled pair.
        const Row* match = nullptr;
        for (std::size_t i = 0; i < table.size(); ++i) {
          const Row& r = table[i];
          if (r.state != st.name || r.event != ev.name) continue;
          // An empty grace lets the row through; a row for 30 is skipped while the policy says 1.
          if (r.grace && *r.grace != policy.gracePeriodSec) continue;
          if (r.lockOnSleep && *r.lockOnSleep != policy.lockOnSleep) continue;
          // Checked before match is set, so it fails only on a second applicable row. Being an
          // ASSERT, it ends the whole test there, since an ambiguous table gives no single
          // expectation.
          ASSERT_EQ(match, nullptr) << "two rows for one pair";
          match = &r;
          ++rowUses[i];
        }
        const auto [next, effects] = VaultStateMachine::reduce(*st.state, *ev.event, policy);
        if (match) {
          EXPECT_EQ(next, match->expected);
          EXPECT_EQ(effects, match->effects);
        } else {
          // The payload counts too: unlocked + mounted has no row, so the result must still hold
          // stateMP and not the event's eventMP.
          EXPECT_EQ(next, *st.state) << "an unhandled pair keeps the state and its payload";
          EXPECT_TRUE(effects.empty());
        }
        // Pure: the same inputs give the same outputs.
        EXPECT_EQ(VaultStateMachine::reduce(*st.state, *ev.event, policy),
                  (std::pair<VaultState, std::vector<VaultEffect>>{next, effects}));
      }
    }
  }
  // Finds rows that no combination reached, for instance through a misspelled name or a grace that
  // policies() does not generate.
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_GT(rowUses[i], 0) << "row never applied: " << table[i].state << " + " << table[i].event;
  }
}

// Roads through several events, as the coordinator feeds them.
TEST(VaultStateMachine, KeyReturningDuringMountKeepsTheDriveMountedOtherwiseItLocks) {
  // The default policy will do, as the rows for mounting and mountingThenLock used here depend on
  // neither grace nor lockOnSleep.
  Policy policy;
  // Starts in mounting and returns the final state with the effects of the last event only,
  // because last is overwritten at each step. The call has finished with the old s before the
  // assignment replaces it.
  auto run = [&](std::vector<VaultEvent> road) {
    VaultState s = S::Mounting{};
    std::vector<VaultEffect> last;
    for (const auto& e : road) std::tie(s, last) = VaultStateMachine::reduce(s, e, policy);
    return std::make_pair(s, last);
  };
  // The path is mounting, mountingThenLock, back to mounting, then unlocked: the returning key
  // withdraws the pending lock before the mount completes.
  EXPECT_EQ(run({E::KeyRemoved{}, E::KeyInserted{}, E::Mounted{eventMP}}),
            (std::pair<VaultState, std::vector<VaultEffect>>{S::Unlocked{eventMP}, {F::Notify{N::Unlocked{}}}}));
  // Without the key's return the state is still mountingThenLock when the mount completes, so the
  // new volume is detached at once.
  EXPECT_EQ(run({E::KeyRemoved{}, E::Mounted{eventMP}}),
            (std::pair<VaultState, std::vector<VaultEffect>>{S::ForceDetaching{}, detachNow}));
}

TEST(VaultStateMachine, ASecondRemovalDuringTheGracePeriodDoesNotRestartTheTimer) {
  Policy policy;
  // A positive grace is needed here; with zero the first removal would go straight to
  // forceDetaching.
  policy.gracePeriodSec = 30;
  auto [s, first] = VaultStateMachine::reduce(S::Unlocked{stateMP}, E::KeyRemoved{}, policy);
  EXPECT_EQ(first, (std::vector<VaultEffect>{F::StartGraceTimer{30}}));
  // Starts from the state the first removal returned. An effect here would be a second
  // StartGraceTimer or an early lock, so the list has to be empty.
  auto [again, second] = VaultStateMachine::reduce(s, E::KeyRemoved{}, policy);
  EXPECT_EQ(again, s);
  EXPECT_TRUE(second.empty());
}
