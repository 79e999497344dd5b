// Drive creation in two stages: createVault does everything that can fail
// and keeps the finished drive as the pending one; only once the user proved
// the recovery phrase was written down does the wizard commit it, which
// registers and mounts it. A discarded or failed drive leaves nothing behind.
#include <exception>
#include <mutex>

#include "FenwardenCore/Bip39.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderMirror.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "RegistryKit/DriveFolder.hpp"
#include "RegistryKit/NewVault.hpp"
#include "RegistryKit/SessionPIN.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultReadme.hpp"
#include "RegistryKit/VaultRegistry.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "VolumeKit/ContainerLimit.hpp"
#include "VolumeKit/FolderSafety.hpp"

namespace kavri {

namespace {

// Wipes a secret when the scope ends, whichever way it ends.
struct Wipe {
  const SecureBytes& secret;
  ~Wipe() { secret.zeroize(); }
};

// Removes a drive folder and its keychain copy. A folder that cannot be
// removed is left, and its copy with it; nothing more can be done.
void removeDrive(const std::filesystem::path& root) noexcept {
  try {
    DriveFolder::remove(root);
    HeaderMirror::remove(root);
  } catch (...) {
  }
}

// Removes a drive off the main executor, then runs `then` there.
void removeFolder(const WeakExecutor& main, std::filesystem::path root, std::function<void()> then) {
  runBlocking(main, [root = std::move(root)] { removeDrive(root); },
              [then = std::move(then)](Outcome<void>) {
                if (then) then();
              });
}

}  // namespace

struct VaultRegistry::Creation {
  CreateToken token;
  bool requirePIN = false;
  VaultLayout layout{std::filesystem::path()};
  std::string vaultID;
  std::string createdAt;
  std::int64_t sizeMB = 0;
  std::function<void(Outcome<CreatedVault>)> done;
  std::shared_ptr<SessionPIN> pin;
  std::optional<SecureBytes> vmk;
  // Filled off the main executor by the step that makes the drive.
  Header header;
  std::vector<std::string> words;
  bool limited = false;

  // The quit ends a creation wherever it is. Its answers may then never run
  // (the application waits at exit for blocking work, not for the main
  // executor), so a blocking step that ends after the quit removes what was
  // made itself, and the quit removes it only while no step runs.
  void stepBegins() {
    std::lock_guard lock(endMutex);
    inStep = true;
  }
  // On the step's thread, however the step ended.
  void stepEnds() {
    bool remove = false;
    {
      std::lock_guard lock(endMutex);
      inStep = false;
      remove = ended;
    }
    if (remove) removeDrive(layout.root);
  }
  // True when no step runs: the caller removes what was made.
  bool end() {
    std::lock_guard lock(endMutex);
    ended = true;
    return !inStep;
  }
  bool isEnded() {
    std::lock_guard lock(endMutex);
    return ended;
  }
  // Ends a blocking step when the scope ends, whichever way it ends.
  struct Step {
    Creation& creation;
    ~Step() { creation.stepEnds(); }
  };
  std::mutex endMutex;
  bool ended = false;
  bool inStep = false;
};

std::filesystem::path VaultRegistry::defaultVaultDirectory() {
  std::filesystem::path home = SharedPaths::productFolder();
  try {
    FolderSafety::ensureFolder(home);
  } catch (...) {
    // The creation that uses it reports what is wrong with it.
  }
  return home;
}

std::int64_t VaultRegistry::defaultCapacityMB(const std::filesystem::path& url) {
  return NewVault::capacityMB(NewVault::fileSystemBytes(url));
}

void VaultRegistry::createVault(bool requirePIN, std::filesystem::path directory, std::function<void(int)> onTouch,
                                std::function<void(Outcome<CreatedVault>)> done) {
  auto c = std::make_shared<Creation>();
  c->token = createTokens_.begin();
  c->requirePIN = requirePIN;
  c->vaultID = NewVault::randomVaultID();
  c->layout = VaultLayout(directory / (c->vaultID + "." + std::string(VaultLayout::ext)));
  c->createdAt = NewVault::internetDateTime(parts_.clock->wallNow());
  c->done = std::move(done);
  std::erase_if(creations_, [](const std::weak_ptr<Creation>& w) { return w.expired(); });
  creations_.push_back(c);

  // Measured before the folder is made: a home that did not exist yet
  // cannot be measured, and its drive gets the fallback size.
  c->stepBegins();
  runBlocking(
      parts_.executor,
      [directory, c] {
        const Creation::Step step{*c};
        const auto& root = c->layout.root;
        const std::int64_t size = defaultCapacityMB(directory);
        DriveFolder::create(directory, root);
        return size;
      },
      [weak = weak_from_this(), c, onTouch = std::move(onTouch)](Outcome<std::int64_t> folder) mutable {
        auto r = weak.lock();
        if (!r) return;
        if (c->isEnded()) return c->done(Outcome<CreatedVault>::failure(FenwardenError::cancelled()));
        if (!folder) return c->done(Outcome<CreatedVault>::failure(folder.error()));
        c->sizeMB = folder.value();
        const UserInterface& ui = r->parts_.ui;
        c->pin = std::make_shared<SessionPIN>(ui.pin, NewVault::label, PINPurpose::create);
        auto fido = r->parts_.keyProvider([pin = c->pin] { return pin->provide(); });
        c->vmk = KeyHierarchy::generateVMK();
        const Bytes salt = Randomness::bytes(32);
        VaultBinding::OnTouch relay = [onTouch = std::move(onTouch), prompt = ui.pin, requirePIN = c->requirePIN](
                                          int n, std::function<void()> proceed) {
          if (onTouch) onTouch(n);
          // With a PIN, the PIN dialog shows the touch window after OK.
          if (n != 1) prompt->dismiss();
          if (n != 1 || !requirePIN) prompt->showWaitingForTouch(NewVault::label, PINPurpose::create);
          proceed();
        };
        VaultBinding::bind(
            std::move(fido), salt, c->requirePIN, NewVault::enrollLabel, std::move(relay), r->parts_.executor,
            [weak, c, salt](Outcome<BoundKey> bound) {
              auto self = weak.lock();
              if (!self) {
                if (bound) bound.value().secret.zeroize();
                c->vmk->zeroize();
                return;
              }
              self->parts_.ui.pin->dismiss();
              if (c->isEnded()) {
                if (bound) bound.value().secret.zeroize();
                return self->finishCreation(c, Outcome<void>::failure(FenwardenError::cancelled()));
              }
              if (!bound) return self->failCreation(c, bound.error());
              auto key = std::make_shared<BoundKey>(std::move(bound).value());
              DriveHooks hooks = self->driveHooks();
              c->stepBegins();
              runBlocking(
                  self->parts_.executor,
                  [c, key, salt, hooks, volume = self->parts_.volume] {
                    const Creation::Step step{*c};
                    Wipe secret{key->secret};
                    const SecureBytes& vmk = *c->vmk;
                    auto recovery = BIP39::generateRecovery();
                    Wipe entropy{recovery.entropy};
                    c->header = NewVault::header(
                        c->vaultID, c->createdAt, c->sizeMB, c->requirePIN,
                        VaultCrypto::makeFidoUnlocker(NewVault::firstUnlockerID, std::string(NewVault::firstUnlockerLabel),
                                                      key->credentialID, salt, key->secret, vmk, c->vaultID,
                                                      c->createdAt, UnlockerType::fido2HmacSecret),
                        VaultCrypto::makeRecoveryUnlocker(NewVault::recoveryUnlockerID, recovery.entropy, vmk,
                                                          c->vaultID, c->createdAt));
                    const SecureBytes passphrase = KeyHierarchy::passphrase(vmk);
                    Wipe wipePassphrase{passphrase};
                    const auto bundle = c->layout.containerURL();
                    volume->create(bundle, c->sizeMB, NewVault::label, passphrase);
                    if (c->requirePIN) {
                      const auto limitEnd = hooks.partitionLimitEnd(c->vaultID, bundle);
                      if (limitEnd) {
                        // A failed limit never fails the creation: it is
                        // tried again after each unlock until it succeeds.
                        try {
                          hooks.limitNewImage(bundle, passphrase, *limitEnd);
                          c->limited = true;
                        } catch (const std::exception& e) {
                          Log::system("placeholder", std::string("createVault: partition limit failed — ") + e.what());
                        }
                      }
                    }
                    HeaderStore::write(c->header, c->layout);
                    // A first write leaves no backup file; the second keeps
                    // the first as one, so a new drive has both from the start.
                    HeaderStore::write(c->header, c->layout);
                    c->words = recovery.words;
                  },
                  [weak, c](Outcome<void> made) {
                    auto live = weak.lock();
                    if (!live) {
                      c->vmk->zeroize();
                      return;
                    }
                    live->finishCreation(c, std::move(made));
                  });
            });
      });
}

void VaultRegistry::finishCreation(const std::shared_ptr<Creation>& c, Outcome<void> made) {
  c->pin->clear();
  // The quit ended it meanwhile: what was made is gone already.
  if (c->isEnded()) {
    c->vmk->zeroize();
    return c->done(Outcome<CreatedVault>::failure(FenwardenError::cancelled()));
  }
  if (!made) return failCreation(c, made.error());
  // A creation started after this one means this one's wizard is gone: its
  // drive must not take the place of the drive the open window shows.
  if (!createTokens_.isLatest(c->token)) return failCreation(c, std::make_exception_ptr(FenwardenError::cancelled()));
  if (c->limited) markRealPartitionLimited(c->vaultID);
  // The earlier pending drive goes only now that this one is complete.
  discardPendingCreate();
  pendingCreate_ = PendingCreate{c->layout, c->header, SessionPIN::copy(*c->vmk), c->requirePIN};
  createTokens_.hold(c->token);
  c->vmk->zeroize();
  c->done(Outcome<CreatedVault>::success(CreatedVault{std::move(c->words), c->token}));
}

void VaultRegistry::failCreation(const std::shared_ptr<Creation>& c, std::exception_ptr error) {
  if (c->vmk) c->vmk->zeroize();
  if (c->pin) c->pin->clear();
  removeFolder(parts_.executor, c->layout.root, [c, error] {
    c->done(Outcome<CreatedVault>::failure(error));
  });
}

void VaultRegistry::commitPendingCreate(CreateToken token) {
  if (!pendingCreate_ || !createTokens_.holds(token)) return;
  PendingCreate record = std::move(*pendingCreate_);
  pendingCreate_.reset();
  createTokens_.release();
  VaultItemPtr item = makeItem(record.layout, record.header);
  addItem(item);
  item->openInFinderOnUnlock = true;
  const bool requirePIN = record.requirePIN;
  const std::string vaultID = record.header.vaultID;
  item->coordinator()->mountNewlyCreated(
      std::move(record.vmk), [weak = weak_from_this(), main = WeakExecutor(parts_.executor), item, requirePIN, vaultID] {
        postIfAlive(main, [weak, item, requirePIN, vaultID] {
          auto r = weak.lock();
          if (!r) return;
          if (requirePIN) r->driveHooks().provisionDecoy(item, vaultID, [] {});
          VaultReadme::writeWhenMounted(item, r->parts_.executor, r->parts_.clock, [](auto) {});
        });
      });
}

void VaultRegistry::discardPendingCreate(CreateToken token) {
  if (createTokens_.holds(token)) discardPendingCreate();
}

void VaultRegistry::discardCreations() {
  for (const auto& weak : std::exchange(creations_, {})) {
    auto c = weak.lock();
    if (c && c->end()) removeFolder(parts_.executor, c->layout.root, {});
  }
  discardPendingCreate();
}

void VaultRegistry::discardPendingCreate() {
  if (!pendingCreate_) return;
  PendingCreate record = std::move(*pendingCreate_);
  pendingCreate_.reset();
  createTokens_.release();
  record.vmk.zeroize();
  clearPartitionLimitFlags(record.header.vaultID);
  removeFolder(parts_.executor, record.layout.root, {});
}

}  // namespace kavri
