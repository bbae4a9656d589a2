/*
 * Opens or adopts a TAP and wraps its descriptor for frame reads and writes and for interface
 * settings. Open chooses by the form of spec: digits go to AdoptDescriptor, a valid name to
 * OpenByName, if asked inside a temporary namespace visit. Both end with a non-blocking,
 * close-on-exec descriptor that this object closes, and with the name the kernel reports. The
 * other methods work on that descriptor, so Open must have succeeded first.
 */
#include "driver/ubethd/tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "driver/ubethd/network_namespace.h"

namespace {

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// What the kernel takes as an interface name: 1 to 15 bytes, no slash,
// colon or white space.
bool ValidInterfaceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == ':' || c <= ' ' || c >= 0x7F) return false;
  return true;
}

}  // namespace

TapDevice::~TapDevice() {
  if (fd_ >= 0 && owned_) close(fd_);
}

bool TapDevice::Open(const std::string& spec, const std::string& netns_path, std::string* error) {
  // A spec of digits alone is taken as a descriptor, so an interface named "12" cannot be opened
  // by name.
  if (AllDigits(spec)) {
    if (!netns_path.empty()) {
      *error = "a TAP given as descriptor " + spec + " is already open; no namespace needed";
      return false;
    }
    errno = 0;
    const long fd = std::strtol(spec.c_str(), nullptr, 10);
    // Checked while still a long, before the cast to int could change the value; strtol returns
    // LONG_MAX for a number too large, which is refused here too.
    if (fd > 1 << 20) {
      *error = "descriptor " + spec + " is out of range";
      return false;
    }
    return AdoptDescriptor(static_cast<int>(fd), error);
  }
  if (!ValidInterfaceName(spec)) {
    *error = "'" + spec + "' is neither a descriptor number nor an interface name";
    return false;
  }
  if (netns_path.empty()) return OpenByName(spec, error);
  // The visit lasts until OpenByName has returned, then its destructor brings the thread home. The
  // open descriptor keeps working on the TAP left in the other namespace.
  NetworkNamespaceVisit visit;
  if (!visit.Enter(netns_path, error)) return false;
  return OpenByName(spec, error);
}

bool TapDevice::OpenByName(const std::string& name, std::string* error) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  // IFF_NO_PI leaves out the 4-byte header, so a buffer starts with the Ethernet header.
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    *error = "cannot create or attach TAP '" + name + "': " + std::strerror(errno);
    close(fd);
    return false;
  }
  fd_ = fd;
  owned_ = true;
  // The kernel writes the final name back into the request.
  name_ = request.ifr_name;
  return true;
}

// The tests come before any change, and fd_ is set last, so a refused descriptor stays open and
// remains the caller's. On success this object takes it over and closes it.
bool TapDevice::AdoptDescriptor(int fd, std::string* error) {
  const std::string which = "descriptor " + std::to_string(fd);
  if (fcntl(fd, F_GETFD) < 0) {
    *error = which + " is not open";
    return false;
  }
  ifreq request{};
  if (ioctl(fd, TUNGETIFF, &request) != 0) {
    *error = which + " is not an attached TAP: " + std::strerror(errno);
    return false;
  }
  if ((request.ifr_flags & IFF_TAP) == 0 || (request.ifr_flags & IFF_NO_PI) == 0) {
    *error = which + " is a TUN or carries packet information headers; a plain TAP is needed";
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  // O_NONBLOCK belongs to the open file description, so duplicates of this descriptor held
  // elsewhere become non-blocking as well.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = which + ": cannot make it non-blocking";
    return false;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
  owned_ = true;
  name_ = request.ifr_name;
  return true;
}

ssize_t TapDevice::Read(std::uint8_t* buffer, size_t capacity) {
  const ssize_t n = read(fd_, buffer, capacity);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return n;
}

bool TapDevice::Write(const std::uint8_t* frame, size_t length) {
  for (;;) {
    const ssize_t n = write(fd_, frame, length);
    // One write is one frame, so a short write counts as failure: sending the rest would make a
    // second, broken frame. An interrupted write is tried again.
    if (n == static_cast<ssize_t>(length)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool TapDevice::SetCarrier(bool on, std::string* error) {
  int carrier = on ? 1 : 0;
  if (ioctl(fd_, TUNSETCARRIER, &carrier) != 0) {
    *error = "cannot set the carrier of " + name_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool TapDevice::SetMacAddress(const std::uint8_t mac[6], std::string* error) {
  ifreq request{};
  std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(request.ifr_hwaddr.sa_data, mac, 6);
  // The request goes through the TAP's own descriptor, so no socket is needed in the namespace
  // where the interface lives.
  if (ioctl(fd_, SIOCSIFHWADDR, &request) != 0) {
    *error = "cannot set the MAC address of " + name_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
