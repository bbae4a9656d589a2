#pragma once

// One reading in the Prometheus text exposition format, for node_exporter's
// textfile collector. Names follow Prometheus conventions: a `qbx_` prefix,
// units last (`_kbps`, `_db`, `_dbm`), counters ending in `_total`, the
// device and its versions as labels of one `qbx_info` series, states as one
// series per state with 1 for the current one. The modem's figures are
// taken in the units the modem gives (rates in kbit/s, attenuation and SNR
// margin in dB, output power in dBm).

#include <string>

#include "history/reading.h"

// UTF-8 text; an offline reading gives `qbx_up 0` and nothing else.
std::string PrometheusText(const Reading& reading);
