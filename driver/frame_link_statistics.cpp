// The traffic counters as the information requests and the control device
// read them. The transmit counters change under TxLock and are copied under
// it; the receive counters change only in the one-at-a-time receive path.
#include "driver/frame_link_internal.h"

void FrameLinkGetStatistics(FrameLink* link, FrameLinkStatistics* statistics) {
  NdisAcquireSpinLock(&link->TxLock);
  *statistics = link->Statistics;
  NdisReleaseSpinLock(&link->TxLock);
}
