// The main() of a Google Benchmark program that drives widgets and sends
// MVCP: only inside the private network, on Qt's offscreen platform.
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>

#include "bench/private_network_check.h"

inline int RunWidgetBenchmarks(int argc, char** argv) {
  if (!InsidePrivateNetwork()) return 2;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
