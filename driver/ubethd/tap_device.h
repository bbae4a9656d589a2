// One TAP interface as ubethd uses it: Ethernet frames without a packet
// information header, read and written without blocking; its carrier and
// MAC address set through the descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class TapDevice {
 public:
  TapDevice() = default;
  ~TapDevice();
  TapDevice(const TapDevice&) = delete;
  TapDevice& operator=(const TapDevice&) = delete;

  // spec is a descriptor number (a TAP the caller opened) or an interface
  // name, opened here and created when it does not exist; netns_path, when
  // not empty, names the network namespace to open it in. FALSE with
  // *error saying why.
  bool Open(const std::string& spec, const std::string& netns_path, std::string* error);
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // One frame into buffer; its length, 0 when none waits, -1 on an error
  // (errno).
  ssize_t Read(std::uint8_t* buffer, size_t capacity);
  // TRUE when the kernel took the frame (a full queue drops it, as a wire
  // would).
  bool Write(const std::uint8_t* frame, size_t length);
  bool SetCarrier(bool on, std::string* error);
  bool SetMacAddress(const std::uint8_t mac[6], std::string* error);

 private:
  bool OpenByName(const std::string& name, std::string* error);
  bool AdoptDescriptor(int fd, std::string* error);
  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
};
