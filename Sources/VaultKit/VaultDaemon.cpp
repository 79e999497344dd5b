#include "VaultKit/VaultDaemon.hpp"

#include <future>

namespace kavri {

namespace {

// A lock under way: the sleep waits for it to end (in locked, or in
// lockPending when the volume is busy).
bool lockUnderWay(const VaultState& s) {
  return s.is<VaultState::ForceDetaching>() || s.is<VaultState::MountingThenLock>();
}

// Posts to the coordinator and waits for the answer on this thread.
template <class Call>
void await(Call call) {
  std::promise<void> done;
  call([&done] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace

void VaultDaemon::SleepGate::settled(const VaultState& state) {
  if (lockUnderWay(state) || !pending.exchange(false)) return;
  if (auto m = monitor.lock()) m->allowSleep();
}

VaultDaemon::VaultDaemon(VaultLayout layout, Header header, FidoProviderPtr fido, VolumeManagerPtr volume,
                         VaultCoordinator::Notify notify, Parts parts)
    : fido_(fido) {
  // The state callback is the daemon's own: it tells the sleep monitor when
  // a lock that a sleep ordered has ended.
  coordinator_ = VaultCoordinator::create(
      std::move(layout), std::move(header), std::move(fido), std::move(volume), std::move(notify),
      [gate = gate_](const VaultState& s) { gate->settled(s); }, {}, LockRetryPolicy::defaultPolicy(),
      std::move(parts.coordinator));
  watcher_ = parts.watcher ? std::move(parts.watcher) : DeviceWatcher::create(0.5);
  sleep_ = std::make_shared<SleepMonitor>(
      [gate = gate_, coordinator = coordinator_] {
        // Armed only once willSleep has been handled: a state change queued
        // ahead of it (a mount finishing, say) is not the end of its lock. A
        // drive that has nothing to lock lets the sleep go on at once.
        coordinator->send(VaultEvent::WillSleep{}, [gate, weak = std::weak_ptr<VaultCoordinator>(coordinator)] {
          gate->pending.store(true);
          if (auto c = weak.lock()) c->state([gate](const VaultState& s) { gate->settled(s); });
        });
      },
      std::move(parts.sleep));
  gate_->monitor = sleep_;
}

VaultDaemon::~VaultDaemon() { sleep_->stop(); }

void VaultDaemon::run() {
  std::promise<bool> keyPresent;
  fido_->listAuthenticators(coordinator_->executor(), [&keyPresent](Outcome<std::vector<AuthenticatorInfo>> keys) {
    keyPresent.set_value(keys && !keys.value().empty());
  });
  const bool present = keyPresent.get_future().get();
  await([&](auto done) { coordinator_->reconcileOnLaunch(present, done); });
  sleep_->start();
  auto events = watcher_->events();
  while (auto event = events->next()) {
    VaultEvent e = event->isInserted() ? VaultEvent(VaultEvent::KeyInserted{}) : VaultEvent(VaultEvent::KeyRemoved{});
    await([&](auto done) { coordinator_->send(std::move(e), done); });
  }
}

VaultState VaultDaemon::currentState() const {
  std::promise<VaultState> answer;
  coordinator_->state([&answer](const VaultState& s) { answer.set_value(s); });
  return answer.get_future().get();
}

}  // namespace kavri
