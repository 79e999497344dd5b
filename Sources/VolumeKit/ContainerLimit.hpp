// Keeps the file-system container inside an image ending at or before a
// byte position of the image, by shrinking its partition with the disk tool.
// A sparse bundle never stores bytes that were never written, so a container
// that ends before the limit leaves the bands from the limit on to others
// (the decoy's control band and slots).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {

struct ContainerLimit {
  struct Extent {
    std::string container;    // the container's identifier, as the tool names it
    std::int64_t offset = 0;  // of its partition on the whole disk, in bytes
    std::int64_t size = 0;    // of that partition, in bytes
    std::int64_t end() const { return offset + size; }
    bool operator==(const Extent&) const = default;
  };

  class Failure : public std::exception {
   public:
    enum class Kind { resizeFailed, unreadable, limitBeforeStart, notEnoughSpace, stillTooLarge };
    static Failure resizeFailed(std::string output) { return Failure(Kind::resizeFailed, std::move(output)); }
    static Failure unreadable() { return Failure(Kind::unreadable); }
    static Failure limitBeforeStart() { return Failure(Kind::limitBeforeStart); }
    static Failure notEnoughSpace() { return Failure(Kind::notEnoughSpace); }
    static Failure stillTooLarge() { return Failure(Kind::stillTooLarge); }

    Kind kind() const noexcept { return kind_; }
    // The resize command's standard error followed by its standard output.
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override;
    bool operator==(const Failure& other) const noexcept { return kind_ == other.kind_ && text_ == other.text_; }

   private:
    explicit Failure(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
  };

  // Where the container of a device (node, identifier or mount path) lies.
  static Extent extent(const std::string& of);
  // Shrinks the container so it ends at or before limitEnd; answers the
  // extent afterwards. A container that already fits is left alone.
  static Extent enforce(const std::string& on, std::int64_t limitEnd);
  // The same for an image that is not attached: attached without mounting,
  // limited, and detached by force whatever happened.
  static void enforce(const std::string& onNewImage, const SecureBytes& passphrase, std::int64_t limitEnd);

  // (whole disk, container partition) from the output of an attach without
  // mounting; absent unless both are there.
  static std::optional<std::pair<std::string, std::string>> parseNomountAttach(std::span<const std::uint8_t> output);
  // The container's device of the image at `image` from the output of the
  // listing of attached images; absent when it is not listed with one.
  static std::optional<std::string> parseInfoContainer(std::span<const std::uint8_t> output, const std::string& image);
  // The resize target: the largest multiple of 1 MiB that keeps the
  // partition ending at or before limitEnd.
  static std::int64_t resizeTarget(const Extent& extent, std::int64_t limitEnd);
};

}  // namespace kavri
