// Whether an unlock's time tells that its drive has a decoy: two PIN drives
// on the same key with the same PIN, one with a decoy and one without, each
// unlocked from the PIN typed to the drive mounted (the decoy check, the
// key's answer, the disk-image tool's attach), alternating in one process so
// that the machine's load falls on both alike. The drive without a decoy has
// no control block at all, the state whose check was once skipped. Each
// repetition is one pair; unlock-report.sh reads the ratio of the medians
// from the pairs' counters.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "DeviceWatch/FakeBus.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "RegistryKit/DecoyRegion.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"
#include "BenchHome.hpp"
#include "Timed.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

using namespace kavri;
using namespace kavri::test;

namespace {

using Clock = std::chrono::steady_clock;
const char* const pin = "1234";

struct Bench : kavri::bench::BenchHome {
  static Policy policy() {
    Policy p;
    p.requirePIN = true;
    p.gracePeriodSec = 0;
    return p;
  }
  Bench() {
    rig.settings->setStrings("vaultPaths", {withDecoy.layout.root.string(), withoutDecoy.layout.root.string()});
    rig.parts.volume = volume;
    rig.parts.decoy = {};
    rig.parts.attachPlaceholder = nullptr;
    rig.parts.containerTools.awaitTouch = [](double, WeakExecutor replyOn, std::function<void()> done) {
      postIfAlive(replyOn, std::move(done));
    };
    rig.make()->start();
    rig.settle();
    rig.registry->markRealPartitionLimited(withDecoy.header.vaultID);
    rig.registry->markRealPartitionLimited(withoutDecoy.header.vaultID);
    // A decoy is set only on a drive its key has opened.
    const VaultItemPtr opened = item(withDecoy);
    if (!opened) return;
    rig.ui->answerPIN(pin);
    opened->unlock(false);
    if (!rig.runUntil([&] { return opened->state.get().is<VaultState::Unlocked>(); }, std::chrono::seconds(300))) return;
    std::optional<Outcome<void>> set;
    rig.registry->setDecoyPassword(SecureBytes::fromText("bench-decoy"), item(withDecoy),
                                   [&](Outcome<void> r) { set = std::move(r); });
    rig.runUntil([&] { return set && (!set->ok() || rig.registry->decoyMount.get()); }, std::chrono::seconds(600));
    if (!set || !set->ok()) return;
    bool locked = false;
    rig.registry->lockDecoy([&] { locked = true; });
    rig.runUntil([&] { return locked; }, std::chrono::seconds(120));
    rig.settle();
    const auto place = DecoyRegion::locate(withoutDecoy.layout.root, withoutDecoy.header.vaultID);
    if (!place) return;
    std::error_code ignored;
    std::filesystem::remove(DecoyVaultStore::bandPath(place->bundle, place->start), ignored);
    ready = locked;
  }
  ~Bench() {
    bool done = false;
    if (!rig.registry) return;
    rig.settle();
    rig.registry->forgetPlaceholder([&] { done = true; });
    rig.runUntil([&] { return done; }, std::chrono::seconds(120));
    rig.settle();
    rig.registry.reset();
    rig.executor->runAll();
  }
  VaultItemPtr item(const TestDrive& drive) {
    for (const auto& i : rig.registry->vaults.get()) {
      if (i->id == drive.header.vaultID) return i;
    }
    return nullptr;
  }
  // Runs the registry's work until `reached` holds, checked after each task.
  bool until(const std::function<bool()>& reached) {
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (!reached()) {
      if (Clock::now() > deadline) return false;
      if (!rig.executor->runOne()) rig.executor->waitForTask(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The PIN typed at the drive's prompt to the drive mounted; then locked
  // again, with the placeholder back, before the next.
  double unlockThenLock(const TestDrive& drive) {
    const VaultItemPtr i = item(drive);
    if (!i) return -1;
    rig.settle();
    rig.ui->answerPIN(pin);
    const auto start = Clock::now();
    i->unlock(false);
    if (!until([&] { return i->state.get().is<VaultState::Unlocked>(); })) return -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rig.settle();
    i->lock();
    if (!until([&] { return i->state.get().is<VaultState::Locked>() && rig.registry->placeholderMount(); })) return -1;
    rig.settle();
    return seconds;
  }

  std::shared_ptr<softkey::SoftKey> softKey = softkey::SoftKey::plugIn(kavri::bench::keyWithPIN(pin));
  std::shared_ptr<HdiutilVolumeManager> volume = std::make_shared<HdiutilVolumeManager>();
  // The size a decoy region needs.
  TestDrive withDecoy = makeDrive(dir.path() / "data" / "Kavri", "3e8a1c5b-0000-4d6e-9f70-8192a3b4c5d6", "With",
                                  policy(), softKey, std::string(pin), volume.get(), 23 * 1024);
  TestDrive withoutDecoy = makeDrive(dir.path() / "data" / "Kavri", "4f9b2d6c-0000-4e7f-8a81-92a3b4c5d6e7", "Without",
                                     policy(), softKey, std::string(pin), volume.get(), 23 * 1024);
  RegistryRig rig{dir.path()};
  bool ready = false;
};

Bench* shared(benchmark::State& state) { return kavri::bench::readyFixture<Bench>(state); }

// One pair per repetition, the drive that goes first taking turns. The
// unlock with a decoy is the timed figure; both go out as counters.
void UnlockPINDriveWithAndWithoutDecoyPaired(benchmark::State& state) {
  Bench* b = shared(state);
  if (!b) return;
  bool decoyFirst = true;
  for (auto _ : state) {
    double with = -1, without = -1;
    if (decoyFirst) {
      with = b->unlockThenLock(b->withDecoy);
      without = b->unlockThenLock(b->withoutDecoy);
    } else {
      without = b->unlockThenLock(b->withoutDecoy);
      with = b->unlockThenLock(b->withDecoy);
    }
    decoyFirst = !decoyFirst;
    if (with < 0 || without < 0) return state.SkipWithError("a drive did not unlock and lock");
    state.SetIterationTime(with);
    state.counters["with_decoy_ms"] = with * 1000;
    state.counters["without_decoy_ms"] = without * 1000;
  }
}

}  // namespace

// Every pair stays in the report file: unlock-report.sh reads them.
KAVRI_TIMED(UnlockPINDriveWithAndWithoutDecoyPaired)
    ->Repetitions(25)
    ->ReportAggregatesOnly(false)
    ->DisplayAggregatesOnly(true);
