// USB definitions of the emulated USB driver stack: standard descriptors,
// URBs and their functions, USBD status codes, the internal I/O controls of
// the hub driver and the descriptor parsing and configuration helpers.
#pragma once

#include "emu/io.h"

// ---- Standard descriptors (packed, little-endian as on the wire) ---------------
constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;
constexpr UCHAR USB_CS_INTERFACE_DESCRIPTOR_TYPE = 0x24;  // class-specific interface

constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) {
  return (address & USB_ENDPOINT_DIRECTION_MASK) != 0;
}
constexpr bool USB_ENDPOINT_DIRECTION_OUT(UCHAR address) {
  return (address & USB_ENDPOINT_DIRECTION_MASK) == 0;
}

constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0;  // ENDPOINT_HALT feature selector

#pragma pack(push, 1)
struct USB_COMMON_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
};
struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};
struct USB_STRING_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  WCHAR bString[1];
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;
using PUSB_STRING_DESCRIPTOR = USB_STRING_DESCRIPTOR*;

// ---- USBD status codes -----------------------------------------------------------
// Bits 31-30: 00 success, 01 pending, 10 error, 11 error that halted the
// endpoint (the halted class).
using USBD_STATUS = LONG;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_HALTED = static_cast<USBD_STATUS>(0xC0000000u);
constexpr USBD_STATUS USBD_STATUS_ERROR = static_cast<USBD_STATUS>(0x80000000u);
constexpr USBD_STATUS USBD_STATUS_CRC = static_cast<USBD_STATUS>(0xC0000001u);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<USBD_STATUS>(0xC0000004u);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = static_cast<USBD_STATUS>(0xC0000005u);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = static_cast<USBD_STATUS>(0xC0000008u);
constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = static_cast<USBD_STATUS>(0xC000000Cu);
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = static_cast<USBD_STATUS>(0xC0000030u);
constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<USBD_STATUS>(0xC0010000u);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = static_cast<USBD_STATUS>(0xC0020000u);
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = static_cast<USBD_STATUS>(0x80000200u);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = static_cast<USBD_STATUS>(0x80000300u);
constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = static_cast<USBD_STATUS>(0x80000400u);
constexpr USBD_STATUS USBD_STATUS_REQUEST_FAILED = static_cast<USBD_STATUS>(0x80000500u);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = static_cast<USBD_STATUS>(0x80000600u);
constexpr USBD_STATUS USBD_STATUS_NO_BANDWIDTH = static_cast<USBD_STATUS>(0x80000700u);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<USBD_STATUS>(0x80007000u);

constexpr bool USBD_SUCCESS(USBD_STATUS s) {
  return s >= 0;
}
constexpr bool USBD_PENDING(USBD_STATUS s) {
  return (static_cast<ULONG>(s) >> 30) == 1;
}
constexpr bool USBD_ERROR(USBD_STATUS s) {
  return s < 0;
}
constexpr bool USBD_HALTED(USBD_STATUS s) {
  return (static_cast<ULONG>(s) >> 30) == 3;
}

// ---- Internal I/O controls of the hub driver --------------------------------------
constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
// Argument1 of the next stack location: the URB.
// Data transfers (bulk, interrupt, isochronous): a submission the stack takes
// returns STATUS_PENDING and always completes later, as a scheduler event at
// DISPATCH_LEVEL, never inside IoCallDriver. A submission the stack refuses
// (injected fault, unknown pipe, device gone) returns the error at once with
// the URB status set, and the completion routine is NOT called: the IRP is
// the caller's again. ABORT_PIPE completes every transfer of the pipe through
// its completion routine (STATUS_CANCELLED, USBD_STATUS_CANCELED) before the
// abort itself completes. Control requests (descriptors, configuration,
// class requests, pipe and port requests) complete either later or, when the
// seed's fault options say so, inside IoCallDriver.
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB =
    CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
// No arguments.
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT =
    CTL_CODE(FILE_DEVICE_USB, 1, METHOD_NEITHER, FILE_ANY_ACCESS);
// Argument1: address of a ULONG that receives the USBD_PORT_* bits.
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS =
    CTL_CODE(FILE_DEVICE_USB, 4, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// ---- Pipes and interfaces -----------------------------------------------------------
enum USBD_PIPE_TYPE {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};
using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;
constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

struct USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;  // in: wanted by the driver; kept by the stack
  ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

// Variable length: NumberOfPipes entries in Pipes; Length covers them all.
struct USBD_INTERFACE_INFORMATION {
  USHORT Length;
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;
constexpr USHORT EmuInterfaceInformationSize(ULONG pipes) {
  return static_cast<USHORT>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                             (pipes == 0 ? 1 : pipes) * sizeof(USBD_PIPE_INFORMATION));
}

// A list ends with an entry whose InterfaceDescriptor is NULL.
struct USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;  // set by USBD_CreateConfigurationRequestEx
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// ---- URBs ---------------------------------------------------------------------------
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_RESET_PIPE = 0x001E;

constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;

struct MDL;
using PMDL = MDL*;
union URB;
using PURB = URB*;

struct _URB_HEADER {
  USHORT Length;
  USHORT Function;
  USBD_STATUS Status;  // written by the stack at completion
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

struct _URB_HCD_AREA {
  PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
  _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // NULL unconfigures
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;          // out
  USBD_INTERFACE_INFORMATION Interface;                   // first of the interfaces, back to back
};

// ABORT_PIPE and RESET_PIPE.
struct _URB_PIPE_REQUEST {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;  // in: buffer size; out: bytes returned
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: length; out: bytes transferred
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  _URB_HCD_AREA hca;
};

struct USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;        // in: from the start of the transfer buffer
  ULONG Length;        // out: bytes received in this packet
  USBD_STATUS Status;  // out
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

// Variable length: NumberOfPackets entries in IsoPacket (GET_ISO_URB_SIZE).
struct _URB_ISOCH_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  _URB_HCD_AREA hca;
  ULONG StartFrame;
  ULONG NumberOfPackets;
  ULONG ErrorCount;  // out: packets with an error status
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// CLASS_/VENDOR_ DEVICE/INTERFACE requests on the default pipe.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;  // USBD_TRANSFER_DIRECTION_IN for device-to-host
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

// CLEAR_FEATURE_TO_ENDPOINT and friends.
struct _URB_CONTROL_FEATURE_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved2;
  ULONG Reserved3;
  PVOID Reserved4;
  PMDL Reserved5;
  PURB UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;  // endpoint address for the _TO_ENDPOINT form
  USHORT Reserved1;
};

union URB {
  _URB_HEADER UrbHeader;
  _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
  _URB_PIPE_REQUEST UrbPipeRequest;
  _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
  _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
  _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
  _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
};

constexpr ULONG GET_ISO_URB_SIZE(ULONG packets) {
  return static_cast<ULONG>(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) +
                            packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
}

// ---- URB builders ---------------------------------------------------------------------
// These zero the URB and fill the request; the link argument is kept for the
// familiar argument order and must be NULL.
void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptor_type, UCHAR index,
                                  USHORT language_id, PVOID transfer_buffer,
                                  PMDL transfer_buffer_mdl, ULONG transfer_buffer_length,
                                  PURB link);
void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipe,
                                            PVOID transfer_buffer, PMDL transfer_buffer_mdl,
                                            ULONG transfer_buffer_length, ULONG transfer_flags,
                                            PURB link);
void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transfer_flags,
                           UCHAR reserved_bits, UCHAR request, USHORT value, USHORT index,
                           PVOID transfer_buffer, PMDL transfer_buffer_mdl,
                           ULONG transfer_buffer_length, PURB link);
void UsbBuildFeatureRequest(PURB urb, USHORT function, USHORT feature_selector, USHORT index,
                            PURB link);

// ---- USBD helpers -----------------------------------------------------------------------
// First descriptor of descriptor_type at or after start_position inside the
// buffer, or NULL. Walks by bLength and stops at a zero or overrunning length.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptor_buffer, ULONG total_length,
                                             PVOID start_position, LONG descriptor_type);
// First interface descriptor at or after start_position matching every
// criterion that is not -1, or NULL.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start_position, LONG interface_number,
    LONG alternate_setting, LONG interface_class, LONG interface_sub_class,
    LONG interface_protocol);
// Builds a SELECT_CONFIGURATION URB (pool, tag "USBD") for the interfaces of
// the list and points each entry's Interface into it; every pipe gets
// USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE. The caller frees it with ExFreePool.
// NULL when memory is short.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                       PUSBD_INTERFACE_LIST_ENTRY interface_list);
