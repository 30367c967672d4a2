#pragma once

// A blocking HTTP/1.1 client over a loopback socket for the read API's tests and load
// benchmark: one request per connection ("Connection: close"), the whole answer read to EOF.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fenra::lens::testing_http {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One request on a fresh connection ("Connection: close"); status 0 when the connection was
// refused.
inline Reply request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string text =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  text += "\r\n";
  ::send(fd, text.data(), text.size(), 0);
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t split = in.find("\r\n\r\n");
  if (split == std::string::npos) return reply;
  reply.head = in.substr(0, split);
  reply.body = in.substr(split + 4);
  reply.status = std::stoi(reply.head.substr(9, 3));
  return reply;
}

}  // namespace fenra::lens::testing_http
