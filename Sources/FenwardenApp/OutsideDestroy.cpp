#include "FenwardenApp/OutsideDestroy.hpp"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QHash>
#include <QPointer>

#include <xcb/xcb.h>

namespace kavri::OutsideDestroy {

namespace {

// The toolkit selects structure events on every window it makes, so the
// destruction of one reaches us whoever caused it. Our own destructions
// reach it too: by then the widget is gone, or has another native window.
class Filter final : public QAbstractNativeEventFilter {
 public:
  struct Watched {
    QPointer<QWidget> window;
    std::function<void()> gone;
  };

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != QByteArrayLiteral("xcb_generic_event_t")) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & ~0x80) != XCB_DESTROY_NOTIFY) return false;
    const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
    const auto found = watched.find(destroyed->window);
    if (found == watched.end()) return false;
    Watched entry = found.value();
    watched.erase(found);
    if (!entry.window || entry.window->internalWinId() != destroyed->window) return false;
    // Not from inside the event dispatch: the owner may delete the widget.
    QMetaObject::invokeMethod(
        entry.window, [entry] { if (entry.window) entry.gone(); }, Qt::QueuedConnection);
    return false;
  }

  QHash<xcb_window_t, Watched> watched;
};

Filter* installed() {
  static Filter* filter = [] {
    auto* made = new Filter();
    qApp->installNativeEventFilter(made);
    return made;
  }();
  return filter;
}

}  // namespace

void watch(QWidget* window, std::function<void()> gone) {
  if (!window || QGuiApplication::platformName() != QStringLiteral("xcb")) return;
  const WId id = window->internalWinId();
  if (!id) return;
  Filter* filter = installed();
  const auto native = static_cast<xcb_window_t>(id);
  const bool known = filter->watched.contains(native);
  filter->watched.insert(native, Filter::Watched{window, std::move(gone)});
  if (known) return;
  // A widget that ends forgets its entry, whoever ends it.
  QObject::connect(window, &QObject::destroyed, qApp, [native] {
    auto& all = installed()->watched;
    if (const auto found = all.find(native); found != all.end() && !found->window) all.erase(found);
  });
}

}  // namespace kavri::OutsideDestroy
