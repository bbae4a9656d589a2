#pragma once
// Test fixtures for the USB device layer: a scripted USB function whose
// descriptors a test shapes and whose transfers the test completes itself
// (or lets complete automatically), and a stand-in for the frame layer that
// records what the device hands it.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/emu/emu.h"
#include "driver/usb_device.h"
#include "driver/usb_device_context.h"

namespace usbtest {

inline constexpr UCHAR kInterruptIn = 0x81;
inline constexpr UCHAR kBulkIn = 0x82;
inline constexpr UCHAR kBulkOut = 0x03;
inline constexpr UCHAR kIsoIn = 0x84;
inline constexpr UCHAR kMacStringIndex = 3;

// What the scripted modem looks like on the bus.
struct FunctionShape {
  UCHAR device_class = 0x02;
  UCHAR device_sub_class = 0x00;
  UCHAR device_protocol = 0x00;
  USHORT release = 0x0012;
  bool second_configuration = true;     // without it only index 0 exists (the CDC one)
  bool communication_interface = true;  // two interfaces; else only the data interface
  UCHAR data_interface_number = 0;
  bool communication_pipe = false;  // an interrupt endpoint on the communication interface
  bool iso_in = false;              // isochronous IN instead of bulk IN
  bool fourth_pipe = false;         // a second bulk IN on the data interface
  bool ethernet_descriptor = true;
  std::u16string mac = u"02AB34CD56EF";
  USHORT packet_size = 64;
  bool port_connected = true;
};

std::vector<UCHAR> BuildConfiguration(const FunctionShape& shape, UCHAR value);

// The modem's USB function, scripted by the test.
class ScriptedFunction : public EmuUsbFunction {
 public:
  explicit ScriptedFunction(FunctionShape shape = {});

  bool GetDescriptor(UCHAR type, UCHAR index, USHORT language_id, const UCHAR** data,
                     ULONG* length) override;
  USBD_STATUS SetConfiguration(UCHAR configuration_value) override;
  USBD_STATUS ControlRequest(const EmuSetupPacket& setup, UCHAR* data, ULONG* length) override;
  void ClearEndpointHalt(UCHAR) override { ++halt_clears; }
  bool PortReset() override {
    ++port_resets;
    return true;
  }
  ULONG PortStatus() override {
    return shape_.port_connected ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
  }
  void TransfersQueued(EmuUsbStack&, UCHAR endpoint) override;

  // Bulk-out transfers the modem took, in order, when auto_complete_out.
  std::vector<std::vector<UCHAR>> bulk_out;
  bool auto_complete_out = true;
  EmuUsbStack* stack = nullptr;
  std::vector<EmuSetupPacket> control_requests;
  int port_resets = 0;
  int halt_clears = 0;

 private:
  FunctionShape shape_;
  std::vector<UCHAR> device_descriptor_;
  std::vector<UCHAR> configuration0_;
  std::vector<UCHAR> configuration1_;
  std::vector<UCHAR> languages_;
  std::vector<UCHAR> mac_string_;
};

// Stand-in for the FrameLink: records every call the device makes into it.
struct LinkEvent {
  ULONG kind;
  ULONG rate1;
  ULONG rate2;
};
struct SendDoneRecord {
  TxBuffer* buffer;
  PVOID argument;
  BOOLEAN failed;
};

struct RecordingLink {
  std::vector<std::vector<UCHAR>> received;
  std::vector<SendDoneRecord> send_done;
  std::vector<LinkEvent> events;
  BOOLEAN accept = TRUE;

  FrameLink* AsLink() { return reinterpret_cast<FrameLink*>(this); }
  static RecordingLink* From(FrameLink* link) { return reinterpret_cast<RecordingLink*>(link); }
  static BOOLEAN Receive(FrameLink* link, const UCHAR* data, ULONG length) {
    From(link)->received.emplace_back(data, data + length);
    return From(link)->accept;
  }
  static void SendDone(FrameLink* link, TxBuffer* buffer, PVOID argument, BOOLEAN failed) {
    From(link)->send_done.push_back({buffer, argument, failed});
  }
  static void StateChanged(FrameLink* link, ULONG kind, ULONG rate1, ULONG rate2) {
    From(link)->events.push_back({kind, rate1, rate2});
  }
  UsbOpenRecord OpenRecord(PDEVICE_OBJECT lower) {
    return UsbOpenRecord{AsLink(), Receive, SendDone, StateChanged, lower, 20, 53};
  }
  size_t CountEvents(ULONG kind) const {
    size_t n = 0;
    for (const LinkEvent& e : events) n += e.kind == kind ? 1 : 0;
    return n;
  }
};

// Where every transfer and ring slot of a device is, counted; Check() says
// what does not add up (empty when all is well).
struct UsbAudit {
  ULONG reads_outstanding = 0, reads_held = 0, reads_idle = 0, reads_other = 0;
  ULONG ring_filled = 0;
  ULONG iso_outstanding = 0, iso_held = 0, iso_unbuilt = 0, iso_other = 0;
  ULONG int_outstanding = 0, int_idle = 0, int_other = 0;
  ULONG requests_pending = 0, requests_free = 0;
  // A fingerprint of the set of receive slots (reads and ring together):
  // swapping keeps it, a slot lost or in two places changes it.
  std::uint64_t slot_sum = 0, slot_square_sum = 0;
  std::string problems;
};
// full: also sorts the slots to find one in two places (slower).
// exact: counts must equal the transfers outstanding, as they do whenever no
// completion routine is under way; otherwise (other CPUs stopped in the
// middle of routines) a count lies between the transfers outstanding and
// those plus the ones being completed.
UsbAudit AuditDevice(UsbDevice* device, bool full = true, bool exact = true);

// A bulk-in read payload: a 4-byte sequence number and a pattern derived
// from it, so that order and integrity can be checked from the bytes.
std::vector<UCHAR> Payload(ULONG sequence, ULONG length);
// The sequence number of a payload made by Payload(); ~0u if corrupt.
ULONG PayloadSequence(const std::vector<UCHAR>& data);

}  // namespace usbtest
