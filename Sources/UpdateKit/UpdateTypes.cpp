/*
 * Maps each phase, check outcome and download failure to a fixed text.
 */
#include "UpdateKit/UpdateTypes.hpp"

namespace kavri {

// The texts are the cases' own names: they end up in "[update] ..." log lines.
std::string_view describe(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::none:
      return "none";
    case UpdatePhase::available:
      return "available";
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::ready:
      return "ready";
  }
  // Reached only by a value outside the enumeration; without a default case, compilers can warn
  // when a new case has no text here.
  return "";
}

std::string_view describe(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::upToDate:
      return "upToDate";
    case CheckOutcome::available:
      return "available";
    case CheckOutcome::networkError:
      return "networkError";
    case CheckOutcome::unverified:
      return "unverified";
    case CheckOutcome::notSetUp:
      return "notSetUp";
  }
  return "";
}

// DownloadFailed::what() passes on this view's data() as a C string, so every return must stay a
// null-terminated literal.
std::string_view describe(DownloadFailure failure) {
  switch (failure) {
    case DownloadFailure::network:
      return "network";
    case DownloadFailure::verification:
      return "verification";
    case DownloadFailure::disk:
      return "disk";
  }
  return "";
}

}  // namespace kavri
