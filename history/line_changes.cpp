/*
 * Turns one modem's successive readings into counter deltas and resync marks. Next carries state
 * from call to call, so readings must arrive in time order; an offline one returns early and
 * leaves the counters untouched, so the next delta spans the outage.
 */
#include "history/line_changes.h"

#include "app/catalogue/catalogue.h"

namespace {

using namespace catalogue;

// The first three entries must stay FEC, CRC and HEC, because kDeltaFec, kDeltaCrc and kDeltaHec
// index this order.
constexpr std::array<DeltaField, kDeltaCount> kDeltaFields = {{
    {kIdAdslFec, "adsl_fec_delta"},
    {kIdAdslCrc, "adsl_crc_delta"},
    {kIdAdslHec, "adsl_hec_delta"},
    {kIdAtmRxCells, "atm_rx_cells_delta"},
    {kIdAtmTxCells, "atm_tx_cells_delta"},
    {kIdAtmDroppedCells, "atm_dropped_cells_delta"},
    {kIdAal5RxPackets, "aal5_rx_packets_delta"},
    {kIdAal5TxPackets, "aal5_tx_packets_delta"},
    {kIdAal5CrcErrors, "aal5_crc_errors_delta"},
    {kIdAdslRxPackets, "adsl_rx_packets_delta"},
    {kIdAdslTxPackets, "adsl_tx_packets_delta"},
}};

// "Connected" in the option list of "ADSL Link Status".
constexpr std::int64_t kAdslConnected = 2;

}  // namespace

const std::array<DeltaField, kDeltaCount>& DeltaFields() {
  return kDeltaFields;
}

bool LineUp(const Reading& r) {
  if (!r.online) return false;
  const auto& state = r.fields[StatusFieldIndex(kIdAdslLinkStatus)];
  return state && *state == kAdslConnected;
}

LineChange LineChangeTracker::Next(const Reading& r) {
  LineChange change;
  change.line_up = LineUp(r);
  if (!r.online) return change;  // the modem did not answer: nothing is known

  bool went_back = false;
  for (int d = 0; d < kDeltaCount; ++d) {
    const auto& now = r.fields[StatusFieldIndex(kDeltaFields[d].id)];
    if (!now) continue;
    if (const auto& before = last_counters_[d]) {
      // A fall from 100 to 7 gives a delta of 7, not -93.
      if (*now < *before) {
        went_back = true;
        change.deltas[d] = *now;
      } else {
        change.deltas[d] = *now - *before;
      }
    }
    last_counters_[d] = now;
  }
  // Until the line has been seen up once, a link that is down is no evidence of a retrain.
  if (went_back || (seen_up_ && !change.line_up)) retrain_pending_ = true;
  if (change.line_up) {
    change.resync = retrain_pending_;
    retrain_pending_ = false;
    seen_up_ = true;
  }
  return change;
}
