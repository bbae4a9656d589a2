// The device identity: which modem the requests address and the password
// that goes into their digest. Start-up sets it to the broadcast MAC for the
// discovery, then to the found modem's MAC; every QxMVCPRequest copies it
// when it is constructed, so requests made earlier keep the old identity.
#pragma once

#include <string>

struct QxMVCPDevice {
  std::string mac;       // twelve hex digits; "FFFFFFFFFFFF" during discovery
  std::string password;  // only ever used inside the request digest

  // The process-wide identity that new requests copy.
  static QxMVCPDevice& Current();
};
