#include "driver/ubethd/ubethd_host.h"

#include <sys/epoll.h>

#include <cstdio>
#include <cstring>

#include "emu/ndis_oid.h"

namespace {

// Enough packets that the driver's own transmit buffers, not the host,
// bound how much is in flight.
constexpr size_t kPcPackets = 64;
constexpr size_t kMaxFrameBytes = 1514;
constexpr size_t kMinFrameBytes = 14;
constexpr size_t kMinWireFrameBytes = 64;
// What the modem's receive buffer holds before it drops frames.
constexpr size_t kModemQueueFrames = 256;
// A full-speed isochronous endpoint's largest packet: one a 1 ms frame.
constexpr USHORT kIsochronousMaxPacket = 1023;
// The line without a line file: qbxsim's default rates.
constexpr ULONG kFixedDownBps = 8128000;
constexpr ULONG kFixedUpBps = 832000;
// What a bound TCP/IP asks for; all multicast so that IPv6 neighbour
// discovery and mDNS pass without a multicast list.
constexpr ULONG kProtocolFilter =
    NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_ALL_MULTICAST;

std::u16string MacString(const std::array<std::uint8_t, 6>& mac) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::u16string text;
  for (std::uint8_t byte : mac) {
    text += static_cast<char16_t>(kDigits[byte >> 4]);
    text += static_cast<char16_t>(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace

struct UbethdHost::PcPacket {
  NDIS_PACKET packet{};
  NDIS_BUFFER buffer{};
  UCHAR bytes[kMaxFrameBytes];
};

UbethdHost::UbethdHost(const UbethdOptions& options, TapDevice& pc, TapDevice& modem,
                       const std::optional<LineState>& line)
    : options_(options), pc_(pc), modem_(modem) {
  UbethMachineOptions machine;
  machine.seed = options.seed;
  machine.cpus = options.cpus > 0 ? options.cpus : EmuDefaultCpuCount();
  machine.modem.release = options.release;
  // The bare-frame release carries the modem's frames on the isochronous
  // pipe, the cell release on bulk IN.
  isochronous_ = options.release == 0x0012;
  machine.modem.isochronous_in = isochronous_;
  machine.modem.isochronous_max_packet = kIsochronousMaxPacket;
  machine.modem.pace_full_speed = options.pace_bus;
  machine.modem.keep_frames_from_host = false;
  if (line) machine.modem.mac_string = MacString(line->mac);
  machine_ = std::make_unique<UbethMachine>(machine);
  // Virtual time follows the clock from here on, Initialize included.
  loop_ = std::make_unique<EmuRealTimeLoop>(machine_->world);
  machine_->ndis.SetRecording(false);
  EmuNdisHost::ProtocolSinks sinks;
  sinks.receive = [this](EmuNdisAdapter&, const UCHAR* frame, UINT length) {
    IndicateToPc(frame, length);
  };
  sinks.status = [this](EmuNdisAdapter&, NDIS_STATUS status) { Status(status); };
  sinks.send_complete = [this](EmuNdisAdapter&, PNDIS_PACKET packet, NDIS_STATUS) {
    ReturnPacket(packet);
  };
  machine_->ndis.SetProtocolSinks(std::move(sinks));
  machine_->modem.SetFrameSink(
      [this](std::span<const std::uint8_t> frame) { FrameToModem(frame); });

  packets_ = std::make_unique<PcPacket[]>(kPcPackets);
  free_packets_ = std::make_unique<PcPacket*[]>(kPcPackets);
  for (size_t i = 0; i < kPcPackets; ++i) free_packets_[free_count_++] = &packets_[i];

  initial_line_ = line ? *line : LineState{true, kFixedDownBps, kFixedUpBps, {}};
}

UbethdHost::~UbethdHost() {
  loop_->Unwatch(pc_.fd());
  loop_->Unwatch(modem_.fd());
}

bool UbethdHost::Start(std::string* error) {
  std::string why;
  // Without carrier until the adapter says its medium is connected.
  if (!pc_.SetCarrier(false, &why))
    std::fprintf(stderr, "ubethd: %s (the carrier will not follow)\n", why.c_str());
  const NDIS_STATUS status = machine_->Start();
  if (status != NDIS_STATUS_SUCCESS) {
    char text[80];
    std::snprintf(text, sizeof text, "the adapter's Initialize failed with %08X",
                  static_cast<unsigned>(status));
    *error = text;
    return false;
  }
  const EmuNdisRequest address = machine_->Query(OID_802_3_CURRENT_ADDRESS, 6);
  if (address.status != NDIS_STATUS_SUCCESS || address.output.size() != 6) {
    *error = "the adapter did not answer OID_802_3_CURRENT_ADDRESS";
    return false;
  }
  if (!pc_.SetMacAddress(address.output.data(), error)) return false;
  const EmuNdisRequest filter = machine_->SetUlong(OID_GEN_CURRENT_PACKET_FILTER, kProtocolFilter);
  if (filter.status != NDIS_STATUS_SUCCESS) {
    *error = "the adapter refused the packet filter";
    return false;
  }
  // The modem tells the line as it stands once the driver listens.
  LineChanged(initial_line_);
  if (!loop_->Watch(pc_.fd(), EPOLLIN, PcReadable, this) ||
      !loop_->Watch(modem_.fd(), EPOLLIN, ModemReadable, this)) {
    *error = "cannot watch the TAPs";
    return false;
  }
  return true;
}

void UbethdHost::LineChanged(const LineState& line) {
  sim_usb::ModemUsbFunction& modem = machine_->modem;
  line_up_ = line.up;
  if (line.up) {
    modem.SendNetworkConnection(true);
    modem.SendConnectionSpeedChange(line.down_bps, line.up_bps);
  } else {
    modem.SendNetworkConnection(false);
  }
}

void UbethdHost::AfterRound() {
  if (!retell_line_down_) return;
  retell_line_down_ = false;
  if (!line_up_) machine_->modem.SendNetworkConnection(false);
}

std::string UbethdHost::Stop() {
  loop_->Unwatch(pc_.fd());
  loop_->Unwatch(modem_.fd());
  if (machine_->Running()) machine_->Halt();
  return machine_->Report();
}

void UbethdHost::PcReadable(void* context, std::uint32_t) {
  static_cast<UbethdHost*>(context)->SendFromPc();
}

void UbethdHost::ModemReadable(void* context, std::uint32_t) {
  static_cast<UbethdHost*>(context)->TakeFromModem();
}

// The loop's thread (PASSIVE_LEVEL). A bounded batch, so the other TAP
// and the machine get their turn.
void UbethdHost::SendFromPc() {
  for (int i = 0; i < 32; ++i) {
    if (free_count_ == 0) {
      // No packet left: the TAP's own queue holds the frames until a
      // completion returns one.
      if (pc_watched_for_input_) {
        loop_->Rewatch(pc_.fd(), 0);
        pc_watched_for_input_ = false;
      }
      return;
    }
    if (!machine_->Running()) return;
    PcPacket* p = free_packets_[free_count_ - 1];
    const ssize_t n = pc_.Read(frame_buffer_, sizeof frame_buffer_);
    if (n <= 0) return;
    if (low_power_ || static_cast<size_t>(n) < kMinFrameBytes ||
        static_cast<size_t>(n) > kMaxFrameBytes) {
      ++pc_frames_dropped_;
      continue;
    }
    --free_count_;
    std::memcpy(p->bytes, frame_buffer_, static_cast<size_t>(n));
    EmuNdisPacketInit(&p->packet);
    EmuNdisBufferInit(&p->buffer, p->bytes, static_cast<ULONG>(n));
    EmuNdisChainBufferAtBack(&p->packet, &p->buffer);
    ++pc_frames_sent_;
    const NDIS_STATUS status = machine_->Adapter().Send(&p->packet);
    if (status != NDIS_STATUS_PENDING) {
      if (status != NDIS_STATUS_SUCCESS) ++pc_frames_dropped_;
      ReturnPacket(&p->packet);
    }
  }
}

void UbethdHost::ReturnPacket(PNDIS_PACKET packet) {
  auto* p = reinterpret_cast<PcPacket*>(packet);  // the packet is the record's first member
  free_packets_[free_count_++] = p;
  if (!pc_watched_for_input_) {
    loop_->Rewatch(pc_.fd(), EPOLLIN);
    pc_watched_for_input_ = true;
  }
}

void UbethdHost::TakeFromModem() {
  sim_usb::ModemUsbFunction& modem = machine_->modem;
  for (int i = 0; i < 32; ++i) {
    const ssize_t n = modem_.Read(frame_buffer_, sizeof frame_buffer_);
    if (n <= 0) return;
    const std::span<const std::uint8_t> frame(frame_buffer_, static_cast<size_t>(n));
    if (!modem.PacketFilterPasses(frame)) {
      ++modem_frames_filtered_;
      continue;
    }
    const size_t queued =
        isochronous_ ? modem.PendingIsochronousPackets() / 2 : modem.PendingBulkIn();
    if (static_cast<size_t>(n) > kMaxFrameBytes || queued >= kModemQueueFrames) {
      ++modem_frames_dropped_;
      continue;
    }
    ++modem_frames_in_;
    if (isochronous_) {
      // The bare-frame release passes frames as they came off the wire, at
      // least the 64 bytes of Ethernet's shortest frame (the driver takes
      // nothing shorter); the TAP hands them out unpadded.
      size_t length = static_cast<size_t>(n);
      if (length < kMinWireFrameBytes) {
        std::memset(frame_buffer_ + length, 0, kMinWireFrameBytes - length);
        length = kMinWireFrameBytes;
      }
      modem.SendIsochronousFrame(std::span<const std::uint8_t>(frame_buffer_, length));
    } else {
      modem.SendFrame(frame);
    }
  }
}

void UbethdHost::IndicateToPc(const UCHAR* frame, UINT length) {
  if (pc_.Write(frame, length)) ++pc_frames_indicated_;
}

void UbethdHost::Status(NDIS_STATUS status) {
  bool carrier = carrier_;
  if (status == NDIS_STATUS_MEDIA_CONNECT) {
    carrier = true;
    if (!line_up_) retell_line_down_ = true;
  }
  if (status == NDIS_STATUS_MEDIA_DISCONNECT) carrier = false;
  if (carrier == carrier_) return;
  std::string error;
  if (pc_.SetCarrier(carrier, &error)) {
    carrier_ = carrier;
    std::fprintf(stderr, "ubethd: %s carrier %s\n", pc_.name().c_str(), carrier ? "on" : "off");
  } else {
    std::fprintf(stderr, "ubethd: %s\n", error.c_str());
  }
}

void UbethdHost::FrameToModem(std::span<const std::uint8_t> frame) {
  if (modem_.Write(frame.data(), frame.size())) ++modem_frames_out_;
}

std::string UbethdHost::StatsLine() const {
  const EmuNdisAdapter& adapter = const_cast<UbethMachine&>(*machine_).Adapter();
  char text[512];
  std::snprintf(
      text, sizeof text,
      "stats pc_sent=%llu pc_dropped=%llu pc_indicated=%llu modem_out=%llu modem_in=%llu "
      "modem_filtered=%llu modem_dropped=%llu send_completions=%llu receive_indications=%llu "
      "carrier=%d low_power=%d",
      static_cast<unsigned long long>(pc_frames_sent_),
      static_cast<unsigned long long>(pc_frames_dropped_),
      static_cast<unsigned long long>(pc_frames_indicated_),
      static_cast<unsigned long long>(modem_frames_out_),
      static_cast<unsigned long long>(modem_frames_in_),
      static_cast<unsigned long long>(modem_frames_filtered_),
      static_cast<unsigned long long>(modem_frames_dropped_),
      static_cast<unsigned long long>(adapter.CompletedSends()),
      static_cast<unsigned long long>(adapter.ReceiveIndications()), carrier_ ? 1 : 0,
      low_power_ ? 1 : 0);
  return text;
}
