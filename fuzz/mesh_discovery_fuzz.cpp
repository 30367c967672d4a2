// fuzz-links: bravindle_std bravindle_driver
// fuzz-includes: bravindle/std/include
// Feeds arbitrary bytes to the automatic interface's discovery reader and the words around it,
// to the interface discovery announce parser (its stamp asked at cost 0, so every input reaches
// the map) and to the discovered-interface record reader. A parsed announce names its record by
// SHA-256 of its transport id in hex and its name, and the record made of it, like any record
// the reader takes, is written in a form the reader gives back unchanged.
// What must hold for any input: a datagram reads exactly when it has the 32 bytes of a token,
// carries an instance id exactly from 40 bytes on and a data port from 42 on, and one that
// carries both is the announcement built from what was read (bytes past 42 aside); the text of
// any 16 bytes is an IPv6 address that parses back to them; the token, group address and peer
// name of any group id, scope and address are made without fault; and the NIC filter,
// given entries cut from the input, yields each name at most once, only link-local IPv6
// addresses with an index, and nothing crashes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bravindle/driver/discovery.hpp"
#include "bravindle/std/auto_interface.hpp"
#include "fenra/crypto/hash.hpp"

namespace {

namespace ifc = bravindle::interfaces;
namespace drv = bravindle::driver;

void require(bool holds) {
  if (!holds) std::abort();
}

// A record's file bytes read back and written again are the same bytes.
void require_stable(const drv::DiscoveredInterface& record) {
  const auto bytes = drv::encode_discovered_interface(record);
  const auto again = drv::decode_discovered_interface(bytes);
  require(again.has_value());
  require(drv::encode_discovered_interface(*again) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  if (const auto record = drv::decode_discovered_interface(input)) require_stable(*record);
  bravindle::Hash16 announcer{};
  if (const auto parsed = bravindle::lxmf::parse_discovery_announce(input, announcer, 0, nullptr)) {
    require(!parsed->name.empty());
    const std::string hashed = bravindle::to_hex(parsed->transport_id) + parsed->name;
    require(parsed->discovery_hash ==
            fenra::crypto::sha256(
                std::span(reinterpret_cast<const std::uint8_t*>(hashed.data()), hashed.size())));
    require_stable(drv::build_discovered_interface(*parsed, 1, 0, 1.0, 1.0, 1.0));
  }

  const auto read = ifc::read_discovery_datagram(input);
  require(read.has_value() == (size >= ifc::kDiscoveryMinimumSize));
  if (read) {
    require(std::equal(read->token.begin(), read->token.end(), input.begin()));
    require(read->instance_id.has_value() == (size >= 40));
    require(read->data_port.has_value() == (size >= 42));
    if (read->instance_id && read->data_port) {
      const auto again =
          ifc::discovery_announcement(read->token, *read->instance_id, *read->data_port);
      require(std::equal(again.begin(), again.end(), input.begin()));
      require(ifc::read_discovery_datagram(again) == read);
    }
  }

  if (size >= 16) {
    ifc::Ipv6Bytes address{};
    std::copy_n(input.begin(), 16, address.begin());
    const std::string text = ifc::ipv6_text(address);
    ifc::Ipv6Bytes parsed{};
    require(::inet_pton(AF_INET6, text.c_str(), parsed.data()) == 1);
    require(parsed == address);
    // The rest as a group id, the address text as a scope: neither may fail.
    const auto group = input.subspan(16);
    (void)ifc::discovery_token(group, text);
    (void)ifc::derive_multicast_address(group, text, (data[0] & 1) != 0);
    (void)ifc::auto_peer_name("nic", address, data[1], data[2], ifc::auto_group_tag(group));
  }

  // Entries of 18 bytes: a name byte (one of a few names), a family byte, 16 address bytes.
  static const char* const kNames[] = {"en0", "en1", "veth0", "docker0", "br-x", "lo", "wg0", ""};
  std::vector<ifc::SystemAddress> entries;
  for (std::size_t at = 0; at + 18 <= size; at += 18) {
    ifc::SystemAddress entry;
    entry.nic = kNames[data[at] % 8];
    entry.ipv6 = (data[at + 1] & 1) != 0;
    std::copy_n(input.begin() + at + 2, 16, entry.bytes.begin());
    entries.push_back(std::move(entry));
  }
  ifc::AutoInterfaceSettings settings;
  if (size > 0 && (data[0] & 2)) settings.devices = "en0, wg0,en1";
  if (size > 0 && (data[0] & 4)) settings.ignored_devices = "en1";
  const auto nics = ifc::select_link_local_nics(entries, settings, [](std::string_view name) {
    return name == "wg0" ? 0u : static_cast<std::uint32_t>(name.size());
  });
  std::set<std::string> names;
  for (const auto& nic : nics) {
    require(names.insert(nic.name).second);
    require(nic.index != 0);
    require(nic.address[0] == 0xfe && (nic.address[1] & 0xc0) == 0x80);
    require(!nic.name.starts_with("veth") && !nic.name.starts_with("docker") &&
            !nic.name.starts_with("br-"));
  }
  return 0;
}
