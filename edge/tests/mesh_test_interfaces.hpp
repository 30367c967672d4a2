// Pieces of mesh-transport tests that need no store: a scratch folder for a transport's
// storage, and the TCP server / client interface sections two transports on 127.0.0.1 join by.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "bravindle/std/interface_config.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::edge::testing {

// A transport's storage folder: the shared test folder, named for the mesh tests.
struct ScratchFolder : test_support::TempDir {
  ScratchFolder() : TempDir("fenra_mesh_") {}
};

inline bravindle::interfaces::InterfaceConfig tcp_server() {
  bravindle::interfaces::InterfaceConfig c;
  c.name = "backbone";
  c.type = "TCPServerInterface";
  c.listen_ip = "127.0.0.1";
  c.listen_port = 0;  // the kernel picks; read it back with tcp_server_port
  return c;
}

inline bravindle::interfaces::InterfaceConfig tcp_client(std::uint16_t port) {
  bravindle::interfaces::InterfaceConfig c;
  c.name = "uplink";
  c.type = "TCPClientInterface";
  c.target_host = "127.0.0.1";
  c.target_port = port;
  return c;
}

// A UDP section that listens on one address and port and sends to another.
inline bravindle::interfaces::InterfaceConfig udp_section(const std::string& listen_ip,
                                                          std::uint16_t listen_port,
                                                          const std::string& forward_ip,
                                                          std::uint16_t forward_port) {
  bravindle::interfaces::InterfaceConfig c;
  c.name = "udp";
  c.type = "UDPInterface";
  c.listen_ip = listen_ip;
  c.listen_port = listen_port;
  c.forward_ip = forward_ip;
  c.forward_port = forward_port;
  return c;
}

}  // namespace fenra::edge::testing
