/*
 * Maps NDIS allocation onto the nonpaged pool, turning a null block into NDIS_STATUS_FAILURE;
 * freeing uses the address alone.
 */
#include "emu/ndis_memory.h"

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtual_address, UINT length, ULONG tag) {
  *virtual_address = ExAllocatePoolWithTag(NonPagedPool, length, tag);
  return *virtual_address != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

void NdisFreeMemory(PVOID virtual_address, UINT /*length*/, UINT /*memory_flags*/) {
  ExFreePool(virtual_address);
}
