// What the registry benchmarks of this folder stand on: a scratch home for
// their drives, settings and caches, and whether the process may attach
// images at all.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "DeviceWatch/FakeBus.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"
#include "VaultKit/TestSupport.hpp"

namespace kavri::bench {

// A base, so the home exists before the drives a benchmark makes in it.
struct BenchHome {
  test::TempDir dir;
  test::ScopedEnv home{"HOME", dir.path().c_str()};
  test::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  test::ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
};

// Root attaches itself; anyone else through the desktop's disk service,
// which unlock-report.sh --user-route starts for the run.
inline bool mayAttach() { return ::geteuid() == 0 || std::getenv("KAVRI_USER_ROUTE") != nullptr; }

// The software key with a PIN set.
inline softkey::SoftKey::Settings keyWithPIN(const char* pin) {
  softkey::SoftKey::Settings s;
  s.pin = pin;
  return s;
}

// A benchmark's fixture, made once for all its repetitions; none, with the
// benchmark skipped and why, when the process may not attach images or the
// fixture could not make its drives ready.
template <class Fixture>
Fixture* readyFixture(benchmark::State& state) {
  if (!mayAttach()) {
    state.SkipWithError("attaching images needs root or the disk service");
    return nullptr;
  }
  static Fixture fixture;
  if (!fixture.ready) {
    state.SkipWithError("the drives could not be set up");
    return nullptr;
  }
  return &fixture;
}

}  // namespace kavri::bench
