// Reading a HID report descriptor far enough to tell a security key: a key
// declares a top-level collection with usage page 0xF1D0 (FIDO Alliance) and
// usage 1 (U2F/CTAPHID). Pure: the bytes come from sysfs or from a test table.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kavri::HIDReportDescriptor {

constexpr std::uint32_t fidoUsagePage = 0xF1D0;
constexpr std::uint32_t usageU2F = 0x01;

// The (usage page, usage) of every top-level collection, in order. Parsing
// stops quietly at the first malformed item; what was read before counts.
std::vector<std::pair<std::uint32_t, std::uint32_t>> topLevelUsages(std::span<const std::uint8_t> descriptor);

// True when some top-level collection is the FIDO one.
bool declaresFido(std::span<const std::uint8_t> descriptor);

}  // namespace kavri::HIDReportDescriptor
