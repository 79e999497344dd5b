// The text of an error that travelled as an exception_ptr, for log lines.
#pragma once

#include <exception>
#include <string>

namespace kavri {

inline std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace kavri
