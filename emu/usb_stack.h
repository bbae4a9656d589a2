// The emulated USB driver stack below the driver: one physical device object
// (the hub's child for the modem) whose internal I/O controls take URBs, port
// status and port reset, and hand them to a plugged-in USB function model.
//
// Requests the stack takes return STATUS_PENDING and complete later through
// the scheduler, at DISPATCH_LEVEL; control requests may complete inside
// IoCallDriver when the fault options say so, and so may a data transfer the
// function ends at once (inline_completion_ppm). A data transfer that the
// stack refuses (an injected submission fault, a bad pipe handle, no device)
// is completed with its error before IoCallDriver returns it: the completion
// routine runs inside the call, as on the real system. The completions of
// one pipe are handed over one at a time (on several CPUs too), except that
// a transfer submitted from a completion routine may complete inside it.
//
// Endpoints: a transfer waits in its endpoint's queue until the function
// completes it (CompleteTransfer). A completion with a halted-class status
// halts the endpoint: queued transfers stay put, hidden from the function,
// until RESET_PIPE (or CLEAR_FEATURE ENDPOINT_HALT) clears it. ABORT_PIPE
// cancels every queued transfer (USBD_STATUS_CANCELED, STATUS_CANCELLED) and
// itself completes once the last of the transfers out when it came has been
// handed back, while that transfer's completion routine may still be
// running (a transfer submitted meanwhile stays queued).
// RESET_PIPE while transfers are queued fails with USBD_STATUS_ERROR_BUSY.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "emu/emu_world.h"
#include "emu/usb.h"

class EmuUsbStack;
struct EmuUsbPipe;  // one per endpoint of the selected configuration

// A setup packet of a control request on the default pipe.
struct EmuSetupPacket {
  // Bit 7 device-to-host; bits 6-5 type (1 class, 2 vendor); bits 4-0 recipient.
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  USHORT wLength;
};

// One data transfer as the function sees it.
struct EmuTransfer {
  UCHAR endpoint = 0;  // endpoint address, bit 7 set for IN
  USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
  UCHAR* buffer = nullptr;
  ULONG length = 0;  // OUT: bytes sent; IN: room
  bool short_ok = false;
  ULONG packet_count = 0;  // isochronous: IsoPacket entries (Offset set by the driver)
  USBD_ISO_PACKET_DESCRIPTOR* packets = nullptr;
  ULONGLONG serial = 0;  // submission order across the stack
  EmuTime submitted_at = 0;
  // Stack bookkeeping.
  PIRP irp = nullptr;
  PURB urb = nullptr;
  int state = 0;
  EmuEventId completion_event = 0;
  EmuUsbPipe* pipe = nullptr;
  USBD_STATUS final_status = 0;
  ULONG actual = 0;
  ULONGLONG epoch = 0;
  EmuTime due = 0;       // when the completion reaches the driver
  ULONGLONG issued = 0;  // aborts of its pipe taken before it was submitted
};

// The device model. Called at DISPATCH_LEVEL or below from inside the
// stack; it must not wait.
class EmuUsbFunction {
 public:
  virtual ~EmuUsbFunction() = default;
  // The whole descriptor (the stack truncates it to the caller's buffer);
  // FALSE stalls the request.
  virtual bool GetDescriptor(UCHAR type, UCHAR index, USHORT language_id, const UCHAR** data,
                             ULONG* length) = 0;
  // SET_CONFIGURATION with bConfigurationValue (0 unconfigures).
  virtual USBD_STATUS SetConfiguration(UCHAR configuration_value) = 0;
  // Class or vendor request; for host-to-device data is the data stage, for
  // device-to-host the function writes at most *length bytes and sets *length.
  virtual USBD_STATUS ControlRequest(const EmuSetupPacket& setup, UCHAR* data, ULONG* length) = 0;
  // CLEAR_FEATURE(ENDPOINT_HALT) reached the endpoint.
  virtual void ClearEndpointHalt(UCHAR endpoint) = 0;
  // Port reset. The hub driver puts the configuration back afterwards, so
  // the function keeps its configuration and endpoints (their halts are
  // cleared). FALSE fails the reset.
  virtual bool PortReset() = 0;
  // USBD_PORT_* bits.
  virtual ULONG PortStatus() = 0;
  // Transfers are waiting on endpoint (a new one was queued, or the endpoint
  // was un-halted): complete any of them now or later.
  virtual void TransfersQueued(EmuUsbStack& stack, UCHAR endpoint) = 0;
};

class EmuUsbStack {
 public:
  // stack_size: the StackSize of the physical device object (the driver
  // allocates its IRPs with one more).
  explicit EmuUsbStack(EmuWorld& world, CCHAR stack_size = 2);
  ~EmuUsbStack();
  EmuUsbStack(const EmuUsbStack&) = delete;
  EmuUsbStack& operator=(const EmuUsbStack&) = delete;

  void Plug(EmuUsbFunction* function) { function_ = function; }
  // Requests fail with USBD_STATUS_DEVICE_GONE / STATUS_DEVICE_NOT_CONNECTED;
  // queued transfers complete that way.
  void Unplug();
  // The physical device object the driver sends its requests to.
  PDEVICE_OBJECT LowerDevice() { return &device_; }

  // ---- for the function ----
  size_t QueuedCount(UCHAR endpoint) const;
  // The index-th oldest transfer queued on endpoint; NULL if none or halted.
  EmuTransfer* QueuedTransfer(UCHAR endpoint, size_t index = 0);
  // Ends a queued transfer. IN: actual_length bytes are in the buffer (for
  // isochronous transfers each packet's Length and Status are set by the
  // function and actual_length is their sum). The completion reaches the
  // driver after delay plus any injected latency. A halted-class status halts
  // the endpoint; injected faults may turn a success into a stall or error.
  void CompleteTransfer(EmuTransfer* transfer, USBD_STATUS status, ULONG actual_length,
                        EmuTime delay = 0);
  bool EndpointHalted(UCHAR endpoint) const;
  // Current USB frame number (1 ms frames of virtual time).
  ULONG CurrentFrame() const;
  UCHAR ConfigurationValue() const { return configuration_value_; }

  // ---- scripted faults, in addition to the seed's ----
  void FailNextSubmissions(UCHAR endpoint, int count);  // IoCallDriver refuses
  void FailNextPortResets(int count);
  // Every control request (descriptors, configuration, pipe and port
  // requests) from now on pends and completes delay later, as behind a
  // slow hub; 0 puts it back.
  void SetControlLatency(EmuTime delay) { control_latency_ = delay; }
  void HaltNextCompletions(UCHAR endpoint, int count);  // the next completions end stalled

  // ---- observation ----
  struct Counters {
    ULONGLONG submitted = 0;    // data transfers taken
    ULONGLONG refused = 0;      // data transfers refused at IoCallDriver
    ULONGLONG completed = 0;    // data transfers completed by the function
    ULONGLONG cancelled = 0;    // data transfers ended by abort or cancel
    ULONGLONG halts = 0;        // completions that halted an endpoint
    ULONGLONG aborts = 0;       // ABORT_PIPE requests
    ULONGLONG pipe_resets = 0;  // RESET_PIPE requests that succeeded
    ULONGLONG port_resets = 0;  // port resets that succeeded
    ULONGLONG port_reset_failures = 0;
    ULONGLONG control_requests = 0;  // class/vendor requests
  };
  const Counters& counters() const { return counters_; }
  // Transfers the stack holds: queued or with a completion under way.
  size_t InFlightCount() const;
  size_t InFlightCount(UCHAR endpoint) const;
  // Data transfers completed to the driver after an ABORT_PIPE of their pipe
  // had completed (never expected).
  ULONGLONG CompletionsAfterAbort() const { return completions_after_abort_; }
  // Minor codes of IRP_MJ_PNP requests that reached the device, in order.
  const std::vector<UCHAR>& PnpMinorCodes() const { return pnp_minor_codes_; }

  struct Impl;

 private:
  friend struct Impl;
  EmuWorld& world_;
  EmuUsbFunction* function_ = nullptr;
  DRIVER_OBJECT driver_{};
  DEVICE_OBJECT device_{};
  bool plugged_ = true;
  UCHAR configuration_value_ = 0;
  std::vector<EmuUsbPipe*> pipes_;
  std::vector<EmuTransfer*> transfers_;  // every record ever made
  std::vector<EmuTransfer*> free_transfers_;
  ULONGLONG next_serial_ = 1;
  ULONGLONG completions_after_abort_ = 0;
  int port_reset_failures_to_inject_ = 0;
  EmuTime control_latency_ = 0;
  std::vector<std::pair<UCHAR, int>> scripted_refusals_;  // endpoint, submissions to refuse
  std::vector<std::pair<UCHAR, int>> scripted_halts_;     // endpoint, completions to stall
  Counters counters_;
  std::vector<UCHAR> pnp_minor_codes_;
};
