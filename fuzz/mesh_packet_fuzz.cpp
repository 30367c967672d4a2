// fuzz-links: bravindle_core
// Feeds arbitrary bytes through the mesh packet parser and checks what must hold for any input:
// a frame that parses packs back to exactly its bytes, the packet hash is the digest of the
// hashable part, and announce parsing and validation of whatever parsed never fail loudly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/packet.hpp"
#include "bravindle/core/token.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check(bravindle::full_packet_hash(in) == bravindle::sha256(bravindle::hashable_part(in)));
  const auto packet = bravindle::unpack_packet(in);
  if (!packet) {
    check(packet.error() == bravindle::PacketError::Kind::TooShort);
    return 0;
  }
  std::vector<std::uint8_t> out(size);
  const auto n = bravindle::pack_packet(packet.value(), out);
  check(n.ok() && n.value() == size && out == std::vector<std::uint8_t>(in.begin(), in.end()));
  // One byte less never fits.
  check(!bravindle::pack_packet(packet.value(), std::span(out).first(size - 1)).ok());
  const auto announce = bravindle::parse_announce(packet.value());
  const bool valid = bravindle::validate_announce(packet.value());
  check(announce.ok() || !valid);
  check(bravindle::stored_announce_app_data(in).has_value() == announce.ok());
  return 0;
}
