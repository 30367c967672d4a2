// fuzz-links: fenra::edge
// Feeds arbitrary bytes to the announce attestation reader. What must hold: a record that parses
// encodes back to exactly its bytes when it fits the app-data budget, verifying it under its own
// key (with the input's first 64 bytes as the transport key) fails only as a value, and every
// refusal is an attestation error.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fenra/edge/transport/announce_attestation.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenra::edge::transport;
  const std::span<const std::uint8_t> input(data, size);
  AnnounceAttestation parsed;
  try {
    parsed = parse_attestation(input);
  } catch (const AttestationError& e) {
    check(e.kind() == AttestationError::Kind::Parse);
    return 0;
  }
  if (size <= kAnnounceAppDataBudget) {
    const auto again = encode_attestation(parsed);
    check(again.size() == size && std::equal(again.begin(), again.end(), input.begin()));
  }
  std::array<std::uint8_t, 64> transport{};
  std::copy_n(input.begin(), std::min<std::size_t>(64, size), transport.begin());
  (void)verify_self_signature(parsed, transport);
  return 0;
}
