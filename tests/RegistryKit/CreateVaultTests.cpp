// Drive creation through the registry with the software key: the pending
// drive and its commit, the tokens that keep overlapping creations apart,
// and the clean-up of every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "FenwardenCore/Bip39.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "RegistryKit/DriveChangeSupport.hpp"
#include "RegistryKit/NewVault.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

// The home folder is only named here, not made, so a test decides what a creation finds there:
// nothing, an existing folder or a symbolic link. Everything a creation leaves on disk is judged
// by listing that folder.
class CreateVault : public DriveChangeTest {
 protected:
  void SetUp() override {
    DriveChangeTest::SetUp();
    home = dir.path() / "home";
  }

  // Starts a creation; its outcome arrives in the returned answer.
  std::shared_ptr<Answer<VaultRegistry::CreatedVault>> begin(bool requirePIN) {
    // The touch callback captures the fixture and appends to its member, so a creation must have
    // ended before the test does. The answer can be returned with no outcome yet, which lets a
    // test step in while the creation is held.
    auto answer = std::make_shared<Answer<VaultRegistry::CreatedVault>>();
    rig.registry->createVault(requirePIN, home, [this](int n) { touches.push_back(n); }, answer->callback());
    return answer;
  }
  // Settles before returning, so a test can look at the outcome at once. Tests that hold a
  // creation midway call begin instead and run the executor themselves.
  std::shared_ptr<Answer<VaultRegistry::CreatedVault>> create(bool requirePIN) {
    auto answer = begin(requirePIN);
    rig.settle();
    return answer;
  }
  // A missing home counts as no folders, since directory_iterator would throw on it. The order of
  // iteration is unspecified, so comparing two results as vectors is dependable only while they
  // hold at most one folder.
  std::vector<fs::path> driveFolders() const {
    std::vector<fs::path> out;
    if (!fs::exists(home)) return out;
    for (const auto& e : fs::directory_iterator(home)) out.push_back(e.path());
    return out;
  }

  // Runs the main executor until `done` holds.
  void runUntil(const std::function<bool()>& done) {
    // The condition is tested before the executor first runs and again after each run. Reaching
    // the deadline records a failure but does not end the calling test, which goes on with its
    // next line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!done()) {
      rig.executor->runAll();
      if (std::chrono::steady_clock::now() > deadline) return ADD_FAILURE() << "never came";
    }
  }

  fs::path home;
  std::vector<int> touches;
};

std::string text(const SecureBytes& b) { return std::string(b.bytes().begin(), b.bytes().end()); }

}  // namespace

TEST_F(CreateVault, MakesACompleteDriveThatStaysPendingUntilTheWizardCommitsIt) {
  slot->insert(plugKey());
  startEmpty();
  // The size is worked out from the file system that holds home, so the folder has to exist before
  // it is measured. The other tests do not need this step.
  fs::create_directories(home);
  const std::int64_t expectedSize = NewVault::capacityMB(NewVault::fileSystemBytes(home));

  auto answer = create(false);
  ASSERT_TRUE(answer->outcome && answer->outcome->ok());
  const auto created = answer->outcome->value();
  // In BIP39 each word carries 11 bits, so 24 words are 264 bits: 256 of entropy and 8 of
  // checksum.
  EXPECT_EQ(created.words.size(), 24u);
  // Both touches are reported once and in order. The window shows the same two waits, each with
  // its own dismissal, and then one more dismissal at the end.
  EXPECT_EQ(touches, (std::vector<int>{1, 2}));
  EXPECT_EQ(rig.ui->lines(), (std::vector<std::string>{"waitTouch KAVRI", "dismiss", "waitTouch KAVRI", "dismiss",
                                                       "dismiss"}));

  const auto folders = driveFolders();
  ASSERT_EQ(folders.size(), 1u);
  const VaultLayout layout(folders[0]);
  struct stat st {};
  ASSERT_EQ(::stat(layout.root.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: the owner alone may
  // read, write or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const Header header = HeaderStore::load(layout).header;
  EXPECT_TRUE(fs::exists(layout.backupURL()));
  EXPECT_EQ(layout.root.filename().string(), header.vaultID + ".kavri");
  EXPECT_EQ(header.volume.sizeMB, expectedSize);
  EXPECT_FALSE(header.policy.requirePIN);
  ASSERT_EQ(header.unlockers.size(), 2u);
  EXPECT_EQ(header.unlockers[0].id, "u-01");
  EXPECT_EQ(header.unlockers[0].label, "First key");
  EXPECT_EQ(header.unlockers[0].createdAt, header.createdAt);
  EXPECT_EQ(header.unlockers[1].id, "u-recovery");
  EXPECT_EQ(header.unlockers[1].createdAt, header.createdAt);
  // The clock is read after the creation, so this holds only while the rig's clock still gives the
  // same stamp as when the header was written.
  EXPECT_EQ(header.createdAt, NewVault::internetDateTime(rig.clock->wallNow()));

  // The phrase the wizard shows opens the image that was made.
  const SecureBytes entropy = BIP39::entropy(created.words);
  // The chain runs from the words to the entropy, from there through the recovery unlocker and
  // drive ID to the key, and then to the image's passphrase. If words, header and image did not
  // belong together, the unwrap or the passphrase comparison below would fail.
  const SecureBytes vmk = VaultCrypto::unwrapVMKWithRecovery(*header.recoveryUnlocker(), entropy, header.vaultID);
  const auto made = images->created();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].at, layout.containerURL());
  EXPECT_EQ(made[0].sizeMB, expectedSize);
  EXPECT_EQ(made[0].volumeName, "KAVRI");
  EXPECT_EQ(made[0].passphrase, text(KeyHierarchy::passphrase(vmk)));
  EXPECT_TRUE(limited.empty()) << "no container limit without a PIN";

  // Before the commit the drive exists on disk and as the pending one, but it is neither listed
  // nor stored in the settings.
  EXPECT_TRUE(rig.registry->vaults.get().empty());
  EXPECT_TRUE(rig.registry->hasPendingCreate());
  EXPECT_FALSE(rig.settings->strings("vaultPaths").has_value());

  // The commit lists the drive already unlocked, opens its mounted folder and stores its path.
  rig.registry->commitPendingCreate(created.token);
  rig.settle();
  EXPECT_FALSE(rig.registry->hasPendingCreate());
  ASSERT_EQ(rig.registry->vaults.get().size(), 1u);
  EXPECT_EQ(rig.item(0)->id, header.vaultID);
  EXPECT_TRUE(rig.state(0).is<VaultState::Unlocked>()) << rig.state(0).description();
  EXPECT_TRUE(rig.ui->saw("open /media/test/" + header.vaultID));
  EXPECT_EQ(rig.settings->strings("vaultPaths"), std::vector<std::string>{layout.root.string()});
  EXPECT_TRUE(provisioned.empty()) << "no decoy for a drive without a PIN";

  // The token is spent by the first commit. If it still worked, the second commit could list the
  // drive twice and the discard could delete the folder of a registered drive. Settling first
  // gives such work the time to show itself.
  rig.registry->commitPendingCreate(created.token);
  rig.registry->discardPendingCreate(created.token);
  rig.settle();
  EXPECT_EQ(rig.registry->vaults.get().size(), 1u) << "committing twice or discarding after does nothing";
  EXPECT_TRUE(fs::exists(layout.root));
}

TEST_F(CreateVault, WithAPINTheUserTypesItOnceTheImageIsLimitedAndTheDecoyProvisionedAtCommit) {
  slot->insert(plugKey("1234"));
  startEmpty();
  rig.ui->answerPIN("1234");
  auto answer = create(true);
  ASSERT_TRUE(answer->outcome && answer->outcome->ok()) << UserFacingMessage::text(answer->outcome->error());
  const auto lines = rig.ui->lines();
  // The key asks for two touches during a creation, yet the PIN dialog may appear only once, so
  // the typed PIN has to serve for the whole of it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "requestPIN KAVRI"), 1);
  const auto folders = driveFolders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string id = HeaderStore::load(VaultLayout(folders[0])).header.vaultID;
  // The limit is applied and recorded under the drive's ID while the drive is still pending; the
  // decoy is checked after the commit.
  EXPECT_EQ(limited, std::vector<std::string>{id});
  EXPECT_EQ(rig.settings->boolean("realPartitionLimited." + id, false), true);
  EXPECT_TRUE(HeaderStore::load(VaultLayout(folders[0])).header.policy.requirePIN);

  rig.registry->commitPendingCreate(answer->outcome->value().token);
  rig.settle();
  EXPECT_EQ(provisioned, std::vector<std::string>{id});
}

TEST_F(CreateVault, AFailedLimitIsLoggedAndTheDriveIsMadeAllTheSame) {
  rig.parts.drives.limitNewImage = [](const fs::path&, const SecureBytes&, std::int64_t) {
    throw std::runtime_error("resize refused");
  };
  // The sink may be called from a thread doing blocking work, so the list is guarded.
  std::mutex mutex;
  std::vector<std::string> logged;
  Log::setSinkForTesting([&](std::string_view category, std::string_view line) {
    std::lock_guard lock(mutex);
    if (category == "placeholder") logged.emplace_back(line);
  });
  slot->insert(plugKey("1234"));
  startEmpty();
  rig.ui->answerPIN("1234");
  auto answer = create(true);
  // The sink refers to locals of this test and is removed before the first ASSERT, which returns
  // from the test when it fails and would leave the sink with dangling references.
  Log::setSinkForTesting({});
  ASSERT_TRUE(answer->outcome && answer->outcome->ok());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "createVault: partition limit failed — resize refused"),
            logged.end());
  const std::string id = HeaderStore::load(VaultLayout(driveFolders().at(0))).header.vaultID;
  // The setting must be absent, so that a drive whose limit failed is not recorded as limited.
  EXPECT_FALSE(rig.settings->value("realPartitionLimited." + id).has_value());
}

TEST_F(CreateVault, ALaterCreationThatFinishesFirstKeepsItsPlaceAgainstAnEarlierOneThatFinishesLate) {
  auto first = plugKey();
  auto second = plugKey();
  startEmpty();
  // The first creation waits at its first touch while the window is closed
  // and opened again and a second creation runs to its end.
  first->touchOnlyWhenTold();
  slot->insert(first);
  auto late = begin(false);
  // The wait gives up after a millisecond, so the loop keeps returning to the executor, which the
  // creation needs in order to reach its touch.
  runUntil([&] { return first->waitUntilAwaitingTouch(1, std::chrono::milliseconds(1)); });
  slot->insert(second);
  auto current = begin(false);
  kavri::test::settle(*rig.executor, 1);
  ASSERT_TRUE(current->outcome && current->outcome->ok());
  const auto mine = current->outcome->value();
  // A creation makes its folder before its first touch, so the held one already has a folder here.
  ASSERT_EQ(driveFolders().size(), 2u) << "the late one's folder and the pending drive";

  slot->insert(first);
  // A creation needs two touches. Automatic touching is switched on for the one still to come, and
  // the explicit touch answers the one being waited for.
  first->touchAutomatically();
  first->touch();
  rig.settle();
  ASSERT_TRUE(late->outcome);
  auto error = late->outcome->errorAs<FenwardenError>();
  ASSERT_TRUE(error) << "the late creation must not succeed";
  EXPECT_TRUE(error->is(FenwardenError::Code::cancelled));
  const auto left = driveFolders();
  // The count alone does not tell which drive survived. The comparison with the registered root
  // and the unwrap with the second creation's words settle that.
  ASSERT_EQ(left.size(), 1u) << "the late drive removed its own folder";

  rig.registry->commitPendingCreate(mine.token);
  rig.settle();
  ASSERT_EQ(rig.registry->vaults.get().size(), 1u);
  EXPECT_EQ(rig.item(0)->layout.root, left[0]);
  // The registered drive is the one whose phrase the open window showed.
  const Header header = rig.item(0)->header;
  EXPECT_NO_THROW(VaultCrypto::unwrapVMKWithRecovery(*header.recoveryUnlocker(), BIP39::entropy(mine.words),
                                                     header.vaultID)
                      .zeroize());
}

TEST_F(CreateVault, ANewerCreationReplacesAnEarlierPendingDriveAndTokensOnlyReachTheirOwn) {
  slot->insert(plugKey());
  startEmpty();
  auto a = create(false);
  ASSERT_TRUE(a->outcome && a->outcome->ok());
  // The path is kept now because the folder is expected to be gone after the second creation.
  const auto firstFolder = driveFolders().at(0);
  auto b = create(false);
  ASSERT_TRUE(b->outcome && b->outcome->ok());
  rig.settle();
  const auto folders = driveFolders();
  ASSERT_EQ(folders.size(), 1u) << "the earlier pending drive is deleted once the newer one is complete";
  EXPECT_NE(folders[0], firstFolder);

  // Both calls carry the replaced drive's token. A commit that ignored it would register the newer
  // drive, and a discard that ignored it would delete that drive.
  rig.registry->commitPendingCreate(a->outcome->value().token);
  rig.registry->discardPendingCreate(a->outcome->value().token);
  rig.settle();
  EXPECT_TRUE(rig.registry->vaults.get().empty());
  EXPECT_TRUE(rig.registry->hasPendingCreate());
  EXPECT_TRUE(fs::exists(folders[0])) << "an old token reaches nothing";

  rig.registry->discardPendingCreate(b->outcome->value().token);
  rig.settle();
  EXPECT_FALSE(rig.registry->hasPendingCreate());
  EXPECT_TRUE(driveFolders().empty());
}

TEST_F(CreateVault, EveryFailureLeavesNoFolderAndKeepsAnEarlierPendingDrive) {
  auto plugged = plugKey("1234");
  slot->insert(plugged);
  startEmpty();
  rig.ui->answerPIN("1234");
  auto earlier = create(true);
  ASSERT_TRUE(earlier->outcome && earlier->outcome->ok());
  const auto pending = driveFolders();
  ASSERT_EQ(pending.size(), 1u);

  // Each case sets up one failure, runs a creation and undoes the set-up, all against the same
  // earlier pending drive, so damage done by one case would also show in those after it.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> undo;
    bool requirePIN;
    FenwardenError::Code expected;
  };
  auto absent = softkey::SoftKey::plugIn();
  absent->unplug();
  const std::vector<Case> cases = {
      {"no key", [&] { slot->insert(absent); }, [&] { slot->insert(plugged); }, false,
       FenwardenError::Code::noAuthenticatorPresent},
      {"PIN dialog cancelled", [&] { rig.ui->answerPIN(std::nullopt); }, [] {}, true, FenwardenError::Code::pinRequired},
      {"image not made",
       [&] {
         // The case before leaves the dialog answering with a cancel and has nothing to undo, so
         // the PIN is set again here to let this creation get as far as the image.
         images->failCreates(true);
         rig.ui->answerPIN("1234");
       }, [&] { images->failCreates(false); }, false,
       FenwardenError::Code::hdiutilFailure},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto answer = create(c.requirePIN);
    // The creation has settled by now, so the undo cannot change its result. It comes before the
    // assertions because a failed ASSERT leaves the test.
    c.undo();
    ASSERT_TRUE(answer->outcome) << c.what;
    auto error = answer->outcome->errorAs<FenwardenError>();
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->code(), c.expected) << c.what;
    // One comparison covers both rules: a leftover folder would add an entry, and a lost pending
    // drive would remove one.
    EXPECT_EQ(driveFolders(), pending) << c.what;
    EXPECT_TRUE(rig.registry->hasPendingCreate()) << c.what;
  }
  // The earlier token must still work after all the failures, which shows that the pending drive
  // itself was kept and not just its folder.
  rig.registry->commitPendingCreate(earlier->outcome->value().token);
  rig.settle();
  ASSERT_EQ(rig.registry->vaults.get().size(), 1u);
  EXPECT_EQ(rig.item(0)->layout.root, pending[0]);
}

// The quit may come while a drive is made: at its key's touch, or while its
// image is made (each held here). Nothing of the drive stays even when the
// main executor never runs again, as at exit, where the application only
// waits for blocking work; nor does the answer that comes late keep it as
// the pending drive or mount it.
TEST_F(CreateVault, AQuitWhileTheDriveIsMadeLeavesNothingEvenWhenTheMainLoopIsGone) {
  auto touched = plugKey();
  slot->insert(touched);
  startEmpty();
  struct Moment {
    const char* what;
    std::function<void()> hold;
    std::function<bool()> held;
    std::function<void()> release;
  };
  const std::vector<Moment> moments = {
      {"the key's touch", [&] { touched->touchOnlyWhenTold(); },
       [&] { return touched->waitUntilAwaitingTouch(1, std::chrono::milliseconds(1)); },
       [&] {
         // Automatic touching stays on for the next round, where the creation has to get past its
         // touches unaided to reach the image.
         touched->touchAutomatically();
         touched->touch();
       }},
      {"the image", [&] { images->holdCreates(); },
       [&] { return images->waitUntilCreateHeld(std::chrono::seconds(0)); }, [&] { images->releaseCreates(); }},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.what);
    m.hold();
    auto answer = begin(false);
    runUntil(m.held);
    // Something must already be on disk at the held moment, or finding nothing afterwards would
    // prove nothing.
    ASSERT_EQ(driveFolders().size(), 1u);
    // The discard comes while the creation is still held, so the work finds itself cancelled as
    // soon as it is released.
    rig.registry->discardCreations();
    m.release();
    // This waits without running the rig's executor, so the folder can be gone afterwards only if
    // the blocking work removes it itself. A clean-up posted to the main executor would fail the
    // next check.
    ASSERT_TRUE(waitForBlockingWork(std::chrono::minutes(5)));
    EXPECT_TRUE(driveFolders().empty()) << "left behind at exit";

    // Only now does the executor run again and deliver the late answer, which must report the
    // cancellation and bring nothing back.
    rig.settle();
    ASSERT_TRUE(answer->outcome);
    const auto error = answer->outcome->errorAs<FenwardenError>();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(FenwardenError::Code::cancelled)) << error->description();
    EXPECT_TRUE(driveFolders().empty());
    EXPECT_FALSE(rig.registry->hasPendingCreate());
  }
  EXPECT_TRUE(rig.registry->vaults.get().empty());
  // The recorded calls cover both rounds, so a mount attempted in either of them would show here.
  for (const auto& call : rig.volumes->calls()) EXPECT_NE(call.what, "attach") << call.bundle;
}

TEST_F(CreateVault, AHomeThatIsASymbolicLinkIsRefusedBeforeAnythingIsMade) {
  slot->insert(plugKey());
  startEmpty();
  // The link's target exists and is a folder, so the refusal cannot come from a dangling link. Its
  // staying empty shows that nothing was written through the link.
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", home);
  auto answer = create(false);
  ASSERT_TRUE(answer->outcome);
  EXPECT_FALSE(answer->outcome->ok());
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  EXPECT_EQ(keys[0]->credentialCount(), 0u) << "no touch was asked for";
}
