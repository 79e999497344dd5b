// The create-drive wizard's test rig: a real registry on the Qt main thread
// whose key is whatever software key the slot holds, scripted prompts, and
// wizards opened in windows whose "open" state the test controls.
#pragma once

#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FenwardenApp/Wizards/CreateVaultView.hpp"
#include "RegistryKit/DriveChangeSupport.hpp"

namespace kavri::test {

using Phrase = const char* const[24];

// One opened wizard and what its host saw.
struct OpenWizard {
  std::unique_ptr<CreateVaultView> view;
  bool open = true;  // what isOpen() answers
  int closes = 0;    // onClose calls
  int confirmations = 0;
  bool confirmAnswer = true;
  bool wrongLineAtConfirm = false;  // the quiz's error line showed when the alert came
};

class CreateWizardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs a key in and puts it in the slot.
  std::shared_ptr<softkey::SoftKey> plug(std::optional<std::string> pin = std::nullopt,
                                         softkey::AuthenticatorSettings settings = {});
  // Makes the registry; tests may change `parts` before.
  void makeRegistry();
  std::unique_ptr<OpenWizard> openWizard();

  // Runs the event loop until the wizard shows `phase`.
  bool waitForPhase(OpenWizard& wizard, CreateVaultView::Phase phase, int limitMs = 120000);
  static void click(CreateVaultView& view, const QString& title);
  // The word the quiz asks for, as the grid shows it.
  static QString askedWord(CreateVaultView& view);
  // Every word of the grid, in phrase order.
  static std::vector<QString> gridWords(CreateVaultView& view);
  static std::optional<QString> errorLine(CreateVaultView& view);
  // Shows `phrase` on the recovery step; the copies made to hand it over are
  // wiped, as a creation wipes its own.
  static void showPhrase(OpenWizard& wizard, const Phrase& phrase);
  // Closes the window and lets Qt delete what it deferred, so what the window
  // held is gone before anything is measured.
  static void endWizard(std::unique_ptr<OpenWizard>& wizard);
  // Drive folders under the wizard's home.
  std::vector<std::filesystem::path> driveFolders() const;

  std::filesystem::path folder;
  std::filesystem::path home;
  std::shared_ptr<KeySlot> slot = std::make_shared<KeySlot>();
  std::vector<std::shared_ptr<softkey::SoftKey>> keys;
  std::shared_ptr<FakeUserInterface> ui = std::make_shared<FakeUserInterface>();
  std::shared_ptr<FakeVolumes> volumes = std::make_shared<FakeVolumes>();
  std::shared_ptr<ImageMaker> images = std::make_shared<ImageMaker>(volumes);
  std::vector<std::string> provisioned;
  VaultRegistry::Parts parts;
  std::shared_ptr<VaultRegistry> registry;
  std::size_t pick = 0;  // the quiz's position (modulo the word count)
};

}  // namespace kavri::test
