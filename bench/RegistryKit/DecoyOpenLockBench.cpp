// Opening and locking a decoy drive that holds 1 GiB, through the registry:
// the key derivation (once: the check of the typed password hands its key
// on), the control block and token, the wrapper's band links, the
// disk-image tool's attach, and on lock the forced detach, the reabsorbed
// bands and the restored times. The touch wait is left out (it waits for a
// person). Each repetition is one open or one lock.
//
// The open is read against an unlock of the same drive in the same process:
// a drive that can hold a decoy requires a PIN, and its own unlock checks
// the typed text against the decoy password first, as the open does. Timed
// in another process minutes apart, the disk service's attach swings with
// whatever else the machine does and lands on one side of the ratio only;
// so the pairs alternate here (unlock, lock, decoy open, lock, ...) from the
// same trigger, a key insertion with the PIN or the decoy password typed,
// and unlock-report.sh reads the ratio from the pairs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "DeviceWatch/FakeBus.hpp"
#include "BenchHome.hpp"
#include "Timed.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

using namespace kavri;
using namespace kavri::test;

namespace {

const char* const password = "bench-decoy";

struct Bench : kavri::bench::BenchHome {
  static Policy policy() {
    Policy p;
    p.requirePIN = true;
    p.gracePeriodSec = 0;
    return p;
  }
  Bench() {
    rig.settings->setStrings("vaultPaths", {drive.layout.root.string()});
    rig.parts.volume = volume;
    rig.parts.decoy = {};
    rig.parts.attachPlaceholder = nullptr;
    rig.parts.containerTools.awaitTouch = [](double, WeakExecutor replyOn, std::function<void()> done) {
      postIfAlive(replyOn, std::move(done));
    };
    rig.make()->start();
    rig.settle();
    rig.registry->markRealPartitionLimited(drive.header.vaultID);
    // A decoy is set only on a drive its key has opened.
    rig.ui->answerPIN("1234");
    rig.item(0)->unlock(false);
    if (!rig.runUntil([&] { return realUnlocked(); }, std::chrono::seconds(300))) return;
    bool set = false;
    rig.registry->setDecoyPassword(SecureBytes::fromText(password), rig.item(0), [&](Outcome<void> r) { set = r.ok(); });
    rig.runUntil([&] { return rig.registry->decoyMount.get().has_value(); }, std::chrono::seconds(600));
    if (!set || !rig.registry->decoyMount.get()) return;
    // 1 GiB of incompressible-looking data in the decoy.
    std::ofstream out(rig.registry->decoyMount.get()->path / "fill.bin", std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < 1024; ++i) {
      chunk[0] = static_cast<char>(i);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    ::sync();
    ready = true;
  }
  // Locked, the drive gets its placeholder back: that goes too, once it has
  // landed (the last lock leaves its return in flight, and a placeholder
  // forgotten before it lands would stay mounted after the run).
  ~Bench() {
    bool locked = false;
    bool done = false;
    if (!rig.registry) return;
    rig.registry->lockDecoy([&] { locked = true; });
    rig.runUntil([&] { return locked; }, std::chrono::seconds(120));
    rig.settle();
    rig.registry->forgetPlaceholder([&] { done = true; });
    rig.runUntil([&] { return done; }, std::chrono::seconds(120));
    rig.settle();
    rig.registry.reset();
    rig.executor->runAll();
  }
  // From a quiet registry (nothing left in flight, the placeholder back
  // after a lock) to the decoy open or closed, checked after each task.
  double timed(const std::function<void()>& trigger, bool open) {
    return timedUntil(trigger, [&] { return rig.registry->decoyMount.get().has_value() == open; });
  }
  double timedUntil(const std::function<void()>& trigger, const std::function<bool()>& reached) {
    rig.settle();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(120);
    trigger();
    while (!reached()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      if (!rig.executor->runOne()) rig.executor->waitForTask(std::chrono::milliseconds(50));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The key inserted and `typed` answered at the PIN prompt: the real drive
  // unlocks for its PIN, the decoy opens for the decoy password.
  void insertTyping(const char* typed) {
    rig.ui->answerPIN(typed);
    rig.registry->handleInsert();
  }
  bool realUnlocked() { return rig.state(0).is<VaultState::Unlocked>(); }
  // Locked with the placeholder back, as before every unlock.
  bool realLocked() { return rig.state(0).is<VaultState::Locked>() && rig.registry->placeholderMount().has_value(); }
  void open() {
    rig.registry->tryUnlockDecoy(SecureBytes::fromText(password), rig.item(0), [](bool) {});
  }
  void lock() { rig.registry->lockDecoy({}); }

  std::shared_ptr<softkey::SoftKey> softKey = softkey::SoftKey::plugIn(kavri::bench::keyWithPIN("1234"));
  std::shared_ptr<HdiutilVolumeManager> volume = std::make_shared<HdiutilVolumeManager>();
  TestDrive drive = makeDrive(dir.path() / "data" / "Kavri", "7c1f3e5a-0000-4b2c-8d3e-6f7a8b9c0d12", "Bench",
                              policy(), softKey, std::string("1234"), volume.get(), 23 * 1024);
  RegistryRig rig{dir.path()};
  bool ready = false;
};

Bench* shared(benchmark::State& state) { return kavri::bench::readyFixture<Bench>(state); }

void OpenDecoyHolding1GiB(benchmark::State& state) {
  Bench* b = shared(state);
  if (!b) return;
  for (auto _ : state) {
    if (b->rig.registry->decoyMount.get()) b->timed([&] { b->lock(); }, false);
    const double seconds = b->timed([&] { b->open(); }, true);
    if (seconds < 0) return state.SkipWithError("the decoy did not open");
    state.SetIterationTime(seconds);
  }
}

void LockDecoyHolding1GiB(benchmark::State& state) {
  Bench* b = shared(state);
  if (!b) return;
  for (auto _ : state) {
    if (!b->rig.registry->decoyMount.get()) b->timed([&] { b->open(); }, true);
    const double seconds = b->timed([&] { b->lock(); }, false);
    if (seconds < 0) return state.SkipWithError("the decoy did not lock");
    state.SetIterationTime(seconds);
  }
}

// One pair per repetition: the real drive's unlock and lock, then the
// decoy's open and lock. The decoy's open is the timed figure; both opens go
// out as counters for the per-pair ratio.
void UnlockThenDecoyOpenPaired(benchmark::State& state) {
  Bench* b = shared(state);
  if (!b) return;
  for (auto _ : state) {
    if (b->rig.registry->decoyMount.get()) b->timed([&] { b->lock(); }, false);
    const double unlock = b->timedUntil([&] { b->insertTyping("1234"); }, [&] { return b->realUnlocked(); });
    if (unlock < 0) return state.SkipWithError("the drive did not unlock");
    if (b->timedUntil([&] { b->rig.item(0)->lock(); }, [&] { return b->realLocked(); }) < 0)
      return state.SkipWithError("the drive did not lock");
    const double decoy = b->timed([&] { b->insertTyping(password); }, true);
    if (decoy < 0) return state.SkipWithError("the decoy did not open");
    if (b->timed([&] { b->lock(); }, false) < 0) return state.SkipWithError("the decoy did not lock");
    state.SetIterationTime(decoy);
    state.counters["unlock_ms"] = unlock * 1000;
    state.counters["decoy_ms"] = decoy * 1000;
  }
}

}  // namespace

KAVRI_TIMED(OpenDecoyHolding1GiB);
KAVRI_TIMED(LockDecoyHolding1GiB);
// Every pair stays in the report file: unlock-report.sh gives each one's ratio.
KAVRI_TIMED(UnlockThenDecoyOpenPaired)->ReportAggregatesOnly(false)->DisplayAggregatesOnly(true);
