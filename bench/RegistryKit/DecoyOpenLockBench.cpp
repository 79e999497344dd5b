// Opening and locking a decoy drive that holds 1 GiB, through the registry:
// the key derivation (once: the check of the typed password hands its key
// on), the control block and token, the wrapper's band links, the
// disk-image tool's attach, and on lock the forced detach, the reabsorbed
// bands and the restored times. The touch wait is left out (it waits for a
// person). Each repetition is one open or one lock; the median is the
// figure, read against an unlock of the same run by unlock-report.sh.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "DeviceWatch/FakeBus.hpp"
#include "Timed.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

using namespace kavri;
using namespace kavri::test;

namespace {

const char* const password = "bench-decoy";

struct Bench {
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
    rig.settle();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(120);
    trigger();
    while (rig.registry->decoyMount.get().has_value() != open) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      if (!rig.executor->runOne()) rig.executor->waitForTask(std::chrono::milliseconds(50));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  void open() {
    rig.registry->tryUnlockDecoy(SecureBytes::fromText(password), rig.item(0), [](bool) {});
  }
  void lock() { rig.registry->lockDecoy({}); }

  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  static softkey::SoftKey::Settings keySettings() {
    softkey::SoftKey::Settings s;
    s.pin = "1234";
    return s;
  }
  std::shared_ptr<softkey::SoftKey> softKey = softkey::SoftKey::plugIn(keySettings());
  std::shared_ptr<HdiutilVolumeManager> volume = std::make_shared<HdiutilVolumeManager>();
  TestDrive drive = makeDrive(dir.path() / "data" / "Kavri", "7c1f3e5a-0000-4b2c-8d3e-6f7a8b9c0d12", "Bench",
                              policy(), softKey, std::string("1234"), volume.get(), 23 * 1024);
  RegistryRig rig{dir.path()};
  bool ready = false;
};

Bench* shared(benchmark::State& state) {
  // Root attaches itself; anyone else through the desktop's disk service.
  if (::geteuid() != 0 && std::getenv("KAVRI_USER_ROUTE") == nullptr) {
    state.SkipWithError("attaching images needs root");
    return nullptr;
  }
  static Bench bench;
  if (!bench.ready) {
    state.SkipWithError("the decoy could not be set up");
    return nullptr;
  }
  return &bench;
}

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

}  // namespace

KAVRI_TIMED(OpenDecoyHolding1GiB);
KAVRI_TIMED(LockDecoyHolding1GiB);
