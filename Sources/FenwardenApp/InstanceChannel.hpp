// How a second start of the program reaches the instance that runs: the
// desktop's application interface (org.freedesktop.Application) under the
// product's name on the session bus. Activate brings the running instance's
// window or menu forward, so a user whose desktop shows no tray gets back to
// the application by starting it again; the action "lock-all" locks every
// drive at once as the panic shortcut does, for `FenwardenApp --lock-all`
// bound in the desktop's keyboard settings where no global shortcut can be
// had.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace kavri {

class SettingsStore;

class InstanceChannel final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  // The command-line switch and the action it asks for.
  static constexpr const char* lockAllSwitch = "--lock-all";
  static constexpr const char* lockAllAction = "lock-all";
  // How long a second start waits for the running instance's answer.
  static constexpr int answerTimeoutMs = 25000;

  enum class Request { activate, lockAll };

  struct Handlers {
    // With the activation token the second start handed over (empty: none).
    std::function<void(const QString& activationToken)> activate;
    std::function<void()> lockAll;
  };

  explicit InstanceChannel(Handlers handlers);
  ~InstanceChannel() override;

  // Takes the name on the session bus; false without a bus or when another
  // process holds the name.
  bool serve();

  // Asks the instance that runs; true once it answered. With
  // `waitForStart` (the single-instance lock is held by another process)
  // an instance that has not yet come up on the bus is waited for: two
  // starts at once both show the one that wins. The wait and the answer
  // together take at most `answerTimeoutMs`.
  // An activation carries `activationToken` (ActivationToken) to the
  // instance that runs.
  static bool ask(Request request, bool waitForStart = false, const QString& activationToken = {});

  // The command that locks every drive, as the user can bind it: the
  // program's name where PATH finds this program, else its full path.
  static QString lockAllCommand();
  // Tells the user, in a notification, that this desktop gives no global
  // shortcut and which command to bind instead; once, not at every start
  // (`settings` remember it was told).
  static void tellNoPanicShortcut(SettingsStore& settings);
  static constexpr const char* noPanicShortcutToldKey = "toldNoPanicShortcut";

  // The bus name and object path, formed from the product's identifier.
  static QString busName();
  static QString objectPath();

 public slots:
  void Activate(const QVariantMap& platformData);
  void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData);
  void Open(const QStringList& uris, const QVariantMap& platformData);

 private:
  // Until the name has an owner on `bus`, at most `timeoutMs`; true once
  // it has.
  static bool waitForName(QDBusConnection& bus, int timeoutMs);

  Handlers handlers_;
  bool serving_ = false;
};

}  // namespace kavri
