// URB builders and the USBD descriptor helpers.
#include <cstring>

#include "emu/emu_internal.h"
#include "emu/usb.h"

// Fills in USB request blocks (URBs) and walks raw descriptor buffers. The four UsbBuild functions
// share one pattern: they clear the block first and set the header and fields afterwards, so
// whatever they do not set reads as zero. The caller owns that block and must make it at least as
// large as the length cleared. The parsing is layered: the interface search calls
// USBD_ParseDescriptors repeatedly, each time starting just past the last miss.
// USBD_CreateConfigurationRequestEx alone allocates, turning a list of interface descriptors into
// one select-configuration URB.
void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptor_type, UCHAR index,
                                  USHORT language_id, PVOID transfer_buffer,
                                  PMDL transfer_buffer_mdl, ULONG transfer_buffer_length,
                                  PURB link) {
  std::memset(static_cast<void*>(urb), 0, length);
  auto& request = urb->UrbControlDescriptorRequest;
  request.Hdr.Length = length;
  request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  request.TransferBufferLength = transfer_buffer_length;
  request.TransferBuffer = transfer_buffer;
  request.TransferBufferMDL = transfer_buffer_mdl;
  request.UrbLink = link;
  request.DescriptorType = descriptor_type;
  request.Index = index;
  request.LanguageId = language_id;
}

// transfer_flags goes in as given, so the caller has to state the direction there. Buffer and MDL
// are both stored without a choice between them.
void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipe,
                                            PVOID transfer_buffer, PMDL transfer_buffer_mdl,
                                            ULONG transfer_buffer_length, ULONG transfer_flags,
                                            PURB link) {
  std::memset(static_cast<void*>(urb), 0, length);
  auto& request = urb->UrbBulkOrInterruptTransfer;
  request.Hdr.Length = length;
  request.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  request.PipeHandle = pipe;
  request.TransferFlags = transfer_flags;
  request.TransferBufferLength = transfer_buffer_length;
  request.TransferBuffer = transfer_buffer;
  request.TransferBufferMDL = transfer_buffer_mdl;
  request.UrbLink = link;
}

// function is stored unchecked, so it must be a code whose URB uses the vendor and class request
// layout.
void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transfer_flags,
                           UCHAR reserved_bits, UCHAR request_code, USHORT value, USHORT index,
                           PVOID transfer_buffer, PMDL transfer_buffer_mdl,
                           ULONG transfer_buffer_length, PURB link) {
  std::memset(static_cast<void*>(urb), 0, length);
  auto& request = urb->UrbControlVendorClassRequest;
  request.Hdr.Length = length;
  request.Hdr.Function = function;
  request.TransferFlags = transfer_flags;
  request.TransferBufferLength = transfer_buffer_length;
  request.TransferBuffer = transfer_buffer;
  request.TransferBufferMDL = transfer_buffer_mdl;
  request.UrbLink = link;
  request.RequestTypeReservedBits = reserved_bits;
  request.Request = request_code;
  request.Value = value;
  request.Index = index;
}

// Takes no length, unlike the other builders: the block must hold at least a whole
// _URB_CONTROL_FEATURE_REQUEST.
void UsbBuildFeatureRequest(PURB urb, USHORT function, USHORT feature_selector, USHORT index,
                            PURB link) {
  std::memset(static_cast<void*>(urb), 0, sizeof(_URB_CONTROL_FEATURE_REQUEST));
  auto& request = urb->UrbControlFeatureRequest;
  request.Hdr.Length = sizeof(_URB_CONTROL_FEATURE_REQUEST);
  request.Hdr.Function = function;
  request.UrbLink = link;
  request.FeatureSelector = feature_selector;
  request.Index = index;
}

// Steps from descriptor to descriptor by bLength until the type matches. With a 9-byte
// configuration, a 9-byte interface and a 7-byte endpoint (total_length 25), a search for the
// interface type from the start returns offset 9. A start before the buffer, or one at or past its
// end, gives null.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptor_buffer, ULONG total_length,
                                             PVOID start_position, LONG descriptor_type) {
  auto* begin = static_cast<UCHAR*>(descriptor_buffer);
  UCHAR* end = begin + total_length;
  auto* position = static_cast<UCHAR*>(start_position);
  if (position < begin) return nullptr;
  while (position + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
    auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(position);
    // A zero bLength would keep the loop on the same spot for ever, and one reaching past the end
    // would hand out a descriptor that is cut short.
    if (common->bLength == 0 || position + common->bLength > end) return nullptr;
    if (common->bDescriptorType == descriptor_type) return common;
    position += common->bLength;
  }
  return nullptr;
}

// Returns the first interface descriptor that meets all the criteria. -1 means any value, which
// cannot clash with a real one because the descriptor fields are unsigned bytes. Number 1 with -1
// elsewhere finds the first listed setting of interface 1.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start_position, LONG interface_number,
    LONG alternate_setting, LONG interface_class, LONG interface_sub_class,
    LONG interface_protocol) {
  auto* position = static_cast<UCHAR*>(start_position);
  auto* begin = reinterpret_cast<UCHAR*>(configuration);
  ULONG total = configuration->wTotalLength;
  for (;;) {
    PUSB_COMMON_DESCRIPTOR found =
        USBD_ParseDescriptors(configuration, total, position, USB_INTERFACE_DESCRIPTOR_TYPE);
    if (found == nullptr) return nullptr;
    auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
    // The parser only vouches for bLength bytes, which may be fewer than the structure has, so the
    // full size is checked before the fields are read.
    if (reinterpret_cast<UCHAR*>(interface) + sizeof(USB_INTERFACE_DESCRIPTOR) > begin + total)
      return nullptr;
    bool match =
        (interface_number == -1 || interface->bInterfaceNumber == interface_number) &&
        (alternate_setting == -1 || interface->bAlternateSetting == alternate_setting) &&
        (interface_class == -1 || interface->bInterfaceClass == interface_class) &&
        (interface_sub_class == -1 || interface->bInterfaceSubClass == interface_sub_class) &&
        (interface_protocol == -1 || interface->bInterfaceProtocol == interface_protocol);
    if (match) return interface;
    // bLength is not zero here, since the parser refuses that, so each miss moves the search
    // forward.
    position = reinterpret_cast<UCHAR*>(interface) + interface->bLength;
  }
}

// The list must end with an entry whose InterfaceDescriptor is null. The returned block belongs to
// the caller, and it keeps the configuration pointer rather than a copy, so that descriptor has to
// outlive the request.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configuration,
                                       PUSBD_INTERFACE_LIST_ENTRY interface_list) {
  size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY entry = interface_list; entry->InterfaceDescriptor != nullptr;
       ++entry)
    size += EmuInterfaceInformationSize(entry->InterfaceDescriptor->bNumEndpoints);
  // Hdr.Length is 16 bits wide: a size of 70000 would be stored as 4464.
  if (size > 0xFFFF) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, EMU_TAG_USBD));
  if (urb == nullptr) return nullptr;
  std::memset(static_cast<void*>(urb), 0, size);
  urb->UrbSelectConfiguration.Hdr.Length = static_cast<USHORT>(size);
  urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
  // The second pass lays the variable-length interface records end to end. It uses the same size
  // function as the first pass, so the cursor finishes exactly at the end of the allocation.
  auto* cursor = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY entry = interface_list; entry->InterfaceDescriptor != nullptr;
       ++entry) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
    PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
    info->Length = EmuInterfaceInformationSize(descriptor->bNumEndpoints);
    info->InterfaceNumber = descriptor->bInterfaceNumber;
    info->AlternateSetting = descriptor->bAlternateSetting;
    info->NumberOfPipes = descriptor->bNumEndpoints;
    for (ULONG i = 0; i < descriptor->bNumEndpoints; ++i)
      info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    // Gives the caller a way to its record inside the URB; the pointer dies with the block.
    entry->Interface = info;
    cursor += info->Length;
  }
  return urb;
}
