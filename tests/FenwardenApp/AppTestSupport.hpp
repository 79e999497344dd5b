// Helpers shared by the application shell's tests.
#pragma once

#include <QImage>
#include <QVariantList>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenApp/StatusMenuController.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri::test {

// Runs the event loop until `condition` holds (or a generous limit passes,
// for a test that fails); answers the condition. The limit only guards
// against a hang: a loaded machine running the sanitizer build needs far
// more than a quiet one.
bool processUntil(const std::function<bool()>& condition, int limitMs = 120000);

// The application's modal or active window of type T, once it is up.
QWidget* waitForWindow(const std::function<bool(QWidget*)>& match, int limitMs = 120000);

// Saves the window as <build>/screenshots/<name>.png and answers the image.
QImage screenshot(QWidget* window, const std::string& name);

// Every button of the window can be brought into view (scrolled to, where
// it lies in a scroll area) and is then inside the window.
void expectButtonsReachable(QWidget& window, const std::string& name);

// A fresh folder under the scratch home, removed by the caller's fixture.
std::filesystem::path scratchFolder(const std::string& prefix);

// A registry as the application makes it: on the Qt main thread, over these
// settings, with the application's user interface; `parts` may add the rest.
std::shared_ptr<VaultRegistry> appRegistry(std::shared_ptr<SettingsStore> settings, VaultRegistry::Parts parts = {});
// Parts for a registry that is started in a test: no watchers, no cache
// reset.
VaultRegistry::Parts unwatchedParts();

// A registry as above in a fresh folder, holding one locked drive "Work".
struct OneDrive {
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<VaultRegistry> registry;
};
OneDrive oneDriveRegistry(const std::string& prefix);

// The status menu over such a registry, recording the titles of the items
// chosen in `chosen`.
std::unique_ptr<StatusMenuController> recordingMenu(const OneDrive& drive, std::vector<std::string>& chosen);

// Every label text in the window, in widget order.
std::vector<QString> labelTexts(QWidget* window);

// Whether the process's writable memory holds the text as UTF-8 or as
// UTF-16 (Qt's strings). Keep `text` itself in read-only memory (a literal)
// so the search cannot find its own needle.
bool writableMemoryHolds(std::string_view text);
// Of a phrase's words (literals), those the process's writable memory does
// not hold yet: only their copies can prove a leak.
std::vector<std::string_view> wordsNotHeld(const char* const (&words)[24]);

// A text kept out of the process's own memory scans: its bytes live in a
// mapping of their own, which the scans below leave out, so a search for it
// never finds the needle itself.
class ScanNeedle {
 public:
  explicit ScanNeedle(std::string_view text);
  ~ScanNeedle();
  ScanNeedle(const ScanNeedle&) = delete;
  ScanNeedle& operator=(const ScanNeedle&) = delete;
  std::string_view text() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

// How many whole copies of the needle the process's writable memory holds
// (every rw mapping of /proc/self/maps, read through /proc/self/mem), as
// UTF-8 (or Latin-1) bytes and as UTF-16 code units (Qt's strings).
struct MemoryCopies {
  int utf8 = 0;
  int utf16 = 0;
  bool operator==(const MemoryCopies&) const = default;
};
MemoryCopies writableMemoryCopies(const ScanNeedle& needle);

// The calls a python-dbusmock object recorded (GetCalls), in order: method
// name and arguments.
struct MockCall {
  QString method;
  QVariantList arguments;
};
std::vector<MockCall> mockCalls(const QString& busName, const QString& objectPath);

// A python-dbusmock server on the session bus, ended with the object.
class DBusMock {
 public:
  // Starts `python3 -m dbusmock` with the arguments and waits for the name.
  DBusMock(const QString& busName, const QStringList& arguments);
  ~DBusMock();
  DBusMock(const DBusMock&) = delete;
  DBusMock& operator=(const DBusMock&) = delete;
  bool running() const noexcept { return pid_ > 0; }

 private:
  qint64 pid_ = 0;
};

}  // namespace kavri::test
