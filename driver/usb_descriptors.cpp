// Starting the device: checking the modem's USB function from its
// descriptors, reading its MAC address string, selecting its CDC
// configuration, picking the pipes and starting their transfers; and
// stopping the pipes again. PASSIVE_LEVEL throughout (every step waits).

#include "driver/usb_device_context.h"

namespace {

constexpr ULONG STRING_BUFFER_SIZE = 256;
constexpr UCHAR CDC_ETHERNET_FUNCTIONAL_DESCRIPTOR = 0x0F;
constexpr UCHAR CDC_ETHERNET_FUNCTIONAL_LENGTH = 13;
constexpr UCHAR MAC_STRING_LENGTH = 26;  // header + twelve UTF-16 characters

NTSTATUS GetDescriptor(UsbDevice* device, UCHAR type, UCHAR index, USHORT language, PVOID buffer,
                       ULONG length, ULONG* returned) {
  URB urb;
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                               buffer, nullptr, length, nullptr);
  const NTSTATUS status = UsbSubmitUrbSync(device, &urb);
  if (returned != nullptr) {
    *returned = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
  }
  return status;
}

int HexDigit(UCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the MAC string (iMACAddress) and, the first time, the language.
NTSTATUS ReadMacAddress(UsbDevice* device, UCHAR mac_index, UCHAR* buffer) {
  ULONG returned = 0;
  if (device->LanguageId == 0) {
    RtlZeroMemory(buffer, STRING_BUFFER_SIZE);
    NTSTATUS status = GetDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, 0, 0, buffer,
                                    STRING_BUFFER_SIZE, &returned);
    if (!NT_SUCCESS(status)) return status;
    if (returned < 4 || buffer[0] < 4) return STATUS_UNSUCCESSFUL;
    device->LanguageId = static_cast<USHORT>(buffer[2] | (buffer[3] << 8));
  }
  RtlZeroMemory(buffer, STRING_BUFFER_SIZE);
  NTSTATUS status = GetDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, mac_index, device->LanguageId,
                                  buffer, STRING_BUFFER_SIZE, &returned);
  if (!NT_SUCCESS(status)) return status;
  if (!UsbParseMacString(buffer, returned, device->MacAddress)) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

// Takes the pipes of the selected data interface by type.
NTSTATUS PickPipes(UsbDevice* device, const USBD_INTERFACE_INFORMATION* data) {
  if (data->NumberOfPipes != 3) return STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; i < data->NumberOfPipes; ++i) {
    const USBD_PIPE_INFORMATION& info = data->Pipes[i];
    UsbPipe pipe{info.PipeHandle, info.MaximumPacketSize, info.EndpointAddress,
                 info.MaximumTransferSize};
    const BOOLEAN in = USB_ENDPOINT_DIRECTION_IN(info.EndpointAddress);
    switch (info.PipeType) {
      case UsbdPipeTypeInterrupt:
        device->InterruptPipe = pipe;
        break;
      case UsbdPipeTypeBulk:
        if (in) {
          device->BulkInPipe = pipe;
        } else {
          if (device->BulkOutPipe.Handle != nullptr) return STATUS_UNSUCCESSFUL;
          device->BulkOutPipe = pipe;
        }
        break;
      case UsbdPipeTypeIsochronous:
        if (!in) return STATUS_UNSUCCESSFUL;
        device->IsoPipe = pipe;
        break;
      default:
        return STATUS_UNSUCCESSFUL;
    }
  }
  // The interrupt reads and the bulk-out transfer always run, and received
  // data needs an IN pipe.
  if (device->InterruptPipe.Handle == nullptr || device->BulkOutPipe.Handle == nullptr ||
      (device->BulkInPipe.Handle == nullptr && device->IsoPipe.Handle == nullptr)) {
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

void ForgetPipes(UsbDevice* device) {
  RtlZeroMemory(&device->InterruptPipe, sizeof(UsbPipe));
  RtlZeroMemory(&device->BulkInPipe, sizeof(UsbPipe));
  RtlZeroMemory(&device->BulkOutPipe, sizeof(UsbPipe));
  RtlZeroMemory(&device->IsoPipe, sizeof(UsbPipe));
}

void FreeSelectRequest(PURB urb) {
  if (urb == nullptr) return;
  RtlZeroMemory(urb, urb->UrbHeader.Length);
  ExFreePool(urb);
}

// Steps 3 to 11 of the start: everything that reads and selects the
// configuration. The configuration descriptor is the caller's to free.
NTSTATUS Configure(UsbDevice* device, PUSB_CONFIGURATION_DESCRIPTOR* configuration_out,
                   ULONG* configuration_size) {
  USB_DEVICE_DESCRIPTOR device_descriptor;
  RtlZeroMemory(&device_descriptor, sizeof(device_descriptor));
  NTSTATUS status = GetDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &device_descriptor,
                                  sizeof(device_descriptor), nullptr);
  if (!NT_SUCCESS(status)) return status;
  device->DeviceRelease = device_descriptor.bcdDevice;
  if (device_descriptor.bDeviceClass != 0x02 || device_descriptor.bDeviceSubClass != 0 ||
      device_descriptor.bDeviceProtocol != 0) {
    return STATUS_UNSUCCESSFUL;
  }

  // Configuration index 1, the modem's CDC configuration: header first,
  // then the whole of it.
  USB_CONFIGURATION_DESCRIPTOR header;
  RtlZeroMemory(&header, sizeof(header));
  ULONG returned = 0;
  status = GetDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, &header, sizeof(header),
                         &returned);
  if (!NT_SUCCESS(status)) return status;
  if (returned < sizeof(header) || header.wTotalLength < sizeof(header)) return STATUS_UNSUCCESSFUL;
  const ULONG total = header.wTotalLength;
  auto* configuration = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(UsbAllocate(total));
  if (configuration == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *configuration_out = configuration;
  *configuration_size = total;
  status = GetDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0, configuration, total,
                         &returned);
  if (!NT_SUCCESS(status)) return status;
  if (returned < total) return STATUS_UNSUCCESSFUL;
  if (configuration->bNumInterfaces > 2) return STATUS_UNSUCCESSFUL;

  // The Ethernet networking functional descriptor names the MAC string.
  const UCHAR* ethernet = nullptr;
  auto* position = reinterpret_cast<UCHAR*>(configuration);
  auto* end = position + total;
  while (position < end) {
    auto* found =
        USBD_ParseDescriptors(configuration, total, position, USB_CS_INTERFACE_DESCRIPTOR_TYPE);
    if (found == nullptr || found->bLength == 0) break;
    const auto* bytes = reinterpret_cast<const UCHAR*>(found);
    if (found->bLength == CDC_ETHERNET_FUNCTIONAL_LENGTH &&
        bytes + CDC_ETHERNET_FUNCTIONAL_LENGTH <= end &&
        bytes[2] == CDC_ETHERNET_FUNCTIONAL_DESCRIPTOR) {
      ethernet = bytes;
      break;
    }
    position = reinterpret_cast<UCHAR*>(found) + found->bLength;
  }
  if (ethernet == nullptr) return STATUS_UNSUCCESSFUL;

  auto* string_buffer = static_cast<UCHAR*>(UsbAllocate(STRING_BUFFER_SIZE));
  if (string_buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = ReadMacAddress(device, ethernet[3], string_buffer);
  UsbFree(string_buffer, STRING_BUFFER_SIZE);
  if (!NT_SUCCESS(status)) return status;

  // Interface list: the data interface (class 0x0A) first, then the
  // communication interface (class 0x02) when there are two; zero entries
  // end the list.
  const ULONG interfaces = configuration->bNumInterfaces;
  USBD_INTERFACE_LIST_ENTRY list[4];
  RtlZeroMemory(list, sizeof(list));
  if (interfaces > 1) {
    list[1].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, -1, 0x02, -1, -1);
    if (list[1].InterfaceDescriptor == nullptr) return STATUS_UNSUCCESSFUL;
  }
  list[0].InterfaceDescriptor =
      USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, -1, 0x0A, -1, -1);
  if (list[0].InterfaceDescriptor == nullptr) return STATUS_UNSUCCESSFUL;

  PURB select = USBD_CreateConfigurationRequestEx(configuration, list);
  if (select == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = UsbSubmitUrbSync(device, select);
  if (NT_SUCCESS(status)) {
    device->ConfigurationHandle = select->UrbSelectConfiguration.ConfigurationHandle;
    if (list[1].Interface != nullptr && list[1].Interface->NumberOfPipes != 0) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      status = PickPipes(device, list[0].Interface);
    }
  }
  FreeSelectRequest(select);
  return status;
}

}  // namespace

// MAC byte i comes from characters 2i and 2i+1, low byte of each. Only
// '0'-'9' and 'A'-'F' are digits: a first character that is not a digit
// gives a high nibble of 0, a second one that is not a digit makes the
// whole byte 0.
BOOLEAN UsbParseMacString(const UCHAR* descriptor, ULONG length, UCHAR mac[6]) {
  if (length < MAC_STRING_LENGTH || descriptor[0] != MAC_STRING_LENGTH) return FALSE;
  const UCHAR* characters = descriptor + 2;
  for (ULONG i = 0; i < 6; ++i) {
    const int high = HexDigit(characters[4 * i]);
    const int low = HexDigit(characters[4 * i + 2]);
    if (low < 0) {
      mac[i] = 0;
    } else {
      mac[i] = static_cast<UCHAR>(((high < 0 ? 0 : high) << 4) | low);
    }
  }
  return TRUE;
}

namespace {
NTSTATUS StartPipes(UsbDevice* device, BOOLEAN resumed);
}  // namespace

// At open and at D0, in the worker or the opener.
NTSTATUS UsbStart(UsbDevice* device) {
  device->Reconfiguring = TRUE;
  device->Stopping = FALSE;
  // A configuration selected before means a start at D0, after a suspend.
  const NTSTATUS status = StartPipes(device, device->ConfigurationHandle != nullptr);
  device->Reconfiguring = FALSE;
  return status;
}

namespace {
NTSTATUS StartPipes(UsbDevice* device, BOOLEAN resumed) {
  UsbRequestState(device, DEVICE_RUNNING);

  ULONG port_status = 0;
  NTSTATUS status = UsbGetPortStatus(device, &port_status);
  if (!NT_SUCCESS(status)) return status;
  const ULONG needed = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
  if ((port_status & needed) != needed) {
    status = UsbResetPort(device);
    if (!NT_SUCCESS(status)) return status;
  }

  ForgetPipes(device);
  PUSB_CONFIGURATION_DESCRIPTOR configuration = nullptr;
  ULONG configuration_size = 0;
  status = Configure(device, &configuration, &configuration_size);
  if (configuration != nullptr) UsbFree(configuration, configuration_size);
  if (!NT_SUCCESS(status)) {
    ForgetPipes(device);
    return status;
  }

  if (device->BulkInPipe.Handle != nullptr) {
    status = UsbBulkInStart(device);
    if (!NT_SUCCESS(status)) return status;
  }
  if (device->IsoPipe.Handle != nullptr) {
    status = UsbIsoSetup(device);
    // After a suspend the modem's packet stream goes on inside a frame.
    if (NT_SUCCESS(status)) status = UsbIsoStart(device, resumed);
    if (!NT_SUCCESS(status)) return status;
  }
  status = UsbBulkOutSetup(device);
  if (!NT_SUCCESS(status)) return status;
  return UsbInterruptStart(device);
}
}  // namespace

// Worker or close, PASSIVE_LEVEL. The configuration stays selected. Each
// stop is harmless on a pipe whose transfers were never started.
void UsbStopPipes(UsbDevice* device) {
  device->Reconfiguring = TRUE;
  if (device->InterruptPipe.Handle != nullptr) UsbInterruptStop(device);
  if (device->BulkOutPipe.Handle != nullptr) UsbBulkOutStop(device);
  if (device->IsoPipe.Handle != nullptr) UsbIsoStop(device);
  if (device->BulkInPipe.Handle != nullptr) UsbBulkInStop(device);
  ForgetPipes(device);
  device->Reconfiguring = FALSE;
}
