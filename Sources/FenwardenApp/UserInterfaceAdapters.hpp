// The registry's user-interface ports over the shell's own windows and
// desktop services. Each adapter only translates (texts to QString, button
// codes to indices, a synchronous dialog to a callback); the windows keep
// their own behaviour.
#pragma once


#include <memory>

#include "RegistryKit/UserInterfacePorts.hpp"

namespace kavri {

class AlertDialog;

class QtPINPrompt final : public PINPromptPort {
 public:
  std::optional<SecureBytes> request(const std::string& vaultLabel, PINPurpose purpose) override;
  void promptOnMain(const std::string& vaultLabel, PINPurpose purpose,
                    std::function<void(std::optional<SecureBytes>)> answer) override;
  void showWaitingForInsert(const std::string& vaultLabel, PINPurpose purpose, std::function<void()> onCancel,
                            std::function<void()> onUseRecovery) override;
  void showWaitingForTouch(const std::string& vaultLabel, PINPurpose purpose) override;
  void dismiss() override;
  bool isPresenting() const override;
};

class QtRecoveryPrompt final : public RecoveryPromptPort {
 public:
  void request(const std::string& vaultLabel, PINPurpose purpose, Verify verify,
               std::function<void(std::optional<SecureBytes>)> answer) override;
  // The dialog checks the phrase synchronously while the registry answers
  // later on the main thread: wait for that answer in a local event loop.
  static bool verifyNow(const Verify& verify, const SecureBytes& phrase);
};

class QtNotifier final : public NotifierPort {
 public:
  void post(const VaultNotice& notice, const std::string& vaultLabel) override;
};

class QtAlerts final : public AlertPort {
 public:
  void present(AlertRequest request, std::function<void(std::size_t button)> answered) override;
  // The alert built but not run (tests look at it).
  static std::unique_ptr<AlertDialog> make(const AlertRequest& request);
  // The button index a run's answer code stands for; a run ended without a
  // button (closed, aborted) counts as the Escape button, or as the last,
  // least committing button when there is none.
  static std::size_t buttonIndex(int response, const AlertRequest& request);
};

class QtLockStuckAlert final : public LockStuckAlertPort {
 public:
  void present(const std::string& vaultID, const std::string& label, const std::string& mountPath,
               const std::vector<VolumeHolder>& holders, std::function<void()> onQuitAndRetry) override;
  void dismiss(const std::string& vaultID) override;
  void ask(const std::string& vaultID, const std::string& label, const std::vector<VolumeHolder>& holders,
           std::function<void(bool)> answer) override;
  void dismissQuestion(const std::string& vaultID) override;
};

class QtDesktop final : public DesktopPort {
 public:
  void openVolume(const std::string& path) override;
  void openKeySupportPage() override;
  void activate() override;
};

// Every port over the shell's classes.
UserInterface makeQtUserInterface();

}  // namespace kavri
