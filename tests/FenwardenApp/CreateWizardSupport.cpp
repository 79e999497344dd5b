/*
 * Fills `parts` with fakes and inert watchers, builds a vault registry from them, then opens
 * create wizards on it and reads back what they display. SetUp prepares `parts` and openWizard
 * makes the registry if the test has not, so changes to `parts` must come before either. Each
 * OpenWizard records what its view asks of the host. endWizard and TearDown pump the Qt event
 * loop, because deferred deletes and posted results are delivered there.
 */
#include "CreateWizardSupport.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "AppTestSupport.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/Wizards/PhraseGrid.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FidoKit/SoftKey/SoftKey.hpp"

namespace kavri::test {

namespace fs = std::filesystem;

void CreateWizardTest::SetUp() {
  folder = scratchFolder("create-wizard");
  home = folder / "home";
  auto main = QtMainExecutor::create();
  parts.executor = main;
  parts.settings = std::make_shared<SettingsStore>(folder / "settings.json");
  parts.ui = ui->ports();
  parts.clock = systemClock();
  parts.volume = images;
  // The slot's path is read each time a provider is made, so a key plugged in after the registry
  // was built is still found. An empty path becomes nullopt.
  parts.keyProvider = [slot = slot](LibFido2Provider::PINSource pin) -> FidoProviderPtr {
    const std::string path = slot->path();
    return std::make_shared<LibFido2Provider>(path.empty() ? std::nullopt : std::optional(path), std::move(pin),
                                              softkey::softKeyAccess());
  };
  parts.coordinatorEnvironment = [main](const std::string&) {
    return VaultCoordinator::Environment{main, systemClock()};
  };
  parts.idleSeconds = [] { return 0.0; };
  parts.clearQuickLookCache = [] {};
  parts.watchers.keys = [] { return std::shared_ptr<DeviceWatcher>(); };
  parts.watchers.sleep = [](std::function<void()>) { return std::shared_ptr<SleepMonitor>(); };
  parts.watchers.volumes = [](std::function<void(const std::string&)>) { return std::shared_ptr<VolumeWatcher>(); };
  parts.watchers.screenLock = [](std::function<void()>) { return std::shared_ptr<ScreenLockWatcher>(); };
  parts.decoy.matches = [](const SecureBytes&, const fs::path&) { return std::optional<SecureBytes>(); };
  // Calls `done` at once with no mount point, so a caller waiting for the placeholder goes on.
  parts.attachPlaceholder = [](VaultItemPtr, std::function<void(std::optional<MountPoint>)> done) {
    done(std::nullopt);
  };
  // Captures the fixture itself, which is one reason TearDown drops the registry before the
  // members go.
  parts.drives.provisionDecoy = [this](VaultItemPtr, std::string vaultID, std::function<void()> done) {
    provisioned.push_back(vaultID);
    if (done) done();
  };
  parts.drives.partitionLimitEnd = [](const std::string&, const fs::path&) { return std::optional<std::int64_t>(); };
  parts.drives.limitNewImage = [](const fs::path&, const SecureBytes&, std::int64_t) {};
  parts.drives.forgetPlaceholder = [](std::function<void()> done) {
    if (done) done();
  };
}

void CreateWizardTest::showPhrase(OpenWizard& wizard, const Phrase& phrase) {
  std::vector<std::string> words(std::begin(phrase), std::end(phrase));
  wizard.view->showPhaseForPreview(CreateVaultView::Phase::recovery, words);
  // Overwritten before clear(), which would only release the strings and leave their letters in
  // memory.
  for (auto& word : words) secureWipe(word.data(), word.size());
  words.clear();
}

// Accepts an empty pointer, as when a test never opened its second wizard, and leaves the caller's
// pointer null.
void CreateWizardTest::endWizard(std::unique_ptr<OpenWizard>& wizard) {
  if (wizard && wizard->view) wizard->view->close();
  wizard.reset();
  // processEvents() alone does not reliably deliver DeferredDelete events, so they are sent
  // explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
}

void CreateWizardTest::TearDown() {
  // Discards and removals of folders finish before the folder goes.
  processUntil([] { return blockingWorkInFlight() == 0; }, 60000);
  QApplication::processEvents();
  // Dropped between two pumps: the first runs what finished work posted while the registry lives,
  // the second what its release posts.
  registry.reset();
  QApplication::processEvents();
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::shared_ptr<softkey::SoftKey> CreateWizardTest::plug(std::optional<std::string> pin,
                                                         softkey::AuthenticatorSettings settings) {
  softkey::SoftKey::Settings key;
  key.pin = std::move(pin);
  key.authenticator = settings;
  // `keys` holds on to each key plugged in, so an earlier one outlives its turn in the slot.
  keys.push_back(softkey::SoftKey::plugIn(key));
  slot->insert(keys.back());
  return keys.back();
}

void CreateWizardTest::makeRegistry() { registry = VaultRegistry::create(parts); }

std::unique_ptr<OpenWizard> CreateWizardTest::openWizard() {
  if (!registry) makeRegistry();
  auto wizard = std::make_unique<OpenWizard>();
  // The callbacks keep this raw pointer. It stays valid when the unique_ptr moves, since the
  // OpenWizard is on the heap.
  OpenWizard* w = wizard.get();
  CreateVaultView::Services services;
  services.vaultDirectory = [this] {
    fs::create_directories(home);
    return home;
  };
  services.pickChallenge = [this](std::size_t) { return pick; };
  services.confirmRecoverySaved = [w] {
    ++w->confirmations;
    auto* line = w->view->step()->findChild<QLabel*>(QStringLiteral("quizWrong"));
    w->wrongLineAtConfirm = line != nullptr && line->isVisible();
    return w->confirmAnswer;
  };
  w->view = std::make_unique<CreateVaultView>(
      registry,
      [w] {
        // Only hides the view: deleting it here would destroy the object whose callback is
        // running. endWizard deletes it later.
        ++w->closes;
        w->open = false;
        w->view->hide();
      },
      [w] { return w->open; }, services);
  w->view->show();
  return wizard;
}

bool CreateWizardTest::waitForPhase(OpenWizard& wizard, CreateVaultView::Phase phase, int limitMs) {
  return processUntil([&] { return wizard.view->phase() == phase; }, limitMs);
}

void CreateWizardTest::click(CreateVaultView& view, const QString& title) {
  QPushButton* button = view.button(title);
  ASSERT_NE(button, nullptr) << title.toStdString();
  button->click();
}

std::vector<QString> CreateWizardTest::gridWords(CreateVaultView& view) {
  std::vector<QString> words;
  for (auto* grid : view.findChildren<PhraseGrid*>()) {
    if (!grid->isVisible()) continue;
    for (std::size_t i = 0; i < grid->wordCount(); ++i) {
      const QString text = grid->lineForTesting(i);
      // For "6. dinosaur", indexOf gives 1 and mid(3) leaves "dinosaur".
      words.push_back(text.mid(text.indexOf(QStringLiteral(". ")) + 2));
    }
  }
  return words;
}

QString CreateWizardTest::askedWord(CreateVaultView& view) {
  const auto words = gridWords(view);
  const auto& asked = view.challengeIndices();
  // Indices count from 0 in grid order, so 5 means the sixth word. With no question or no visible
  // grid the result is empty.
  if (asked.empty() || asked[0] >= words.size()) return {};
  return words[asked[0]];
}

std::optional<QString> CreateWizardTest::errorLine(CreateVaultView& view) {
  for (auto* label : view.findChildren<QLabel*>(QStringLiteral("errorLine"))) {
    if (label->isVisible()) return label->text();
  }
  return std::nullopt;
}

std::vector<fs::path> CreateWizardTest::driveFolders() const {
  std::vector<fs::path> out;
  // The folder is first created when a wizard asks for it, and directory_iterator would throw on a
  // missing one. The order of the result is unspecified.
  if (!fs::exists(home)) return out;
  for (const auto& entry : fs::directory_iterator(home)) out.push_back(entry.path());
  return out;
}

}  // namespace kavri::test
