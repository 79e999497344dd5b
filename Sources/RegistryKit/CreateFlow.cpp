#include "RegistryKit/CreateFlow.hpp"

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

namespace kavri {

namespace {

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

struct CreateFlow::Creation {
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

CreateFlow::CreateFlow(ExecutorPtr executor, ClockPtr clock, VolumeManagerPtr volume, Registry registry)
    : executor_(std::move(executor)),
      clock_(std::move(clock)),
      volume_(std::move(volume)),
      registry_(std::move(registry)) {}

CreateFlow::~CreateFlow() {
  if (pending_) pending_->vmk.zeroize();
}

void CreateFlow::create(bool requirePIN, std::filesystem::path directory, std::function<void(int)> onTouch,
                        std::function<void(Outcome<CreatedVault>)> done) {
  auto c = std::make_shared<Creation>();
  c->token = tokens_.begin();
  c->requirePIN = requirePIN;
  c->vaultID = NewVault::randomVaultID();
  c->layout = VaultLayout(directory / (c->vaultID + "." + std::string(VaultLayout::ext)));
  c->createdAt = NewVault::internetDateTime(clock_->wallNow());
  c->done = std::move(done);
  std::erase_if(creations_, [](const std::weak_ptr<Creation>& w) { return w.expired(); });
  creations_.push_back(c);

  // Measured before the folder is made: a home that did not exist yet
  // cannot be measured, and its drive gets the fallback size.
  c->stepBegins();
  runBlocking(
      executor_,
      [directory, c] {
        const Creation::Step step{*c};
        const auto& root = c->layout.root;
        const std::int64_t size = RegistryTypes::defaultCapacityMB(directory);
        DriveFolder::create(directory, root);
        return size;
      },
      [weak = weakSelf(), c, onTouch = std::move(onTouch)](Outcome<std::int64_t> folder) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (c->isEnded()) return c->done(Outcome<CreatedVault>::failure(FenwardenError::cancelled()));
        if (!folder) return c->done(Outcome<CreatedVault>::failure(folder.error()));
        c->sizeMB = folder.value();
        self->bindFirstKey(c, std::move(onTouch));
      });
}

void CreateFlow::bindFirstKey(const std::shared_ptr<Creation>& c, std::function<void(int)> onTouch) {
  c->pin = std::make_shared<SessionPIN>(registry_.pin, NewVault::label, PINPurpose::create);
  auto fido = registry_.keyProvider([pin = c->pin] { return pin->provide(); });
  c->vmk = KeyHierarchy::generateVMK();
  Bytes salt = Randomness::bytes(32);
  VaultBinding::OnTouch relay = [onTouch = std::move(onTouch), prompt = registry_.pin, requirePIN = c->requirePIN](
                                    int n, std::function<void()> proceed) {
    if (onTouch) onTouch(n);
    // With a PIN, the PIN dialog shows the touch window after OK.
    if (n != 1) prompt->dismiss();
    if (n != 1 || !requirePIN) prompt->showWaitingForTouch(NewVault::label, PINPurpose::create);
    proceed();
  };
  VaultBinding::bind(std::move(fido), salt, c->requirePIN, NewVault::enrollLabel, std::move(relay), executor_,
                     [weak = weakSelf(), c, salt](Outcome<BoundKey> bound) {
                       auto self = weak.lock();
                       if (!self) {
                         if (bound) bound.value().secret.zeroize();
                         c->vmk->zeroize();
                         return;
                       }
                       self->registry_.pin->dismiss();
                       if (c->isEnded()) {
                         if (bound) bound.value().secret.zeroize();
                         return self->finish(c, Outcome<void>::failure(FenwardenError::cancelled()));
                       }
                       if (!bound) return self->fail(c, bound.error());
                       self->makeDrive(c, std::make_shared<BoundKey>(std::move(bound).value()), salt);
                     });
}

void CreateFlow::makeDrive(const std::shared_ptr<Creation>& c, std::shared_ptr<BoundKey> key, Bytes salt) {
  c->stepBegins();
  runBlocking(
      executor_,
      [c, key = std::move(key), salt = std::move(salt), hooks = registry_.driveHooks(), volume = volume_] {
        const Creation::Step step{*c};
        const WipeOnExit secret{key->secret};
        makeDriveNow(*c, *key, salt, hooks, *volume);
      },
      [weak = weakSelf(), c](Outcome<void> made) {
        auto self = weak.lock();
        if (!self) {
          c->vmk->zeroize();
          return;
        }
        self->finish(c, std::move(made));
      });
}

void CreateFlow::makeDriveNow(Creation& c, const BoundKey& key, const Bytes& salt,
                              const RegistryTypes::DriveHooks& hooks, VolumeManager& volume) {
  const SecureBytes& vmk = *c.vmk;
  auto recovery = BIP39::generateRecovery();
  const WipeOnExit entropy{recovery.entropy};
  c.header = NewVault::header(
      c.vaultID, c.createdAt, c.sizeMB, c.requirePIN,
      VaultCrypto::makeFidoUnlocker(NewVault::firstUnlockerID, std::string(NewVault::firstUnlockerLabel),
                                    key.credentialID, salt, key.secret, vmk, c.vaultID, c.createdAt,
                                    UnlockerType::fido2HmacSecret),
      VaultCrypto::makeRecoveryUnlocker(NewVault::recoveryUnlockerID, recovery.entropy, vmk, c.vaultID, c.createdAt));
  const SecureBytes passphrase = KeyHierarchy::passphrase(vmk);
  const WipeOnExit wipePassphrase{passphrase};
  const auto bundle = c.layout.containerURL();
  volume.create(bundle, c.sizeMB, NewVault::label, passphrase);
  if (c.requirePIN) {
    const auto limitEnd = hooks.partitionLimitEnd(c.vaultID, bundle);
    if (limitEnd) {
      // A failed limit never fails the creation: it is tried again after
      // each unlock until it succeeds.
      try {
        hooks.limitNewImage(bundle, passphrase, *limitEnd);
        c.limited = true;
      } catch (const std::exception& e) {
        Log::system("placeholder", std::string("createVault: partition limit failed — ") + e.what());
      }
    }
  }
  HeaderStore::write(c.header, c.layout);
  // A first write leaves no backup file; the second keeps the first as one,
  // so a new drive has both from the start.
  HeaderStore::write(c.header, c.layout);
  c.words = recovery.words;
}

void CreateFlow::finish(const std::shared_ptr<Creation>& c, Outcome<void> made) {
  c->pin->clear();
  // The quit ended it meanwhile: what was made is gone already.
  if (c->isEnded()) {
    c->vmk->zeroize();
    return c->done(Outcome<CreatedVault>::failure(FenwardenError::cancelled()));
  }
  if (!made) return fail(c, made.error());
  // A creation started after this one means this one's wizard is gone: its
  // drive must not take the place of the drive the open window shows.
  if (!tokens_.isLatest(c->token)) return fail(c, std::make_exception_ptr(FenwardenError::cancelled()));
  if (c->limited) registry_.markLimited(c->vaultID);
  // The earlier pending drive goes only now that this one is complete.
  discardPending();
  pending_ = Pending{c->layout, c->header, SessionPIN::copy(*c->vmk), c->requirePIN};
  tokens_.hold(c->token);
  c->vmk->zeroize();
  c->done(Outcome<CreatedVault>::success(CreatedVault{std::move(c->words), c->token}));
}

void CreateFlow::fail(const std::shared_ptr<Creation>& c, std::exception_ptr error) {
  if (c->vmk) c->vmk->zeroize();
  if (c->pin) c->pin->clear();
  removeFolder(executor_, c->layout.root, [c, error] { c->done(Outcome<CreatedVault>::failure(error)); });
}

void CreateFlow::commit(CreateToken token) {
  if (!pending_ || !tokens_.holds(token)) return;
  Pending record = std::move(*pending_);
  pending_.reset();
  tokens_.release();
  VaultItemPtr item = registry_.registerDrive(record.layout, record.header);
  item->openInFinderOnUnlock = true;
  const bool requirePIN = record.requirePIN;
  const std::string vaultID = record.header.vaultID;
  item->coordinator()->mountNewlyCreated(
      std::move(record.vmk), [weak = weakSelf(), main = WeakExecutor(executor_), item, requirePIN, vaultID] {
        postIfAlive(main, [weak, item, requirePIN, vaultID] {
          auto self = weak.lock();
          if (!self) return;
          self->mountedCommitted(item, requirePIN, vaultID);
        });
      });
}

void CreateFlow::mountedCommitted(const VaultItemPtr& item, bool requirePIN, const std::string& vaultID) {
  if (requirePIN) registry_.driveHooks().provisionDecoy(item, vaultID, [] {});
  VaultReadme::writeWhenMounted(item, executor_, clock_, [](auto) {});
}

void CreateFlow::discardPending(CreateToken token) {
  if (tokens_.holds(token)) discardPending();
}

void CreateFlow::discardAll() {
  for (const auto& weak : std::exchange(creations_, {})) {
    auto c = weak.lock();
    if (c && c->end()) removeFolder(executor_, c->layout.root, {});
  }
  discardPending();
}

void CreateFlow::discardPending() {
  if (!pending_) return;
  Pending record = std::move(*pending_);
  pending_.reset();
  tokens_.release();
  record.vmk.zeroize();
  registry_.clearLimitFlags(record.header.vaultID);
  removeFolder(executor_, record.layout.root, {});
}

}  // namespace kavri
