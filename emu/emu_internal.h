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
  // Handles programs hold, by device object; a device deleted while one is
  // open stays (nameless, off its driver's list) until the last is closed.
  std::map<PDEVICE_OBJECT, int> open_handles;
  std::set<PDEVICE_OBJECT> deleted_while_open;
  // Address stored in a queued work item's List.Flink to spot double queueing.
  char work_item_queued_marker = 0;
};

// Tags of blocks the emulator allocates for the I/O manager.
constexpr ULONG EMU_TAG_IRP = EmuTag('I', 'r', 'p', ' ');
constexpr ULONG EMU_TAG_DEVICE = EmuTag('D', 'e', 'v', ' ');
constexpr ULONG EMU_TAG_WORK_ITEM = EmuTag('I', 'o', 'W', 'k');
constexpr ULONG EMU_TAG_USBD = EmuTag('U', 'S', 'B', 'D');

// A program's handle to device: taken when its create succeeds, given
// back after its close; the last one frees a device deleted meanwhile.
void EmuTakeDeviceHandle(PDEVICE_OBJECT device);
void EmuGiveBackDeviceHandle(PDEVICE_OBJECT device);

std::string EmuTagText(ULONG tag);
std::u16string EmuUnicodeText(const UNICODE_STRING* text);
