#pragma once

// One status reading: everything `qbxctl status` shows, what `watch` prints
// and the history keeps. The modem is read with one get of the status list
// (the light, ADSL, ATM and AAL5 lists and the versions, each variable once),
// so the figures of a reading belong to one moment.
//
// A reading keeps every figure as a number: an option-list value as its
// code ("Connected" of "ADSL Link Status" as 2), a counter as its count.
// FieldText turns a figure back into the text the modem's list shows.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "mvcp/var_list.h"

// A figure of the status list that the history keeps, with its column.
struct StatusField {
  std::uint8_t id;     // the variable's id in the catalogue
  const char* column;  // its column in the history database
};

inline constexpr int kStatusFieldCount = 28;

// The figures in the catalogue's order: the light list, then the ADSL, ATM
// and AAL5 lists (the Ethernet list's two counters are the light list's).
const std::array<StatusField, kStatusFieldCount>& StatusFields();

// Index of the figure with this variable id, or -1.
int StatusFieldIndex(std::uint8_t id);

// The status list: the figures in StatusFields order, then "ADSL Driver
// Version" and "Runtime Software Version". Ends with a row without a name.
const QxMVCPVarDescriptor* StatusList();
inline constexpr int kDriverVersionIndex = kStatusFieldCount;
inline constexpr int kRuntimeVersionIndex = kStatusFieldCount + 1;

// The device a reading came from; module name and IP address are known only
// when the device was found by discovery.
struct DeviceInfo {
  std::string mac;  // twelve upper-case hex digits
  std::string module_name;
  std::string ip_address;
  std::string netmask;
};

struct Reading {
  std::int64_t time_ms = 0;  // UTC, milliseconds since the epoch
  bool online = false;
  DeviceInfo device;
  std::array<std::optional<std::int64_t>, kStatusFieldCount> fields{};
  std::string driver_version;
  std::string runtime_version;
  // Offline: why, in plain words (offline_reason.h); kept in the history.
  std::string error;
};

// The figures of an answered status list.
void FillReading(const QxMVCPVarList& status_values, Reading& reading);

// The text of figure `field` as the modem's list shows it: the option text
// for an option-list value, decimal digits otherwise; empty when missing.
std::string FieldText(const Reading& reading, int field);

// The option text of value `code` of figure `field`, or null when the
// figure has no option list or the list has no such value.
const std::string* OptionText(int field, std::int64_t code);

// The catalogue's descriptor of figure `field` (name, type, option list).
const QxMVCPVarDescriptor& FieldDescriptor(int field);
