#pragma once

// A plain HTTP/1.1 listener on 127.0.0.1 for the tests of the node's HTTP clients: each accepted
// connection reads one request head and gets one answer, then is closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace fenra::server::test_http {

// Answers one request per accept with `respond(request head)`'s body under `status_line`, until
// destroyed.
class OneShotListener {
 public:
  explicit OneShotListener(std::function<std::string(const std::string& request)> respond,
                           std::string status_line = "200 OK")
      : respond_(std::move(respond)), status_line_(std::move(status_line)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string body = respond_(request);
      const std::string reply = "HTTP/1.1 " + status_line_ +
                                "\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  std::string status_line_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The 36 characters after "nonce=" in a request head; empty when there is none.
inline std::string nonce_in(const std::string& request) {
  const std::size_t at = request.find("nonce=");
  return at == std::string::npos ? std::string() : request.substr(at + 6, 36);
}

}  // namespace fenra::server::test_http
