/*
 * Puts a virtual object in place of the one the toolkit serves at the tray item's D-Bus path, so
 * that panels read ItemIsMenu as true. take() looks through the process's tray connections for the
 * item, clears its path and registers the replacement there. From then on handleMessage() answers
 * property reads and method calls out of the item's adaptor, while the slots send the adaptor's
 * signals out again from the same path. Adaptor properties and methods are used on the adaptor's
 * own thread. The destructor gives the path back to the toolkit's item.
 */
#include "FenwardenApp/TrayItemAsMenu.hpp"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaClassInfo>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QThread>

namespace kavri {

namespace {

const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString introspectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");

// The toolkit names each tray icon's own connection after the item:
// "org.kde.StatusNotifierItem-<pid>-<n>", n counting its tray icons.
constexpr int mostTrayIcons = 8;

// Recognises the adaptor by the interface name in its class info, since an object can carry
// several adaptors as children. Null when none declares that interface.
QObject* itemAdaptor(QObject* item) {
  for (auto* adaptor : item->findChildren<QDBusAbstractAdaptor*>(Qt::FindDirectChildrenOnly)) {
    const QMetaObject* meta = adaptor->metaObject();
    const int info = meta->indexOfClassInfo("D-Bus Interface");
    if (info >= 0 && QLatin1String(meta->classInfo(info).value()) == QLatin1String(TrayItemAsMenu::itemInterface)) {
      return adaptor;
    }
  }
  return nullptr;
}

// Runs `work` on `object`'s thread, waiting for it.
template <class Work>
void onThreadOf(QObject* object, Work work) {
  // A blocking queued call to the current thread would wait for itself forever, so that case runs
  // directly. Because both branches wait, callers may capture locals by reference.
  if (object->thread() == QThread::currentThread()) {
    work();
  } else {
    QMetaObject::invokeMethod(object, work, Qt::BlockingQueuedConnection);
  }
}

}  // namespace

std::unique_ptr<TrayItemAsMenu> TrayItemAsMenu::take(std::function<void()> activated) {
  for (int n = 1; n <= mostTrayIcons; ++n) {
    // This constructor only looks up a connection already open under that name; it opens none. For
    // process 4242 the first name tried is "org.kde.StatusNotifierItem-4242-1".
    QDBusConnection connection(
        QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(n));
    if (!connection.isConnected()) continue;
    QObject* item = connection.objectRegisteredAt(QString::fromLatin1(itemPath));
    QObject* adaptor = item ? itemAdaptor(item) : nullptr;
    if (!adaptor) continue;
    // A path holds one object at a time, so the toolkit's item must leave before the replacement
    // can register.
    connection.unregisterObject(QString::fromLatin1(itemPath));
    std::unique_ptr<TrayItemAsMenu> taken(new TrayItemAsMenu(connection, item, adaptor, std::move(activated)));
    if (!connection.registerVirtualObject(QString::fromLatin1(itemPath), taken.get())) {
      // Given back as it was.
      connection.registerObject(QString::fromLatin1(itemPath), item);
      return nullptr;
    }
    return taken;
  }
  return nullptr;
}

TrayItemAsMenu::TrayItemAsMenu(QDBusConnection connection, QObject* item, QObject* adaptor,
                               std::function<void()> activated)
    : connection_(std::move(connection)), item_(item), adaptor_(adaptor), activated_(std::move(activated)) {
  // The adaptor is known only as a QObject, so signals and slots are matched by their text at run
  // time; a misspelt signature fails with a warning, not a build error.
  connect(adaptor, SIGNAL(NewTitle()), this, SLOT(newTitle()));
  connect(adaptor, SIGNAL(NewIcon()), this, SLOT(newIcon()));
  connect(adaptor, SIGNAL(NewAttentionIcon()), this, SLOT(newAttentionIcon()));
  connect(adaptor, SIGNAL(NewOverlayIcon()), this, SLOT(newOverlayIcon()));
  connect(adaptor, SIGNAL(NewMenu()), this, SLOT(newMenu()));
  connect(adaptor, SIGNAL(NewToolTip()), this, SLOT(newToolTip()));
  connect(adaptor, SIGNAL(NewStatus(QString)), this, SLOT(newStatus(QString)));
}

TrayItemAsMenu::~TrayItemAsMenu() {
  // After a failed registration in take() the toolkit's item is back at the path, and destroying
  // the unused replacement must not remove it.
  if (connection_.objectRegisteredAt(QString::fromLatin1(itemPath)) != this) return;
  connection_.unregisterObject(QString::fromLatin1(itemPath));
  // The pointer turns null once the toolkit deletes its item; the path is then left empty.
  if (item_) connection_.registerObject(QString::fromLatin1(itemPath), item_);
}

QString TrayItemAsMenu::introspect(const QString& /*path*/) const {
  if (!adaptor_) return {};
  const QMetaObject* meta = adaptor_->metaObject();
  const int info = meta->indexOfClassInfo("D-Bus Introspection");
  return info >= 0 ? QString::fromUtf8(meta->classInfo(info).value()) : QString();
}

// Answers ItemIsMenu before asking the adaptor, which would say false. An unknown name, or an
// adaptor that is gone, gives an invalid value, which Get turns into an error reply.
QVariant TrayItemAsMenu::read(const QByteArray& name) const {
  if (name == "ItemIsMenu") return true;
  QVariant value;
  if (adaptor_) onThreadOf(adaptor_, [&] { value = adaptor_->property(name.constData()); });
  return value;
}

// True means a reply was sent here; false leaves the message to the toolkit, which answers
// introspection or reports an error.
bool TrayItemAsMenu::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  if (!adaptor_) return false;
  const QString member = message.member();
  const QVariantList arguments = message.arguments();
  if (message.interface() == introspectableInterface && member == QLatin1String("Introspect")) {
    return false;  // answered by the toolkit from introspect()
  }
  if (message.interface() == propertiesInterface) {
    if (member == QLatin1String("Get") && arguments.size() == 2 &&
        arguments[0].toString() == QLatin1String(itemInterface)) {
      const QVariant value = read(arguments[1].toString().toLatin1());
      if (!value.isValid()) {
        connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("No such property")));
        return true;
      }
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
      return true;
    }
    if (member == QLatin1String("GetAll") && arguments.size() == 1 &&
        arguments[0].toString() == QLatin1String(itemInterface)) {
      QVariantMap all;
      const QMetaObject* meta = adaptor_->metaObject();
      // Starts after the properties inherited from the adaptor base class, such as objectName,
      // which are no part of the item's interface. Each value goes through read(), so GetAll and
      // Get agree on ItemIsMenu.
      for (int i = QDBusAbstractAdaptor::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QByteArray name = meta->property(i).name();
        all.insert(QString::fromLatin1(name), read(name));
      }
      connection.send(message.createReply(QVariant::fromValue(all)));
      return true;
    }
    // Reached by Set, and by a Get or GetAll with other arguments or for another interface.
    connection.send(message.createErrorReply(QDBusError::NotSupported, QStringLiteral("Read-only item")));
    return true;
  }
  // D-Bus lets a method call omit its interface, so an empty one is matched by member name alone.
  if (!message.interface().isEmpty() && message.interface() != QLatin1String(itemInterface)) return false;
  if (member == QLatin1String("Activate")) {
    if (activated_) {
      // The callback runs on this object's thread and the reply below waits for it, so a slow
      // callback also keeps the panel waiting.
      onThreadOf(this, [this] {
        if (activated_) activated_();
      });
    }
  } else if (member == QLatin1String("ContextMenu") || member == QLatin1String("SecondaryActivate")) {
    if (arguments.size() != 2) return false;
    const int x = arguments[0].toInt();
    const int y = arguments[1].toInt();
    // Both methods take the same two integers, so the member name itself selects the one to
    // invoke.
    onThreadOf(adaptor_, [&] { QMetaObject::invokeMethod(adaptor_, member.toLatin1().constData(), Q_ARG(int, x), Q_ARG(int, y)); });
  } else if (member != QLatin1String("Scroll")) {
    return false;
  }
  connection.send(message.createReply());
  return true;
}

void TrayItemAsMenu::emitSignal(const QString& name, const QVariantList& arguments) {
  QDBusMessage signal =
      QDBusMessage::createSignal(QString::fromLatin1(itemPath), QString::fromLatin1(itemInterface), name);
  signal.setArguments(arguments);
  connection_.send(signal);
}

void TrayItemAsMenu::newTitle() { emitSignal(QStringLiteral("NewTitle")); }
void TrayItemAsMenu::newIcon() { emitSignal(QStringLiteral("NewIcon")); }
void TrayItemAsMenu::newAttentionIcon() { emitSignal(QStringLiteral("NewAttentionIcon")); }
void TrayItemAsMenu::newOverlayIcon() { emitSignal(QStringLiteral("NewOverlayIcon")); }
void TrayItemAsMenu::newMenu() { emitSignal(QStringLiteral("NewMenu")); }
void TrayItemAsMenu::newToolTip() { emitSignal(QStringLiteral("NewToolTip")); }
void TrayItemAsMenu::newStatus(const QString& status) { emitSignal(QStringLiteral("NewStatus"), {status}); }

}  // namespace kavri
