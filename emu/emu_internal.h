// State of the emulated kernel that only the emulator's own files touch.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emu/emu_world.h"
#include "emu/io.h"

struct EmuWorld::Internals {
  // Lock pairs seen as (held, then taken); the reverse pair later is an
  // ordering violation.
  std::set<std::pair<const void*, const void*>> lock_order;
  KSPIN_LOCK cancel_lock = 0;
  std::map<std::u16string, std::u16string> symbolic_links;
  std::map<std::u16string, PDEVICE_OBJECT> named_devices;
  // Address stored in a queued work item's List.Flink to spot double queueing.
  char work_item_queued_marker = 0;
};

// Tags of blocks the emulator allocates for the I/O manager.
constexpr ULONG EMU_TAG_IRP = EmuTag('I', 'r', 'p', ' ');
constexpr ULONG EMU_TAG_DEVICE = EmuTag('D', 'e', 'v', ' ');
constexpr ULONG EMU_TAG_WORK_ITEM = EmuTag('I', 'o', 'W', 'k');
constexpr ULONG EMU_TAG_USBD = EmuTag('U', 'S', 'B', 'D');

std::string EmuTagText(ULONG tag);
std::u16string EmuUnicodeText(const UNICODE_STRING* text);
