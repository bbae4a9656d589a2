// The emulated NDIS library: registration, adapters, the data path,
// requests, indications, and the checks NDIS makes of a miniport.
#include "emu/ndis_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The NDIS calls are free functions that carry no host pointer, so they find the host here. That
// allows one host at a time, which the constructor enforces.
EmuNdisHost* g_current_host = nullptr;

// Two six-byte addresses and the two-byte type field. Packet sizes in receive indications do not
// include it.
constexpr UINT kEthernetHeaderSize = 14;
// Used when the miniport passes 0 as its check-for-hang time.
constexpr UINT kDefaultCheckForHangSeconds = 2;
constexpr ULONG kDeviceTypePhysicalNetcard = 0x17;
// Fills a query's buffer before the call: what is still there afterwards
// was not written.
constexpr UCHAR kUnwritten = 0xCC;
// BytesWritten/BytesNeeded before the handler runs: a handler that never
// sets them is caught.
constexpr ULONG kUnset = 0xDEADBEEF;

// Raises to DISPATCH_LEVEL for the length of a handler call, as NDIS calls
// the deserialized miniport's handlers.
class AtDispatch {
 public:
  AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
  // Restoring in the destructor ties the raised level to a scope, so the callers' checks after the
  // closing brace already run at the old IRQL.
  ~AtDispatch() { KeLowerIrql(old_); }

 private:
  KIRQL old_;
};

// The one list of majors that NDIS takes over. Registration and NdisDispatchRoutine both consult
// it, so what is installed and what a test is told to expect cannot drift apart.
bool IsNdisMajor(UCHAR major) {
  switch (major) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_PNP:
    case IRP_MJ_POWER:
    case IRP_MJ_SYSTEM_CONTROL:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The NDIS library's calls and routines, with access to the host's books.
struct EmuNdisCalls {
  // The library's side of each NdisM* call, below.
  static void NdisInitializeWrapper(PNDIS_HANDLE wrapper_handle, PVOID system_specific1,
                                    PVOID /*system_specific2*/, PVOID /*system_specific3*/);
  static void NdisTerminateWrapper(NDIS_HANDLE wrapper_handle, PVOID);
  static NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE wrapper_handle,
                                           PNDIS_MINIPORT_CHARACTERISTICS characteristics,
                                           UINT characteristics_length);
  static void NdisMSetAttributesEx(NDIS_HANDLE miniport_adapter_handle,
                                   NDIS_HANDLE miniport_adapter_context,
                                   UINT check_for_hang_time_in_seconds, ULONG attribute_flags,
                                   NDIS_INTERFACE_TYPE adapter_type);
  static void NdisMGetDeviceProperty(NDIS_HANDLE miniport_adapter_handle,
                                     PDEVICE_OBJECT* physical_device_object,
                                     PDEVICE_OBJECT* functional_device_object,
                                     PDEVICE_OBJECT* next_device_object,
                                     PCM_RESOURCE_LIST* allocated_resources,
                                     PCM_RESOURCE_LIST* allocated_resources_translated);
  static void NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE miniport_handle,
                                                  PVOID shutdown_context,
                                                  ADAPTER_SHUTDOWN_HANDLER shutdown_handler);
  static void NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE miniport_handle);
  static void NdisMIndicateStatus(NDIS_HANDLE miniport_adapter_handle, NDIS_STATUS general_status,
                                  PVOID /*status_buffer*/, UINT /*status_buffer_size*/);
  static void NdisMIndicateStatusComplete(NDIS_HANDLE miniport_adapter_handle);
  static void NdisMEthIndicateReceive(NDIS_HANDLE miniport_adapter_handle,
                                      NDIS_HANDLE miniport_receive_context, PVOID header_buffer,
                                      UINT header_buffer_size, PVOID lookahead_buffer,
                                      UINT lookahead_buffer_size, UINT packet_size);
  static void NdisMEthIndicateReceiveComplete(NDIS_HANDLE miniport_adapter_handle);
  static void NdisMSendComplete(NDIS_HANDLE miniport_adapter_handle, PNDIS_PACKET packet,
                                NDIS_STATUS /*status*/);
  static void NdisMQueryInformationComplete(NDIS_HANDLE miniport_adapter_handle,
                                            NDIS_STATUS status);
  static void NdisMSetInformationComplete(NDIS_HANDLE miniport_adapter_handle, NDIS_STATUS status);

  // NDIS's own dispatch routine, installed in the miniport's driver object
  // for the majors IsNdisMajor names. It serves the adapters' device
  // objects; PnP, power and WMI requests go on down to the USB device.
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    EmuNdisHost& host = EmuNdisHost::Current();
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // Logged before the device is looked up, so requests for a foreign device object appear in the
    // record too.
    host.ndis_dispatched_.emplace_back(location->MajorFunction, location->MinorFunction);
    EmuNdisAdapter* adapter = nullptr;
    for (auto& a : host.adapters_)
      if (a->functional_device_ == device) adapter = a.get();
    // NDIS would take the device extension for its own adapter block.
    if (adapter == nullptr)
      host.world_.ReportViolation(
          "NDIS's dispatch routine got a device object that is none of its adapters' (major "
          "0x%02x): the miniport passed on a request for a device of its own",
          location->MajorFunction);
    // Stands for whatever is not handled below: device control, a foreign device, and PnP, power
    // or WMI requests when the adapter has no physical device.
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (adapter != nullptr) {
      switch (location->MajorFunction) {
        case IRP_MJ_PNP:
        case IRP_MJ_POWER:
        case IRP_MJ_SYSTEM_CONTROL:
          if (adapter->physical_device_ != nullptr) {
            // Skipping gives the lower driver this same stack location, so it sees the request
            // unchanged. The IRP then belongs to that driver, so this path must return at once and
            // not reach the completion below.
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(adapter->physical_device_, irp);
          }
          break;
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
        case IRP_MJ_CLEANUP:
          status = STATUS_SUCCESS;
          break;
        default:
          break;
      }
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  // The context is the adapter that AddAdapter gave to KeInitializeDpc.
  static void CheckForHangDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<EmuNdisAdapter*>(context)->RunCheckForHang();
  }

  // Scheduled by FinishRequest. By the time it runs, the queue may be empty or another request may
  // be outstanding; IssueNext tests for both and then does nothing.
  static void IssueQueuedRequest(void* context, void*) {
    static_cast<EmuNdisAdapter*>(context)->IssueNext();
  }

  // Common end of the query and set completions. The set flag says which of the two was called, so
  // a query completed through the set call is reported and stays outstanding.
  static void CompleteRequest(NDIS_HANDLE handle, NDIS_STATUS status, bool set, const char* call) {
    EmuNdisHost& host = EmuNdisHost::Current();
    EmuNdisAdapter* adapter = host.Resolve(handle, call);
    if (adapter == nullptr || !adapter->Accepting(call)) return;
    if (adapter->outstanding_ == EmuNdisAdapter::kNoRequest) {
      host.world_.ReportViolation(
          "%s with no request outstanding (completed twice, or never pended)", call);
      return;
    }
    EmuNdisRequest& request = adapter->requests_[adapter->outstanding_];
    if (request.set != set) {
      host.world_.ReportViolation("%s for a %s request", call, request.set ? "set" : "query");
      return;
    }
    // The handler is still on the stack and may yet write its byte counts or return a
    // contradictory status. So the status is only noted here, and IssueNext finishes the request
    // once the handler has returned.
    if (adapter->in_request_handler_) {
      if (adapter->completed_in_handler_) {
        host.world_.ReportViolation("%s twice for one request", call);
        return;
      }
      adapter->completed_in_handler_ = true;
      request.status = status;
      return;
    }
    // The ordinary pended case: the handler returned NDIS_STATUS_PENDING earlier and the request
    // ends now.
    adapter->FinishRequest(status);
  }

  // The bound protocols take the frame's data with TransferData: into a
  // chain of up to four buffers, in one or two calls split at random.
  static void TransferFrame(EmuNdisHost& host, EmuNdisAdapter& adapter, NDIS_HANDLE receive_context,
                            UINT packet_size, EmuNdisReceive* record) {
    const std::size_t header = record->frame.size();
    // Grown to full size before the data pointer is taken, because a later resize could move the
    // storage under the buffers that point into it.
    record->frame.resize(header + packet_size);
    UCHAR* data = record->frame.data() + header;
    EmuRandom& random = host.protocol_random_;
    const UINT split =
        random.Below(2) == 0 ? packet_size : static_cast<UINT>(random.Below(packet_size + 1));
    // Each row is an offset and a count. With 1500 bytes split at 600 the calls cover 0 to 599 and
    // 600 to 1499; with the split at 1500 the second row is empty and the next test drops it.
    const UINT pieces[2][2] = {{0, split}, {split, packet_size - split}};
    for (const auto& piece : pieces) {
      const UINT offset = piece[0];
      const UINT count = piece[1];
      // Only an empty piece at a nonzero offset is dropped. A split at 0 therefore makes a
      // zero-byte call first and then asks for the whole packet, which exercises the handler's
      // empty case.
      if (count == 0 && offset != 0) continue;
      NDIS_PACKET packet;
      NDIS_BUFFER buffers[4];
      EmuNdisPacketInit(&packet);
      const int chain = 1 + static_cast<int>(random.Below(4));
      UINT placed = 0;
      for (int i = 0; i < chain; ++i) {
        const UINT left = count - placed;
        // The last buffer takes all that is left, so the lengths add up to count exactly. Earlier
        // ones may come out empty, and the handler has to step over them.
        const UINT length =
            i + 1 == chain ? left
                           : static_cast<UINT>(random.Below(static_cast<std::uint64_t>(left) + 1));
        EmuNdisBufferInit(&buffers[i], data + offset + placed, length);
        EmuNdisChainBufferAtBack(&packet, &buffers[i]);
        placed += length;
      }
      // Starts at a value no handler is expected to report, so one that forgets to set it fails
      // the comparison with count.
      UINT transferred = kUnset;
      const NDIS_STATUS status = host.characteristics_.TransferDataHandler(
          &packet, &transferred, adapter.context_, receive_context, offset, count);
      // The packet and its buffers live on this stack frame, so the copy has to be finished when
      // the handler returns. NDIS_STATUS_PENDING is reported like a failure for that reason.
      if (status != NDIS_STATUS_SUCCESS || transferred != count) {
        host.world_.ReportViolation(
            "TransferData(offset %u, %u bytes) returned 0x%08x with %u bytes transferred", offset,
            count, static_cast<unsigned>(status), transferred);
      }
    }
    record->transferred = true;
  }
};

// ---- the host ---------------------------------------------------------------------------

EmuNdisHost::EmuNdisHost(EmuWorld& world, EmuIoManager& io)
    : world_(world), io_(io), protocol_random_(world.NewStream(0x4E444953)) {
  // Replacing the pointer would send the first host's adapters to the wrong books, so a second
  // host ends the program at once.
  if (g_current_host != nullptr) {
    std::fprintf(stderr, "emu: a second EmuNdisHost while one exists\n");
    std::abort();
  }
  g_current_host = this;
}

EmuNdisHost::~EmuNdisHost() {
  // Timers and DPCs are members of the adapters, so they are taken back before the adapters are
  // freed; otherwise one could fire into released memory. This is done only while a world exists.
  if (EmuWorld::Exists()) {
    for (auto& adapter : adapters_) {
      KeCancelTimer(&adapter->hang_timer_);
      KeRemoveQueueDpc(&adapter->hang_dpc_);
    }
  }
  g_current_host = nullptr;
}

// Every NDIS call passes through here first. Without a host there is nowhere to report a
// violation, hence the message and abort.
EmuNdisHost& EmuNdisHost::Current() {
  if (g_current_host == nullptr) {
    std::fprintf(stderr, "emu: NDIS call without an EmuNdisHost\n");
    std::abort();
  }
  return *g_current_host;
}

// driver_ is set before the entry routine runs, because that routine calls back into this library:
// NdisInitializeWrapper checks the driver object and NdisMRegisterMiniport writes its dispatch
// table.
NTSTATUS EmuNdisHost::LoadDriver(NTSTATUS (*entry)(PDRIVER_OBJECT, PUNICODE_STRING)) {
  driver_ = io_.CreateDriverObject(u"\\Driver\\ubeth");
  return io_.CallDriverEntry(driver_, entry,
                             u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ubeth");
}

// Tells a test which routine to expect in the driver object. The answer is null before
// registration and for majors NDIS leaves to the miniport.
PDRIVER_DISPATCH EmuNdisHost::NdisDispatchRoutine(UCHAR major_function) const {
  return registered_ && IsNdisMajor(major_function) ? EmuNdisCalls::Dispatch : nullptr;
}

// Compares addresses and never dereferences the handle, so a stale or random value is reported
// instead of followed. Adapters that failed or were halted stay in the list and still resolve;
// Accepting is what turns their calls away.
EmuNdisAdapter* EmuNdisHost::Resolve(NDIS_HANDLE handle, const char* call) {
  for (auto& adapter : adapters_)
    if (adapter.get() == handle) return adapter.get();
  world_.ReportViolation("%s with a handle NDIS never gave out", call);
  return nullptr;
}

// Plays the part of NDIS bringing up one adapter: it creates the device object, runs Initialize,
// checks what came back and starts the hang timer. A reference is returned in each case, so
// callers learn of failure from the adapter's state.
EmuNdisAdapter& EmuNdisHost::AddAdapter(const AdapterSetup& setup) {
  // Held by unique_ptr so that the adapter keeps its address when the list grows. That address is
  // the miniport's handle, the DPC context and the content of the device extension.
  adapters_.push_back(std::unique_ptr<EmuNdisAdapter>(new EmuNdisAdapter(*this)));
  EmuNdisAdapter& adapter = *adapters_.back();
  // Without a registration there are no characteristics, and so no InitializeHandler to call.
  if (!registered_) {
    world_.ReportViolation("an adapter added before the miniport registered");
    adapter.state_ = EmuNdisAdapter::State::kFailed;
    return adapter;
  }
  adapter.physical_device_ = setup.physical_device;
  PDEVICE_OBJECT fdo = nullptr;
  if (IoCreateDevice(driver_, sizeof(EmuNdisAdapter*), nullptr, kDeviceTypePhysicalNetcard, 0,
                     FALSE, &fdo) != STATUS_SUCCESS) {
    world_.ReportViolation("the adapter's device object could not be created");
    adapter.state_ = EmuNdisAdapter::State::kFailed;
    return adapter;
  }
  *static_cast<EmuNdisAdapter**>(fdo->DeviceExtension) = &adapter;
  // One stack location more than the device below needs, so that an IRP sized for this device has
  // enough for the whole stack. With nothing below, a single location will do.
  fdo->StackSize = static_cast<CCHAR>(
      setup.physical_device != nullptr ? setup.physical_device->StackSize + 1 : 1);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  adapter.functional_device_ = fdo;

  // A copy, because the handler is given a writable array.
  std::vector<NDIS_MEDIUM> media = setup.media;
  NDIS_STATUS open_error = kUnset;
  UINT selected = kUnset;
  // The adapter's own address goes in as its handle. state_ becomes kRunning only after this
  // returns, so completions and indications made from inside Initialize are rejected by Accepting.
  const NDIS_STATUS status = characteristics_.InitializeHandler(
      &open_error, &selected, media.data(), static_cast<UINT>(media.size()), &adapter,
      setup.configuration != nullptr ? setup.configuration->AsWrapperContext() : nullptr);
  adapter.initialize_status_ = status;
  adapter.open_error_status_ = open_error;
  adapter.selected_medium_ = selected;
  // Checked whether or not Initialize succeeded, since the miniport must close its configuration
  // on the error paths too.
  if (setup.configuration != nullptr && setup.configuration->OpenHandles() != 0)
    world_.ReportViolation("Initialize left %d configuration handle(s) open",
                           setup.configuration->OpenHandles());
  if (status == NDIS_STATUS_PENDING)
    world_.ReportViolation("Initialize returned NDIS_STATUS_PENDING");
  // NDIS_STATUS_PENDING lands here as well and is treated as a failure after being reported.
  if (status != NDIS_STATUS_SUCCESS) {
    adapter.state_ = EmuNdisAdapter::State::kFailed;
    if (adapter.shutdown_handler_ != nullptr)
      world_.ReportViolation("a failed Initialize left its shutdown handler registered");
    // Pairs with IoCreateDevice above. Clearing the pointer afterwards keeps Dispatch from
    // matching a deleted device.
    IoDeleteDevice(fdo);
    adapter.functional_device_ = nullptr;
    return adapter;
  }
  if (!adapter.attributes_set_)
    world_.ReportViolation("Initialize succeeded without NdisMSetAttributesEx");
  // Valid indexes run from 0 to size minus one. This also catches a handler that never chose a
  // medium, because the index still holds its starting value.
  if (selected >= media.size())
    world_.ReportViolation("Initialize selected medium index %u of %zu", selected, media.size());
  adapter.state_ = EmuNdisAdapter::State::kRunning;

  const UINT seconds = adapter.check_for_hang_seconds_ != 0 ? adapter.check_for_hang_seconds_
                                                            : kDefaultCheckForHangSeconds;
  KeInitializeTimerEx(&adapter.hang_timer_, NotificationTimer);
  KeInitializeDpc(&adapter.hang_dpc_, EmuNdisCalls::CheckForHangDpc, &adapter);
  LARGE_INTEGER due;
  // A negative due time is relative to now. The period is in milliseconds, so the default of 2
  // seconds gives a first check after 2 s and then one every 2000 ms.
  due.QuadPart = -EmuSeconds(seconds);
  KeSetTimerEx(&adapter.hang_timer_, due, static_cast<LONG>(seconds * 1000), &adapter.hang_dpc_);
  return adapter;
}

// ---- an adapter ---------------------------------------------------------------------------

bool EmuNdisAdapter::Accepting(const char* call) const {
  // kHalting counts as accepting because a miniport completes its remaining sends from inside its
  // Halt handler. The other states are reported under the name of the call.
  if (state_ == State::kRunning || state_ == State::kHalting) return true;
  host_.world_.ReportViolation(
      "%s from an adapter that is not running (before Initialize returned, after it failed, or "
      "after Halt returned)",
      call);
  return false;
}

// Hands one packet to the miniport and returns its status. A pended packet keeps its record in
// sends_ until NdisMSendComplete; any other result removes the record here.
NDIS_STATUS EmuNdisAdapter::Send(PNDIS_PACKET packet) {
  EmuWorld& world = host_.world_;
  if (state_ != State::kRunning) {
    world.ReportViolation("the test sent a packet to an adapter that is not running");
    return NDIS_STATUS_FAILURE;
  }
  for (const SendRecord& r : sends_)
    if (r.packet == packet) world.ReportViolation("a packet sent again while still pending");
  // Recorded before the handler runs, so that a completion made from inside Send finds the packet.
  sends_.push_back(SendRecord{packet, true, false});
  NDIS_STATUS status;
  {
    AtDispatch irql;
    status = host_.characteristics_.SendHandler(context_, packet, 0);
  }
  // Looked up again because the handler may have completed other packets, and their removal moves
  // records about. This one stays, since a completion during the call only marks it.
  auto it = std::find_if(sends_.begin(), sends_.end(),
                         [packet](const SendRecord& r) { return r.packet == packet; });
  it->in_call = false;
  const bool completed = it->completed;
  // The packet is finished either by the returned status or by a completion during the call, but
  // it must not be both.
  if (status != NDIS_STATUS_PENDING || completed) {
    if (status != NDIS_STATUS_PENDING && completed)
      world.ReportViolation("NdisMSendComplete for a packet whose Send returned 0x%08x",
                            static_cast<unsigned>(status));
    *it = sends_.back();
    // The last record was copied over the finished one, so removal is cheap but sends_ does not
    // keep sending order.
    sends_.pop_back();
  }
  return status;
}

// Skips records that were completed during a Send call still on the stack, since those only wait
// for Send to drop them.
size_t EmuNdisAdapter::PendingSends() const {
  size_t pending = 0;
  for (const SendRecord& r : sends_)
    if (!r.completed) ++pending;
  return pending;
}

// Queues a query and tries to issue it at once. If nothing else is outstanding the handler runs
// before this returns, and the request may already be done.
EmuNdisRequestId EmuNdisAdapter::StartQuery(NDIS_OID oid, ULONG length) {
  EmuNdisRequest request;
  request.oid = oid;
  request.length = length;
  requests_.push_back(std::move(request));
  queued_.push_back(requests_.size() - 1);
  IssueNext();
  return requests_.size() - 1;
}

// Same path as StartQuery, but the data is kept in the request. The handler later gets a copy, so
// its writes to the buffer do not change the recorded input.
EmuNdisRequestId EmuNdisAdapter::StartSet(NDIS_OID oid, const std::vector<UCHAR>& data) {
  EmuNdisRequest request;
  request.set = true;
  request.oid = oid;
  request.length = static_cast<ULONG>(data.size());
  request.input = data;
  requests_.push_back(std::move(request));
  queued_.push_back(requests_.size() - 1);
  IssueNext();
  return requests_.size() - 1;
}

void EmuNdisAdapter::IssueNext() {
  EmuWorld& world = host_.world_;
  // One request is outstanding at a time. A request that ends synchronously lets the loop take the
  // next one, while a pended one leaves outstanding_ set and stops it. Requests also stay queued
  // while the adapter is not running.
  while (outstanding_ == kNoRequest && !queued_.empty() && state_ == State::kRunning) {
    outstanding_ = queued_.front();
    queued_.pop_front();
    EmuNdisRequest& request = requests_[outstanding_];
    // Exactly as long as the request says: a write past it is an overflow
    // the sanitizer reports.
    request_buffer_.reset(new UCHAR[request.length]);
    if (request.set) {
      // An empty set still passes a buffer pointer, but the copy is skipped because data() of an
      // empty vector may be null.
      if (request.length != 0)
        std::memcpy(request_buffer_.get(), request.input.data(), request.length);
    } else {
      std::memset(request_buffer_.get(), kUnwritten, request.length);
    }
    // The counters are members and not locals because a pended handler keeps their addresses and
    // may write them after this function has returned.
    request_bytes_done_ = kUnset;
    request_bytes_needed_ = kUnset;
    // Set before the call so that CompleteRequest can tell a completion made inside the handler
    // from a later one.
    in_request_handler_ = true;
    completed_in_handler_ = false;
    NDIS_STATUS status;
    {
      AtDispatch irql;
      status = request.set ? host_.characteristics_.SetInformationHandler(
                                 context_, request.oid, request_buffer_.get(), request.length,
                                 &request_bytes_done_, &request_bytes_needed_)
                           : host_.characteristics_.QueryInformationHandler(
                                 context_, request.oid, request_buffer_.get(), request.length,
                                 &request_bytes_done_, &request_bytes_needed_);
    }
    in_request_handler_ = false;
    if (status == NDIS_STATUS_PENDING) {
      request.pended = true;
      // Completing inside the handler and then returning NDIS_STATUS_PENDING is legal. The status
      // given to the completion call is the one that counts.
      if (completed_in_handler_) FinishRequest(request.status);
    } else {
      if (completed_in_handler_)
        world.ReportViolation("a request completed inside its handler, which returned 0x%08x",
                              static_cast<unsigned>(status));
      // When the handler returned a final status, that status is used even if a completion inside
      // it named another.
      FinishRequest(status);
    }
  }
}

// Ends the outstanding request: checks the miniport's byte counts, stores the result, then frees
// the slot for the next request. It must run only while a request is outstanding, because
// outstanding_ is its index.
void EmuNdisAdapter::FinishRequest(NDIS_STATUS status) {
  EmuWorld& world = host_.world_;
  EmuNdisRequest& request = requests_[outstanding_];
  request.status = status;
  request.bytes_done = request_bytes_done_;
  request.bytes_needed = request_bytes_needed_;
  const char* kind = request.set ? "set" : "query";
  // Comes first because the later checks would take the starting value for a huge byte count. For
  // the same reason the second test keeps the scan and the copy below inside the buffer.
  if (request_bytes_done_ == kUnset || request_bytes_needed_ == kUnset) {
    world.ReportViolation("%s of OID 0x%08x ended without setting BytesWritten/BytesNeeded", kind,
                          request.oid);
  } else if (request_bytes_done_ > request.length) {
    world.ReportViolation("%s of OID 0x%08x reports %u bytes done of a %u-byte buffer", kind,
                          request.oid, request_bytes_done_, request.length);
  } else if (!request.set) {
    // A failed query counts as having written nothing, so its whole buffer must still hold the
    // fill pattern.
    const ULONG written = status == NDIS_STATUS_SUCCESS ? request_bytes_done_ : 0;
    if (status != NDIS_STATUS_SUCCESS && request_bytes_done_ != 0)
      world.ReportViolation("query of OID 0x%08x failed with 0x%08x but reports %u bytes written",
                            request.oid, static_cast<unsigned>(status), request_bytes_done_);
    // If a 64-byte query reports 6 bytes, bytes 6 to 63 must be untouched. Only the first changed
    // byte is reported, to avoid a line for each one.
    for (ULONG i = written; i < request.length; ++i) {
      if (request_buffer_[i] != kUnwritten) {
        world.ReportViolation("query of OID 0x%08x wrote byte %u beyond the %u bytes it reports",
                              request.oid, i, written);
        break;
      }
    }
    // Too short only makes sense if more is needed than was given: for a 4-byte buffer, 6 bytes
    // needed is consistent and 4 is not.
    if (status == NDIS_STATUS_BUFFER_TOO_SHORT && request_bytes_needed_ <= request.length)
      world.ReportViolation("query of OID 0x%08x: too short, yet %u bytes needed fit the %u given",
                            request.oid, request_bytes_needed_, request.length);
    request.output.assign(request_buffer_.get(), request_buffer_.get() + written);
  }
  request.done = true;
  // The buffer is released as soon as the request ends, so a miniport that writes to it after
  // completing touches freed memory, which a sanitizer can catch.
  request_buffer_.reset();
  outstanding_ = kNoRequest;
  // NDIS hands down the next request from its own context, not from inside
  // the miniport's completion call.
  if (!queued_.empty())
    world.Scheduler().ScheduleAfter(0, DISPATCH_LEVEL, EmuNdisCalls::IssueQueuedRequest, this,
                                    nullptr, "ndis request");
}

// Runs the scheduler until the request is done or the limit, counted from now, has passed. On a
// timeout the result comes back with done still false, and the request stays in the books, so it
// can hold up later ones.
EmuNdisRequest EmuNdisAdapter::Query(NDIS_OID oid, ULONG length, EmuTime limit) {
  const EmuNdisRequestId id = StartQuery(oid, length);
  EmuScheduler& scheduler = host_.world_.Scheduler();
  if (!scheduler.RunUntil([&] { return requests_[id].done; }, scheduler.Now() + limit))
    host_.world_.ReportViolation("query of OID 0x%08x not completed in time", oid);
  return requests_[id];
}

EmuNdisRequest EmuNdisAdapter::Set(NDIS_OID oid, const std::vector<UCHAR>& data, EmuTime limit) {
  const EmuNdisRequestId id = StartSet(oid, data);
  EmuScheduler& scheduler = host_.world_.Scheduler();
  // The condition looks the request up by index each time, so it does not depend on a reference
  // staying valid while other requests are added.
  if (!scheduler.RunUntil([&] { return requests_[id].done; }, scheduler.Now() + limit))
    host_.world_.ReportViolation("set of OID 0x%08x not completed in time", oid);
  return requests_[id];
}

EmuNdisRequest EmuNdisAdapter::SetUlong(NDIS_OID oid, ULONG value, EmuTime limit) {
  std::vector<UCHAR> bytes(4);
  // Lowest byte first, whatever the byte order of the machine running the test: 0x12345678 becomes
  // 78 56 34 12.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<UCHAR>(value >> (8 * i));
  return Set(oid, bytes, limit);
}

NDIS_STATUS EmuNdisAdapter::Reset(BOOLEAN* addressing_reset) {
  if (state_ != State::kRunning) {
    host_.world_.ReportViolation("the test reset an adapter that is not running");
    return NDIS_STATUS_FAILURE;
  }
  // Neither TRUE nor FALSE, so a test can see when the handler left the flag alone.
  BOOLEAN addressing = 0xAA;
  NDIS_STATUS status;
  {
    AtDispatch irql;
    status = host_.characteristics_.ResetHandler(&addressing, context_);
  }
  if (status == NDIS_STATUS_PENDING)
    host_.world_.ReportViolation("Reset pended; this library has no NdisMResetComplete");
  // Callers that do not care about the flag may pass null.
  if (addressing_reset != nullptr) *addressing_reset = addressing;
  return status;
}

// Runs from the timer's DPC, which is already at DISPATCH_LEVEL, so the handler calls need no
// AtDispatch here. CheckForHangHandler is optional at registration, hence the null test.
void EmuNdisAdapter::RunCheckForHang() {
  if (state_ != State::kRunning || host_.characteristics_.CheckForHangHandler == nullptr) return;
  ++check_for_hang_calls_;
  if (host_.characteristics_.CheckForHangHandler(context_)) {
    // NDIS resets an adapter that says it hangs.
    BOOLEAN addressing;
    // Called directly and not through Reset, whose checks are meant for resets that a test asks
    // for. The result and the flag are dropped.
    host_.characteristics_.ResetHandler(&addressing, context_);
  }
}

// Returns false when no handler is registered. The adapter's state and the registration stay as
// they are, so Halt can still follow.
bool EmuNdisAdapter::Shutdown() {
  if (shutdown_handler_ == nullptr) return false;
  shutdown_handler_(shutdown_context_);
  return true;
}

// Takes a running adapter down in a fixed order: drain the requests, stop the hang check, call the
// miniport, then check what it left behind.
void EmuNdisAdapter::Halt() {
  EmuWorld& world = host_.world_;
  if (state_ != State::kRunning) {
    world.ReportViolation("the test halted an adapter that is not running");
    return;
  }
  EmuScheduler& scheduler = world.Scheduler();
  // The wait comes while the state is still kRunning, because IssueNext hands down queued requests
  // in that state only. The hang check also keeps running meanwhile.
  if (!scheduler.RunUntil([this] { return RequestsIdle(); }, scheduler.Now() + EmuSeconds(30)))
    world.ReportViolation("a request was still outstanding 30 s after Halt was due");
  KeCancelTimer(&hang_timer_);
  // Cancelling the timer does not recall a DPC that has already been queued, so that is removed
  // separately. Otherwise a hang check could follow the Halt.
  KeRemoveQueueDpc(&hang_dpc_);
  // From here Send and IssueNext refuse new work, while completions from the miniport still pass
  // Accepting.
  state_ = State::kHalting;
  host_.characteristics_.HaltHandler(context_);
  state_ = State::kHalted;
  if (world.Irql() != PASSIVE_LEVEL)
    world.ReportViolation("Halt returned at IRQL %d", world.Irql());
  // Checked after the handler, which was the miniport's last chance to complete them: any call
  // after this point is rejected.
  if (PendingSends() != 0)
    world.ReportViolation("Halt returned with %zu send(s) never completed", PendingSends());
  if (shutdown_handler_ != nullptr)
    world.ReportViolation("Halt returned with the shutdown handler still registered");
  if (status_open_) world.ReportViolation("a status indication was never completed");
  // Deleted last, so the device object is still there for whatever the Halt handler does with it.
  IoDeleteDevice(functional_device_);
  functional_device_ = nullptr;
}

// ---- the NDIS calls of the miniport ----------------------------------------------------------

void EmuNdisCalls::NdisInitializeWrapper(PNDIS_HANDLE wrapper_handle, PVOID system_specific1,
                                         PVOID /*system_specific2*/, PVOID /*system_specific3*/) {
  // The out handle is cleared first, so the fail_wrapper_ knob shows itself to the miniport as a
  // null handle. A wrong driver object is reported, but the wrapper still opens.
  EmuNdisHost& host = EmuNdisHost::Current();
  *wrapper_handle = nullptr;
  if (system_specific1 != host.DriverObject())
    host.World().ReportViolation("NdisInitializeWrapper with another driver object");
  if (host.fail_wrapper_) return;
  host.wrapper_open_ = true;
  *wrapper_handle = &host;
}

// Closes the wrapper handle, after which NdisMRegisterMiniport refuses it. An earlier registration
// is not undone here.
void EmuNdisCalls::NdisTerminateWrapper(NDIS_HANDLE wrapper_handle, PVOID) {
  EmuNdisHost& host = EmuNdisHost::Current();
  if (wrapper_handle != &host || !host.wrapper_open_) {
    host.World().ReportViolation("NdisTerminateWrapper with a handle that is not open");
    return;
  }
  host.wrapper_open_ = false;
  host.wrapper_terminated_ = true;
}

NDIS_STATUS EmuNdisCalls::NdisMRegisterMiniport(NDIS_HANDLE wrapper_handle,
                                                PNDIS_MINIPORT_CHARACTERISTICS characteristics,
                                                UINT characteristics_length) {
  EmuNdisHost& host = EmuNdisHost::Current();
  if (wrapper_handle != &host || !host.wrapper_open_) {
    host.World().ReportViolation("NdisMRegisterMiniport with a handle that is not open");
    return NDIS_STATUS_FAILURE;
  }
  // The length comes before any field is read, since a shorter structure may end before the
  // handlers tested below.
  if (characteristics_length < sizeof(NDIS_MINIPORT_CHARACTERISTICS))
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  if (characteristics->MajorNdisVersion != 5 || characteristics->MinorNdisVersion != 0)
    return NDIS_STATUS_BAD_VERSION;
  const NDIS_MINIPORT_CHARACTERISTICS& c = *characteristics;
  // Send may be given in either form, as one packet at a time or as an array. TransferData and
  // CheckForHang are not required here; the places that use them test for null.
  if (c.InitializeHandler == nullptr || c.HaltHandler == nullptr ||
      c.QueryInformationHandler == nullptr || c.SetInformationHandler == nullptr ||
      c.ResetHandler == nullptr || (c.SendHandler == nullptr && c.SendPacketsHandler == nullptr)) {
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  }
  // The failure knob comes after the checks, so bad characteristics still get their own status
  // while it is set.
  if (host.fail_register_) return NDIS_STATUS_FAILURE;
  // Copied, so the miniport may build the structure on its stack.
  host.characteristics_ = c;
  host.registered_ = true;
  // Majors outside the list keep whatever the driver put there. Those in it are overwritten, so a
  // miniport that wants to see them first must install its own routine after registering.
  for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
    if (IsNdisMajor(major)) host.driver_->MajorFunction[major] = EmuNdisCalls::Dispatch;
  }
  return NDIS_STATUS_SUCCESS;
}

void EmuNdisCalls::NdisMSetAttributesEx(NDIS_HANDLE miniport_adapter_handle,
                                        NDIS_HANDLE miniport_adapter_context,
                                        UINT check_for_hang_time_in_seconds, ULONG attribute_flags,
                                        NDIS_INTERFACE_TYPE adapter_type) {
  EmuNdisHost& host = EmuNdisHost::Current();
  EmuNdisAdapter* adapter = host.Resolve(miniport_adapter_handle, "NdisMSetAttributesEx");
  if (adapter == nullptr) return;
  // Allowed once, and only during Initialize, because AddAdapter reads the hang time right after
  // the handler returns.
  if (adapter->state_ != EmuNdisAdapter::State::kInitializing || adapter->attributes_set_) {
    host.World().ReportViolation("NdisMSetAttributesEx outside Initialize, or twice");
    return;
  }
  adapter->attributes_set_ = true;
  // The miniport's own pointer, passed back as the context in later handler calls such as Send,
  // Reset and Halt.
  adapter->context_ = miniport_adapter_context;
  adapter->check_for_hang_seconds_ = check_for_hang_time_in_seconds;
  adapter->attribute_flags_ = attribute_flags;
  adapter->interface_type_ = adapter_type;
}

void EmuNdisCalls::NdisMGetDeviceProperty(NDIS_HANDLE miniport_adapter_handle,
                                          PDEVICE_OBJECT* physical_device_object,
                                          PDEVICE_OBJECT* functional_device_object,
                                          PDEVICE_OBJECT* next_device_object,
                                          PCM_RESOURCE_LIST* allocated_resources,
                                          PCM_RESOURCE_LIST* allocated_resources_translated) {
  EmuNdisHost& host = EmuNdisHost::Current();
  EmuNdisAdapter* adapter = host.Resolve(miniport_adapter_handle, "NdisMGetDeviceProperty");
  if (adapter == nullptr) return;
  // Each out pointer may be null when the caller does not want that item. If the handle does not
  // resolve, none of them is written.
  if (physical_device_object != nullptr) *physical_device_object = adapter->physical_device_;
  if (functional_device_object != nullptr) *functional_device_object = adapter->functional_device_;
  // The next lower device is the physical device itself, as nothing sits between the two in this
  // stack.
  if (next_device_object != nullptr) *next_device_object = adapter->physical_device_;
  // No hardware resources are assigned, so both lists are null.
  if (allocated_resources != nullptr) *allocated_resources = nullptr;
  if (allocated_resources_translated != nullptr) *allocated_resources_translated = nullptr;
}

void EmuNdisCalls::NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE miniport_handle,
                                                       PVOID shutdown_context,
                                                       ADAPTER_SHUTDOWN_HANDLER shutdown_handler) {
  EmuNdisHost& host = EmuNdisHost::Current();
  EmuNdisAdapter* adapter = host.Resolve(miniport_handle, "NdisMRegisterAdapterShutdownHandler");
  if (adapter == nullptr) return;
  // A second registration replaces the first. The state is not checked, so this works during
  // Initialize, where a miniport normally calls it.
  adapter->shutdown_handler_ = shutdown_handler;
  adapter->shutdown_context_ = shutdown_context;
}

void EmuNdisCalls::NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE miniport_handle) {
  EmuNdisHost& host = EmuNdisHost::Current();
  EmuNdisAdapter* adapter = host.Resolve(miniport_handle, "NdisMDeregisterAdapterShutdownHandler");
  if (adapter == nullptr) return;
  // Needed before Halt returns and before Initialize fails, since both report a handler that is
  // still set.
  adapter->shutdown_handler_ = nullptr;
  adapter->shutdown_context_ = nullptr;
}

void EmuNdisCalls::NdisMIndicateStatus(NDIS_HANDLE miniport_adapter_handle,
                                       NDIS_STATUS general_status, PVOID /*status_buffer*/,
                                       UINT /*status_buffer_size*/) {
  EmuNdisHost& host = EmuNdisHost::Current();
  EmuNdisAdapter* adapter = host.Resolve(miniport_adapter_handle, "NdisMIndicateStatus");
  if (adapter == nullptr || !adapter->Accepting("NdisMIndicateStatus")) return;
  if (host.World().Irql() > DISPATCH_LEVEL)
    host.World().ReportViolation("NdisMIndicateStatus above DISPATCH_LEVEL");
  adapter->status_indications_.push_back(general_status);
  // Stays set until NdisMIndicateStatusComplete. Several indications may share one completion, and
  // Halt reports a flag still set at the end.
  adapter->status_open_ = true;
  if (host.sinks_.status) host.sinks_.status(*adapter, general_status);
}

void EmuNdisCalls::NdisMIndicateStatusComplete(NDIS_HANDLE miniport_adapter_handle) {
  EmuNdisHost& host = EmuNdisHost::Current();
  EmuNdisAdapter* adapter = host.Resolve(miniport_adapter_handle, "NdisMIndicateStatusComplete");
  if (adapter == nullptr || !adapter->Accepting("NdisMIndicateStatusComplete")) return;
  adapter->status_open_ = false;
}

// Checks one received frame, then passes it to the receive sink, the recording and the protocol
// hook. A full 1514-byte frame arrives as a 14-byte header with a packet size of 1500, and if the
// lookahead is 1500 too, no TransferData call is needed.
void EmuNdisCalls::NdisMEthIndicateReceive(NDIS_HANDLE miniport_adapter_handle,
                                           NDIS_HANDLE miniport_receive_context,
                                           PVOID header_buffer, UINT header_buffer_size,
                                           PVOID lookahead_buffer, UINT lookahead_buffer_size,
                                           UINT packet_size) {
  EmuNdisHost& host = EmuNdisHost::Current();
  EmuWorld& world = host.World();
  EmuNdisAdapter* adapter = host.Resolve(miniport_adapter_handle, "NdisMEthIndicateReceive");
  if (adapter == nullptr || !adapter->Accepting("NdisMEthIndicateReceive")) return;
  if (world.Irql() != DISPATCH_LEVEL)
    world.ReportViolation("NdisMEthIndicateReceive at IRQL %d", world.Irql());
  // Bad arguments return before indicating_ is set, so a rejected call does not make the next one
  // look nested.
  if (header_buffer_size != kEthernetHeaderSize || header_buffer == nullptr) {
    world.ReportViolation("NdisMEthIndicateReceive with a %u-byte header", header_buffer_size);
    return;
  }
  if (lookahead_buffer_size > packet_size ||
      (lookahead_buffer_size != 0 && lookahead_buffer == nullptr)) {
    world.ReportViolation("NdisMEthIndicateReceive with %u lookahead bytes of a %u-byte packet",
                          lookahead_buffer_size, packet_size);
    return;
  }
  if (adapter->indicating_) world.ReportViolation("receive indications nested");
  adapter->indicating_ = true;
  ++adapter->receive_indications_;
  adapter->receive_bytes_ += header_buffer_size + packet_size;
  // A lookahead shorter than the packet leaves TransferData as the only way to the rest. The
  // kAlways policy takes that path for complete lookaheads as well, to exercise the handler.
  const bool transfer = host.transfer_policy_ == EmuTransferDataPolicy::kAlways ||
                        lookahead_buffer_size < packet_size;
  const bool sink = static_cast<bool>(host.sinks_.receive);
  if (sink && !transfer) {
    // The whole frame is in hand: header and lookahead, both the miniport's
    // buffers, passed on without a copy.
    UCHAR frame[kEthernetHeaderSize + 1600];
    if (lookahead_buffer_size <= sizeof frame - header_buffer_size) {
      std::memcpy(frame, header_buffer, header_buffer_size);
      if (lookahead_buffer_size != 0)
        std::memcpy(frame + header_buffer_size, lookahead_buffer, lookahead_buffer_size);
      host.sinks_.receive(*adapter, frame, header_buffer_size + lookahead_buffer_size);
    }
  }
  // A transfer needs the record even when nothing is being recorded, because its frame is the
  // storage that the data is copied into.
  if (host.recording_ || transfer) {
    EmuNdisReceive record;
    record.header_size = header_buffer_size;
    record.lookahead_size = lookahead_buffer_size;
    record.packet_size = packet_size;
    const auto* header = static_cast<const UCHAR*>(header_buffer);
    record.frame.assign(header, header + header_buffer_size);
    if (transfer) {
      if (host.characteristics_.TransferDataHandler == nullptr) {
        world.ReportViolation("a short lookahead from a miniport without TransferData");
      } else {
        EmuNdisCalls::TransferFrame(host, *adapter, miniport_receive_context, packet_size, &record);
        // The lookahead has to be the start of the packet data, so both routes must give the same
        // bytes. The size test keeps a null lookahead away from memcmp.
        if (lookahead_buffer_size != 0 &&
            std::memcmp(record.frame.data() + header_buffer_size, lookahead_buffer,
                        lookahead_buffer_size) != 0) {
          world.ReportViolation("TransferData gave other bytes than the lookahead");
        }
      }
    } else {
      const auto* lookahead = static_cast<const UCHAR*>(lookahead_buffer);
      record.frame.insert(record.frame.end(), lookahead, lookahead + lookahead_buffer_size);
    }
    // Frames that needed no transfer went to the sink above, so this covers just the other case.
    if (sink && transfer)
      host.sinks_.receive(*adapter, record.frame.data(), static_cast<UINT>(record.frame.size()));
    // Moved away last, because the sink call above still reads the record's frame.
    if (host.recording_) adapter->receives_.push_back(std::move(record));
  }
  // Runs while indicating_ is still set, so the hook can use the receive context as a bound
  // protocol would, and an indication it provokes is reported as nested.
  if (host.protocol_hook_) host.protocol_hook_(*adapter, miniport_receive_context, packet_size);
  adapter->indicating_ = false;
}

void EmuNdisCalls::NdisMEthIndicateReceiveComplete(NDIS_HANDLE miniport_adapter_handle) {
  EmuNdisHost& host = EmuNdisHost::Current();
  EmuNdisAdapter* adapter =
      host.Resolve(miniport_adapter_handle, "NdisMEthIndicateReceiveComplete");
  if (adapter == nullptr) return;
  // Called for its report alone: there is nothing to update, so the result is not used.
  adapter->Accepting("NdisMEthIndicateReceiveComplete");
}

void EmuNdisCalls::NdisMSendComplete(NDIS_HANDLE miniport_adapter_handle, PNDIS_PACKET packet,
                                     NDIS_STATUS status) {
  EmuNdisHost& host = EmuNdisHost::Current();
  EmuNdisAdapter* adapter = host.Resolve(miniport_adapter_handle, "NdisMSendComplete");
  if (adapter == nullptr || !adapter->Accepting("NdisMSendComplete")) return;
  auto& sends = adapter->sends_;
  // Records already marked complete are passed over, which is how a second completion during the
  // same Send call is noticed.
  auto it = std::find_if(sends.begin(), sends.end(), [packet](const EmuNdisAdapter::SendRecord& r) {
    return r.packet == packet && !r.completed;
  });
  if (it == sends.end()) {
    host.World().ReportViolation("NdisMSendComplete for a packet that is not pending (or twice)");
    return;
  }
  ++adapter->completed_sends_;
  if (host.recording_) adapter->send_completions_.push_back(packet);
  // Send is still on the stack and will look for this record, so it is only marked here. Outside
  // that call it is removed at once.
  if (it->in_call) {
    it->completed = true;
  } else {
    *it = sends.back();
    sends.pop_back();
  }
  // Last: the protocol may hand the packet to Send again at once.
  if (host.sinks_.send_complete) host.sinks_.send_complete(*adapter, packet, status);
}

// This and the set version differ only in the flag given to CompleteRequest, which compares it
// with the kind of request outstanding.
void EmuNdisCalls::NdisMQueryInformationComplete(NDIS_HANDLE miniport_adapter_handle,
                                                 NDIS_STATUS status) {
  EmuNdisCalls::CompleteRequest(miniport_adapter_handle, status, false,
                                "NdisMQueryInformationComplete");
}

void EmuNdisCalls::NdisMSetInformationComplete(NDIS_HANDLE miniport_adapter_handle,
                                               NDIS_STATUS status) {
  EmuNdisCalls::CompleteRequest(miniport_adapter_handle, status, true,
                                "NdisMSetInformationComplete");
}

// From here on are the global functions a miniport links against. Each forwards its arguments to
// the EmuNdisCalls member of the same name, where the checks and the access to the books are, so
// behaviour is changed there and not here.
void NdisInitializeWrapper(PNDIS_HANDLE wrapper_handle, PVOID system_specific1,
                           PVOID system_specific2, PVOID system_specific3) {
  EmuNdisCalls::NdisInitializeWrapper(wrapper_handle, system_specific1, system_specific2,
                                      system_specific3);
}

void NdisTerminateWrapper(NDIS_HANDLE wrapper_handle, PVOID arg1) {
  EmuNdisCalls::NdisTerminateWrapper(wrapper_handle, arg1);
}

NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE wrapper_handle,
                                  PNDIS_MINIPORT_CHARACTERISTICS characteristics,
                                  UINT characteristics_length) {
  return EmuNdisCalls::NdisMRegisterMiniport(wrapper_handle, characteristics,
                                             characteristics_length);
}

void NdisMSetAttributesEx(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE miniport_adapter_context,
                          UINT check_for_hang_time_in_seconds, ULONG attribute_flags,
                          NDIS_INTERFACE_TYPE adapter_type) {
  EmuNdisCalls::NdisMSetAttributesEx(miniport_adapter_handle, miniport_adapter_context,
                                     check_for_hang_time_in_seconds, attribute_flags, adapter_type);
}

void NdisMGetDeviceProperty(NDIS_HANDLE miniport_adapter_handle,
                            PDEVICE_OBJECT* physical_device_object,
                            PDEVICE_OBJECT* functional_device_object,
                            PDEVICE_OBJECT* next_device_object,
                            PCM_RESOURCE_LIST* allocated_resources,
                            PCM_RESOURCE_LIST* allocated_resources_translated) {
  EmuNdisCalls::NdisMGetDeviceProperty(miniport_adapter_handle, physical_device_object,
                                       functional_device_object, next_device_object,
                                       allocated_resources, allocated_resources_translated);
}

void NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE miniport_handle, PVOID shutdown_context,
                                         ADAPTER_SHUTDOWN_HANDLER shutdown_handler) {
  EmuNdisCalls::NdisMRegisterAdapterShutdownHandler(miniport_handle, shutdown_context,
                                                    shutdown_handler);
}

void NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE miniport_handle) {
  EmuNdisCalls::NdisMDeregisterAdapterShutdownHandler(miniport_handle);
}

void NdisMIndicateStatus(NDIS_HANDLE miniport_adapter_handle, NDIS_STATUS general_status,
                         PVOID status_buffer, UINT status_buffer_size) {
  EmuNdisCalls::NdisMIndicateStatus(miniport_adapter_handle, general_status, status_buffer,
                                    status_buffer_size);
}

void NdisMIndicateStatusComplete(NDIS_HANDLE miniport_adapter_handle) {
  EmuNdisCalls::NdisMIndicateStatusComplete(miniport_adapter_handle);
}

void NdisMEthIndicateReceive(NDIS_HANDLE miniport_adapter_handle,
                             NDIS_HANDLE miniport_receive_context, PVOID header_buffer,
                             UINT header_buffer_size, PVOID lookahead_buffer,
                             UINT lookahead_buffer_size, UINT packet_size) {
  EmuNdisCalls::NdisMEthIndicateReceive(miniport_adapter_handle, miniport_receive_context,
                                        header_buffer, header_buffer_size, lookahead_buffer,
                                        lookahead_buffer_size, packet_size);
}

void NdisMEthIndicateReceiveComplete(NDIS_HANDLE miniport_adapter_handle) {
  EmuNdisCalls::NdisMEthIndicateReceiveComplete(miniport_adapter_handle);
}

void NdisMSendComplete(NDIS_HANDLE miniport_adapter_handle, PNDIS_PACKET packet,
                       NDIS_STATUS status) {
  EmuNdisCalls::NdisMSendComplete(miniport_adapter_handle, packet, status);
}

void NdisMQueryInformationComplete(NDIS_HANDLE miniport_adapter_handle, NDIS_STATUS status) {
  EmuNdisCalls::NdisMQueryInformationComplete(miniport_adapter_handle, status);
}

void NdisMSetInformationComplete(NDIS_HANDLE miniport_adapter_handle, NDIS_STATUS status) {
  EmuNdisCalls::NdisMSetInformationComplete(miniport_adapter_handle, status);
}
