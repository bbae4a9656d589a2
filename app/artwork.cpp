#include "app/artwork.h"

#include <QtGlobal>

// Q_INIT_RESOURCE names a function in the global namespace.
static void RegisterArtwork() { Q_INIT_RESOURCE(qbxdiag); }

void EnsureArtwork() {
  static const bool registered = (RegisterArtwork(), true);
  (void)registered;
}
