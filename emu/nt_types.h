// Basic kernel types, status codes, counted strings and doubly linked lists
// of the emulated kernel. Sizes follow the 32-bit kernel ABI the driver was
// written for (LONG and ULONG are 32 bits); pointers are the host's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using VOID = void;
using PVOID = void*;
using CHAR = char;
using PCHAR = char*;
using CCHAR = char;
using UCHAR = std::uint8_t;
using PUCHAR = UCHAR*;
using SHORT = std::int16_t;
using CSHORT = std::int16_t;
using USHORT = std::uint16_t;
using PUSHORT = USHORT*;
using LONG = std::int32_t;
using PLONG = LONG*;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using BOOLEAN = UCHAR;
using PBOOLEAN = BOOLEAN*;
using WCHAR = char16_t;  // UTF-16 code unit, as on the target; write u"..." literals
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using NTSTATUS = LONG;
using KPRIORITY = LONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Two views of the same 64 bits, low half first as on a little-endian host: QuadPart = -500000
// reads as LowPart 0xFFF85EE0 and HighPart -1.
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// Counted UTF-16 string; Length and MaximumLength are in bytes.
struct UNICODE_STRING {
  // Leaves out any terminator: u"abc" has a Length of 6. Divide by sizeof(WCHAR) to get code
  // units.
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

// Tests the sign bit, so informational codes pass too: STATUS_TIMEOUT and STATUS_PENDING count as
// success, while the warning STATUS_DEVICE_BUSY (0x80000011) is negative and fails.
constexpr bool NT_SUCCESS(NTSTATUS status) {
  return status >= 0;
}

// Status codes the driver and the emulated stack produce or test for.
constexpr NTSTATUS STATUS_SUCCESS = 0;
// Positive, so NT_SUCCESS accepts it; a caller that must tell a timed-out wait from a satisfied
// one has to compare against STATUS_SUCCESS.
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
// From here on the top bit is set. The literal does not fit a signed LONG, and the cast gives the
// negative value that NT_SUCCESS relies on.
constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011u);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000Eu);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = static_cast<NTSTATUS>(0xC000009Cu);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000009Du);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);

// Doubly linked list with a sentinel head, as the kernel keeps its queues.
struct LIST_ENTRY {
  // In the head, Flink is the first entry and Blink the last; in an empty list both point back to
  // the head, so no link is ever null.
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

// Steps back from a member's address to the start of its structure. The address must really be
// that field of that type; passing a list head yields a bogus pointer.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Must run before any other list call, since insertion and removal follow both links without a
// null check.
inline void InitializeListHead(PLIST_ENTRY head) {
  head->Flink = head->Blink = head;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) {
  return head->Flink == head;
}
// Returns TRUE when the list is now empty: removing the sole entry leaves next and prev both equal
// to the head. The removed entry keeps its old links, so removing it twice would corrupt the list.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
// On an empty list this returns the head itself, not null, so callers check IsListEmpty first.
// RemoveTailList behaves the same way.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
// Needs no special case for an empty list: first is then the head itself, and first->Blink = entry
// sets the head's tail link.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}
// Keeps arrival order when paired with RemoveHeadList. In an empty list last is the head, so
// last->Flink = entry also sets the first entry.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}

inline void RtlZeroMemory(void* destination, SIZE_T length) {
  std::memset(destination, 0, length);
}
// The fill byte comes last, unlike memset, where it is the second argument.
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) {
  std::memset(destination, fill, length);
}
// The areas must not overlap; use RtlMoveMemory when they may.
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
  std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
  std::memmove(destination, source, length);
}
// Number of leading bytes that are equal.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  const auto* pa = static_cast<const UCHAR*>(a);
  const auto* pb = static_cast<const UCHAR*>(b);
  SIZE_T i = 0;
  while (i < length && pa[i] == pb[i]) ++i;
  // For {1, 2, 3} and {1, 2, 4} the result is 2. Full equality is a result equal to length, not
  // zero as with memcmp.
  return i;
}
