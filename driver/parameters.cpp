/*
 * Fills a plain record from the registry as a table directs. ReadAdapterParameters hands the
 * adapter's table to ReadRegistryParameters, which reads and bounds each row and has
 * StoreWithWidth put the value at the row's offset. The record is untyped here, so offsets and
 * widths must match its real layout or neighbouring fields get overwritten.
 */
#include "driver/parameters.h"

namespace {

void StoreWithWidth(void* record, const RegistryParameter& entry, ULONG value) {
  UCHAR* field = static_cast<UCHAR*>(record) + entry.FieldOffset;
  // Narrowing drops the high bits, so a row's Maximum and Default must fit its width. Any width
  // other than 1 or 2 stores four bytes.
  switch (entry.FieldWidth) {
    case 1: {
      const UCHAR narrow = static_cast<UCHAR>(value);
      RtlCopyMemory(field, &narrow, sizeof narrow);
      break;
    }
    case 2: {
      const USHORT narrow = static_cast<USHORT>(value);
      RtlCopyMemory(field, &narrow, sizeof narrow);
      break;
    }
    default:
      RtlCopyMemory(field, &value, sizeof value);
      break;
  }
}

}  // namespace

BOOLEAN ReadRegistryParameters(void* record, const RegistryParameter* table, std::size_t count,
                               NDIS_HANDLE wrapper_configuration_context) {
  NDIS_STATUS status;
  NDIS_HANDLE configuration;
  NdisOpenConfiguration(&status, &configuration, wrapper_configuration_context);
  if (status != NDIS_STATUS_SUCCESS) {
    return FALSE;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const RegistryParameter& entry = table[i];
    NDIS_STRING name;
    RtlInitUnicodeString(&name, entry.Name);
    PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
    NdisReadConfiguration(&status, &parameter, configuration, &name, entry.Type);
    // Starting from the default means every row stores something: a TxBufferCount of 2000 exceeds
    // 1024, so 70 is kept.
    ULONG value = entry.Default;
    if (status == NDIS_STATUS_SUCCESS && parameter != nullptr &&
        (parameter->ParameterType == NdisParameterInteger ||
         parameter->ParameterType == NdisParameterHexInteger)) {
      const ULONG read = parameter->ParameterData.IntegerData;
      if (read >= entry.Minimum && read <= entry.Maximum) {
        value = read;
      }
    }
    StoreWithWidth(record, entry, value);
  }
  NdisCloseConfiguration(configuration);
  return TRUE;
}

BOOLEAN ReadAdapterParameters(AdapterParameters* parameters,
                              NDIS_HANDLE wrapper_configuration_context) {
  return ReadRegistryParameters(parameters, kAdapterParameterTable,
                                sizeof kAdapterParameterTable / sizeof kAdapterParameterTable[0],
                                wrapper_configuration_context);
}
