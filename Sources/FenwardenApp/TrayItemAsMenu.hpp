// The tray item, over D-Bus (StatusNotifierItem), as one that is a menu: a
// panel then opens the item's exported menu at the pointer on a left click,
// as on a right one, instead of sending an activation the program could
// answer only with a window of its own (on Wayland a menu cannot open by
// itself). The toolkit serves the item with "ItemIsMenu" false and no way
// to change it, so its object at /StatusNotifierItem gives way to this one,
// which answers from the toolkit's own item for everything else and passes
// its signals on. The exported menu itself stays the toolkit's.
#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace kavri {

class TrayItemAsMenu final : public QDBusVirtualObject {
  Q_OBJECT

 public:
  static constexpr const char* itemPath = "/StatusNotifierItem";
  static constexpr const char* itemInterface = "org.kde.StatusNotifierItem";

  // Takes the place of the item the toolkit registered for this process's
  // tray icon; none where it registered none (no D-Bus tray, or not shown
  // yet). `activated` hears an activation a panel still sends.
  static std::unique_ptr<TrayItemAsMenu> take(std::function<void()> activated);
  ~TrayItemAsMenu() override;

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  TrayItemAsMenu(QDBusConnection connection, QObject* item, QObject* adaptor, std::function<void()> activated);
  QVariant read(const QByteArray& name) const;

 private slots:
  // The toolkit item's signals, passed on from this object's path.
  void newTitle();
  void newIcon();
  void newAttentionIcon();
  void newOverlayIcon();
  void newMenu();
  void newToolTip();
  void newStatus(const QString& status);

 private:
  void emitSignal(const QString& name, const QVariantList& arguments = {});

  QDBusConnection connection_;
  QPointer<QObject> item_;
  QPointer<QObject> adaptor_;
  std::function<void()> activated_;
};

}  // namespace kavri
