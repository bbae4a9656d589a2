// NDIS packets and buffer chains of the emulated NDIS library. A packet is
// a descriptor whose chain of buffers describes the frame's bytes where the
// protocol left them; the miniport copies them out. Tests build packets on
// their own storage with EmuNdisPacketInit / EmuNdisBufferInit /
// EmuNdisChainBufferAtBack, so no packet pool is needed.
#pragma once

#include "emu/ndis_types.h"

constexpr ULONG EMU_PAGE_SIZE = 4096;

// One buffer of a chain: a virtually contiguous area (an MDL on the target).
// A NULL address or a zero length is legal and describes no bytes.
struct NDIS_BUFFER {
  NDIS_BUFFER* Next;
  PVOID VirtualAddress;  // first byte of the data
  ULONG ByteCount;
};
using PNDIS_BUFFER = NDIS_BUFFER*;

// The counts NdisQueryPacket keeps; valid only while ValidCounts is TRUE.
struct NDIS_PACKET_PRIVATE {
  UINT PhysicalCount;  // pages spanned by all buffers
  UINT TotalLength;    // bytes in all buffers
  PNDIS_BUFFER Head;
  PNDIS_BUFFER Tail;
  UINT Count;  // buffers in the chain
  BOOLEAN ValidCounts;
};

struct NDIS_PACKET {
  NDIS_PACKET_PRIVATE Private;
  // The miniport's own while it owns the packet (between Send and its
  // completion), e.g. a queue link in slot 0.
  PVOID MiniportReserved[2];
};
using PNDIS_PACKET = NDIS_PACKET*;

// Pages the buffer touches; a zero-length buffer counts as one, as on the
// target.
UINT NDIS_BUFFER_TO_SPAN_PAGES(PNDIS_BUFFER buffer);

inline void NdisQueryBuffer(PNDIS_BUFFER buffer, PVOID* virtual_address, PUINT length) {
  if (virtual_address != nullptr) *virtual_address = buffer->VirtualAddress;
  *length = buffer->ByteCount;
}
// The offset is the address's offset within its page.
inline void NdisQueryBufferOffset(PNDIS_BUFFER buffer, PUINT offset, PUINT length) {
  *offset = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(buffer->VirtualAddress) % EMU_PAGE_SIZE);
  *length = buffer->ByteCount;
}
inline void NdisGetNextBuffer(PNDIS_BUFFER buffer, PNDIS_BUFFER* next) {
  *next = buffer->Next;
}

// Walks the chain when the counts are not valid, stores them in the
// packet's private area and marks them valid; then answers from them. Any
// output pointer may be NULL.
void NdisQueryPacket(PNDIS_PACKET packet, PUINT physical_buffer_count, PUINT buffer_count,
                     PNDIS_BUFFER* first_buffer, PUINT total_packet_length);

// Test-side construction.
void EmuNdisPacketInit(PNDIS_PACKET packet);
void EmuNdisBufferInit(PNDIS_BUFFER buffer, PVOID virtual_address, ULONG byte_count);
// Appends the buffer and marks the packet's counts stale.
void EmuNdisChainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer);
