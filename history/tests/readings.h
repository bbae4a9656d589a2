#pragma once

// Status readings for tests of what is built from them (formats, metrics,
// history, plots), without a modem.

#include <cstdint>

#include "app/catalogue/catalogue.h"
#include "history/reading.h"

namespace testing_readings {

inline void Set(Reading& r, std::uint8_t id, std::int64_t value) {
  r.fields[StatusFieldIndex(id)] = value;
}

// An online reading at `time_ms` of a connected G.DMT line; the counters
// grow with `n`.
inline Reading Online(std::int64_t time_ms, std::int64_t n = 0) {
  using namespace catalogue;
  Reading r;
  r.time_ms = time_ms;
  r.online = true;
  r.device = {"025142460001", "QBX-460E", "192.168.1.1", "255.255.255.0"};
  r.driver_version = "3.09.05";
  r.runtime_version = "1.0.7 (2003/07/02)";
  Set(r, kIdAdslLinkStatus, 2);
  Set(r, kIdAdslRxPackets, 100 + n);
  Set(r, kIdAdslTxPackets, 50 + n);
  Set(r, kIdEthernetLinkStatus, 1);
  Set(r, kIdEthernetRxPackets, 70 + n);
  Set(r, kIdEthernetTxPackets, 80 + n);
  Set(r, kIdUsbLinkStatus, 2);
  Set(r, kIdUsbRxPackets, 0);
  Set(r, kIdUsbTxPackets, 0);
  Set(r, kIdDriverMode, 3);
  Set(r, kIdDataPath, 2);
  Set(r, kIdUpstream, 832);
  Set(r, kIdDownstream, 8128);
  Set(r, kIdUpLineAttenuation, 18);
  Set(r, kIdDownLineAttenuation, 32);
  Set(r, kIdUpSnrMargin, 12);
  Set(r, kIdDownSnrMargin, 9);
  Set(r, kIdUpOutputPower, 12);
  Set(r, kIdDownOutputPower, 19);
  Set(r, kIdAdslFec, 90 * n);
  Set(r, kIdAdslCrc, 2 * n);
  Set(r, kIdAdslHec, n);
  Set(r, kIdAtmRxCells, 900 + n);
  Set(r, kIdAtmTxCells, 450 + n);
  Set(r, kIdAtmDroppedCells, 1);
  Set(r, kIdAal5RxPackets, 100 + n);
  Set(r, kIdAal5TxPackets, 50 + n);
  Set(r, kIdAal5CrcErrors, 0);
  return r;
}

inline Reading Offline(std::int64_t time_ms) {
  Reading r;
  r.time_ms = time_ms;
  r.device = {"025142460001", "QBX-460E", "192.168.1.1", "255.255.255.0"};
  r.error = "(QxMVCP) Timeout!";
  return r;
}

}  // namespace testing_readings
