/*
 * Measures buffer chains and builds them for tests. NdisQueryPacket walks the chain once, caches
 * the totals in the packet's private area and answers from there while ValidCounts is set.
 * Appending clears the flag; code that alters a chain or a buffer's length by another route must
 * clear it too, or queries return old totals.
 */
#include "emu/ndis_packet.h"

UINT NDIS_BUFFER_TO_SPAN_PAGES(PNDIS_BUFFER buffer) {
  if (buffer->ByteCount == 0) {
    return 1;
  }
  const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(buffer->VirtualAddress);
  const ULONG_PTR first_page = start / EMU_PAGE_SIZE;
  // Uses the last byte's address, not one past it: 2 bytes at page offset 4095 span 2 pages, while
  // 4096 bytes at offset 0 span 1.
  const ULONG_PTR last_page = (start + buffer->ByteCount - 1) / EMU_PAGE_SIZE;
  return static_cast<UINT>(last_page - first_page + 1);
}

void NdisQueryPacket(PNDIS_PACKET packet, PUINT physical_buffer_count, PUINT buffer_count,
                     PNDIS_BUFFER* first_buffer, PUINT total_packet_length) {
  NDIS_PACKET_PRIVATE& counts = packet->Private;
  // An empty chain is cached as well, with zero counts and a null tail.
  if (!counts.ValidCounts) {
    UINT pages = 0;
    UINT total = 0;
    UINT count = 0;
    PNDIS_BUFFER tail = nullptr;
    for (PNDIS_BUFFER b = counts.Head; b != nullptr; b = b->Next) {
      pages += NDIS_BUFFER_TO_SPAN_PAGES(b);
      total += b->ByteCount;
      ++count;
      tail = b;
    }
    counts.PhysicalCount = pages;
    counts.TotalLength = total;
    counts.Count = count;
    counts.Tail = tail;
    counts.ValidCounts = TRUE;
  }
  if (physical_buffer_count != nullptr) *physical_buffer_count = counts.PhysicalCount;
  if (buffer_count != nullptr) *buffer_count = counts.Count;
  if (first_buffer != nullptr) *first_buffer = counts.Head;
  if (total_packet_length != nullptr) *total_packet_length = counts.TotalLength;
}

void EmuNdisPacketInit(PNDIS_PACKET packet) {
  *packet = NDIS_PACKET{};
}

void EmuNdisBufferInit(PNDIS_BUFFER buffer, PVOID virtual_address, ULONG byte_count) {
  buffer->Next = nullptr;
  buffer->VirtualAddress = virtual_address;
  buffer->ByteCount = byte_count;
}

void EmuNdisChainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer) {
  buffer->Next = nullptr;
  if (packet->Private.Head == nullptr) {
    packet->Private.Head = buffer;
  } else {
    // Follows Next from Head, so the append does not depend on Tail being current.
    PNDIS_BUFFER last = packet->Private.Head;
    while (last->Next != nullptr) last = last->Next;
    last->Next = buffer;
  }
  packet->Private.Tail = buffer;
  packet->Private.ValidCounts = FALSE;
}
