/*
 * Plays the device side of a USB modem on an emulated stack. The stack calls in with descriptor
 * and control requests and with word of queued transfers, while the test calls the Send methods
 * and scripts stalls and holds. Data for the host and reads from the host may come in either
 * order, so sending and queuing both end in the same pump, which completes a transfer once it has
 * both. Pending stalls are taken before any data, and a held endpoint is left alone until it is
 * released. Selecting a configuration restarts the cell counts and drops queued bulk and
 * isochronous data.
 */
#include "sim/usb/modem_usb_function.h"

#include <algorithm>
#include <cstring>

namespace sim_usb {

namespace {

constexpr std::uint64_t kRandomSalt = 0x05B0;

// Byte by byte: GCC 12 at -O3 misreads vector::insert of a short list as an
// overflow.
void Append(std::vector<UCHAR>* out, std::initializer_list<UCHAR> bytes) {
  for (UCHAR b : bytes) out->push_back(b);
}

// Low byte first, as USB descriptors want: 0x0110 goes out as 0x10, 0x01.
void Put16(std::vector<UCHAR>* out, USHORT value) {
  out->push_back(static_cast<UCHAR>(value & 0xFF));
  out->push_back(static_cast<UCHAR>(value >> 8));
}

void PutEndpoint(std::vector<UCHAR>* out, UCHAR address, UCHAR attributes, USHORT max_packet,
                 UCHAR interval) {
  Append(out, {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes});
  Put16(out, max_packet);
  out->push_back(interval);
}

void PutInterface(std::vector<UCHAR>* out, UCHAR number, UCHAR alternate, UCHAR endpoints,
                  UCHAR cls, UCHAR sub) {
  Append(out, {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, sub, 0, 0});
}

// Bytes 2 and 3, the total length, stay zero until FinishConfiguration fills them in. 0x80 marks a
// bus-powered device and 50 counts units of 2 mA, so 100 mA.
void PutConfigurationHeader(std::vector<UCHAR>* out, UCHAR interfaces, UCHAR value) {
  Append(out, {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, interfaces, value, 0, 0x80, 50});
}

// Call this after the last descriptor is appended, because the total covers everything from the
// header on. The vendor configuration comes to 9 + 9 + 3 * 7 = 39 bytes, stored as 0x27, 0x00.
void FinishConfiguration(std::vector<UCHAR>* out) {
  (*out)[2] = static_cast<UCHAR>(out->size() & 0xFF);
  (*out)[3] = static_cast<UCHAR>(out->size() >> 8);
}

void PutLe32(UCHAR* out, ULONG value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<UCHAR>(value >> (8 * i));
}

}  // namespace

ModemUsbFunction::ModemUsbFunction(EmuWorld& world, EmuUsbStack& stack, ModemUsbOptions options)
    : world_(world),
      stack_(stack),
      options_(std::move(options)),
      random_(world.NewStream(kRandomSalt)) {
  // The descriptors are complete before the stack gets a pointer to this object. The stack is kept
  // by reference and must outlive it, since the destructor unplugs from it.
  BuildDescriptors();
  stack_.Plug(this);
}

ModemUsbFunction::~ModemUsbFunction() {
  // A pending tick carries this object as its context, so it must not fire after destruction. The
  // scheduler is reached through the world, which may already be gone by now.
  if (iso_tick_ != 0 && EmuWorld::Exists()) world_.Scheduler().Cancel(iso_tick_);
  stack_.Plug(nullptr);
}

// Runs once, from the constructor. The options that can change later, port status and read order,
// do not appear in any descriptor.
void ModemUsbFunction::BuildDescriptors() {
  const ModemUsbOptions& o = options_;
  device_descriptor_ = {18, USB_DEVICE_DESCRIPTOR_TYPE};
  Put16(&device_descriptor_, 0x0110);
  Append(&device_descriptor_, {o.device_class, o.device_sub_class, o.device_protocol, 64});
  Put16(&device_descriptor_, 0x2F1E);  // vendor
  Put16(&device_descriptor_, 0x0460);  // product
  Put16(&device_descriptor_, o.release);
  Append(&device_descriptor_, {1, 2, 0, static_cast<UCHAR>(o.second_configuration ? 2 : 1)});

  auto put_data_endpoints = [&o](std::vector<UCHAR>* out) {
    PutEndpoint(out, kInterruptEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, o.interrupt_max_packet, 1);
    PutEndpoint(out, kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, o.bulk_max_packet, 0);
    // 0x04 sets the asynchronous synchronization type in the endpoint's attributes.
    if (o.isochronous_in)
      PutEndpoint(out, kDataInEndpoint, USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04,
                  o.isochronous_max_packet, 1);
    else
      PutEndpoint(out, kDataInEndpoint, USB_ENDPOINT_TYPE_BULK, o.bulk_max_packet, 0);
    if (o.extra_pipe)
      PutEndpoint(out, kExtraEndpoint, USB_ENDPOINT_TYPE_BULK, o.bulk_max_packet, 0);
  };
  // Class-specific descriptors that follow the interface they describe. In the Ethernet one, 0xEA,
  // 0x05 is the largest segment, 0x05EA = 1514 bytes, low byte first.
  auto put_functional = [&o](std::vector<UCHAR>* out, bool with_union) {
    Append(out, {5, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 0x00, 0x10, 0x01});  // header
    if (with_union) Append(out, {5, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 0x06, 0, 0});
    if (o.ethernet_descriptor)
      Append(out, {13, USB_CS_INTERFACE_DESCRIPTOR_TYPE, 0x0F, o.mac_string_index, 0, 0, 0, 0, 0xEA,
                   0x05, 0, 0, 0});
  };
  // Must agree with what put_data_endpoints writes, as the interface descriptor announces this
  // number before the endpoints follow.
  UCHAR data_endpoints = static_cast<UCHAR>(3 + (o.extra_pipe ? 1 : 0));
  // With two configurations the vendor one has value 1, so this one takes 2. SetConfiguration
  // accepts values by the same rule.
  UCHAR ethernet_value = o.second_configuration ? 2 : 1;

  ethernet_configuration_.clear();
  UCHAR interfaces =
      o.interfaces_reported != 0 ? o.interfaces_reported : (o.communication_interface ? 2 : 1);
  PutConfigurationHeader(&ethernet_configuration_, interfaces, ethernet_value);
  if (o.communication_interface) {
    PutInterface(&ethernet_configuration_, 0, 0, o.communication_pipes, 0x02, 0x06);
    put_functional(&ethernet_configuration_, true);
    // Addresses count up from kCommunicationEndpoint: two pipes become 0x85 and 0x86.
    for (UCHAR i = 0; i < o.communication_pipes; ++i)
      PutEndpoint(&ethernet_configuration_, static_cast<UCHAR>(kCommunicationEndpoint + i),
                  USB_ENDPOINT_TYPE_INTERRUPT, 16, 1);
    // As interface 0 it shares its number with the communication interface, so it has to be
    // alternate setting 1. Under another number it is an interface of its own and starts at
    // alternate 0.
    PutInterface(&ethernet_configuration_, o.data_interface_number,
                 o.data_interface_number == 0 ? 1 : 0, data_endpoints, 0x0A, 0);
  } else {
    PutInterface(&ethernet_configuration_, o.data_interface_number, 0, data_endpoints, 0x0A, 0);
    put_functional(&ethernet_configuration_, false);
  }
  put_data_endpoints(&ethernet_configuration_);
  FinishConfiguration(&ethernet_configuration_);

  vendor_configuration_.clear();
  // Built in every case, but GetDescriptor hands it out only when second_configuration is set. Its
  // data IN pipe is bulk even when the Ethernet configuration uses an isochronous one.
  PutConfigurationHeader(&vendor_configuration_, 1, 1);
  PutInterface(&vendor_configuration_, 0, 0, 3, 0xFF, 0);
  PutEndpoint(&vendor_configuration_, kInterruptEndpoint, USB_ENDPOINT_TYPE_INTERRUPT,
              o.interrupt_max_packet, 1);
  PutEndpoint(&vendor_configuration_, kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, o.bulk_max_packet,
              0);
  PutEndpoint(&vendor_configuration_, kDataInEndpoint, USB_ENDPOINT_TYPE_BULK, o.bulk_max_packet,
              0);
  FinishConfiguration(&vendor_configuration_);

  language_string_ = {4, USB_STRING_DESCRIPTOR_TYPE};
  Put16(&language_string_, o.language_id);

  // The length byte must hold 2 + 2 * characters: 126 characters give 254, while 127 would give
  // 256 and wrap to 0. The usual twelve digits give 26.
  size_t characters = std::min<size_t>(o.mac_string.size(), 126);
  mac_string_ = {static_cast<UCHAR>(2 + 2 * characters), USB_STRING_DESCRIPTOR_TYPE};
  for (size_t i = 0; i < characters; ++i) Put16(&mac_string_, static_cast<USHORT>(o.mac_string[i]));
}

const std::vector<UCHAR>& ModemUsbFunction::EthernetConfiguration() const {
  return ethernet_configuration_;
}

// ---- control pipe ----

bool ModemUsbFunction::GetDescriptor(UCHAR type, UCHAR index, USHORT language_id,
                                     const UCHAR** data, ULONG* length) {
  // The caller gets a pointer into a member, not a copy. It stays good for the life of this object
  // because the descriptors are not rebuilt.
  const std::vector<UCHAR>* found = nullptr;
  switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
      if (index == 0) found = &device_descriptor_;
      break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      // The index counts from 0 while configuration values count from 1, so index 1 here is the
      // configuration with value 2.
      if (options_.second_configuration)
        found = index == 0   ? &vendor_configuration_
                : index == 1 ? &ethernet_configuration_
                             : nullptr;
      else if (index == 0)
        found = &ethernet_configuration_;
      break;
    case USB_STRING_DESCRIPTOR_TYPE:
      // String 0 lists the supported language and is answered whatever language is asked for. The
      // MAC string must match in both index and language.
      if (index == 0)
        found = &language_string_;
      else if (index == options_.mac_string_index && language_id == options_.language_id)
        found = &mac_string_;
      break;
    default:
      break;
  }
  if (found == nullptr) return false;
  *data = found->data();
  *length = static_cast<ULONG>(found->size());
  return true;
}

// Value 0, the unconfigured state, is accepted and resets as much as any other. A value out of
// range stalls and leaves all state as it was.
USBD_STATUS ModemUsbFunction::SetConfiguration(UCHAR value) {
  UCHAR configurations = options_.second_configuration ? 2 : 1;
  if (value > configurations) return USBD_STATUS_STALL_PID;
  configuration_ = value;
  // A new configuration (after the port reset of a resume, as at power-up)
  // starts both cell counts afresh and forgets the packet filter; what was
  // queued for the host under the old count is dropped with it, as a reset
  // modem drops what it had buffered.
  encoder_.set_next_sequence(0);
  decoder_.Reset();
  current_packet_filter_ = 0;
  // Queued notifications, pending stalls and holds survive. An isochronous tick already scheduled
  // is not cancelled either; it finds no packets and completes its transfer with empty ones.
  bulk_in_data_.clear();
  iso_packets_.clear();
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS ModemUsbFunction::ControlRequest(const EmuSetupPacket& setup, UCHAR*, ULONG* length) {
  // Recorded before it is judged, so stalled requests show up in the log too.
  control_requests_.push_back(setup);
  // 0x21 is a class request from host to interface. The filter bits travel in wValue, so a request
  // with a data stage is refused.
  if (setup.bmRequestType == 0x21 && setup.bRequest == kSetEthernetPacketFilter &&
      setup.wLength == 0) {
    packet_filters_.push_back(setup.wValue);
    current_packet_filter_ = setup.wValue;
    *length = 0;
    return USBD_STATUS_SUCCESS;
  }
  return USBD_STATUS_STALL_PID;
}

void ModemUsbFunction::ClearEndpointHalt(UCHAR endpoint) {
  // Only a record. Waiting transfers are served when the stack calls TransfersQueued.
  halts_cleared_.push_back(endpoint);
}

bool ModemUsbFunction::PortReset() {
  // A failed reset uses up one scripted failure and is not counted: after FailPortResets(2) the
  // third call is the first to succeed, and PortResets() then gives 1. The configuration is not
  // touched here; SetConfiguration does the resetting.
  if (port_reset_failures_ > 0) {
    --port_reset_failures_;
    return false;
  }
  ++port_resets_;
  // A reset of a port with a device on it leaves the port enabled.
  if (options_.port_status & USBD_PORT_CONNECTED) options_.port_status |= USBD_PORT_ENABLED;
  return true;
}

// ---- data pipes ----

void ModemUsbFunction::StallNext(UCHAR endpoint, int count) {
  // An endpoint has at most one entry, and a new count replaces what was left of the old one, so a
  // count of 0 cancels pending stalls. Serving at once lets a bulk or interrupt transfer that
  // already waits end with the stall.
  for (auto& stall : stalls_) {
    if (stall.first == endpoint) {
      stall.second = count;
      Serve(endpoint);
      return;
    }
  }
  stalls_.emplace_back(endpoint, count);
  Serve(endpoint);
}

void ModemUsbFunction::HoldTransfers(UCHAR endpoint, bool held) {
  // EndpointSlot puts the direction bit above the endpoint number: 0x02 gives slot 2 and 0x83
  // gives 3 + 16 = 19, so every address fits in 32 bits.
  const std::uint32_t bit = std::uint32_t{1} << EndpointSlot(endpoint);
  held_endpoints_ = held ? held_endpoints_ | bit : held_endpoints_ & ~bit;
  if (!held) Serve(endpoint);
}

// A true result has already used up one stall, so asking twice for one transfer would spend two.
// Entries that reach 0 stay in the list for StallNext to reuse.
bool ModemUsbFunction::TakeStall(UCHAR endpoint) {
  for (auto& stall : stalls_) {
    if (stall.first == endpoint && stall.second > 0) {
      --stall.second;
      return true;
    }
  }
  return false;
}

void ModemUsbFunction::TransfersQueued(EmuUsbStack&, UCHAR endpoint) {
  // Counted before Serve looks at the hold, so notices for held endpoints count as well.
  ++queued_notices_[EndpointSlot(endpoint)];
  ++queued_notices_total_;
  Serve(endpoint);
}

void ModemUsbFunction::Serve(UCHAR endpoint) {
  // The Send methods call the pumps directly and bypass this check, so the IN pumps test the hold
  // again. PumpBulkOut has no test of its own and must be entered only from here.
  if (Held(endpoint)) return;
  switch (endpoint) {
    case kBulkOutEndpoint:
      PumpBulkOut();
      break;
    case kDataInEndpoint:
      if (options_.isochronous_in)
        ScheduleIsochronous();
      else
        PumpBulkIn();
      break;
    case kInterruptEndpoint:
      PumpInterrupt();
      break;
    default:
      // The extra and communication pipes never carry anything.
      while (TakeStall(endpoint) && stack_.QueuedTransfer(endpoint) != nullptr)
        stack_.CompleteTransfer(stack_.QueuedTransfer(endpoint), USBD_STATUS_STALL_PID, 0);
      break;
  }
}

void ModemUsbFunction::PumpBulkOut() {
  while (EmuTransfer* transfer = stack_.QueuedTransfer(kBulkOutEndpoint)) {
    // A stalled transfer is neither counted nor decoded, and its bytes reach no one.
    if (TakeStall(kBulkOutEndpoint)) {
      stack_.CompleteTransfer(transfer, USBD_STATUS_STALL_PID, 0);
      continue;
    }
    ++bulk_out_transfers_;
    bulk_out_bytes_ += transfer->length;
    const std::span<const std::uint8_t> bytes(transfer->buffer, transfer->length);
    if (frame_sink_ && !options_.bulk_out_cells) {
      frame_sink_(bytes);
      if (options_.keep_frames_from_host)
        frames_from_host_.emplace_back(bytes.begin(), bytes.end());
    } else if (options_.keep_frames_from_host && !options_.bulk_out_cells) {
      frames_from_host_.emplace_back(bytes.begin(), bytes.end());
    } else if (options_.keep_frames_from_host || frame_sink_) {
      // Framing errors are only recorded; the transfer still succeeds. With neither a sink nor
      // kept frames this branch is skipped, and the decoder's sequence count stands still.
      CellDecoder::Result result = decoder_.Decode(bytes);
      for (std::string& error : result.errors) cell_errors_.push_back(std::move(error));
      sequence_errors_ += result.sequence_errors;
      // The sink must see the frame before the next line moves it away.
      if (frame_sink_) frame_sink_(result.frame);
      if (options_.keep_frames_from_host) frames_from_host_.push_back(std::move(result.frame));
    }
    // Completion comes last because bytes points into the transfer's own buffer.
    stack_.CompleteTransfer(transfer, USBD_STATUS_SUCCESS, transfer->length,
                            BusDelay(transfer->length));
  }
}

// Each call books bus time, so call it once per transfer. On a bus idle at time 0, 1600 bytes take
// 25 slots and end after 25/19 ms, about 1.32 ms; 64 bytes sent at the same moment end with slot
// 26. An empty transfer still costs one slot.
EmuTime ModemUsbFunction::BusDelay(size_t bytes) {
  if (!options_.pace_full_speed) return 0;
  constexpr LONGLONG kSlotsPerFrame = 19;
  EmuTime now = world_.Scheduler().Now();
  LONGLONG now_slot = now * kSlotsPerFrame / EmuMs(1);
  LONGLONG packets = static_cast<LONGLONG>(std::max<size_t>(1, (bytes + 63) / 64));
  // Taking the later of the two means idle time is not saved up for a later burst, while a busy
  // bus makes the next transfer wait its turn.
  bus_slot_ = std::max(bus_slot_, now_slot) + packets;
  // Rounded up, so a transfer does not complete before its last slot is over.
  EmuTime done = (bus_slot_ * EmuMs(1) + kSlotsPerFrame - 1) / kSlotsPerFrame;
  return done > now ? done - now : 0;
}

EmuTransfer* ModemUsbFunction::PickRead(UCHAR endpoint) {
  size_t waiting = stack_.QueuedCount(endpoint);
  if (waiting == 0) return nullptr;
  size_t index = options_.reads_out_of_order ? static_cast<size_t>(random_.Below(waiting)) : 0;
  return stack_.QueuedTransfer(endpoint, index);
}

bool ModemUsbFunction::BulkInReadWaits() {
  if (Held(kDataInEndpoint)) return false;
  // Stalls go to the oldest reads. With three stalls asked for and two reads waiting, both reads
  // end stalled, one stall is left for the next read, and the result is false.
  while (EmuTransfer* read = stack_.QueuedTransfer(kDataInEndpoint)) {
    if (!TakeStall(kDataInEndpoint)) return true;
    stack_.CompleteTransfer(read, USBD_STATUS_STALL_PID, 0);
  }
  return false;
}

void ModemUsbFunction::PumpBulkIn() {
  // Stalls end waiting reads even when the modem has nothing to send.
  while (BulkInReadWaits() && !bulk_in_data_.empty()) {
    // Taken off the queue before the read completes, so a completion that leads back here would
    // find the next data, not this again. PickRead cannot return null below, as BulkInReadWaits
    // has just seen a read.
    std::vector<std::uint8_t> data = std::move(bulk_in_data_.front());
    bulk_in_data_.pop_front();
    FillRead(PickRead(kDataInEndpoint), data);
  }
}

void ModemUsbFunction::FillRead(EmuTransfer* read, std::span<const std::uint8_t> data) {
  if (data.size() > read->length) {
    // More than the host asked for: the host controller reports babble.
    stack_.CompleteTransfer(read, USBD_STATUS_BUFFER_OVERRUN, 0, options_.bulk_in_latency);
    return;
  }
  if (!data.empty()) std::memcpy(read->buffer, data.data(), data.size());
  // At full speed a transfer that ends on a whole packet, short of what
  // the host asked for, needs a zero-length packet to end it: one more
  // packet of bus time.
  const bool zero_length_packet = data.size() % 64 == 0 && data.size() < read->length;
  // 128 bytes into a larger read take three slots, two for data and one for the empty packet; 130
  // bytes also take three, the last one short. A read filled exactly needs no ending packet.
  stack_.CompleteTransfer(
      read, USBD_STATUS_SUCCESS, static_cast<ULONG>(data.size()),
      options_.bulk_in_latency + BusDelay(data.size() + (zero_length_packet ? 64 : 0)));
}

void ModemUsbFunction::PumpInterrupt() {
  if (Held(kInterruptEndpoint)) return;
  for (;;) {
    EmuTransfer* read = stack_.QueuedTransfer(kInterruptEndpoint);
    if (read == nullptr) return;
    // Checked before the queue of notifications, so a stall ends a read even when there is nothing
    // to report.
    if (TakeStall(kInterruptEndpoint)) {
      stack_.CompleteTransfer(read, USBD_STATUS_STALL_PID, 0);
      continue;
    }
    if (notifications_.empty()) return;
    std::vector<std::uint8_t> data = std::move(notifications_.front());
    notifications_.pop_front();
    // One notification per read, cut to the read's length. The rest is dropped: an 8-byte read
    // gets only the header of a 16-byte speed change.
    ULONG length = static_cast<ULONG>(std::min<size_t>(data.size(), read->length));
    if (length != 0) std::memcpy(read->buffer, data.data(), length);
    stack_.CompleteTransfer(read, USBD_STATUS_SUCCESS, length);
  }
}

// Isochronous transfers run back to back, one packet per 1 ms frame, and
// complete whether or not the modem had anything to send.
void ModemUsbFunction::ScheduleIsochronous() {
  // One tick at a time: a non-zero iso_tick_ means the oldest transfer is already under way, and
  // the tick itself schedules the next.
  if (iso_tick_ != 0 || Held(kDataInEndpoint)) return;
  EmuTransfer* transfer = stack_.QueuedTransfer(kDataInEndpoint);
  if (transfer == nullptr) return;
  // Starting where the last transfer ended leaves no gap. Eight packets started at 100 ms end at
  // 108; a transfer queued at 103 then runs from 108. After a pause the start is simply now.
  EmuTime start = std::max(world_.Scheduler().Now(), iso_busy_until_);
  EmuTime end = start + EmuMs(std::max<ULONG>(transfer->packet_count, 1));
  iso_busy_until_ = end;
  iso_tick_ = world_.Scheduler().ScheduleAt(end, DISPATCH_LEVEL, IsochronousTick, this, nullptr,
                                            "iso frame");
}

void ModemUsbFunction::IsochronousTick(void* context, void*) {
  auto* self = static_cast<ModemUsbFunction*>(context);
  // Cleared first, or ScheduleIsochronous below would take this tick for a pending one and the
  // pipe would stop.
  self->iso_tick_ = 0;
  // The hold or the queue may have changed since the tick was scheduled, so both are looked at
  // afresh. Releasing the hold schedules a new tick through Serve.
  if (self->Held(kDataInEndpoint)) return;
  EmuTransfer* transfer = self->stack_.QueuedTransfer(kDataInEndpoint);
  if (transfer == nullptr) return;
  if (self->TakeStall(kDataInEndpoint)) {
    self->stack_.CompleteTransfer(transfer, USBD_STATUS_STALL_PID, 0);
    self->ScheduleIsochronous();
    return;
  }
  ULONG total = 0;
  for (ULONG j = 0; j < transfer->packet_count; ++j) {
    USBD_ISO_PACKET_DESCRIPTOR& packet = transfer->packets[j];
    // A packet may fill the buffer up to the next packet's offset, the last one up to the buffer's
    // end. Offsets 0, 64 and 128 in 192 bytes give 64 each.
    ULONG room =
        (j + 1 < transfer->packet_count ? transfer->packets[j + 1].Offset : transfer->length) -
        packet.Offset;
    packet.Length = 0;
    packet.Status = USBD_STATUS_SUCCESS;
    if (self->iso_packets_.empty()) continue;
    std::vector<std::uint8_t>& data = self->iso_packets_.front();
    if (data.size() > room) {
      // Only this packet fails. Its data is dropped and the transfer as a whole still succeeds.
      packet.Status = USBD_STATUS_DATA_OVERRUN;
    } else {
      if (!data.empty()) std::memcpy(transfer->buffer + packet.Offset, data.data(), data.size());
      packet.Length = static_cast<ULONG>(data.size());
      total += packet.Length;
    }
    self->iso_packets_.pop_front();
  }
  // The total is the sum of the packet lengths. The data stays at the packets' offsets with gaps
  // after short ones, so it is not one run of that many bytes.
  self->stack_.CompleteTransfer(transfer, USBD_STATUS_SUCCESS, total);
  self->ScheduleIsochronous();
}

// ---- what the modem sends ----

bool ModemUsbFunction::PacketFilterPasses(std::span<const std::uint8_t> frame) const {
  constexpr USHORT kPromiscuous = 0x0001;
  constexpr USHORT kAllMulticast = 0x0002;
  constexpr USHORT kDirected = 0x0004;
  constexpr USHORT kBroadcast = 0x0008;
  const USHORT filter = current_packet_filter_;
  // Without a whole destination address a frame is refused, even in promiscuous mode.
  if (frame.size() < 6) return false;
  if ((filter & kPromiscuous) != 0) return true;
  const bool broadcast =
      std::all_of(frame.begin(), frame.begin() + 6, [](std::uint8_t b) { return b == 0xFF; });
  // Must come before the multicast test, because the broadcast address has the group bit set too.
  // With only all multicast on, broadcasts are refused.
  if (broadcast) return (filter & kBroadcast) != 0;
  if ((frame[0] & 1) != 0) return (filter & kAllMulticast) != 0;
  if ((filter & kDirected) == 0) return false;
  // The MAC string is twelve hex digits, the address the driver was given.
  const std::u16string& mac = options_.mac_string;
  if (mac.size() != 12) return false;
  auto digit = [](char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  // Compares the destination byte by byte with pairs of digits: "AB" gives 10 * 16 + 11 = 171, or
  // 0xAB. A character that is no hex digit makes the frame fail.
  for (size_t i = 0; i < 6; ++i) {
    const int high = digit(mac[2 * i]);
    const int low = digit(mac[2 * i + 1]);
    if (high < 0 || low < 0 || frame[i] != static_cast<std::uint8_t>(high * 16 + low)) return false;
  }
  return true;
}

void ModemUsbFunction::SendFrame(std::span<const std::uint8_t> frame) {
  // No packet filter is applied here; a caller who wants one asks PacketFilterPasses first. Cells
  // are numbered when queued, not when read, so the count follows the order of sending.
  if (options_.release == 0x0012)
    bulk_in_data_.emplace_back(frame.begin(), frame.end());
  else
    bulk_in_data_.push_back(encoder_.Encode(frame));
  PumpBulkIn();
}

void ModemUsbFunction::SendRawTransfer(std::span<const std::uint8_t> bytes) {
  // The queue is checked first so that this transfer cannot overtake data sent earlier.
  if (bulk_in_data_.empty() && BulkInReadWaits()) {
    FillRead(PickRead(kDataInEndpoint), bytes);
    return;
  }
  bulk_in_data_.emplace_back(bytes.begin(), bytes.end());
  PumpBulkIn();
}

void ModemUsbFunction::SendIsochronousFrame(std::span<const std::uint8_t> frame) {
  size_t size = options_.isochronous_max_packet;
  size_t offset = 0;
  // With 64-byte packets, 1514 bytes become 23 full packets and one of 42. 128 bytes become two
  // full ones and an empty one, without which the host could not see the end.
  for (;;) {
    size_t take = std::min(size, frame.size() - offset);
    iso_packets_.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(offset),
                              frame.begin() + static_cast<std::ptrdiff_t>(offset + take));
    offset += take;
    if (take < size) break;  // the short packet ended the frame
  }
  ScheduleIsochronous();
}

void ModemUsbFunction::SendIsochronousPacket(std::span<const std::uint8_t> packet) {
  // Goes out as given, neither split nor followed by an ending packet. One larger than the host's
  // room for it ends as an overrun.
  iso_packets_.emplace_back(packet.begin(), packet.end());
  ScheduleIsochronous();
}

void ModemUsbFunction::SendConnectionSpeedChange(ULONG downstream_bps, ULONG upstream_bps) {
  std::vector<std::uint8_t> notification(16, 0);
  notification[0] = 0xA1;
  notification[1] = kNotifyConnectionSpeedChange;
  notification[6] = 8;  // wLength: two rates follow
  // The rates follow the 8-byte header, low byte first: 8000000 is 0x007A1200 and goes out as 00
  // 12 7A 00.
  PutLe32(&notification[8], downstream_bps);
  PutLe32(&notification[12], upstream_bps);
  SendNotification(notification);
}

void ModemUsbFunction::SendNetworkConnection(bool connected) {
  std::vector<std::uint8_t> notification(8, 0);
  notification[0] = 0xA1;
  notification[1] = kNotifyNetworkConnection;
  notification[2] = connected ? 1 : 0;
  SendNotification(notification);
}

void ModemUsbFunction::SendNotification(std::span<const std::uint8_t> bytes) {
  // Stays queued until an interrupt read takes it, even across a change of configuration.
  notifications_.emplace_back(bytes.begin(), bytes.end());
  PumpInterrupt();
}

}  // namespace sim_usb
