/*
 * Keeps an adapter's named settings and plays them back through the NDIS configuration calls. The
 * setters put a DWORD, text or bytes into one map under a lower-cased name, and the read calls
 * look a name up there and convert the stored kind into the one asked for. A reader first opens a
 * handle, which owns the answers it gives out, so pointers from the read calls die when it is
 * closed. Opening and closing also count live handles in the configuration object, which has to
 * outlive them.
 */
#include "emu/ndis_config.h"

#include <cctype>
#include <deque>

namespace {

std::string Lower(const std::string& text) {
  std::string lower = text;
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Keywords arrive as UTF-16; configuration names are plain ASCII.
std::string Narrow(const NDIS_STRING* keyword) {
  std::string name;
  if (keyword == nullptr || keyword->Buffer == nullptr) return name;
  // Length counts bytes, not characters: the 14 characters of "NetworkAddress" arrive as a Length
  // of 28. No terminator is looked for.
  for (USHORT i = 0; i < keyword->Length / sizeof(WCHAR); ++i) {
    const WCHAR c = keyword->Buffer[i];
    name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return name;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes bare digits only, so a sign or a space fails, and *value is written on success alone. Base
// 16 allows a prefix: "0x1F" and "1F" both give 31, while "0x" by itself fails on the 'x'.
bool ParseNumber(const std::string& text, unsigned base, ULONG* value) {
  std::string digits = text;
  if (base == 16 && digits.size() > 2 && digits[0] == '0' &&
      (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
  }
  if (digits.empty()) return false;
  std::uint64_t result = 0;
  for (char c : digits) {
    const int d = DigitValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    result = result * base + static_cast<unsigned>(d);
    // Tested after each digit, so the 64-bit product above cannot wrap. "4294967295" passes and
    // "4294967296" fails at its last digit.
    if (result > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<ULONG>(result);
  return true;
}

struct ConfigurationHandle {
  EmuNdisConfiguration* configuration;
  // Answers handed out stay valid until the handle is closed.
  std::deque<NDIS_CONFIGURATION_PARAMETER> parameters;
  // These are deques because appending leaves the existing elements in place. A vector would move
  // them and break pointers already returned, above all for short strings kept inside the string
  // object.
  std::deque<std::u16string> strings;
  std::deque<std::vector<UCHAR>> blobs;
};

}  // namespace

void EmuNdisConfiguration::SetDword(const std::string& name, ULONG value) {
  values_[Lower(name)] = Value{Value::kDword, value, {}, {}};
}

void EmuNdisConfiguration::SetText(const std::string& name, const std::string& text) {
  values_[Lower(name)] = Value{Value::kText, 0, text, {}};
}

void EmuNdisConfiguration::SetBinary(const std::string& name, const std::vector<UCHAR>& bytes) {
  values_[Lower(name)] = Value{Value::kBinary, 0, {}, bytes};
}

void EmuNdisConfiguration::Remove(const std::string& name) {
  values_.erase(Lower(name));
}

const EmuNdisConfiguration::Value* EmuNdisConfiguration::Find(const std::string& name) const {
  auto it = values_.find(Lower(name));
  return it == values_.end() ? nullptr : &it->second;
}

NDIS_STRING EmuNdisString(const char16_t* text) {
  NDIS_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

void NdisOpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE configuration_handle,
                           NDIS_HANDLE wrapper_configuration_context) {
  auto* configuration = static_cast<EmuNdisConfiguration*>(wrapper_configuration_context);
  // A null context, as from an adapter set up without a configuration, fails just like the knob
  // does.
  if (configuration == nullptr || configuration->fail_open_) {
    *configuration_handle = nullptr;
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  auto* handle = new ConfigurationHandle{configuration, {}, {}, {}};
  ++configuration->open_handles_;
  *configuration_handle = handle;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameter_value,
                           NDIS_HANDLE configuration_handle, PNDIS_STRING keyword,
                           NDIS_PARAMETER_TYPE parameter_type) {
  *status = NDIS_STATUS_FAILURE;
  *parameter_value = nullptr;
  auto* handle = static_cast<ConfigurationHandle*>(configuration_handle);
  if (handle == nullptr) return;
  const EmuNdisConfiguration::Value* value = handle->configuration->Find(Narrow(keyword));
  if (value == nullptr) return;

  NDIS_CONFIGURATION_PARAMETER answer{};
  switch (parameter_type) {
    case NdisParameterInteger:
    case NdisParameterHexInteger: {
      ULONG number = 0;
      if (value->kind == EmuNdisConfiguration::Value::kDword) {
        number = value->dword;
      } else if (value->kind == EmuNdisConfiguration::Value::kText) {
        // The type asked for picks the base: the text "10" reads as 10 or, as
        // NdisParameterHexInteger, as 16. A stored DWORD is returned as it is for both.
        if (!ParseNumber(value->text, parameter_type == NdisParameterHexInteger ? 16 : 10,
                         &number)) {
          return;
        }
      } else {
        return;
      }
      answer.ParameterType = parameter_type;
      answer.ParameterData.IntegerData = number;
      break;
    }
    case NdisParameterString:
    case NdisParameterMultiString: {
      // A DWORD read as a string comes back in decimal, so 16 gives "16". Bytes have no text form
      // and fail the read.
      std::string text = value->kind == EmuNdisConfiguration::Value::kText ? value->text
                         : value->kind == EmuNdisConfiguration::Value::kDword
                             ? std::to_string(value->dword)
                             : std::string();
      if (value->kind == EmuNdisConfiguration::Value::kBinary) return;
      std::u16string& wide = handle->strings.emplace_back(text.begin(), text.end());
      answer.ParameterType = parameter_type;
      answer.ParameterData.StringData.Buffer = wide.data();
      answer.ParameterData.StringData.Length = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
      answer.ParameterData.StringData.MaximumLength = answer.ParameterData.StringData.Length;
      break;
    }
    case NdisParameterBinary: {
      if (value->kind != EmuNdisConfiguration::Value::kBinary) return;
      std::vector<UCHAR>& blob = handle->blobs.emplace_back(value->bytes);
      answer.ParameterType = NdisParameterBinary;
      answer.ParameterData.BinaryData.Buffer = blob.data();
      answer.ParameterData.BinaryData.Length = static_cast<USHORT>(blob.size());
      break;
    }
    default:
      return;
  }
  *parameter_value = &handle->parameters.emplace_back(answer);
  *status = NDIS_STATUS_SUCCESS;
}

void NdisReadNetworkAddress(PNDIS_STATUS status, PVOID* network_address,
                            PUINT network_address_length, NDIS_HANDLE configuration_handle) {
  *status = NDIS_STATUS_FAILURE;
  *network_address = nullptr;
  *network_address_length = 0;
  auto* handle = static_cast<ConfigurationHandle*>(configuration_handle);
  if (handle == nullptr) return;
  const EmuNdisConfiguration::Value* value = handle->configuration->Find("NetworkAddress");
  if (value == nullptr || value->kind != EmuNdisConfiguration::Value::kText) return;
  std::string digits;
  for (char c : value->text) {
    // Dashes are skipped wherever they stand: "02-00-00-00-00-01" and "020000000001" both leave
    // twelve digits and give the bytes 02 00 00 00 00 01.
    if (c == '-') continue;
    if (DigitValue(c) < 0) return;
    digits.push_back(c);
  }
  if (digits.size() != 12) return;
  std::vector<UCHAR>& address = handle->blobs.emplace_back(6);
  for (int i = 0; i < 6; ++i) {
    address[i] = static_cast<UCHAR>(DigitValue(digits[2 * i]) * 16 + DigitValue(digits[2 * i + 1]));
  }
  *network_address = address.data();
  *network_address_length = 6;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisCloseConfiguration(NDIS_HANDLE configuration_handle) {
  auto* handle = static_cast<ConfigurationHandle*>(configuration_handle);
  if (handle == nullptr) return;
  --handle->configuration->open_handles_;
  // Frees every parameter, string and blob handed out through this handle.
  delete handle;
}
