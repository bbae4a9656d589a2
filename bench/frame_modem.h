// The modem's USB function as the frame benchmark needs it: the CDC
// Ethernet descriptors the device layer checks, bulk IN / bulk OUT /
// interrupt IN, and bulk-out transfers taken and dropped at once. Fixed
// arrays only, so the modem itself allocates nothing while frames flow.
#pragma once

#include <cstring>

#include "driver/emu/emu.h"

namespace frame_bench {

inline constexpr UCHAR kInterruptIn = 0x81;
inline constexpr UCHAR kBulkIn = 0x82;
inline constexpr UCHAR kBulkOut = 0x03;
inline constexpr UCHAR kMacString = 3;

class BenchModem : public EmuUsbFunction {
 public:
  explicit BenchModem(USHORT release) {
    const UCHAR device[18] = {18,
                              USB_DEVICE_DESCRIPTOR_TYPE,
                              0x10,
                              0x01,
                              0x02,
                              0x00,
                              0x00,
                              64,
                              0x34,
                              0x12,
                              0x78,
                              0x56,
                              static_cast<UCHAR>(release),
                              static_cast<UCHAR>(release >> 8),
                              1,
                              2,
                              0,
                              2};
    std::memcpy(device_, device, sizeof device_);
    // Index 1: a communication interface (class 0x02, no pipes) carrying the
    // Ethernet networking functional descriptor, and the data interface
    // (class 0x0A) with its three pipes; both numbered 0, told apart by the
    // alternate setting.
    // clang-format off
    const UCHAR configuration[] = {
        9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 2, 2, 0, 0x80, 50,
        9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0, 0x02, 0x06, 0, 0,
        5, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 0x00, 0x10, 0x01,
        13, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 0x0F, kMacString, 0, 0, 0, 0, 0xEA, 0x05, 0, 0, 0,
        9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 1, 3, 0x0A, 0x00, 0, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kInterruptIn, USB_ENDPOINT_TYPE_INTERRUPT, 64, 0, 1,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kBulkIn, USB_ENDPOINT_TYPE_BULK, 64, 0, 0,
        7, USB_ENDPOINT_DESCRIPTOR_TYPE, kBulkOut, USB_ENDPOINT_TYPE_BULK, 64, 0, 0,
    };
    // clang-format on
    static_assert(sizeof configuration == sizeof configuration_);
    std::memcpy(configuration_, configuration, sizeof configuration_);
    configuration_[2] = static_cast<UCHAR>(sizeof configuration_);
    const char mac[] = "02AB34CD56EF";
    mac_string_[0] = sizeof mac_string_;
    mac_string_[1] = USB_STRING_DESCRIPTOR_TYPE;
    for (int i = 0; i < 12; ++i) {
      mac_string_[2 + 2 * i] = static_cast<UCHAR>(mac[i]);
      mac_string_[3 + 2 * i] = 0;
    }
  }

  bool GetDescriptor(UCHAR type, UCHAR index, USHORT, const UCHAR** data, ULONG* length) override {
    if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
      *data = device_;
      *length = sizeof device_;
    } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index <= 1) {
      *data = configuration_;
      *length = sizeof configuration_;
    } else if (type == USB_STRING_DESCRIPTOR_TYPE && index == 0) {
      *data = languages_;
      *length = sizeof languages_;
    } else if (type == USB_STRING_DESCRIPTOR_TYPE && index == kMacString) {
      *data = mac_string_;
      *length = sizeof mac_string_;
    } else {
      return false;
    }
    return true;
  }
  USBD_STATUS SetConfiguration(UCHAR) override { return USBD_STATUS_SUCCESS; }
  USBD_STATUS ControlRequest(const EmuSetupPacket&, UCHAR*, ULONG* length) override {
    *length = 0;
    return USBD_STATUS_SUCCESS;
  }
  void ClearEndpointHalt(UCHAR) override {}
  bool PortReset() override { return true; }
  ULONG PortStatus() override { return USBD_PORT_ENABLED | USBD_PORT_CONNECTED; }
  void TransfersQueued(EmuUsbStack& stack, UCHAR endpoint) override {
    if (endpoint != kBulkOut) return;
    while (EmuTransfer* t = stack.QueuedTransfer(kBulkOut, 0)) {
      bytes_taken += t->length;
      stack.CompleteTransfer(t, USBD_STATUS_SUCCESS, t->length);
    }
  }

  ULONGLONG bytes_taken = 0;

 private:
  UCHAR device_[18];
  UCHAR configuration_[9 + 9 + 5 + 13 + 9 + 7 * 3];
  UCHAR languages_[4] = {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};
  UCHAR mac_string_[26];
};

}  // namespace frame_bench
