// What a disk tool says while one of its calls waits on the desktop's disk
// service longer than a person waits without a word: one line on standard
// output, as it happens, with how many seconds more at most the tool waits
// for that answer before it gives up (and undoes what it began). The app
// reads it as the tool runs and tells the user; whoever reads the tool's
// output whole leaves these lines out first.
//
//   kavri-wait<TAB>disk-service<TAB>28
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::ServiceWaitLines {

// Waits shorter than this are not told.
inline constexpr int tellAfterSeconds = 2;

// The line, its newline included.
std::string format(int secondsLeft);
// The seconds of one line (with or without its newline); none for a line
// of any other form.
std::optional<int> parse(std::string_view line);
// The output without these lines.
std::vector<std::uint8_t> strip(const std::vector<std::uint8_t>& output);

}  // namespace kavri::ServiceWaitLines
