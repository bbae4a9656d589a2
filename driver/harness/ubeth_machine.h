// One emulated computer with the modem on its USB port and ubeth loaded
// by NDIS: the world, the USB stack with sim/usb's modem function plugged
// in, the I/O manager, the NDIS host and the adapter's configuration. The
// driver's tests, its benchmark and ubeth-harness all drive the whole
// driver through it, the way the system would: packets from a protocol,
// frames from the modem, requests, the control device, power, halt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emu/emu.h"
#include "emu/io_manager.h"
#include "emu/ndis_host.h"
#include "sim/usb/modem_usb_function.h"

using Bytes = std::vector<UCHAR>;

struct UbethMachineOptions {
  std::uint64_t seed = 1;
  // Virtual CPUs of the emulated machine (1 to 4): QBX_EMU_CPUS, or two,
  // so that completions, DPCs and timers overtake the caller as on a real
  // multiprocessor.
  int cpus = EmuDefaultCpuCount();
  EmuFaultOptions faults = EmuFaultOptions::None();
  sim_usb::ModemUsbOptions modem;
  // The adapter's registry: NetworkAddress (text; empty for none) and
  // numeric parameters by name.
  std::string network_address;
  std::vector<std::pair<std::string, ULONG>> parameters;
};

// A control request's outcome as the calling program sees it.
struct ControlAnswer {
  NTSTATUS status = 0;
  ULONG_PTR information = 0;
  Bytes buffer;  // the whole output buffer after the call
  USHORT Result() const { return static_cast<USHORT>(buffer[2] | (buffer[3] << 8)); }
  USHORT DataLength() const { return static_cast<USHORT>(buffer[6] | (buffer[7] << 8)); }
  // The answer's data: the bytes after the header that Information covers.
  Bytes Data() const;
};

class UbethMachine {
 public:
  explicit UbethMachine(const UbethMachineOptions& options = {});
  ~UbethMachine();
  UbethMachine(const UbethMachine&) = delete;
  UbethMachine& operator=(const UbethMachine&) = delete;

  // Loads the driver and has NDIS add the adapter; Initialize's status.
  NDIS_STATUS Start();
  NTSTATUS LoadDriver();
  NDIS_STATUS AddAdapter(std::vector<NDIS_MEDIUM> media = {NdisMedium802_3});
  EmuNdisAdapter& Adapter() { return *adapter_; }
  bool HasAdapter() const { return adapter_ != nullptr; }
  bool Running() const { return adapter_ != nullptr && adapter_->Running(); }

  // ---- time ----
  void Run() { world.Scheduler().RunUntilIdle(); }
  void Advance(ULONG ms);
  // Past the link tick that reports the link up.
  void LinkUp();

  // ---- a protocol's packets ----
  // A packet of frame's bytes in buffers cut at the given offsets (cuts
  // outside the frame are ignored); the machine keeps it until it is done.
  NDIS_STATUS Send(const Bytes& frame, const std::vector<size_t>& cuts = {14});
  // Packets given to Send and not yet done.
  size_t PacketsInFlight() const;

  // ---- the modem ----
  // A frame from the modem: on bulk IN (as cells or bare, by the release),
  // or on the isochronous pipe when the modem has one; frames go bare
  // there, so such a modem is given release 0x0012.
  void ModemSend(const Bytes& frame);
  const std::vector<Bytes>& FramesAtModem() const { return modem.FramesFromHost(); }

  // ---- requests ----
  EmuNdisRequest Query(NDIS_OID oid, ULONG length) { return adapter_->Query(oid, length); }
  EmuNdisRequest Set(NDIS_OID oid, const Bytes& data) { return adapter_->Set(oid, data); }
  EmuNdisRequest SetUlong(NDIS_OID oid, ULONG value) { return adapter_->SetUlong(oid, value); }
  EmuNdisRequest SetPower(NDIS_DEVICE_POWER_STATE state) {
    return adapter_->SetUlong(OID_PNP_SET_POWER, state);
  }

  // ---- the control device, as a program opens and asks it ----
  // command is written at offset 1 and item at offset 4 of an input
  // buffer of length bytes; the output buffer is as long.
  ControlAnswer ControlRequest(UCHAR command, USHORT item, ULONG length = 4096,
                               ULONG io_control_code = 0xCBFD23FC);
  bool ControlNamePresent() const;

  // ---- the end ----
  // NDIS halts the adapter (waiting for an outstanding request first).
  void Halt();
  // Everything the emulator and the host found wrong; empty when clean.
  std::string Report() const { return world.EndOfTestReport(); }

  EmuWorld world;
  EmuUsbStack stack;
  sim_usb::ModemUsbFunction modem;
  EmuIoManager io;
  EmuNdisHost ndis;
  EmuNdisConfiguration configuration;

 private:
  struct OwnedPacket {
    NDIS_PACKET packet{};
    std::vector<NDIS_BUFFER> buffers;
    Bytes bytes;
  };
  void ReclaimCompleted();

  EmuNdisAdapter* adapter_ = nullptr;
  std::vector<std::unique_ptr<OwnedPacket>> in_flight_;
};
