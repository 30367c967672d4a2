/*
 * Turns a page of attestation rows into index digests. A row has to pass a tier check, a standing
 * check against its signer's revocations and a dimension check, in that order, or it is left out.
 * The content digest hashes canonical bytes, so envelopes that differ only in member order hash
 * alike.
 */
#include "loops/equivocation/page_digest.hpp"

#include "loops/equivocation/identity_view.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/hash.hpp"
#include "node/key_standing/key_standing.hpp"

namespace fenra::server::loops::equivocation {

std::optional<std::string> content_digest(const base::json::Value& envelope) {
  std::string bytes;
  try {
    bytes = base::json::jcs_canonicalize(envelope_identity_view(envelope));
  } catch (const base::json::JcsError&) {
    // The caller still indexes such a row, with its digest left empty.
    return std::nullopt;
  }
  return base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

PageDigestResult equivocation_page_digest(
    const std::vector<records::Attestation>& page,
    const std::map<std::string, std::vector<records::Revocation>>& held, std::uint64_t pass,
    base::Instant now) {
  // Used for a signer that held does not name; being an lvalue like the map's list, it lets the
  // conditional pick one without copying.
  static const std::vector<records::Revocation> kNone;
  PageDigestResult out;
  for (const records::Attestation& row : page) {
    if (row.tier != "federation") continue;
    const auto revocations = held.find(row.attesting_key_id);
    const node::key_standing::StandingVerdict verdict = node::key_standing::attestation_key_standing(
        row, revocations == held.end() ? kNone : revocations->second, now);
    // Checked before the dimension, so a suspect row is counted even when its envelope names none.
    if (verdict.standing != 0) {
      node::key_standing::log_revoked_after_refusal("equivocation", row, verdict);
      ++out.suspect_rows;
      continue;
    }
    const base::json::Value* dimension = row.attestation_envelope.find("dimension");
    if (dimension == nullptr || !dimension->is_string()) continue;
    PageDigest digest;
    digest.coordinate = {row.attesting_key_id, row.attested_key_id, dimension->as_string()};
    digest.attestation_id = row.attestation_id;
    digest.original_content_hash = row.original_content_hash;
    digest.content_digest = content_digest(row.attestation_envelope);
    digest.pass = pass;
    digest.signed_asserted_at = node::key_standing::signed_asserted_at(row);
    out.digests.push_back(std::move(digest));
  }
  return out;
}

}  // namespace fenra::server::loops::equivocation
