// End-to-end time of a forced detach through the escalating ladder:
//  - Idle: nothing holds the volume; the tool's own detach finishes.
//  - BusyFirst: a process keeps a file open; the ladder waits its usual
//    delay, then escalates while the tool's forced detach runs.
//  - BusyAfterGiveUp: the road of a lock in the application: a normal detach
//    has just given up as busy, so the forced one escalates at once and ends
//    the image's helper.
// Attaching and the file holder are set up outside the timed part.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "VolumeKit/ChildProcess.hpp"
#include "VolumeKit/DetachFallback.hpp"
#include "VolumeKit/ForcedEjectMarker.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavri;

enum class Road { idle, busyFirst, busyAfterGiveUp };

struct Workspace {
  fs::path root;
  fs::path bundle;
  Workspace() {
    std::string pattern = "/var/tmp/kavri-detach-bench-XXXXXX";
    root = ::mkdtemp(pattern.data());
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ToolPaths::overrideForTesting(ToolPaths::inFolder(KAVRI_LIBEXEC_BUILD_DIR));
    bundle = root / "data/Kavri/b.kavri/container.sparsebundle";
    fs::create_directories(bundle.parent_path());
    std::ofstream(bundle.parent_path() / "header.json") << "{}";
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void ForcedDetach(benchmark::State& state, Road road) {
  if (::geteuid() != 0 || ::access(KAVRI_LIBEXEC_BUILD_DIR "/hdiutil", X_OK) != 0) {
    state.SkipWithError("needs root and the built disk tools");
    return;
  }
  Workspace space;
  HdiutilVolumeManager manager;
  const auto passphrase = SecureBytes::fromText("bench passphrase");
  manager.create(space.bundle, 512, "BENCH", passphrase);

  for (auto _ : state) {
    state.PauseTiming();
    const MountPoint mount = manager.attach(space.bundle, std::nullopt, passphrase, false);
    std::optional<test::HeldChild> holder;
    const fs::path held = mount.path / "held";
    if (road != Road::idle) holder.emplace([held] { return ::open(held.c_str(), O_RDWR | O_CREAT, 0644) >= 0; });
    if (road == Road::busyAfterGiveUp) {
      DetachFallback::hdiutilDetach(*mount.devNode, false, {MountedFS{mount.path.string(), mount.devNode}}, 0.0);
    } else {
      DetachFallback::stuck().mark(std::chrono::system_clock::now() - std::chrono::hours(1));
    }
    state.ResumeTiming();

    try {
      manager.detach(mount, true);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }

    state.PauseTiming();
    holder.reset();
    ForcedEjectMarker::clear();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK_CAPTURE(ForcedDetach, Idle, Road::idle)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ForcedDetach, BusyFirst, Road::busyFirst)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ForcedDetach, BusyAfterGiveUp, Road::busyAfterGiveUp)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
