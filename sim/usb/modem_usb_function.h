// The modem's USB function as the driver meets it on the emulated USB stack:
// descriptors and configurations, the MAC address string, the interrupt,
// bulk OUT and bulk IN (or isochronous IN) pipes, the cell framing, the
// connection-speed notification and the packet-filter class request, with a
// knob for every kind of misbehaviour the driver has to cope with. A test
// that needs to end transfers itself (a stack test, or a device-layer test
// that completes reads in an order of its own) holds their endpoints: the
// function then leaves them queued on the stack and only keeps its books.
//
// Endpoints: interrupt IN 0x81, bulk OUT 0x02, data IN 0x83 (bulk, or
// isochronous when asked for), an optional extra bulk IN 0x84.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "sim/usb/cell_codec.h"

namespace sim_usb {

constexpr UCHAR kInterruptEndpoint = 0x81;
constexpr UCHAR kBulkOutEndpoint = 0x02;
constexpr UCHAR kDataInEndpoint = 0x83;
constexpr UCHAR kExtraEndpoint = 0x84;
constexpr UCHAR kCommunicationEndpoint = 0x85;

constexpr UCHAR kSetEthernetPacketFilter = 0x43;
constexpr UCHAR kNotifyNetworkConnection = 0x00;
constexpr UCHAR kNotifyConnectionSpeedChange = 0x2A;

struct ModemUsbOptions {
  // Device descriptor.
  USHORT release = 0x0014;  // 0x0014: cells on bulk IN; 0x0012: bare frames
  UCHAR device_class = 0x02;
  UCHAR device_sub_class = 0;
  UCHAR device_protocol = 0;
  // Configurations. With a second configuration, index 0 is a vendor one
  // and index 1 the Ethernet one; without, index 0 is the Ethernet one.
  bool second_configuration = true;
  // The Ethernet configuration: a communication interface (class 0x02, no
  // pipes) and a data interface (class 0x0A) as alternate settings 0 and 1
  // of interface 0; or, when false, a single data interface.
  bool communication_interface = true;
  UCHAR data_interface_number = 0;  // other than 0 breaks the driver's search
  UCHAR communication_pipes = 0;    // pipes on the communication interface
  bool ethernet_descriptor = true;  // the Ethernet networking functional descriptor
  UCHAR interfaces_reported = 0;    // bNumInterfaces; 0 = what the layout has
  // MAC address string and its language.
  std::u16string mac_string = u"02AB34CD56EF";
  UCHAR mac_string_index = 4;
  USHORT language_id = 0x0409;
  // Pipes of the data interface.
  bool isochronous_in = false;
  bool extra_pipe = false;  // a fourth pipe (bulk IN)
  USHORT bulk_max_packet = 64;
  USHORT interrupt_max_packet = 16;
  USHORT isochronous_max_packet = 64;
  // Behaviour.
  ULONG port_status = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
  bool reads_out_of_order = false;  // fill any waiting bulk-IN read, not the oldest
  EmuTime bulk_in_latency = 0;      // from data ready to the read's completion
  // Bulk transfers take bus time as at full speed: at most 19 packets of 64
  // bytes per 1 ms frame, both directions sharing the bus, so throughput can
  // be read off virtual time. A bulk-IN transfer that is a whole number of
  // packets and shorter than the read is ended by a zero-length packet,
  // which takes a packet's slot too.
  bool pace_full_speed = false;
  // Bulk OUT carries cells (the driver always sends them); when false each
  // transfer is taken as a bare frame.
  bool bulk_out_cells = true;
  // When false, bulk OUT is counted and dropped unread: nothing is kept per
  // frame, so a benchmark can run millions of frames through the modem.
  bool keep_frames_from_host = true;
};

class ModemUsbFunction : public EmuUsbFunction {
 public:
  // Plugs itself into stack.
  ModemUsbFunction(EmuWorld& world, EmuUsbStack& stack, ModemUsbOptions options = {});
  ~ModemUsbFunction() override;

  // ---- what the modem sends ----
  // A received Ethernet frame, sent as cells or bare by the release number.
  // What is still queued when the host selects a configuration is dropped.
  void SendFrame(std::span<const std::uint8_t> frame);
  // One bulk-IN transfer exactly as given (for malformed and empty ones).
  // With nothing queued before it and a read waiting, it goes straight into
  // the read and no copy is kept.
  void SendRawTransfer(std::span<const std::uint8_t> bytes);
  // A frame on the isochronous pipe: packets of the maximum size and a
  // shorter (possibly empty) one that ends it.
  void SendIsochronousFrame(std::span<const std::uint8_t> frame);
  void SendIsochronousPacket(std::span<const std::uint8_t> packet);
  // CONNECTION_SPEED_CHANGE: downstream then upstream bit rate.
  void SendConnectionSpeedChange(ULONG downstream_bps, ULONG upstream_bps);
  // NETWORK_CONNECTION: 8 bytes, wValue 1 when connected.
  void SendNetworkConnection(bool connected);
  void SendNotification(std::span<const std::uint8_t> bytes);
  size_t PendingBulkIn() const { return bulk_in_data_.size(); }
  size_t PendingNotifications() const { return notifications_.size(); }
  size_t PendingIsochronousPackets() const { return iso_packets_.size(); }

  // Whether the modem's Ethernet side passes a frame to the host under the
  // packet filter the driver set: promiscuous takes all, otherwise frames
  // to the modem's MAC address (directed), to the broadcast address and to
  // multicast groups (all multicast), each when its bit is set.
  bool PacketFilterPasses(std::span<const std::uint8_t> frame) const;

  // ---- what the host sent ----
  // Called with every frame that arrives on bulk OUT (its cells removed),
  // as it arrives: the modem's Ethernet side in real time.
  void SetFrameSink(std::function<void(std::span<const std::uint8_t> frame)> sink) {
    frame_sink_ = std::move(sink);
  }
  const std::vector<std::vector<std::uint8_t>>& FramesFromHost() const { return frames_from_host_; }
  // Framing errors found on bulk OUT (sequence, length bytes, padding).
  const std::vector<std::string>& CellErrors() const { return cell_errors_; }
  size_t SequenceErrors() const { return sequence_errors_; }
  // Every SET_ETHERNET_PACKET_FILTER in order, and the filter in force: a
  // new configuration (after a port reset, as at power-up) starts without
  // one, as a freshly reset function does (0).
  const std::vector<USHORT>& PacketFilters() const { return packet_filters_; }
  USHORT CurrentPacketFilter() const { return current_packet_filter_; }
  UCHAR Configuration() const { return configuration_; }
  int PortResets() const { return port_resets_; }
  const std::vector<UCHAR>& HaltsCleared() const { return halts_cleared_; }
  ULONGLONG BulkOutTransfers() const { return bulk_out_transfers_; }
  ULONGLONG BulkOutBytes() const { return bulk_out_bytes_; }
  // Every class or vendor request on the default pipe, in order, whether
  // the modem took it or stalled it.
  const std::vector<EmuSetupPacket>& ControlRequests() const { return control_requests_; }
  // How often the stack told the function that transfers wait on endpoint
  // (a submission, or an un-halted endpoint), and on every endpoint.
  ULONGLONG QueuedNotices(UCHAR endpoint) const { return queued_notices_[EndpointSlot(endpoint)]; }
  ULONGLONG QueuedNotices() const { return queued_notices_total_; }

  // ---- misbehaviour ----
  // The next count transfers on endpoint end with a stall (a halt).
  void StallNext(UCHAR endpoint, int count);
  void FailPortResets(int count) { port_reset_failures_ = count; }
  void SetPortStatus(ULONG bits) { options_.port_status = bits; }
  void SetReadsOutOfOrder(bool out_of_order) { options_.reads_out_of_order = out_of_order; }

  // ---- scripted by the test ----
  // A held endpoint's transfers stay queued on the stack for the test to end
  // with EmuUsbStack::CompleteTransfer; the function neither fills nor stalls
  // them. Letting go serves what waits at once.
  void HoldTransfers(UCHAR endpoint, bool held);

  const ModemUsbOptions& options() const { return options_; }
  const std::vector<UCHAR>& DeviceDescriptor() const { return device_descriptor_; }
  const std::vector<UCHAR>& EthernetConfiguration() const;

  // ---- EmuUsbFunction ----
  bool GetDescriptor(UCHAR type, UCHAR index, USHORT language_id, const UCHAR** data,
                     ULONG* length) override;
  USBD_STATUS SetConfiguration(UCHAR configuration_value) override;
  USBD_STATUS ControlRequest(const EmuSetupPacket& setup, UCHAR* data, ULONG* length) override;
  void ClearEndpointHalt(UCHAR endpoint) override;
  bool PortReset() override;
  ULONG PortStatus() override { return options_.port_status; }
  void TransfersQueued(EmuUsbStack& stack, UCHAR endpoint) override;

 private:
  static size_t EndpointSlot(UCHAR endpoint) {
    return (endpoint & 0x0F) | ((endpoint & 0x80) >> 3);
  }
  bool Held(UCHAR endpoint) const { return (held_endpoints_ >> EndpointSlot(endpoint)) & 1; }
  void BuildDescriptors();
  void Serve(UCHAR endpoint);
  bool TakeStall(UCHAR endpoint);
  void PumpBulkOut();
  void PumpBulkIn();
  // Ends waiting bulk-IN reads with the stalls asked for; true when a read
  // is left waiting for data.
  bool BulkInReadWaits();
  void FillRead(EmuTransfer* read, std::span<const std::uint8_t> data);
  void PumpInterrupt();
  void ScheduleIsochronous();
  static void IsochronousTick(void* context, void* argument);
  EmuTransfer* PickRead(UCHAR endpoint);
  // Delay until a bulk transfer of bytes has had its turn on the bus.
  EmuTime BusDelay(size_t bytes);

  EmuWorld& world_;
  EmuUsbStack& stack_;
  ModemUsbOptions options_;
  EmuRandom random_;
  std::vector<UCHAR> device_descriptor_;
  std::vector<UCHAR> vendor_configuration_;
  std::vector<UCHAR> ethernet_configuration_;
  std::vector<UCHAR> language_string_;
  std::vector<UCHAR> mac_string_;
  UCHAR configuration_ = 0;
  CellEncoder encoder_;
  CellDecoder decoder_;
  std::deque<std::vector<std::uint8_t>> bulk_in_data_;
  std::deque<std::vector<std::uint8_t>> notifications_;
  std::deque<std::vector<std::uint8_t>> iso_packets_;
  std::vector<std::vector<std::uint8_t>> frames_from_host_;
  std::vector<std::string> cell_errors_;
  std::vector<USHORT> packet_filters_;
  USHORT current_packet_filter_ = 0;
  std::vector<UCHAR> halts_cleared_;
  std::vector<std::pair<UCHAR, int>> stalls_;
  int port_reset_failures_ = 0;
  int port_resets_ = 0;
  ULONGLONG bulk_out_transfers_ = 0;
  ULONGLONG bulk_out_bytes_ = 0;
  std::vector<EmuSetupPacket> control_requests_;
  std::uint32_t held_endpoints_ = 0;  // bit EndpointSlot(endpoint)
  std::array<ULONGLONG, 32> queued_notices_{};
  ULONGLONG queued_notices_total_ = 0;
  EmuEventId iso_tick_ = 0;
  EmuTime iso_busy_until_ = 0;
  LONGLONG bus_slot_ = 0;  // end of the bus's booked time, in 1/19 ms slots
  size_t sequence_errors_ = 0;
  std::function<void(std::span<const std::uint8_t>)> frame_sink_;
};

}  // namespace sim_usb
