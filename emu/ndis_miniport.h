// The NDIS 5.0 miniport interface of the emulated NDIS library: the
// characteristics a miniport registers, the handler types NDIS calls, and
// the NdisM* calls a connectionless miniport makes back. The library side
// (who loads the miniport, issues requests and checks the rules) is
// EmuNdisHost in ndis_host.h.
//
// Handlers run where NDIS runs them: Initialize and Halt at PASSIVE_LEVEL;
// Send, QueryInformation, SetInformation, Reset, CheckForHang and
// TransferData at DISPATCH_LEVEL.
#pragma once

#include "emu/io.h"
#include "emu/ndis_oid.h"
#include "emu/ndis_packet.h"
#include "emu/ndis_types.h"

// Status codes of the miniport interface beyond ndis_types.h.
constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = static_cast<NDIS_STATUS>(0xC0010004u);
constexpr NDIS_STATUS NDIS_STATUS_BAD_CHARACTERISTICS = static_cast<NDIS_STATUS>(0xC0010005u);
constexpr NDIS_STATUS NDIS_STATUS_MULTICAST_FULL = static_cast<NDIS_STATUS>(0xC0010009u);

// ---- Handlers ----------------------------------------------------------------------------
using W_CHECK_FOR_HANG_HANDLER = BOOLEAN (*)(NDIS_HANDLE miniport_adapter_context);
using W_HALT_HANDLER = void (*)(NDIS_HANDLE miniport_adapter_context);
using W_INITIALIZE_HANDLER = NDIS_STATUS (*)(PNDIS_STATUS open_error_status,
                                             PUINT selected_medium_index, PNDIS_MEDIUM medium_array,
                                             UINT medium_array_size,
                                             NDIS_HANDLE miniport_adapter_handle,
                                             NDIS_HANDLE wrapper_configuration_context);
using W_QUERY_INFORMATION_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniport_adapter_context,
                                                    NDIS_OID oid, PVOID information_buffer,
                                                    ULONG information_buffer_length,
                                                    PULONG bytes_written, PULONG bytes_needed);
using W_SET_INFORMATION_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniport_adapter_context,
                                                  NDIS_OID oid, PVOID information_buffer,
                                                  ULONG information_buffer_length,
                                                  PULONG bytes_read, PULONG bytes_needed);
using W_RESET_HANDLER = NDIS_STATUS (*)(PBOOLEAN addressing_reset,
                                        NDIS_HANDLE miniport_adapter_context);
using W_SEND_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE miniport_adapter_context, PNDIS_PACKET packet,
                                       UINT flags);
using W_TRANSFER_DATA_HANDLER = NDIS_STATUS (*)(PNDIS_PACKET packet, PUINT bytes_transferred,
                                                NDIS_HANDLE miniport_adapter_context,
                                                NDIS_HANDLE miniport_receive_context,
                                                UINT byte_offset, UINT bytes_to_transfer);
// Handlers this miniport leaves NULL; their shapes do not matter to it.
using W_UNUSED_HANDLER = PVOID;

// The characteristics of an NDIS 5.0 miniport, in the order NDIS reads them.
struct NDIS_MINIPORT_CHARACTERISTICS {
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UINT Reserved;
  W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
  W_UNUSED_HANDLER DisableInterruptHandler;
  W_UNUSED_HANDLER EnableInterruptHandler;
  W_HALT_HANDLER HaltHandler;
  W_UNUSED_HANDLER HandleInterruptHandler;
  W_INITIALIZE_HANDLER InitializeHandler;
  W_UNUSED_HANDLER ISRHandler;
  W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
  W_UNUSED_HANDLER ReconfigureHandler;
  W_RESET_HANDLER ResetHandler;
  W_SEND_HANDLER SendHandler;
  W_SET_INFORMATION_HANDLER SetInformationHandler;
  W_TRANSFER_DATA_HANDLER TransferDataHandler;
  // NDIS 4.0 additions.
  W_UNUSED_HANDLER ReturnPacketHandler;
  W_UNUSED_HANDLER SendPacketsHandler;
  W_UNUSED_HANDLER AllocateCompleteHandler;
  // NDIS 5.0 additions: the connection-oriented handlers.
  W_UNUSED_HANDLER CoCreateVcHandler;
  W_UNUSED_HANDLER CoDeleteVcHandler;
  W_UNUSED_HANDLER CoActivateVcHandler;
  W_UNUSED_HANDLER CoDeactivateVcHandler;
  W_UNUSED_HANDLER CoSendPacketsHandler;
  W_UNUSED_HANDLER CoRequestHandler;
};
using PNDIS_MINIPORT_CHARACTERISTICS = NDIS_MINIPORT_CHARACTERISTICS*;

using ADAPTER_SHUTDOWN_HANDLER = void (*)(PVOID shutdown_context);

// NdisMSetAttributesEx flags and interface types.
constexpr ULONG NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT = 0x00000001;
constexpr ULONG NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT = 0x00000002;
constexpr ULONG NDIS_ATTRIBUTE_BUS_MASTER = 0x00000008;
constexpr ULONG NDIS_ATTRIBUTE_DESERIALIZE = 0x00000020;
enum NDIS_INTERFACE_TYPE : LONG {
  NdisInterfaceInternal = 0,
  NdisInterfaceIsa = 1,
  NdisInterfacePci = 5,
};

// Resource lists are not modelled; the miniport passes NULL for them.
struct CM_RESOURCE_LIST;
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;

// The entry point a driver exports, called by the I/O manager's loader.
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driver_object,
                                        PUNICODE_STRING registry_path);

// ---- Registration (DriverEntry, PASSIVE_LEVEL) -------------------------------------------
// *wrapper_handle is NULL when NDIS refuses the driver.
void NdisInitializeWrapper(PNDIS_HANDLE wrapper_handle, PVOID system_specific1,
                           PVOID system_specific2, PVOID system_specific3);
void NdisTerminateWrapper(NDIS_HANDLE wrapper_handle, PVOID system_specific);
// Checks the characteristics (version 5.0, the handlers a connectionless
// miniport must have) and fills the driver object's dispatch table with
// NDIS's own routines.
NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE wrapper_handle,
                                  PNDIS_MINIPORT_CHARACTERISTICS characteristics,
                                  UINT characteristics_length);

inline void NdisInitUnicodeString(PNDIS_STRING destination, PCWSTR source) {
  RtlInitUnicodeString(destination, source);
}

// ---- During Initialize (PASSIVE_LEVEL) ------------------------------------------------------
// Must be called by Initialize before it returns success; 0 seconds keeps
// the default check-for-hang interval (2 s).
void NdisMSetAttributesEx(NDIS_HANDLE miniport_adapter_handle, NDIS_HANDLE miniport_adapter_context,
                          UINT check_for_hang_time_in_seconds, ULONG attribute_flags,
                          NDIS_INTERFACE_TYPE adapter_type);
// Any output pointer may be NULL.
void NdisMGetDeviceProperty(NDIS_HANDLE miniport_adapter_handle,
                            PDEVICE_OBJECT* physical_device_object,
                            PDEVICE_OBJECT* functional_device_object,
                            PDEVICE_OBJECT* next_device_object,
                            PCM_RESOURCE_LIST* allocated_resources,
                            PCM_RESOURCE_LIST* allocated_resources_translated);
void NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE miniport_handle, PVOID shutdown_context,
                                         ADAPTER_SHUTDOWN_HANDLER shutdown_handler);
void NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE miniport_handle);

// ---- Indications and completions (DISPATCH_LEVEL or below) ------------------------------------
void NdisMIndicateStatus(NDIS_HANDLE miniport_adapter_handle, NDIS_STATUS general_status,
                         PVOID status_buffer, UINT status_buffer_size);
void NdisMIndicateStatusComplete(NDIS_HANDLE miniport_adapter_handle);
// DISPATCH_LEVEL. The protocols see the frame during the call and may call
// TransferData with miniport_receive_context before it returns.
void NdisMEthIndicateReceive(NDIS_HANDLE miniport_adapter_handle,
                             NDIS_HANDLE miniport_receive_context, PVOID header_buffer,
                             UINT header_buffer_size, PVOID lookahead_buffer,
                             UINT lookahead_buffer_size, UINT packet_size);
void NdisMEthIndicateReceiveComplete(NDIS_HANDLE miniport_adapter_handle);
// Ends a Send that returned NDIS_STATUS_PENDING; once per such packet.
void NdisMSendComplete(NDIS_HANDLE miniport_adapter_handle, PNDIS_PACKET packet,
                       NDIS_STATUS status);
// End the one query or set request whose handler returned NDIS_STATUS_PENDING.
void NdisMQueryInformationComplete(NDIS_HANDLE miniport_adapter_handle, NDIS_STATUS status);
void NdisMSetInformationComplete(NDIS_HANDLE miniport_adapter_handle, NDIS_STATUS status);
