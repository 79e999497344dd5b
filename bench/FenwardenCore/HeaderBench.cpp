// Header serialize and deserialize, as every load, write and keychain copy
// does them, for a typical drive (two keys and the recovery phrase) and a
// large one (a dozen keys and unknown keys); and a whole durable write.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "FenwardenCore/Base64URL.hpp"
#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/Randomness.hpp"

namespace {

using namespace kavri;

// The count is of raw bytes, before encoding: 12 bytes become 16 characters, 48 become 64.
std::string randomText(std::ptrdiff_t bytes) { return Base64URL::encode(Randomness::bytes(bytes)); }

// Gives one unlocker for each key plus the recovery phrase, so 2 keys make 3 unlockers and 12 make
// 13. The secrets are random text of fixed lengths: nothing is really wrapped.
Header makeHeader(int keys, bool withExtras) {
  Header h;
  h.vaultID = "6f1c9a52-3d1e-4b8e-9a57-0c2f1d3e4b5a";
  h.label = "KAVRI";
  h.createdAt = "2024-05-01T10:00:00Z";
  h.volume = VolumeSpec{.type = "sparsebundle", .fs = "APFS", .sizeMB = 512000};
  for (int i = 1; i <= keys; ++i) {
    h.unlockers.push_back(Unlocker{.id = "u-0" + std::to_string(i),
                                   .type = UnlockerType::fido2HmacSecret,
                                   .label = i == 1 ? "First key" : "Backup key",
                                   .rpID = std::string(Header::rpID),
                                   .credentialID = randomText(64),
                                   .salt = randomText(32),
                                   .hkdfSalt = randomText(32),
                                   .wrappedVMK = {.nonce = randomText(12), .ciphertextAndTag = randomText(48)},
                                   .createdAt = "2024-05-01T10:00:00Z"});
  }
  h.unlockers.push_back(Unlocker{.id = "u-recovery",
                                 .type = UnlockerType::recoveryPhrase,
                                 .hkdfSalt = randomText(32),
                                 .wrappedVMK = {.nonce = randomText(12), .ciphertextAndTag = randomText(48)},
                                 .createdAt = "2024-05-01T10:00:00Z"});
  // Unknown keys go in at two levels, the header and its policy. The list mixes whole and
  // fractional numbers, such as n 3 with x 3.5, so both kinds are written and parsed.
  if (withExtras) {
    JSONValue::Array list;
    for (int i = 0; i < 20; ++i) list.push_back(JSONValue::object({{"n", JSONValue::integer(i)}, {"x", JSONValue::number(i + 0.5)}}));
    h.extra["future_section"] = JSONValue::array(std::move(list));
    h.policy.extra["future_flag"] = JSONValue::boolean(true);
  }
  return h;
}

// Built on the first call and then kept, so repeated runs measure the same random content and the
// reference stays valid.
const Header& typical() {
  static const Header h = makeHeader(2, false);
  return h;
}
const Header& large() {
  static const Header h = makeHeader(12, true);
  return h;
}

void serialize(benchmark::State& state, const Header& h) {
  for (auto _ : state) benchmark::DoNotOptimize(HeaderBytes::serialize(h));
  // This extra serialize only supplies the size for the throughput figure; it runs after the loop,
  // when timing has stopped.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * HeaderBytes::serialize(h).size()));
}

void deserialize(benchmark::State& state, const Header& h) {
  // Made once before the loop, so that only the parsing is timed.
  const auto bytes = HeaderBytes::serialize(h);
  for (auto _ : state) benchmark::DoNotOptimize(HeaderBytes::deserialize(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void roundTrip(benchmark::State& state, const Header& h) {
  for (auto _ : state) benchmark::DoNotOptimize(HeaderBytes::deserialize(HeaderBytes::serialize(h)));
}

// Folder creation check, temporary file, backup, two renames, each synced.
void durableWrite(benchmark::State& state) {
  // mkdtemp writes the unique name over the X's, so the pattern has to be a modifiable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "kavri-bench-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  // d.kavri is not made here: the first write starts without it, and later ones meet what earlier
  // ones left.
  const VaultLayout layout(folder / "d.kavri");
  for (auto _ : state) HeaderStore::write(typical(), layout);
  std::filesystem::remove_all(folder);
}

// The middle argument is only the label in the report, as in serialize/typical; the last is the
// header passed in.
BENCHMARK_CAPTURE(serialize, typical, typical());
BENCHMARK_CAPTURE(deserialize, typical, typical());
BENCHMARK_CAPTURE(roundTrip, typical, typical());
BENCHMARK_CAPTURE(serialize, large, large());
BENCHMARK_CAPTURE(deserialize, large, large());
BENCHMARK_CAPTURE(roundTrip, large, large());
BENCHMARK(durableWrite)->Unit(benchmark::kMillisecond);

}  // namespace
