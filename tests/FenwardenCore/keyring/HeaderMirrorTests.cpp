// The keychain copy of headers against a real Secret Service (a private
// gnome-keyring on a private session bus, set up by with-keyring.sh).
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/HeaderFixtures.hpp"
#include "FenwardenCore/HeaderMirror.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/Keychain.hpp"
#include "FenwardenCore/VaultBackup.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::timed;
using testing::readText;
using testing::sampleHeader;
using testing::TempFolder;
using testing::text;
using testing::writeText;

// Direct access to the Secret Service, to see what the code under test left
// there and to change the service behind its back.
class Service {
 public:
  // The errors are not collected, so a failed connection shows only as a null service_. The call
  // returns a reference that the destructor gives back.
  Service() {
    service_ = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
  }
  // A copy would hold the same pointer without a reference of its own, and both destructors would
  // then release it.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    if (service_) g_object_unref(service_);
  }

  // The reference in attributes passes to whoever receives the Item, and copying an Item does not
  // add another.
  struct Item {
    std::string path;
    std::string data;
    GHashTable* attributes;
  };

  // Every item of service and account, locked ones included; data is empty
  // for locked items.
  std::vector<Item> items(std::string_view service, std::string_view account) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    // The hash table stores bare pointers and copies nothing, so these strings must live until the
    // search has returned. They also supply the terminating zero that a string_view need not have.
    const std::string s(service), a(account);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(s.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(a.c_str()));
    // Without SECRET_SEARCH_ALL the search would stop at one match and hide duplicates.
    // SECRET_SEARCH_UNLOCK is left out on purpose of the check: looking at a locked collection
    // must not unlock it.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    GList* found = secret_service_search_sync(service_, nullptr, attributes, flags, nullptr, nullptr);
    g_hash_table_unref(attributes);
    std::vector<Item> result;
    for (GList* node = found; node; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      Item entry{g_dbus_proxy_get_object_path(static_cast<GDBusProxy*>(node->data)), {},
                 secret_item_get_attributes(item)};
      // The secret is null when it could not be loaded, as for an item in a locked collection, and
      // then data stays empty.
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The explicit length keeps any zero bytes inside the stored data.
        entry.data.assign(bytes, length);
        secret_value_unref(value);
      }
      result.push_back(entry);
    }
    // Frees the list and its item references. The results outlive them, because path and data were
    // copied and attributes has its own reference.
    g_list_free_full(found, g_object_unref);
    return result;
  }

  // Gives an empty string when no collection carries the default alias.
  std::string defaultCollectionPath() {
    SecretCollection* c = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, nullptr);
    std::string path = c ? g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(c)) : "";
    if (c) g_object_unref(c);
    return path;
  }

  void lockDefaultCollection() {
    SecretCollection* c = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, nullptr);
    // A fatal assertion in a helper returns from the helper only, so the calling test carries on
    // after the failure is recorded.
    ASSERT_NE(c, nullptr);
    // A one-element list on the stack is enough for the call and needs no freeing. The lock call
    // returns how many objects it locked, hence the 1.
    GList objects{c, nullptr, nullptr};
    EXPECT_EQ(secret_service_lock_sync(service_, &objects, nullptr, nullptr, nullptr), 1);
    g_object_unref(c);
  }

 private:
  SecretService* service_ = nullptr;
};

class HeaderMirrorTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so without the variable no test gets
  // as far as writing an item.
  void SetUp() override {
    // Never let these tests near the real user's keyring.
    ASSERT_NE(std::getenv("KAVRI_PRIVATE_KEYRING"), nullptr) << "run through with-keyring.sh";
    HeaderMirror::setEnabled(true);
  }
  // The switch is static and outlives the fixture, so it is turned off again after each test.
  void TearDown() override { HeaderMirror::setEnabled(false); }

  std::string bytesOf(const Header& h) { return text(HeaderBytes::serialize(h)); }
  // Goes straight to the Keychain and past HeaderMirror. It can therefore store bytes that are no
  // header, fill the legacy service, and work while the mirror is switched off.
  void plant(std::string_view service, const std::string& data) {
    Keychain::replace(service, account, std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  // Leaves the keychain as the only place a header can come from. Removing a file that does not
  // exist is not an error for fs::remove, so it can be called when only one of them is there.
  void removeFiles() {
    fs::remove(layout.headerURL());
    fs::remove(layout.backupURL());
  }

  Service keyring;
  // The order of these members matters: layout is built from temp and account from layout, and
  // members are initialised in the order they are declared.
  TempFolder temp;
  VaultLayout layout{temp / "6f1c9a52.kavri"};
  std::string account = layout.root.string();
  // The two headers differ in content, so comparing bytes shows which write a stored copy came
  // from.
  const Header h0 = sampleHeader({"u-01", "u-recovery"}, "H0");
  const Header h1 = sampleHeader({"u-01", "u-02", "u-recovery"}, "H1");
};

TEST_F(HeaderMirrorTest, WriteStoresOneItemInTheLoginCollectionWithTheLatestBytes) {
  HeaderStore::write(h0, layout);
  HeaderStore::write(h1, layout);
  const auto items = keyring.items(HeaderMirror::currentService(), account);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, bytesOf(h1));
  EXPECT_EQ(items[0].data, readText(layout.headerURL()));
  // A search from the end limited to position 0 is a test for a prefix. The added slash keeps a
  // collection whose path merely begins with the same letters from matching.
  EXPECT_EQ(items[0].path.rfind(keyring.defaultCollectionPath() + "/", 0), 0u) << items[0].path;
  // Addressed by service and account, and nothing else.
  // The keyring daemon itself sometimes files the item under the generic
  // schema (`xdg:schema`); that one is not ours to count.
  const auto attribute = [&](const char* name) {
    const auto* found = static_cast<const char*>(g_hash_table_lookup(items[0].attributes, name));
    return found ? std::string(found) : std::string("(none)");
  };
  EXPECT_EQ(attribute("service"), HeaderMirror::currentService());
  EXPECT_EQ(attribute("account"), account);
  const bool generic = g_hash_table_contains(items[0].attributes, "xdg:schema");
  EXPECT_EQ(g_hash_table_size(items[0].attributes), generic ? 3u : 2u);
  for (auto& item : items) g_hash_table_unref(item.attributes);
  // A trailing slash on the vault path must give the same account, or one vault would end up with
  // two separate copies.
  EXPECT_EQ(HeaderMirror::account(temp / "6f1c9a52.kavri/"), account);
}

TEST_F(HeaderMirrorTest, SwitchedOffNothingIsStoredOrRead) {
  HeaderMirror::setEnabled(false);
  HeaderStore::write(h0, layout);
  EXPECT_TRUE(keyring.items(HeaderMirror::currentService(), account).empty());

  plant(HeaderMirror::currentService(), bytesOf(h0));
  // Proves that the copy really is in the keyring, so the failed load below is due to the switch
  // and not to a missing item.
  ASSERT_EQ(keyring.items(HeaderMirror::currentService(), account).size(), 1u);
  removeFiles();
  EXPECT_EQ(errorOf([&] { HeaderStore::load(layout); }), FenwardenError::headerCorrupt(false));
  EXPECT_EQ(HeaderMirror::load(layout.root), std::nullopt);
  // A load that fails must not leave a header file behind.
  EXPECT_FALSE(fs::exists(layout.headerURL()));
}

TEST_F(HeaderMirrorTest, LoadWithoutFilesUsesTheCopyAndWritesItBack) {
  HeaderStore::write(h0, layout);
  removeFiles();
  // The second field is true here because the header came from the keychain copy. The last test
  // expects false, where the header file itself could be read.
  EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{h0, true}));
  EXPECT_EQ(readText(layout.headerURL()), bytesOf(h0));
  // With both files missing, only the header file is written back. The next test shows the other
  // case: over a damaged header file, the load fills the backup as well.
  EXPECT_FALSE(fs::exists(layout.backupURL()));
}

TEST_F(HeaderMirrorTest, LoadOverACorruptHeaderLeavesTheCopyInBothFiles) {
  HeaderStore::write(h0, layout);
  writeText(layout.headerURL(), "damaged");
  fs::remove(layout.backupURL());
  EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{h0, true}));
  EXPECT_EQ(readText(layout.headerURL()), bytesOf(h0));
  EXPECT_EQ(readText(layout.backupURL()), bytesOf(h0));
}

TEST_F(HeaderMirrorTest, LegacyCopyIsUsedAndCopiedToTheCurrentService) {
  plant(HeaderMirror::legacyService(), bytesOf(h0));
  EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{h0, true}));
  EXPECT_EQ(readText(layout.headerURL()), bytesOf(h0));
  EXPECT_FALSE(fs::exists(layout.backupURL()));
  ASSERT_EQ(keyring.items(HeaderMirror::currentService(), account).size(), 1u);
  EXPECT_EQ(keyring.items(HeaderMirror::currentService(), account)[0].data, bytesOf(h0));
  // The legacy item is copied and not moved, so it is still there after the load.
  EXPECT_EQ(keyring.items(HeaderMirror::legacyService(), account).size(), 1u);

  TempFolder other;
  const fs::path elsewhere = other / "x.kavri";
  // The second half calls HeaderMirror::load without HeaderStore, for a path where no header was
  // written. The copy to the current service therefore happens in the mirror itself, and lookup,
  // which asks a single service, finds it there afterwards.
  Keychain::replace(HeaderMirror::legacyService(), HeaderMirror::account(elsewhere), HeaderBytes::serialize(h1));
  EXPECT_EQ(HeaderMirror::load(elsewhere), h1);
  EXPECT_EQ(HeaderMirror::lookup(elsewhere, HeaderMirror::currentService()), h1);
}

TEST_F(HeaderMirrorTest, UndecodableCopiesCountAsAbsent) {
  std::string newer = bytesOf(h1);
  // The search text is 12 characters long and relies on the serializer's exact spacing. If that
  // changed, find would return npos and replace would throw, so the test could not pass with an
  // unaltered header.
  newer.replace(newer.find("\"version\": 1"), 12, "\"version\": 2");
  for (const std::string& bad : {std::string("not a header"), newer}) {
    plant(HeaderMirror::currentService(), bad);
    plant(HeaderMirror::legacyService(), bytesOf(h0));
    EXPECT_EQ(HeaderMirror::lookup(layout.root, HeaderMirror::currentService()), std::nullopt);
    EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{h0, true}));
    // The load has just written the header file back, and the next load would read that file
    // instead of the keychain.
    removeFiles();

    Keychain::remove(HeaderMirror::legacyService(), account);
    // Planted again because falling back to the legacy item copies it over the bad one. With the
    // legacy item gone as well, no source is left and the load must fail.
    plant(HeaderMirror::currentService(), bad);
    EXPECT_EQ(errorOf([&] { HeaderStore::load(layout); }), FenwardenError::headerCorrupt(false));
  }
}

// Both must go: a legacy item left behind would be picked up by the next load and copied back to
// the current service.
TEST_F(HeaderMirrorTest, RemoveDeletesBothServicesItems) {
  plant(HeaderMirror::currentService(), bytesOf(h0));
  plant(HeaderMirror::legacyService(), bytesOf(h0));
  HeaderMirror::remove(layout.root);
  EXPECT_TRUE(keyring.items(HeaderMirror::currentService(), account).empty());
  EXPECT_TRUE(keyring.items(HeaderMirror::legacyService(), account).empty());
}

TEST_F(HeaderMirrorTest, RestoreChecksTheDriveIdAgainstTheKeychainCopy) {
  HeaderStore::write(h0, layout);
  // With the files gone, the keychain copy is the only thing that still knows the vault id the
  // backup has to match.
  removeFiles();
  Header other = h1;
  other.vaultID = "00000000-0000-4000-8000-000000000000";
  VaultBackup::exportTo(other, temp / "other.backup");
  EXPECT_EQ(errorOf([&] { VaultBackup::restore(temp / "other.backup", layout); }),
            FenwardenError::backupVaultMismatch());

  // With the copy unusable too, the restore goes ahead.
  plant(HeaderMirror::currentService(), "garbage");
  removeFiles();
  // Neither the files nor the keychain hold a readable id now, so there is nothing to compare with
  // and the backup is accepted.
  EXPECT_EQ(VaultBackup::restore(temp / "other.backup", layout), other);
  // The restore also replaces the unusable keychain copy with the restored header.
  EXPECT_EQ(keyring.items(HeaderMirror::currentService(), account)[0].data, bytesOf(other));
}

TEST_F(HeaderMirrorTest, LockedKeyringIsNeitherReadNorWrittenNorUnlocked) {
  HeaderStore::write(h0, layout);
  keyring.lockDefaultCollection();

  const auto elapsed = timed([&] {
    EXPECT_EQ(HeaderMirror::lookup(layout.root, HeaderMirror::currentService()), std::nullopt);
    HeaderStore::write(h1, layout);  // succeeds; the copy is skipped
    removeFiles();
    // The item still exists but is locked, and that counts as no copy at all: the error is the
    // same as for an empty keychain.
    EXPECT_EQ(errorOf([&] { HeaderStore::load(layout); }), FenwardenError::headerCorrupt(false));
  });
  EXPECT_LT(elapsed, Keychain::timeout);  // no prompt was waited for
  const auto items = keyring.items(HeaderMirror::currentService(), account);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, "");  // still locked: nobody unlocked it
  for (auto& item : items) g_hash_table_unref(item.attributes);
}

// A Secret Service that stops and comes back (activated on demand, with the
// login keyring locked) must not block or fail a header operation.
TEST_F(HeaderMirrorTest, RestartedServiceWithALockedKeyringFindsNothing) {
  HeaderStore::write(h0, layout);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // Asks the bus daemon which process owns the Secret Service name, so that this very process can
  // be stopped. The reply is a tuple of one unsigned integer, the process id.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  ASSERT_NE(reply, nullptr);
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  g_object_unref(bus);
  // A result of 0 means that the signal was sent, not that the process has ended, so the calls
  // below may meet the service at any stage of stopping or starting.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);

  const auto elapsed = timed([&] {
    removeFiles();
    EXPECT_EQ(errorOf([&] { HeaderStore::load(layout); }), FenwardenError::headerCorrupt(false));
    HeaderStore::write(h1, layout);
  });
  // The bound is wider than in the locked test: a load tries the current and then the legacy
  // service, and the write comes on top.
  EXPECT_LT(elapsed, 3 * Keychain::timeout);
  // The write reached the files although the keyring was of no use, so the header now loads
  // without the keychain copy.
  EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{h1, false}));
}

}  // namespace
}  // namespace kavri
