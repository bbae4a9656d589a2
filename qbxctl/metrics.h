#pragma once

// Readings of one or more modems in the Prometheus text exposition format,
// for node_exporter's textfile collector (`metrics`, `metrics --textfile`)
// and for `qbxctl exporter`.
//
// Every sample carries the modem's `mac`, so the files of many modems can
// sit side by side in one collector directory and one exporter can serve a
// fleet. Figures are in base units under Prometheus' names: line rates in
// bits per second, attenuation and SNR margin in dB, output power in dBm,
// counters ending in `_total`. States are one sample per state with 1 for
// the current one. A label whose value is not known is left out, never
// empty. A modem that did not answer gives `qbx_up 0` and one
// `qbx_scrape_error` sample naming why in a word, and nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "history/reading.h"
#include "qbxctl/exit_code.h"

// One modem's part of an exposition.
struct ModemMetrics {
  Reading reading;
  // Offline: the `reason` label of qbx_scrape_error (ScrapeFailureReason).
  std::string failure_reason;
  // What only a process that watches the line over time knows (the
  // exporter); left out when unknown.
  std::optional<std::int64_t> line_resyncs;
  std::optional<double> line_uptime_s;
};

// "timeout" (the modem stopped answering), "not_found" (no modem answered
// the discovery) or "refused" (it answered with an error, e.g. a wrong
// device password).
const char* ScrapeFailureReason(ExitCode failure);

// UTF-8 text, the modems in the order given; each family once, its samples
// for every modem together.
std::string PrometheusText(const std::vector<ModemMetrics>& modems);
std::string PrometheusText(const Reading& reading, ExitCode failure = ExitCode::kSuccess);

// The metric families a modem that answers is described by, in the order
// they are written (for dashboards and alert rules to be checked against).
std::vector<std::string> MetricFamilyNames();
