#pragma once

// Registers the compiled-in artwork (front panel, setup picture, icons).
// The resources live in a static library, so nothing would register them
// by itself; every window that shows artwork calls this first.
void EnsureArtwork();

// Decodes every picture once; later loads of the same resource come from
// the pixmap cache.
void PreloadArtwork();
