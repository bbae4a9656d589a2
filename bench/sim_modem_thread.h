// The simulated modem answering from a thread of its own, like the modem on
// the wire: the benchmarks' client and its waits run on the main thread
// without the modem's work in their event loop.
#pragma once

#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sim/sim_segment.h"

class SimModemThread {
 public:
  SimModemThread() {
    thread_ = QThread::create([this] {
      qbxsim::SimSegmentOptions options;
      options.log = false;
      options.connect_ms = 0;
      qbxsim::SimSegment segment(options);
      std::string error;
      if (!segment.Start(&error)) {
        std::fprintf(stderr, "qbxsim: %s\n", error.c_str());
        std::abort();
      }
      mac_ = segment.MacText(segment.ModemIndex(0));
      ready_ = true;
      QEventLoop loop;
      loop.exec();  // until QThread::quit
    });
    thread_->start();
    while (!ready_) std::this_thread::yield();
  }
  ~SimModemThread() {
    thread_->quit();
    thread_->wait();
    delete thread_;
  }
  SimModemThread(const SimModemThread&) = delete;
  SimModemThread& operator=(const SimModemThread&) = delete;

  // The modem's MAC address, the one requests must carry.
  const std::string& Mac() const { return mac_; }

 private:
  QThread* thread_ = nullptr;
  std::atomic<bool> ready_{false};
  std::string mac_;
};
