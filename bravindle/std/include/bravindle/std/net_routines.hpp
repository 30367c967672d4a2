#pragma once

// Small routines several interface types share: the addresses of a kernel network interface,
// the I2P network's base64 texts and the parity words of serial sections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "bravindle/std/device_port.hpp"

namespace bravindle::interfaces {

// One address of a NIC as the operating system lists it. Addresses are numeric texts (IPv6
// without brackets or scope); broadcast is present only for IPv4 entries that have one.
struct NicAddress {
  std::string nic;
  bool ipv6 = false;
  std::string address;
  std::optional<std::string> netmask;
  std::optional<std::string> broadcast;
  std::optional<unsigned> index;
};

// The failure of a system call or lookup: its error code and the exact text to report.
struct IoFailure {
  std::error_code code;
  std::string text;
};

// Every address of the NIC named exactly `device`, all families, in the system's order; a name
// with no address (an absent NIC included) is a not-found failure.
std::variant<std::vector<NicAddress>, IoFailure> kernel_interface_addresses(
    std::string_view device);

// Decodes the I2P alphabet (and the standard one: '+' and '/' read as '-' and '~'); '=' is
// skipped wherever it stands. The error text is "invalid base64 symbol 0x..".
std::variant<std::vector<std::uint8_t>, std::string> decode_i2p_base64(std::string_view text);

// "even"/"e" and "odd"/"o" in any case; anything else is no parity.
SerialLineSettings::Parity parse_parity(std::string_view text);

}  // namespace bravindle::interfaces
