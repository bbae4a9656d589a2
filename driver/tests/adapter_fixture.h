// Helpers shared by the adapter, information-request and control-device
// tests: frames addressed as the receive filter sees them, little-endian
// values, and a machine with the driver loaded and the link up.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver/adapter.h"
#include "driver/harness/ubeth_machine.h"

namespace adapter_test {

// The simulated modem's MAC string is 02AB34CD56EF.
inline const Bytes kModemAddress = {0x02, 0xAB, 0x34, 0xCD, 0x56, 0xEF};
inline const Bytes kForeignAddress = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const Bytes kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline const Bytes kGroupListed = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
inline const Bytes kGroupUnlisted = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};

// destination, source 00-11-22-33-44-55, type 0x0800, then a pattern that
// says which byte it is; length counts everything.
inline Bytes Frame(const Bytes& destination, size_t length, UCHAR tag = 0) {
  Bytes frame(length);
  for (size_t i = 0; i < length; ++i) {
    if (i < 6) {
      frame[i] = destination[i];
    } else if (i < 12) {
      frame[i] = static_cast<UCHAR>(0x11 * (i - 6));
    } else if (i == 12) {
      frame[i] = 0x08;
    } else if (i == 13) {
      frame[i] = 0x00;
    } else {
      frame[i] = static_cast<UCHAR>(tag * 31 + i * 7 + (i >> 8));
    }
  }
  return frame;
}

inline Bytes Ulong(ULONG value) {
  return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8),
          static_cast<UCHAR>(value >> 16), static_cast<UCHAR>(value >> 24)};
}

inline ULONG AsUlong(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), 4u);
  if (bytes.size() < 4) return 0;
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<ULONG>(bytes[3]) << 24);
}

inline AdapterContext* Context(UbethMachine& machine) {
  return static_cast<AdapterContext*>(machine.Adapter().Context());
}

inline FrameLinkStatistics Statistics(UbethMachine& machine) {
  FrameLinkStatistics statistics{};
  FrameLinkGetStatistics(Context(machine)->Link, &statistics);
  return statistics;
}

// Traffic that moves every counter the driver reports: `sends` frames
// sent, one more whose bulk-out transfer stalls (a send error; the device
// recovers), `receives` frames from the modem, and one transfer the frame
// layer must refuse (ReceiveDrops). Returns the frame layer's counters.
inline FrameLinkStatistics MixedTraffic(UbethMachine& machine, int sends, int receives,
                                        const Bytes& refused_transfer) {
  for (int i = 0; i < sends; ++i)
    machine.Send(Frame(kForeignAddress, 100 + i, static_cast<UCHAR>(i)));
  machine.Run();
  machine.modem.StallNext(sim_usb::kBulkOutEndpoint, 1);
  machine.Send(Frame(kForeignAddress, 200));
  machine.Advance(500);  // the device recovers from the stall
  for (int i = 0; i < receives; ++i) machine.ModemSend(Frame(kModemAddress, 300 + i));
  machine.modem.SendRawTransfer(refused_transfer);
  machine.Run();
  const FrameLinkStatistics s = Statistics(machine);
  EXPECT_EQ(s.FramesSent, static_cast<ULONG>(sends));
  EXPECT_EQ(s.SendErrors, 1u);
  EXPECT_EQ(s.FramesReceived, static_cast<ULONG>(receives));
  EXPECT_EQ(s.ReceiveDrops, 1u);
  return s;
}

// The modem sends a 100-byte frame (two packets) on its isochronous pipe
// every period, count times at most, while Initialize has not yet
// returned; only once a configuration is selected, since selecting one
// empties its queue.
inline void FeedIsochronousFramesDuringInitialize(UbethMachine& machine, int count,
                                                  EmuTime period) {
  EmuScheduler& scheduler = machine.world.Scheduler();
  scheduler.ScheduleAt(
      scheduler.Now() + period, DISPATCH_LEVEL,
      [&machine, count, period] {
        if (machine.Running()) return;
        int left = count;
        if (machine.modem.Configuration() != 0) {
          machine.ModemSend(Frame(kModemAddress, 100, static_cast<UCHAR>(left)));
          --left;
        }
        if (left > 0) FeedIsochronousFramesDuringInitialize(machine, left, period);
      },
      "modem frame during Initialize");
}

// Frames waiting in the adapter's deferred queue.
inline size_t DeferredFrames(const AdapterContext* adapter) {
  size_t count = 0;
  for (const LIST_ENTRY* entry = adapter->DeferredQueue.Flink;
       entry != nullptr && entry != &adapter->DeferredQueue; entry = entry->Flink) {
    ++count;
  }
  return count;
}

// The driver loaded, the adapter initialised and, unless asked otherwise,
// the link reported up by its first tick.
inline std::unique_ptr<UbethMachine> StartedMachine(const UbethMachineOptions& options = {},
                                                    bool link_up = true) {
  auto machine = std::make_unique<UbethMachine>(options);
  EXPECT_EQ(machine->Start(), NDIS_STATUS_SUCCESS);
  if (link_up) machine->LinkUp();
  return machine;
}

// The six entries of the driver object the control device shares hold
// NDIS's own routines again.
inline void ExpectNdisDispatchBack(UbethMachine& machine) {
  for (UCHAR major : kControlHookedMajors) {
    EXPECT_EQ(machine.ndis.DriverObject()->MajorFunction[major], g_driver.NdisDispatch[major])
        << "major function " << int{major};
  }
}

// Halts a running adapter and expects the emulator and the host found
// nothing wrong (nothing leaked, no rule broken), and NDIS has its
// dispatch routines back.
inline void HaltAndExpectClean(UbethMachine& machine) {
  if (machine.Running()) machine.Halt();
  EXPECT_EQ(machine.Report(), "");
  EXPECT_FALSE(machine.ControlNamePresent());
  ExpectNdisDispatchBack(machine);
}

}  // namespace adapter_test
