#include "FenwardenApp/MenuWindowViews.hpp"

#include <QEventLoop>
#include <QPointer>
#include <QPushButton>

#include <optional>
#include <stdexcept>

#include "FenwardenApp/Wizards/RemoveKeyView.hpp"
#include "FenwardenApp/Wizards/WelcomeView.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "RegistryKit/VaultItem.hpp"

namespace kavri::MenuWindowViews {

namespace {

// Keeps a subscription for as long as the widget it is parented to lives.
class SubscriptionHolder : public QObject {
 public:
  SubscriptionHolder(Subscription subscription, QObject* parent)
      : QObject(parent), subscription_(std::move(subscription)) {}

 private:
  Subscription subscription_;
};

// The window asks for the revocation as one call that returns or throws;
// the registry answers later on the main thread, so the call waits in a
// local event loop, as a modal dialog would.
void revokeAndWait(const std::shared_ptr<VaultRegistry>& registry, const VaultItemPtr& item, const std::string& id) {
  struct Wait {
    std::optional<Outcome<void>> outcome;
    QPointer<QEventLoop> loop;
  };
  auto wait = std::make_shared<Wait>();
  registry->revokeKey(item, id, [wait](Outcome<void> done) {
    wait->outcome = std::move(done);
    if (wait->loop) wait->loop->quit();
  });
  if (!wait->outcome) {
    QEventLoop loop;
    wait->loop = &loop;
    loop.exec();
  }
  // The loop also ends when the application quits.
  if (!wait->outcome) throw std::runtime_error("the key removal did not finish");
  wait->outcome->value();
}

}  // namespace

QWidget* removeKey(const std::shared_ptr<VaultRegistry>& registry, VaultItemPtr item, std::function<void()> onClose) {
  RemoveKeyView::Services services;
  services.revokeKey = [weak = std::weak_ptr<VaultRegistry>(registry), item](const std::string& id) {
    auto r = weak.lock();
    if (!r) throw std::runtime_error("the registry is gone");
    revokeAndWait(r, item, id);
  };
  auto* view = new RemoveKeyView(item->layout, std::move(onClose), std::move(services));
  QPointer<RemoveKeyView> shown(view);
  bool first = true;
  // Subscribing replays the current state, which the view just drew.
  auto subscription = item->state.subscribe([shown, first](const VaultState&) mutable {
    if (first) {
      first = false;
      return;
    }
    if (shown) shown->redraw();
  });
  new SubscriptionHolder(std::move(subscription), view);
  return view;
}

QWidget* welcome(std::function<void()> onCreateVault, std::function<void()> onAddExisting,
                 std::function<void()> onClose) {
  auto* view = new WelcomeView(std::move(onCreateVault), std::move(onAddExisting), std::move(onClose));
  view->createButton()->setDefault(true);
  return view;
}

void install(MenuWindows::Views& views, const std::shared_ptr<VaultRegistry>& registry) {
  views.makeRemoveKey = [weak = std::weak_ptr<VaultRegistry>(registry)](VaultItemPtr item,
                                                                         std::function<void()> onClose) -> QWidget* {
    auto r = weak.lock();
    return r ? removeKey(r, std::move(item), std::move(onClose)) : nullptr;
  };
  views.makeWelcome = welcome;
}

}  // namespace kavri::MenuWindowViews
