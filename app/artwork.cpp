/*
 * Registers the compiled-in pictures with Qt once per run, guarded by a function-local static, and
 * can load five of them early by building throwaway pixmaps.
 */
#include "app/artwork.h"

#include <QIcon>
#include <QPixmap>
#include <QtGlobal>

// Q_INIT_RESOURCE names a function in the global namespace.
static void RegisterArtwork() {
  Q_INIT_RESOURCE(qbxdiag);
}

void EnsureArtwork() {
  static const bool registered = (RegisterArtwork(), true);
  (void)registered;
}

void PreloadArtwork() {
  EnsureArtwork();
  for (const char* name : {"front_panel", "setup", "program_icon", "tray_online", "tray_offline"}) {
    (void)QPixmap(QStringLiteral(":/qbxdiag/%1.png").arg(QLatin1String(name)));
  }
}
