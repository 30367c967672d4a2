#pragma once

// Small routines several interface types share: the addresses of a kernel network interface,
// the I2P network's base64 texts and the parity words of serial sections.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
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

// The public destination inside an I2P private key file's text: the first 387 + certificate
// length bytes of the decoded key. Errors: the decoder's, "private key too short: {} bytes",
// "private key shorter than declared destination: {} < {}".
std::variant<std::vector<std::uint8_t>, std::string> check_i2p_private_key(std::string_view text);
// SHA-256 of the destination in lower-case unpadded base32 (52 characters); the caller appends
// the network's suffix.
std::string i2p_b32_name(std::span<const std::uint8_t> destination);

// A SAM bridge reply already split into key and value pairs.
using SamReply = std::map<std::string, std::string>;
bool sam_reply_ok(const SamReply& reply);
std::optional<std::string> sam_reply_value(const SamReply& reply, std::string_view key);

// The first 8 bytes of a hash as 16 lower-case hexadecimal digits.
std::string short_hex(std::span<const std::uint8_t> hash);

// "even"/"e" and "odd"/"o" in any case; anything else is no parity.
SerialLineSettings::Parity parse_parity(std::string_view text);

}  // namespace bravindle::interfaces
