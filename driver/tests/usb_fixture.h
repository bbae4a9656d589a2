#pragma once
// A UsbDevice opened on the emulated stack with the modem's USB function
// and a recording frame layer; each test ends with the device closed and the
// emulated kernel clean (no leak, no unzeroed free, no rule broken). The
// modem leaves the reads (bulk, isochronous and interrupt) to the test,
// which completes them in the order and with the data each case needs.

#include <gtest/gtest.h>

#include <memory>

#include "driver/tests/usb_test_support.h"

namespace usbtest {

class UsbDeviceTest : public ::testing::Test {
 protected:
  explicit UsbDeviceTest(std::uint64_t seed = 1, int cpus = EmuDefaultCpuCount())
      : world_(seed, EmuFaultOptions::None(), cpus), stack_(world_) {}

  ULONG Open(const sim_usb::ModemUsbOptions& options = RigOptions()) {
    function_ = std::make_unique<sim_usb::ModemUsbFunction>(world_, stack_, options);
    function_->HoldTransfers(kBulkIn, true);
    function_->HoldTransfers(kInterruptIn, true);
    const UsbOpenRecord open = link_.OpenRecord(stack_.LowerDevice());
    const ULONG result = UsbDeviceOpen(&open, &answer_);
    if (result == USB_OPEN_OK) device_ = answer_.Device;
    Run();
    return result;
  }

  void Close() {
    if (device_ == nullptr) return;
    UsbDeviceClose(device_);
    device_ = nullptr;
    Run();
  }

  void TearDown() override {
    Close();
    EXPECT_EQ(world_.EndOfTestReport(), "");
    EXPECT_EQ(stack_.CompletionsAfterAbort(), 0u);
  }

  void Run() { world_.Scheduler().RunUntilIdle(); }
  // Moves virtual time on, running what falls due (the worker's 50 ms waits).
  void Advance(LONGLONG ms) { world_.Scheduler().AdvanceBy(EmuMs(ms)); }

  // The queued bulk-in transfer of read `index`, found by its buffer.
  EmuTransfer* QueuedRead(ULONG index) {
    const UCHAR* buffer = device_->Reads[index].Slot->Buffer;
    for (size_t k = 0; k < stack_.QueuedCount(kBulkIn); ++k) {
      EmuTransfer* transfer = stack_.QueuedTransfer(kBulkIn, k);
      if (transfer != nullptr && transfer->buffer == buffer) return transfer;
    }
    return nullptr;
  }

  void CompleteRead(ULONG index, const std::vector<UCHAR>& data,
                    USBD_STATUS status = USBD_STATUS_SUCCESS) {
    EmuTransfer* transfer = QueuedRead(index);
    ASSERT_NE(transfer, nullptr) << "read " << index << " is not queued";
    ASSERT_LE(data.size(), transfer->length);
    if (!data.empty()) std::memcpy(transfer->buffer, data.data(), data.size());
    stack_.CompleteTransfer(transfer, status, static_cast<ULONG>(data.size()));
  }

  // Completes the oldest queued bulk-in transfer with data.
  void CompleteOldestRead(const std::vector<UCHAR>& data) {
    EmuTransfer* transfer = stack_.QueuedTransfer(kBulkIn, 0);
    ASSERT_NE(transfer, nullptr);
    std::memcpy(transfer->buffer, data.data(), data.size());
    stack_.CompleteTransfer(transfer, USBD_STATUS_SUCCESS, static_cast<ULONG>(data.size()));
  }

  ULONG State() { return UsbGetState(device_); }

  // Runs events until the device reaches `state` (within 5 ms of virtual
  // time), before the worker gets to handle it.
  bool RunUntilState(ULONG state) {
    return world_.Scheduler().RunUntil([&] { return State() == state; },
                                       world_.Scheduler().Now() + EmuMs(5));
  }

  EmuWorld world_;
  EmuUsbStack stack_;
  std::unique_ptr<sim_usb::ModemUsbFunction> function_;
  RecordingLink link_;
  UsbAnswerRecord answer_{};
  UsbDevice* device_ = nullptr;
};

}  // namespace usbtest
