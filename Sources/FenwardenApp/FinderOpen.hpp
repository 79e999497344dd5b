// Shows a freshly mounted drive in the desktop's file manager: a window on
// the volume with its first visible entry selected
// (org.freedesktop.FileManager1.ShowItems), or the volume itself opened
// through the desktop's default handler (xdg-open) when it has no visible
// entry or no file manager answers on the bus. Where neither can show it
// (a desktop without a handler for folders), an alert tells the user where
// the drive is mounted instead of nothing happening.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace kavri {

class FinderOpen {
 public:
  static void openVolume(const QString& mountPath);
  // The entry to reveal: the first visible one in name order; empty when the
  // volume cannot be listed or holds only hidden entries.
  static QString firstVisibleEntry(const QString& mountPath);
  // Shows `item` selected in a file-manager window; on failure opens
  // `fallback` instead; when that fails too, `unshown` runs.
  static void revealItem(const QString& item, const QUrl& fallback, std::function<void()> unshown = {});
  // Opens `url` with the desktop's default handler; when no handler starts
  // or the handler reports failure, `unshown` runs (on the main thread).
  static void openWithDesktop(const QUrl& url, std::function<void()> unshown = {});
  // The alert that says where a volume that could not be shown is mounted.
  static void showMountedAt(const QString& mountPath);
};

}  // namespace kavri
