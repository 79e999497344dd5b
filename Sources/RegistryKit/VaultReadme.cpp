#include "RegistryKit/VaultReadme.hpp"

#include <string>

#include "FenwardenCore/AtomicFile.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "RegistryKit/VaultItem.hpp"

namespace kavri::VaultReadme {

namespace {

constexpr int looks = 50;
constexpr auto pause = std::chrono::milliseconds(200);

// The file's text, byte for byte.
constexpr const char* content =
    "========================================\n"
    "WELCOME TO YOUR KAVRI DRIVE\n"
    "========================================\n"
    "\n"
    "Drag and drop your files into this drive.\n"
    "Your files are encrypted automatically.\n"
    "\n"
    "You can open and edit them as usual while\n"
    "your KAVRI Drive is unlocked.\n"
    "\n"
    "\n"
    "1. WHEN YOU'RE DONE\n"
    "----------------------------------------\n"
    "\n"
    "Use the KAVRI icon to lock your drive:\n"
    "\n"
    "Linux: panel (system tray) > Lock KAVRI Drive\n"
    "\n"
    "You can also unplug your KAVRI Key to\n"
    "lock the drive.\n"
    "\n"
    "To unlock it again, plug in your KAVRI Key\n"
    "and follow the prompts.\n"
    "\n"
    "\n"
    "2. KEEP YOUR RECOVERY PHRASE SAFE\n"
    "----------------------------------------\n"
    "\n"
    "Keep the 24-word recovery phrase you wrote\n"
    "down during setup somewhere safe and offline.\n"
    "It cannot be regenerated.\n"
    "\n"
    "If you lose your KAVRI Key and have no\n"
    "backup key, you'll need this phrase to\n"
    "regain access to your files.\n"
    "\n"
    "\n"
    "3. ADD A BACKUP KEY\n"
    "----------------------------------------\n"
    "\n"
    "A backup key gives you another way to\n"
    "unlock your KAVRI Drive.\n"
    "\n"
    "Use the KAVRI icon to add one:\n"
    "\n"
    "Linux: panel (system tray) > Manage > Add a key\n"
    "\n"
    "\n"
    "----------------------------------------\n"
    "You can safely delete this file.";

// The clock's and the executor's queues hold the watch between looks, so
// the watch holds them only weakly: once they are gone (the application
// ends) the watch goes with them instead of keeping them alive for good.
struct Watch {
  std::weak_ptr<VaultItem> item;
  WeakExecutor executor;
  std::weak_ptr<Clock> clock;
  std::function<void(std::optional<std::filesystem::path>)> done;
  int looked = 0;
};

void look(std::shared_ptr<Watch> watch) {
  auto item = watch->item.lock();
  const auto root = item ? item->mountPointURL() : std::nullopt;
  if (root) {
    runBlocking(
        watch->executor, [root = *root] { write(root); },
        [watch, root = *root](Outcome<void>) { watch->done(root); });
    return;
  }
  auto clock = watch->clock.lock();
  if (!clock) return;
  // The 50th look is followed by its pause too before the answer is none.
  const bool last = ++watch->looked >= looks;
  clock->schedule(pause, watch->executor, [watch, last] {
    if (last) return watch->done(std::nullopt);
    look(watch);
  });
}

}  // namespace

std::string_view text() { return content; }

void writeWhenMounted(std::shared_ptr<VaultItem> item, ExecutorPtr executor, ClockPtr clock,
                      std::function<void(std::optional<std::filesystem::path>)> done) {
  if (!done) done = [](std::optional<std::filesystem::path>) {};
  auto watch = std::make_shared<Watch>(Watch{item, std::move(executor), std::move(clock), std::move(done), 0});
  look(std::move(watch));
}

void write(const std::filesystem::path& root) {
  const auto file = root / std::string(fileName);
  if (AtomicFile::exists(file)) return;
  try {
    const std::string_view bytes = text();
    AtomicFile::write(file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0644);
  } catch (...) {
    // A full or read-only volume simply gets no welcome file.
  }
}

}  // namespace kavri::VaultReadme
