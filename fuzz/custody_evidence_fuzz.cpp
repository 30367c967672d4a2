// Feeds arbitrary bytes, read as a JSON document, to the readers of key custody evidence and of
// session claim envelopes, and through the structural custody check. Each either refuses with
// its own error or reads; a reading is stable (the same value reads to the same form twice), and
// the check refuses only with a FederationError. Any other exception, or a crash, is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/session_claim.hpp"
#include "fenra/records/custody_evidence.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenra;
  base::json::Value value;
  try {
    value = base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const base::json::ParseError&) {
    return 0;
  }
  try {
    const auto first = records::custody::parse_attestation_evidence(value);
    if (!(records::custody::parse_attestation_evidence(value) == first)) std::abort();
  } catch (const records::custody::EvidenceReadError&) {
  }
  records::HardwareAttestationPolicy policy;
  policy.accepted_hardware_types = {keyring::HardwareType::TpmDiscrete,
                                    keyring::HardwareType::ExternalSecureElement};
  policy.accepted_custody_tiers = {"portable_2fa"};
  policy.max_nonce_age = std::chrono::seconds(60);
  try {
    policy.check("k", std::array<std::uint8_t, 32>{}, value,
                 base::parse_rfc3339("2026-01-01T00:00:00Z"));
  } catch (const records::FederationError&) {
  }
  if (const auto claim = codecs::parse_session_claim(value, "node")) {
    if (claim->community_id.empty() || claim->session_id.empty()) std::abort();
    (void)codecs::session_claim_is_live(value, *claim, base::parse_rfc3339("2026-01-01T00:00:00Z"),
                                        std::chrono::seconds(30));
  }
  return 0;
}
