// The decoy key costs one PBKDF2-HMAC-SHA512 run of 200000 iterations for
// every PIN tested against the decoy password. The wrapper around libcrypto
// (locked buffer, argument checks) must add no more than 5% to the raw call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <string_view>

#include "FenwardenCore/DecoyVault.hpp"

namespace {

constexpr std::string_view kPassword = "482913";
constexpr std::string_view kVaultID = "6f1d2c3e-8a9b-4c5d-9e0f-1a2b3c4d5e6f";

void DecoyContainerKey(benchmark::State& state) {
  const kavri::SecureBytes password = kavri::SecureBytes::fromText(kPassword);
  for (auto _ : state) {
    kavri::SecureBytes key = kavri::DecoyVault::containerKey(password, kVaultID, kavri::DecoyVault::pbkdf2Iterations);
    benchmark::DoNotOptimize(key.bytes().data());
  }
}

void RawPbkdf2HmacSha512(benchmark::State& state) {
  std::array<unsigned char, 32> out{};
  for (auto _ : state) {
    const int ok = PKCS5_PBKDF2_HMAC(
        kPassword.data(), static_cast<int>(kPassword.size()), reinterpret_cast<const unsigned char*>(kVaultID.data()),
        static_cast<int>(kVaultID.size()), static_cast<int>(kavri::DecoyVault::pbkdf2Iterations), EVP_sha512(),
        static_cast<int>(out.size()), out.data());
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(DecoyContainerKey)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(RawPbkdf2HmacSha512)->Unit(benchmark::kMillisecond)->MinTime(2.0);
