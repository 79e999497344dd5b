// Diagnostics. Two destinations, as both programs use them:
//  - the process log (standard error), for the bracketed "[KAVRI] ..." and
//    "[update] ..." lines;
//  - the system log (the journal, through syslog) under the product's bundle
//    identifier, in a category such as "detach" or "placeholder".
// Values are logged as given; callers never pass a secret.
#pragma once

#include <functional>
#include <string_view>

namespace kavri::Log {

void process(std::string_view line);
void system(std::string_view category, std::string_view line);

// Tests capture every line instead of writing it out. An empty category marks
// a process-log line.
using Sink = std::function<void(std::string_view category, std::string_view line)>;
void setSinkForTesting(Sink sink);

}  // namespace kavri::Log
