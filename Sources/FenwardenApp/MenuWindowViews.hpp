// The wizard contents the status menu's windows show, built over the
// registry: what MenuWindows' factories produce in the application.
#pragma once

#include <functional>
#include <memory>

#include "FenwardenApp/MenuWindows.hpp"

class QWidget;

namespace kavri::MenuWindowViews {

// The remove-key window for the drive; its removals go to the registry and
// it reads the drive's keys again whenever the drive's state changes.
QWidget* removeKey(const std::shared_ptr<VaultRegistry>& registry, VaultItemPtr item, std::function<void()> onClose);
// The welcome view, "Create the first KAVRI Drive" its default button.
QWidget* welcome(std::function<void()> onCreateVault, std::function<void()> onAddExisting,
                 std::function<void()> onClose);

// Sets the factories this file offers, and binds the create window's
// discard question to the drive of the wizard it shows, never to another
// creation's.
void install(MenuWindows::Parts& parts, const std::shared_ptr<VaultRegistry>& registry);

}  // namespace kavri::MenuWindowViews
