// Whether a port is free for a TCP listener right now, as a node's server binds it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace fenra::testing {

// Binds and listens on 127.0.0.1:`port` with address reuse on (connections left in TIME_WAIT do
// not count, a listener does), then lets go; "" when that worked, else the error's text.
inline std::string listener_bind_error(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::strerror(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string error;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
    error = std::strerror(errno);
  ::close(fd);
  return error;
}

}  // namespace fenra::testing
