// SHA-256 fed piece by piece, so an installer of a gigabyte is hashed as it
// arrives and never held whole.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kavri {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void add(std::span<const std::uint8_t> bytes);
  // Lower-case hexadecimal, two digits per byte. Ends the stream.
  std::string finishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace kavri
