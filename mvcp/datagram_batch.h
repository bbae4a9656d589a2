// Room for the datagrams one recvmmsg may bring, shared by the client and
// the simulated modem: a burst of discovery answers (or requests) read in few
// calls. A datagram is read in full or not at all: one longer than a buffer
// comes back marked truncated and must be dropped, never parsed.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mvcp/packet.h"

struct MVCPDatagramBatch {
  static constexpr int kSize = 16;

  std::array<std::array<std::uint8_t, MVCP_RECEIVE_BUFFER_SIZE>, kSize> buffers;
  std::array<iovec, kSize> parts;
  std::array<sockaddr_in, kSize> senders;
  std::array<mmsghdr, kSize> messages;

  // One non-blocking recvmmsg; the number of datagrams read, 0 on EAGAIN or
  // a failed receive. Every field the kernel writes back is set again first.
  int Read(int fd) {
    for (std::size_t n = 0; n < kSize; ++n) {
      parts[n].iov_base = buffers[n].data();
      parts[n].iov_len = buffers[n].size();
      messages[n] = mmsghdr{};
      messages[n].msg_hdr.msg_name = &senders[n];
      messages[n].msg_hdr.msg_namelen = sizeof senders[n];
      messages[n].msg_hdr.msg_iov = &parts[n];
      messages[n].msg_hdr.msg_iovlen = 1;
    }
    const int count = recvmmsg(fd, messages.data(), kSize, MSG_DONTWAIT, nullptr);
    return count > 0 ? count : 0;
  }

  bool Truncated(int n) const {
    return (messages[static_cast<std::size_t>(n)].msg_hdr.msg_flags & MSG_TRUNC) != 0;
  }
  std::span<const std::uint8_t> Datagram(int n) const {
    const auto i = static_cast<std::size_t>(n);
    return {buffers[i].data(), messages[i].msg_len};
  }
  const sockaddr_in& Sender(int n) const { return senders[static_cast<std::size_t>(n)]; }
};
