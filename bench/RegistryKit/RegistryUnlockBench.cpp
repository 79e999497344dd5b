// Key insertion to mounted drive, and lock trigger to detached image, through
// the whole registry: the software key answering through libfido2, the
// coordinator's derive and unwrap, the disk-image tool's attach and detach.
// Each repetition is one unlock or one lock; the median is the figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "DeviceWatch/FakeBus.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

using namespace kavri;
using namespace kavri::test;

namespace {

// One drive on a real image, made once for every benchmark.
struct Bench {
  static Policy policy() {
    Policy p;
    p.requirePIN = false;
    p.gracePeriodSec = 0;
    p.lockOnSleep = true;
    return p;
  }
  Bench() {
    rig.settings->setStrings("vaultPaths", {drive.layout.root.string()});
    rig.parts.volume = volume;
    rig.parts.attachPlaceholder = nullptr;
    rig.make()->start();
    rig.settle();
  }
  ~Bench() {
    try {
      if (auto mp = volume->isAttached(drive.layout.containerURL())) volume->detach(*mp, true);
    } catch (...) {
    }
  }
  bool is(bool unlocked) {
    const auto s = rig.state(0);
    return unlocked ? s.is<VaultState::Unlocked>() : s.is<VaultState::Locked>();
  }
  // Triggers and waits; the seconds it took, or a negative number on failure.
  double timed(const std::function<void()>& trigger, bool unlocked) {
    const auto start = std::chrono::steady_clock::now();
    trigger();
    if (!rig.runUntil([&] { return is(unlocked); })) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  std::shared_ptr<softkey::SoftKey> softKey = softkey::SoftKey::plugIn();
  std::shared_ptr<HdiutilVolumeManager> volume = std::make_shared<HdiutilVolumeManager>();
  TestDrive drive = makeDrive(dir.path() / "data" / "Kavri", "5b0e2d4c-0000-4a2b-9c3d-5e6f7a8b9c01", "Bench",
                              policy(), softKey, std::nullopt, volume.get());
  RegistryRig rig{dir.path()};
};

Bench* shared(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("attaching images needs root");
    return nullptr;
  }
  static Bench bench;
  return &bench;
}

void KeyInsertionToMountedDrive(benchmark::State& state) {
  Bench* b = shared(state);
  if (!b) return;
  for (auto _ : state) {
    if (!b->is(false)) b->timed([&] { b->rig.registry->handleRemove(); }, false);
    const double seconds = b->timed([&] { b->rig.registry->handleInsert(); }, true);
    if (seconds < 0) return state.SkipWithError("the drive did not mount");
    state.SetIterationTime(seconds);
  }
}

void LockTriggerToDetachedImage(benchmark::State& state) {
  Bench* b = shared(state);
  if (!b) return;
  for (auto _ : state) {
    if (!b->is(true)) b->timed([&] { b->rig.registry->handleInsert(); }, true);
    const double seconds = b->timed([&] { b->rig.registry->handleRemove(); }, false);
    if (seconds < 0) return state.SkipWithError("the image was not detached");
    if (b->volume->isAttached(b->drive.layout.containerURL())) return state.SkipWithError("still attached");
    state.SetIterationTime(seconds);
  }
}

}  // namespace

BENCHMARK(KeyInsertionToMountedDrive)->UseManualTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LockTriggerToDetachedImage)->UseManualTime()->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
