// fuzz-links: fenra::records
// Feeds arbitrary bytes to the Android key attestation walk and to the KeyDescription reader.
// The input is cut into chunks, each a two-byte big-endian length and that many bytes (a short
// last chunk takes what is left): the leaf, the anchor, the expected key, the expected challenge
// (an empty chunk: none), then the links in order. Either reads or refuses with its own error;
// a reading that reports a checked challenge without being asked for one, any other exception,
// or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fenra/records/android_key_attestation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenra;
  const std::span<const std::uint8_t> input(data, size);
  try {
    (void)records::parse_key_description(input);
  } catch (const records::AndroidKeyAttestationError&) {
  }

  std::vector<std::vector<std::uint8_t>> chunks;
  std::size_t at = 0;
  while (at + 2 <= size && chunks.size() < 16) {
    const std::size_t length = std::size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    const std::size_t taken = length < size - at ? length : size - at;
    chunks.emplace_back(data + at, data + at + taken);
    at += taken;
  }
  while (chunks.size() < 4) chunks.emplace_back();
  std::optional<std::vector<std::uint8_t>> challenge;
  if (!chunks[3].empty()) challenge = chunks[3];
  const std::vector<std::vector<std::uint8_t>> links(chunks.begin() + 4, chunks.end());
  try {
    const records::AndroidKeyAttestationSummary summary =
        records::verify_android_key_attestation_chain(chunks[0], links, chunks[1], chunks[2],
                                                      challenge);
    if (summary.challenge_checked != challenge.has_value()) std::abort();
    if (summary.attestation_security_level > 2 || summary.key_mint_security_level > 2) std::abort();
  } catch (const records::AndroidKeyAttestationError&) {
  }
  return 0;
}
