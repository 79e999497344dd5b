// Global shortcuts through the desktop portal (org.freedesktop.portal
// .GlobalShortcuts), for Wayland desktops where no program may grab keys:
// one portal session for the process, each shortcut bound in it under its
// own id, and the portal's Activated signal runs the action. The desktop may
// ask the user to confirm or change the trigger; a refusal is logged.
#pragma once

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>

namespace kavri {

class PortalShortcuts final : public QObject {
  Q_OBJECT

 public:
  static PortalShortcuts& shared();

  // Whether the session bus offers the portal's global-shortcut interface.
  static bool offered();

  // Binds `id` (asynchronously); `trigger` in the shortcuts format
  // ("CTRL+ALT+LOGO+l").
  void bind(const QString& id, const QString& description, const QString& trigger, std::function<void()> action);
  void unbind(const QString& id);

  // The session's handle once the portal created it (tests).
  QString sessionHandle() const { return session_; }

 private slots:
  void activated(const QDBusMessage& signal);
  void sessionResponse(uint response, const QVariantMap& results);
  void bindResponse(uint response, const QVariantMap& results);

 private:
  PortalShortcuts();
  void createSession();
  void bindAll();
  // The object path on which the portal answers a request made with `token`.
  QString requestPath(const QString& token) const;
  QString nextToken();
  // A portal call whose answer comes as a Response signal to responseSlot;
  // `token` is the handle token the call must carry.
  QDBusMessage request(const QString& method, const char* responseSlot, QString& token);

  struct Shortcut {
    QString description;
    QString trigger;
    std::function<void()> action;
  };
  std::map<QString, Shortcut> shortcuts_;
  QString session_;
  bool creating_ = false;
  int tokens_ = 0;
};

}  // namespace kavri
