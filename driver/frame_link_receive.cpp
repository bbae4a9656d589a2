// Receive path: one received USB transfer becomes one frame in an RxBuffer.
// In the cell format a refused transfer still moves RxSequence past its
// cells, as the modem numbered them: otherwise one frame dropped for want
// of a buffer would leave every later cell out of sequence.
// Runs in the device's receive DPC or isochronous completion routine
// (DISPATCH_LEVEL), one call at a time, so RxSequence and the receive
// counters need no lock; RxLock guards only RxFree.
#include "driver/frame_link_internal.h"

BOOLEAN LinkReceive(FrameLink* link, const UCHAR* data, ULONG length) {
  // Only two releases of the modem are known; any other one's format would
  // be guessed at, so its transfers are refused. The release is 0 while
  // FrameLinkCreate still opens the device (the isochronous pipe already
  // delivers then): no buffer reaches the adapter before create has
  // succeeded, so a create that fails finds every one back on RxFree.
  const bool known_format = link->DeviceRelease == DEVICE_RELEASE_BARE_FRAMES ||
                            link->DeviceRelease == DEVICE_RELEASE_CELLS;
  if (!known_format || length > link->RxBufferSize || length < frame_cells::kCellSize) {
    ++link->Statistics.ReceiveDrops;
    if (link->DeviceRelease == DEVICE_RELEASE_CELLS) {
      frame_cells::CellSkipTransfer(data, length, &link->RxSequence);
    }
    return FALSE;
  }

  NdisAcquireSpinLock(&link->RxLock);
  RxBuffer* buffer = link->RxFree;
  if (buffer != nullptr) {
    link->RxFree = buffer->Next;
    buffer->Next = nullptr;
  }
  NdisReleaseSpinLock(&link->RxLock);
  if (buffer == nullptr) {
    ++link->Statistics.ReceiveDrops;
    link->Statistics.BytesReceiveDropped += length;
    if (link->DeviceRelease == DEVICE_RELEASE_CELLS) {
      frame_cells::CellSkipTransfer(data, length, &link->RxSequence);
    }
    return FALSE;
  }

  ULONG frame_length;
  if (link->DeviceRelease == DEVICE_RELEASE_BARE_FRAMES) {
    NdisMoveMemory(buffer->Start, data, length);
    frame_length = length;
  } else {
    frame_length = frame_cells::CellReadTransfer(data, length, buffer->Start, link->RxBufferSize,
                                                 &link->RxSequence);
  }
  buffer->Current = buffer->Start;
  buffer->Length = frame_length;
  ++link->Statistics.FramesReceived;
  link->Statistics.BytesReceived += frame_length;

  if (frame_length > 0) {
    link->Deliver(link->Owner, buffer);
  } else {
    FrameLinkReturnRxBuffer(link, buffer);
  }
  return TRUE;
}

void FrameLinkReturnRxBuffer(FrameLink* link, RxBuffer* buffer) {
  NdisAcquireSpinLock(&link->RxLock);
  buffer->Current = buffer->Start;
  buffer->Length = 0;
  buffer->Next = link->RxFree;
  link->RxFree = buffer;
  NdisReleaseSpinLock(&link->RxLock);
}
