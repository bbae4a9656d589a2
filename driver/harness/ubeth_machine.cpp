/*
 * Drives one emulated machine: loads the driver, adds the adapter, then pushes packets, modem
 * frames, control requests and time through it. Start runs LoadDriver and then AddAdapter, which
 * sets adapter_; Send and Halt use that pointer unchecked, so an adapter must have been added
 * first. A packet that pends stays in in_flight_ until a later Send finds it among the adapter's
 * completions, or until Halt empties the list.
 */
#include "driver/harness/ubeth_machine.h"

#include <algorithm>

#include "driver/control_device.h"
#include "driver/driver_entry.h"
#include "driver/frame_link.h"

Bytes ControlAnswer::Data() const {
  // Information counts the 8-byte header too: 12 yields bytes 8 to 11, and 8 or less yields no
  // data. A count beyond the buffer also gives an empty result instead of reading past its end.
  if (information <= 8 || buffer.size() < information) return {};
  return Bytes(buffer.begin() + 8, buffer.begin() + static_cast<std::ptrdiff_t>(information));
}

UbethMachine::UbethMachine(const UbethMachineOptions& options)
    : world(options.seed, options.faults, options.cpus),
      stack(world),
      modem(world, stack, options.modem),
      io(world),
      ndis(world, io) {
  if (!options.network_address.empty())
    configuration.SetText("NetworkAddress", options.network_address);
  for (const auto& [name, value] : options.parameters) configuration.SetDword(name, value);
}

UbethMachine::~UbethMachine() = default;

NTSTATUS UbethMachine::LoadDriver() {
  return ndis.LoadDriver(DriverEntry);
}

NDIS_STATUS UbethMachine::AddAdapter(std::vector<NDIS_MEDIUM> media) {
  EmuNdisHost::AdapterSetup setup;
  setup.physical_device = stack.LowerDevice();
  setup.configuration = &configuration;
  setup.media = std::move(media);
  adapter_ = &ndis.AddAdapter(setup);
  // The scheduler runs until idle first, so the status is read after the work that adding the
  // adapter set off.
  Run();
  return adapter_->InitializeStatus();
}

NDIS_STATUS UbethMachine::Start() {
  if (!NT_SUCCESS(LoadDriver())) return NDIS_STATUS_FAILURE;
  return AddAdapter();
}

void UbethMachine::Advance(ULONG ms) {
  world.Scheduler().AdvanceBy(EmuMs(ms));
  Run();
}

void UbethMachine::ModemSend(const Bytes& frame) {
  if (modem.options().isochronous_in) {
    modem.SendIsochronousFrame(frame);
  } else {
    modem.SendFrame(frame);
  }
}

void UbethMachine::LinkUp() {
  Advance(LINK_TICK_PERIOD_MS);
}

NDIS_STATUS UbethMachine::Send(const Bytes& frame, const std::vector<size_t>& cuts) {
  ReclaimCompleted();
  auto owned = std::make_unique<OwnedPacket>();
  owned->bytes = frame;
  std::vector<size_t> edges;
  // A cut at 0 or at the frame's end would only add an empty buffer. A 60-byte frame cut at 14
  // gets edges 14 and 60, hence buffers of 14 and 46 bytes.
  for (size_t cut : cuts)
    if (cut > 0 && cut < frame.size()) edges.push_back(cut);
  std::sort(edges.begin(), edges.end());
  edges.push_back(frame.size());
  // Sized once, before any address is chained: growing the vector later would move the descriptors
  // the packet points to.
  owned->buffers.resize(edges.size());
  EmuNdisPacketInit(&owned->packet);
  size_t start = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    EmuNdisBufferInit(&owned->buffers[i], owned->bytes.data() + start,
                      static_cast<ULONG>(edges[i] - start));
    EmuNdisChainBufferAtBack(&owned->packet, &owned->buffers[i]);
    start = edges[i];
  }
  const NDIS_STATUS status = adapter_->Send(&owned->packet);
  // Only a pending packet must outlive this call; with any other status it is freed on return.
  if (status == NDIS_STATUS_PENDING) in_flight_.push_back(std::move(owned));
  return status;
}

void UbethMachine::ReclaimCompleted() {
  for (PNDIS_PACKET done : adapter_->SendCompletions()) {
    auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                           [done](const auto& p) { return &p->packet == done; });
    if (it != in_flight_.end()) in_flight_.erase(it);
  }
  // Cleared because a freed packet's address can be reused, and an old completion would then
  // release a new packet too early.
  adapter_->ClearSendCompletions();
}

size_t UbethMachine::PacketsInFlight() const {
  return adapter_ != nullptr ? adapter_->PendingSends() : 0;
}

ControlAnswer UbethMachine::ControlRequest(UCHAR command, USHORT item, ULONG length,
                                           ULONG io_control_code) {
  ControlAnswer answer;
  Bytes input(length, 0);
  // Each write checks the length, so a short request can be issued: 5 bytes carry the command but
  // no item.
  if (length > 1) input[1] = command;
  if (length > 5) {
    input[4] = static_cast<UCHAR>(item);
    input[5] = static_cast<UCHAR>(item >> 8);
  }
  // What the caller's buffer held: a byte the driver does not answer with
  // stays as it was.
  answer.buffer = input;
  EmuIoFile file;
  const EmuIoResult opened = io.Open(CONTROL_LINK_NAME, &file);
  if (!NT_SUCCESS(opened.status)) {
    answer.status = opened.status;
    return answer;
  }
  const EmuIoResult result =
      io.DeviceIoControl(file, io_control_code, input.data(), length, answer.buffer.data(), length);
  io.Close(&file);
  answer.status = result.status;
  answer.information = result.information;
  return answer;
}

bool UbethMachine::ControlNamePresent() const {
  return world.HasSymbolicLink(CONTROL_LINK_NAME);
}

void UbethMachine::Halt() {
  adapter_->Halt();
  // Runs what the halt left queued before the packets are freed below; the driver may still hold
  // pointers to them until then.
  Run();
  in_flight_.clear();
}
