// The emulated NDIS library as the miniport's counterpart: it takes the
// miniport's registration, creates each adapter's device object over the
// USB device, calls Initialize, sends packets, issues query and set
// requests, plays the bound protocols' part in receive indications, runs
// CheckForHang on its period, and halts and shuts down the adapter — and it
// checks the rules a real NDIS enforces on the miniport, recording a breach
// as a violation of the EmuWorld:
//
//   - NdisMSetAttributesEx exactly once, inside Initialize;
//   - one query or set request outstanding at a time (later ones wait in
//     the host's queue, as NDIS queues them); a completion only for the one
//     whose handler returned NDIS_STATUS_PENDING, and only once;
//   - BytesWritten/BytesRead and BytesNeeded consistent with the buffer: a
//     query writes nothing beyond BytesWritten (the buffer is exactly as
//     long as the request says, so writing past it is caught by the
//     sanitizer, and bytes after BytesWritten are checked untouched); a
//     too-short answer carries the exact length needed;
//   - NdisMSendComplete once per packet whose Send returned
//     NDIS_STATUS_PENDING; none left pending when Halt returns;
//   - receive indications at DISPATCH_LEVEL with a 14-byte header and a
//     lookahead no longer than the packet; TransferData answers what was
//     asked for; no indication, completion or status from an adapter
//     before Initialize returned or after Halt returned;
//   - the shutdown handler deregistered by the time Halt returns;
//   - NDIS's dispatch routines given only its adapters' device objects
//     (the miniport's own devices are served by the miniport's routines).
//
// Handles: the NDIS_HANDLE a miniport gets for an adapter is the address of
// its EmuNdisAdapter.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "emu/emu_world.h"
#include "emu/io_manager.h"
#include "emu/ndis_config.h"
#include "emu/ndis_miniport.h"

class EmuNdisHost;

// One receive indication as a bound protocol saw it.
struct EmuNdisReceive {
  std::vector<UCHAR> frame;  // header, then the packet's data as the protocol got it
  UINT header_size = 0;
  UINT lookahead_size = 0;
  UINT packet_size = 0;
  bool transferred = false;  // the data came through TransferData
};

// One query or set request and, once done, its outcome.
struct EmuNdisRequest {
  bool set = false;
  NDIS_OID oid = 0;
  ULONG length = 0;          // InformationBufferLength
  std::vector<UCHAR> input;  // set: the bytes handed down
  bool done = false;
  bool pended = false;  // the handler returned NDIS_STATUS_PENDING
  NDIS_STATUS status = 0;
  ULONG bytes_done = 0;  // BytesWritten (query) or BytesRead (set)
  ULONG bytes_needed = 0;
  std::vector<UCHAR> output;  // query: the first BytesWritten bytes
};
using EmuNdisRequestId = size_t;

// How the bound protocols take a received frame's data.
enum class EmuTransferDataPolicy {
  kLookahead,  // copy the lookahead; TransferData only when it is short
  kAlways,     // always fetch the data with TransferData, into a random
               // chain of buffers, in one or two calls at a random split
};

// One adapter of the miniport; its address is the miniport's NDIS_HANDLE.
class EmuNdisAdapter {
 public:
  // ---- Initialize's outcome ----
  NDIS_STATUS InitializeStatus() const { return initialize_status_; }
  NDIS_STATUS OpenErrorStatus() const { return open_error_status_; }
  UINT SelectedMediumIndex() const { return selected_medium_; }
  ULONG AttributeFlags() const { return attribute_flags_; }
  NDIS_INTERFACE_TYPE InterfaceType() const { return interface_type_; }
  UINT CheckForHangSeconds() const { return check_for_hang_seconds_; }
  NDIS_HANDLE Context() const { return context_; }
  bool Running() const { return state_ == State::kRunning; }
  bool Halted() const { return state_ == State::kHalted; }
  PDEVICE_OBJECT FunctionalDevice() const { return functional_device_; }
  PDEVICE_OBJECT PhysicalDevice() const { return physical_device_; }

  // ---- the data path (DISPATCH_LEVEL inside) ----
  NDIS_STATUS Send(PNDIS_PACKET packet);
  // Packets whose Send pended and that are not completed yet.
  size_t PendingSends() const;
  size_t CompletedSends() const { return completed_sends_; }
  // Completions in order; kept only while recording (see EmuNdisHost).
  const std::vector<PNDIS_PACKET>& SendCompletions() const { return send_completions_; }
  void ClearSendCompletions() { send_completions_.clear(); }

  // ---- requests ----
  // Queued behind any outstanding request; issued at DISPATCH_LEVEL.
  EmuNdisRequestId StartQuery(NDIS_OID oid, ULONG length);
  EmuNdisRequestId StartSet(NDIS_OID oid, const std::vector<UCHAR>& data);
  const EmuNdisRequest& Request(EmuNdisRequestId id) const { return requests_[id]; }
  bool RequestsIdle() const { return outstanding_ == kNoRequest && queued_.empty(); }
  // Start, then run the scheduler until the request is done (a violation if
  // it is not within limit of virtual time).
  EmuNdisRequest Query(NDIS_OID oid, ULONG length, EmuTime limit = EmuSeconds(30));
  EmuNdisRequest Set(NDIS_OID oid, const std::vector<UCHAR>& data, EmuTime limit = EmuSeconds(30));
  EmuNdisRequest SetUlong(NDIS_OID oid, ULONG value, EmuTime limit = EmuSeconds(30));

  // ---- the rest of NDIS's calls ----
  NDIS_STATUS Reset(BOOLEAN* addressing_reset);
  ULONGLONG CheckForHangCalls() const { return check_for_hang_calls_; }
  bool ShutdownHandlerRegistered() const { return shutdown_handler_ != nullptr; }
  // Calls the registered shutdown handler (PASSIVE_LEVEL); FALSE if none.
  bool Shutdown();
  // As NDIS halts: waits (running the scheduler) for requests still
  // outstanding, then calls Halt at PASSIVE_LEVEL, checks what must be
  // finished, and deletes the adapter's device object.
  void Halt();

  // ---- what the protocols saw ----
  const std::vector<NDIS_STATUS>& StatusIndications() const { return status_indications_; }
  const std::vector<EmuNdisReceive>& Receives() const { return receives_; }
  void ClearReceives() { receives_.clear(); }
  ULONGLONG ReceiveIndications() const { return receive_indications_; }
  ULONGLONG ReceiveBytes() const { return receive_bytes_; }

 private:
  friend class EmuNdisHost;
  friend struct EmuNdisCalls;
  enum class State { kInitializing, kRunning, kFailed, kHalting, kHalted };
  static constexpr size_t kNoRequest = static_cast<size_t>(-1);
  struct SendRecord {
    PNDIS_PACKET packet;
    bool in_call;    // Send has not returned yet
    bool completed;  // NdisMSendComplete came (possibly inside the call)
  };
  explicit EmuNdisAdapter(EmuNdisHost& host) : host_(host) {}
  void IssueNext();
  void FinishRequest(NDIS_STATUS status);
  void RunCheckForHang();
  bool Accepting(const char* call) const;

  EmuNdisHost& host_;
  State state_ = State::kInitializing;
  NDIS_STATUS initialize_status_ = NDIS_STATUS_FAILURE;
  NDIS_STATUS open_error_status_ = 0;
  UINT selected_medium_ = 0;
  bool attributes_set_ = false;
  NDIS_HANDLE context_ = nullptr;
  ULONG attribute_flags_ = 0;
  NDIS_INTERFACE_TYPE interface_type_ = NdisInterfaceInternal;
  UINT check_for_hang_seconds_ = 0;
  PDEVICE_OBJECT physical_device_ = nullptr;
  PDEVICE_OBJECT functional_device_ = nullptr;
  ADAPTER_SHUTDOWN_HANDLER shutdown_handler_ = nullptr;
  PVOID shutdown_context_ = nullptr;

  std::vector<SendRecord> sends_;  // pending or in a call; reused storage
  size_t completed_sends_ = 0;
  std::vector<PNDIS_PACKET> send_completions_;

  std::deque<EmuNdisRequest> requests_;
  std::deque<EmuNdisRequestId> queued_;
  size_t outstanding_ = kNoRequest;
  bool in_request_handler_ = false;
  bool completed_in_handler_ = false;
  std::unique_ptr<UCHAR[]> request_buffer_;
  ULONG request_bytes_done_ = 0;
  ULONG request_bytes_needed_ = 0;

  KTIMER hang_timer_{};
  KDPC hang_dpc_{};
  ULONGLONG check_for_hang_calls_ = 0;

  std::vector<NDIS_STATUS> status_indications_;
  bool status_open_ = false;  // an indication waits for its Complete
  std::vector<EmuNdisReceive> receives_;
  ULONGLONG receive_indications_ = 0;
  ULONGLONG receive_bytes_ = 0;
  bool indicating_ = false;
};

class EmuNdisHost {
 public:
  EmuNdisHost(EmuWorld& world, EmuIoManager& io);
  ~EmuNdisHost();
  EmuNdisHost(const EmuNdisHost&) = delete;
  EmuNdisHost& operator=(const EmuNdisHost&) = delete;

  static EmuNdisHost& Current();

  // ---- knobs ----
  void FailInitializeWrapper(bool fail) { fail_wrapper_ = fail; }
  void FailRegisterMiniport(bool fail) { fail_register_ = fail; }
  void SetTransferDataPolicy(EmuTransferDataPolicy policy) { transfer_policy_ = policy; }
  // Receives and send completions are kept as records (the default) or only
  // counted, so a long run or a benchmark allocates nothing per frame.
  void SetRecording(bool recording) { recording_ = recording; }
  // Runs inside every receive indication, after the protocols took the
  // frame, as a protocol that asks for more would (e.g. TransferData with
  // arguments of its own).
  using ProtocolHook =
      std::function<void(EmuNdisAdapter& adapter, NDIS_HANDLE receive_context, UINT packet_size)>;
  void SetProtocolHook(ProtocolHook hook) { protocol_hook_ = std::move(hook); }
  // A protocol bound in real time (ubethd's TAP): every received frame
  // whole (header and data, TransferData done when the lookahead is
  // short), every status indication and every completed send, as they
  // happen, whether or not they are recorded.
  struct ProtocolSinks {
    std::function<void(EmuNdisAdapter& adapter, const UCHAR* frame, UINT length)> receive;
    std::function<void(EmuNdisAdapter& adapter, NDIS_STATUS status)> status;
    std::function<void(EmuNdisAdapter& adapter, PNDIS_PACKET packet, NDIS_STATUS status)>
        send_complete;
  };
  void SetProtocolSinks(ProtocolSinks sinks) { sinks_ = std::move(sinks); }

  // ---- the miniport ----
  // Creates the driver object \Driver\ubeth and runs entry through the I/O
  // manager; returns what DriverEntry returned.
  NTSTATUS LoadDriver(NTSTATUS (*entry)(PDRIVER_OBJECT, PUNICODE_STRING));
  PDRIVER_OBJECT DriverObject() const { return driver_; }
  bool MiniportRegistered() const { return registered_; }
  bool WrapperTerminated() const { return wrapper_terminated_; }
  const NDIS_MINIPORT_CHARACTERISTICS& Characteristics() const { return characteristics_; }
  // NDIS's own routine for a major function, as it filled the driver's table.
  PDRIVER_DISPATCH NdisDispatchRoutine(UCHAR major_function) const;
  // Requests that reached NDIS's own dispatch routines: (major, minor).
  const std::vector<std::pair<UCHAR, UCHAR>>& NdisDispatched() const { return ndis_dispatched_; }

  // ---- adapters ----
  struct AdapterSetup {
    PDEVICE_OBJECT physical_device = nullptr;  // NULL: NdisMGetDeviceProperty finds none
    EmuNdisConfiguration* configuration = nullptr;
    std::vector<NDIS_MEDIUM> media = {NdisMedium802_3};
  };
  // Creates the adapter's device object (over the physical device) and
  // calls Initialize at PASSIVE_LEVEL. The adapter stays listed whatever
  // the outcome; see InitializeStatus().
  EmuNdisAdapter& AddAdapter(const AdapterSetup& setup);
  size_t AdapterCount() const { return adapters_.size(); }
  EmuNdisAdapter& Adapter(size_t index) { return *adapters_[index]; }
  // The adapter behind a handle the miniport passed, or NULL (a violation
  // naming call is recorded).
  EmuNdisAdapter* Resolve(NDIS_HANDLE handle, const char* call);

  EmuWorld& World() { return world_; }
  EmuIoManager& Io() { return io_; }

 private:
  friend class EmuNdisAdapter;
  friend struct EmuNdisCalls;

  EmuWorld& world_;
  EmuIoManager& io_;
  bool fail_wrapper_ = false;
  bool fail_register_ = false;
  EmuTransferDataPolicy transfer_policy_ = EmuTransferDataPolicy::kLookahead;
  bool recording_ = true;
  ProtocolHook protocol_hook_;
  ProtocolSinks sinks_;
  EmuRandom protocol_random_;

  PDRIVER_OBJECT driver_ = nullptr;
  bool wrapper_open_ = false;
  bool wrapper_terminated_ = false;
  bool registered_ = false;
  NDIS_MINIPORT_CHARACTERISTICS characteristics_{};
  std::vector<std::pair<UCHAR, UCHAR>> ndis_dispatched_;
  std::vector<std::unique_ptr<EmuNdisAdapter>> adapters_;
};
