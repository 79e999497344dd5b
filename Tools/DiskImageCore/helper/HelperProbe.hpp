// Whether an image's helper still answers: a read of the image's first
// block through the helper's file system, made by a child process so that
// the tool itself never waits on a helper that does not answer (a request
// to a stopped or wedged helper waits in the kernel, beyond any signal but
// SIGKILL, for as long as the helper does not reply).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace kavri::diskimage {

// True when the read returned (with data or an error) within the limit.
// Otherwise onSilence runs while the read still waits (the place to cut the
// helper's connection, which ends the read), and the child is then killed
// and reaped when it goes within a second; it never blocks the caller
// longer than that.
bool helperAnswers(const std::filesystem::path& imageFile, std::chrono::milliseconds limit,
                   const std::function<void()>& onSilence = {});

// True when a read of the image fails with an I/O error within the limit:
// a helper told to serve no more (helperprotocol::kSealSignal) answers so.
bool helperRefusesReads(const std::filesystem::path& imageFile, std::chrono::milliseconds limit);

}  // namespace kavri::diskimage
