// A copy of every drive header the application writes, kept in the user's
// keychain, so that a drive whose "header.json" and "header.json.bak" are
// both lost can still be opened (HeaderStore::load falls back to it).
//
// One item per drive folder: service = the product generation's service name,
// account = the folder's absolute path without a trailing slash, data = the
// header bytes exactly as in "header.json". Items of the older generation are
// read under the legacy service name and copied to the current one.
//
// Off by default: the application switches it on once at start-up; the guard
// never does, so the guard neither reads nor writes keychain items.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "FenwardenCore/Header.hpp"

namespace kavri::HeaderMirror {

bool enabled() noexcept;
// Set once on the main thread during start-up, before any header is read or
// written; tests also switch it off again.
void setEnabled(bool on) noexcept;

std::string_view currentService() noexcept;
std::string_view legacyService() noexcept;

// The keychain account of a drive folder.
std::string account(const std::filesystem::path& drivePath);

// Stores the header under the current service, replacing the earlier copy.
// Does nothing while switched off; never fails.
void save(const Header& header, const std::filesystem::path& drivePath) noexcept;

// The header stored for the folder under one service, whatever the switch
// says (HeaderStore::load tests it first). An item whose bytes do not decode,
// a newer version included, counts as absent.
std::optional<Header> lookup(const std::filesystem::path& drivePath, std::string_view service) noexcept;

// The current service's copy, else the legacy one (then copied to the
// current service); none while switched off.
std::optional<Header> load(const std::filesystem::path& drivePath) noexcept;

// Deletes both services' items of the folder; does nothing while switched off.
void remove(const std::filesystem::path& drivePath) noexcept;

}  // namespace kavri::HeaderMirror
