// Wall time of one synchronous Refresh of the ADSL page's binding (the 13
// values of the ADSL list into 13 labels, status line included) against the
// simulated modem on its own thread, beside a bare synchronous Get of the
// same list, to show what the binding adds to the round trip.
//
// Run inside scripts/netns-run (bench/binding_refresh.sh does): requests are
// broadcasts on the loopback of a private network.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QStatusBar>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/catalogue/catalogue.h"
#include "bench/sim_modem_thread.h"
#include "bench/widget_bench_main.h"
#include "binding/qx_mvcp_request2edits.h"
#include "mvcp/client.h"
#include "mvcp/device.h"
#include "mvcp/packet.h"
#include "mvcp/request.h"

namespace {

void BM_SynchronousAdslRefresh(benchmark::State& state) {
  catalogue::Build();
  SimModemThread modem;
  QxMVCPDevice::Current() = QxMVCPDevice{modem.Mac(), "pelto"};
  QxMVCPClient client;
  QWidget form;
  QStatusBar status(&form);
  std::vector<std::unique_ptr<QLabel>> fields;
  {
    QxMVCPRequest2Edits adsl(&form);
    adsl.mode = QxMVCPRequest2Controls::kSynchronous;
    adsl.Request().Variables().Assign(QxMVCPVarList(catalogue::AdslList()));
    for (int i = 0; i < adsl.Request().Variables().Count(); ++i) {
      fields.push_back(std::make_unique<QLabel>(&form));
      adsl.BindStaticText(i, 0, fields.back().get());
    }
    adsl.SetStatusOutput(&status);
    for (auto _ : state) adsl.Refresh(MVCP_CMD_GET);
  }
  state.counters["values"] = static_cast<double>(fields.size());
}

void BM_SynchronousAdslGet(benchmark::State& state) {
  catalogue::Build();
  SimModemThread modem;
  QxMVCPClient client;
  QxMVCPRequest request(QxMVCPDevice{modem.Mac(), "pelto"});
  request.Variables().Assign(QxMVCPVarList(catalogue::AdslList()));
  for (auto _ : state) request.Get();
}

BENCHMARK(BM_SynchronousAdslRefresh)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SynchronousAdslGet)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return RunWidgetBenchmarks(argc, argv);
}
