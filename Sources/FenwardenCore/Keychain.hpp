// The user's keychain on Linux: generic-password items in the Secret Service
// (GNOME Keyring, KWallet and the like), reached with libsecret.
//
// An item is addressed by the attributes "service" and "account" alone and
// holds a byte string. New items go to the default (login) collection, which
// the user's login unlocks; while a collection is locked its items count as
// absent. Nothing here ever asks the service to unlock anything: an unlock
// shows a prompt, or hangs where there is no one to answer it. The Secret
// Service has no notion of synchronising items to other machines, so items
// never leave the device.
//
// Nothing here reports a failure. No session bus, no Secret Service, a locked
// collection, a refused call or one that takes longer than `timeout` all end
// the operation quietly: a store stores nothing, a find finds nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kavri::Keychain {

// Upper bound of one whole operation, every D-Bus call included.
inline constexpr std::chrono::milliseconds timeout{5000};

// When the default collection exists and is unlocked: deletes every unlocked
// item of service and account, then adds one holding data to that collection.
// Otherwise does nothing.
void replace(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) noexcept;

// The data of the first unlocked item of service and account.
std::optional<std::vector<std::uint8_t>> find(std::string_view service, std::string_view account) noexcept;

// Deletes every unlocked item of service and account.
void remove(std::string_view service, std::string_view account) noexcept;

}  // namespace kavri::Keychain
