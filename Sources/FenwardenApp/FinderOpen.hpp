// Shows a freshly mounted drive in the desktop's file manager: a window on
// the volume with its first visible entry selected
// (org.freedesktop.FileManager1.ShowItems), or the volume itself opened
// through the desktop's default handler when it has no visible entry or no
// file manager answers on the bus.
#pragma once

#include <QString>
#include <QUrl>

namespace kavri {

class FinderOpen {
 public:
  static void openVolume(const QString& mountPath);
  // The entry to reveal: the first visible one in name order; empty when the
  // volume cannot be listed or holds only hidden entries.
  static QString firstVisibleEntry(const QString& mountPath);
  // Shows `item` selected in a file-manager window; on failure opens
  // `fallback` instead.
  static void revealItem(const QString& item, const QUrl& fallback);
};

}  // namespace kavri
