// NDIS memory of the emulated NDIS library: blocks come from the emulated
// pool (ke.h), so the pool's tag accounting, zero-fill check on free, leak
// check and injected allocation failures apply to them as well.
#pragma once

#include "emu/ke.h"
#include "emu/ndis_types.h"

// NDIS_STATUS_SUCCESS with *virtual_address set, or NDIS_STATUS_FAILURE
// with it NULL. The block's contents are undefined (the pool fills it with
// a pattern); callers zero it.
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtual_address, UINT length, ULONG tag);

// Gives the block back to the pool; the caller has zeroed it. memory_flags
// is 0 for blocks of NdisAllocateMemoryWithTag.
void NdisFreeMemory(PVOID virtual_address, UINT length, UINT memory_flags);

inline void NdisZeroMemory(PVOID destination, UINT length) {
  RtlZeroMemory(destination, length);
}
inline void NdisMoveMemory(PVOID destination, const void* source, UINT length) {
  RtlCopyMemory(destination, source, length);
}
// 1 when the two areas are equal, as NDIS answers it.
inline ULONG NdisEqualMemory(const void* a, const void* b, UINT length) {
  return RtlCompareMemory(a, b, length) == length ? 1u : 0u;
}
