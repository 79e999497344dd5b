/*
 * Builds the contents of the menu's wizard windows and hands MenuWindows the factories that make
 * them. The stored callbacks reach the registry through a weak pointer locked on each call, so an
 * open or forgotten window does not keep it alive by itself. Factories that need the registry
 * answer null once it is gone, and MenuWindows then opens nothing. The create factory also records
 * its newest wizard in a pointer shared with the two pending-drive callbacks, which is how a
 * window's close finds the right drive.
 */
#include "FenwardenApp/MenuWindowViews.hpp"

#include <QPointer>
#include <QPushButton>

#include <stdexcept>

#include "FenwardenApp/Wizards/AddKeyView.hpp"
#include "FenwardenApp/Wizards/CreateVaultView.hpp"
#include "FenwardenApp/Wizards/RemoveKeyView.hpp"
#include "FenwardenApp/Wizards/SetDecoyPasswordView.hpp"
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

}  // namespace

QWidget* removeKey(const std::shared_ptr<VaultRegistry>& registry, VaultItemPtr item, std::function<void()> onClose) {
  RemoveKeyView::Services services;
  services.revokeKey = [weak = std::weak_ptr<VaultRegistry>(registry), item](
                           const std::string& id, std::function<void(std::exception_ptr)> done) {
    auto r = weak.lock();
    // The view waits for an answer, so a registry that has gone is reported through done as an
    // error instead of being dropped silently.
    if (!r) return done(std::make_exception_ptr(std::runtime_error("the registry is gone")));
    r->revokeKey(item, id, [done = std::move(done)](Outcome<void> revoked) { done(revoked.error()); });
  };
  auto* view = new RemoveKeyView(item->layout, std::move(onClose), std::move(services));
  QPointer<RemoveKeyView> shown(view);
  // Copied into the callback, which is mutable so that its own copy can turn false: call one is
  // skipped, and calls two and later redraw.
  bool first = true;
  // Subscribing replays the current state, which the view just drew.
  auto subscription = item->state.subscribe([shown, first](const VaultState&) mutable {
    if (first) {
      first = false;
      return;
    }
    if (shown) shown->redraw();
  });
  // Parented to the view, so deleting the view deletes the holder and ends the subscription with
  // it; nobody else has to unsubscribe.
  new SubscriptionHolder(std::move(subscription), view);
  return view;
}

QWidget* welcome(std::function<void()> onCreateVault, std::function<void()> onAddExisting,
                 std::function<void()> onClose) {
  auto* view = new WelcomeView(std::move(onCreateVault), std::move(onAddExisting), std::move(onClose));
  view->createButton()->setDefault(true);
  return view;
}

// Overwrites both pending-drive callbacks, so it has to run before the parts go to the MenuWindows
// constructor, which fills in registry-wide defaults where they are empty.
void install(MenuWindows::Parts& parts, const std::shared_ptr<VaultRegistry>& registry) {
  const std::weak_ptr<VaultRegistry> weak = registry;
  auto& views = parts.views;
  views.makeRemoveKey = [weak](VaultItemPtr item, std::function<void()> onClose) -> QWidget* {
    auto r = weak.lock();
    return r ? removeKey(r, std::move(item), std::move(onClose)) : nullptr;
  };
  views.makeWelcome = welcome;
  views.makeAddKey = [weak](VaultItemPtr item, std::function<void()> onClose) -> QWidget* {
    auto r = weak.lock();
    if (!r) return nullptr;
    AddKeyView::Services services;
    services.registry = r;
    return new AddKeyView(std::move(item), std::move(onClose), std::move(services));
  };
  views.makeDecoy = [weak](VaultItemPtr item, bool changeMode, std::function<void()> onClose) -> QWidget* {
    if (!weak.lock()) return nullptr;
    SetDecoyPasswordView::Services services;
    // Looks the registry up again when the password is submitted, as it may have gone since the
    // window opened.
    services.setDecoyPassword = [weak](const SecureBytes& password, VaultItemPtr target,
                                       std::function<void(Outcome<void>)> done) {
      auto r = weak.lock();
      if (!r) return done(Outcome<void>::failure(std::make_exception_ptr(std::runtime_error("the registry is gone"))));
      r->setDecoyPassword(password, std::move(target), std::move(done));
    };
    const auto mode = changeMode ? SetDecoyPasswordView::Mode::change : SetDecoyPasswordView::Mode::create;
    return new SetDecoyPasswordView(std::move(item), mode, std::move(onClose), std::move(services));
  };

  // The wizard now in the create window: its own drive is the one the
  // window's close asks about and throws away.
  auto shown = std::make_shared<QPointer<CreateVaultView>>();
  views.makeCreate = [weak, shown](std::function<void()> onClose, std::function<bool()> isOpen) -> QWidget* {
    auto r = weak.lock();
    if (!r) return nullptr;
    auto* view = new CreateVaultView(r, std::move(onClose), std::move(isOpen));
    *shown = view;
    return view;
  };
  // The pointer is null before the first wizard and again once that wizard is deleted; either way
  // there is nothing to ask about or discard.
  parts.createHoldsPendingDrive = [shown] { return *shown && (*shown)->holdsPendingDrive(); };
  parts.discardPending = [shown] {
    if (*shown) (*shown)->discardOwnPending();
  };
}

}  // namespace kavri::MenuWindowViews
