#include "FenwardenCore/Keychain.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace kavri::Keychain {
namespace {

// Cancels its GCancellable once the time-out has passed, which ends any
// libsecret call waiting on D-Bus under it with G_IO_ERROR_CANCELLED. libsecret's
// sync calls run a private main loop, so a GLib timer cannot do this job.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds budget)
      : cancellable_(g_cancellable_new()), watcher_([this, budget] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, budget, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const noexcept { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watcher_;
};

struct ObjectRef {
  gpointer object = nullptr;
  ObjectRef() = default;
  explicit ObjectRef(gpointer o) : object(o) {}
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() {
    if (object) g_object_unref(object);
  }
};

struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view account)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table, g_strdup("account"), g_strndup(account.data(), account.size()));
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

// GLib would otherwise try to start a bus of its own (dbus-launch, X11) when
// the session has none; a missing bus simply means no keychain.
bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// One operation's connection to the Secret Service, or none.
class Session {
 public:
  Session() : deadline_(timeout) {
    if (!sessionBusConfigured()) return;
    ErrorSlot error;
    bus_.object = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline_.cancellable(), &error.error);
    if (!bus_.object) return;
    // The shared session connection would otherwise end the whole process
    // when the bus goes away.
    g_dbus_connection_set_exit_on_close(static_cast<GDBusConnection*>(bus_.object), FALSE);
    ErrorSlot openError;
    service_.object = secret_service_open_sync(secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                               deadline_.cancellable(), &openError.error);
  }

  SecretService* service() const noexcept { return static_cast<SecretService*>(service_.object); }
  GCancellable* cancellable() const noexcept { return deadline_.cancellable(); }

  // Every matching item, locked ones included, with the secrets of the
  // unlocked ones loaded. No unlock is requested.
  GList* search(std::string_view service, std::string_view account, bool loadSecrets) const {
    if (!service_.object) return nullptr;
    Attributes attributes(service, account);
    ErrorSlot error;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    return secret_service_search_sync(this->service(), nullptr, attributes.table, flags, cancellable(), &error.error);
  }

  void deleteUnlocked(std::string_view service, std::string_view account) const {
    ItemList found{search(service, account, false)};
    for (GList* node = found.items; node; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) continue;
      ErrorSlot error;
      secret_item_delete_sync(item, cancellable(), &error.error);
    }
  }

 private:
  Deadline deadline_;  // first in, last out: bounds everything below
  ObjectRef bus_;
  ObjectRef service_;
};

}  // namespace

void replace(std::string_view service, std::string_view account, std::span<const std::uint8_t> data) noexcept {
  try {
    Session session;
    if (!session.service()) return;
    ErrorSlot aliasError;
    ObjectRef collection(secret_collection_for_alias_sync(session.service(), SECRET_COLLECTION_DEFAULT,
                                                          SECRET_COLLECTION_NONE, session.cancellable(),
                                                          &aliasError.error));
    auto* target = static_cast<SecretCollection*>(collection.object);
    // Without an open default collection there is nowhere to put the item,
    // and creating or unlocking one would prompt the user.
    if (!target || secret_collection_get_locked(target)) return;

    session.deleteUnlocked(service, account);

    Attributes attributes(service, account);
    const std::string label(service);  // what a nameless generic password shows as
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/json");
    ErrorSlot createError;
    ObjectRef created(secret_item_create_sync(target, nullptr, attributes.table, label.c_str(), value,
                                              SECRET_ITEM_CREATE_REPLACE, session.cancellable(),
                                              &createError.error));
    secret_value_unref(value);
  } catch (...) {
    // A keychain copy is a convenience; nothing may fail because of it.
  }
}

std::optional<std::vector<std::uint8_t>> find(std::string_view service, std::string_view account) noexcept {
  try {
    Session session;
    ItemList found{session.search(service, account, true)};
    for (GList* node = found.items; node; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      std::vector<std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes),
                                     reinterpret_cast<const std::uint8_t*>(bytes) + length);
      secret_value_unref(value);
      return data;
    }
  } catch (...) {
  }
  return std::nullopt;
}

void remove(std::string_view service, std::string_view account) noexcept {
  try {
    Session session;
    session.deleteUnlocked(service, account);
  } catch (...) {
  }
}

}  // namespace kavri::Keychain
