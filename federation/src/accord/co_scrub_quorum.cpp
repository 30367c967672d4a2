/*
 * Decides whether a key record carries enough accord roster signatures over its own registration
 * envelope. The main routine resolves the roster to held keys, can drop those that fail a custody
 * check, derives the number of signatures needed and verifies them over freshly canonicalized
 * bytes. A refusal comes back as text and success as an empty optional, so a result that tests
 * true means refused. Two entry points fix the policy: a plain majority, or a majority of at least
 * three with custody required.
 */
#include "fenra/federation/accord/co_scrub_quorum.hpp"

#include <algorithm>
#include <variant>

#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"

namespace fenra::federation::accord {

// The primary scrub comes first and the additional ones follow in stored order, so two additional
// scrubs give a set of three. Nothing is verified or deduplicated at this point.
std::vector<records::ThresholdSignature> scrub_signature_set(const records::KeyRecord& record) {
  std::vector<records::ThresholdSignature> set;
  set.reserve(record.additional_scrubs.size() + 1);
  set.push_back({record.scrub_key_id, record.scrub_signature_classical, record.scrub_signature_pqc});
  for (const records::ScrubSig& scrub : record.additional_scrubs) {
    set.push_back({scrub.scrub_key_id, scrub.scrub_signature_classical, scrub.scrub_signature_pqc});
  }
  return set;
}

// A shortfall is reported by a QuorumError from the verifier, not by the returned count, so
// callers must be ready to catch it.
std::size_t verify_scrub_quorum(std::span<const std::uint8_t> signed_bytes,
                                std::span<const records::ThresholdMember> members,
                                std::span<const records::ThresholdSignature> co_signatures,
                                std::size_t threshold) {
  std::vector<records::ThresholdMember> founders;
  founders.reserve(members.size());
  for (const records::ThresholdMember& member : members) {
    // Members with another role, or with none, drop out before the count. The routine below marks
    // each of its members as founder, so none of them is lost here.
    if (member.role == records::ThresholdRole::founder) founders.push_back(member);
  }
  // verify_quorum_signatures always requires both halves: classical-only shares never count.
  return membership::verify_quorum_signatures(signed_bytes, founders, co_signatures, threshold);
}

// Integer division makes this a strict majority: 4 qualifying need 3, and 5 also need 3. A minimum
// of 3 lifts 2 qualifying from 2 to 3, which cannot be met. Zero qualifying still needs 1, so an
// empty roster never passes.
std::size_t co_scrub_floor(std::size_t qualifying, std::size_t floor_minimum) {
  return std::max(qualifying / 2 + 1, floor_minimum);
}

// Directory, canonicalization and quorum errors are turned into refusal text at the step where
// they arise; other exception types pass through to the caller.
std::optional<std::string> accord_co_scrub_quorum(const FederationDirectory& directory,
                                                  const records::KeyRecord& record,
                                                  std::span<const std::string> roster,
                                                  std::span<const std::uint8_t> custody_root,
                                                  std::size_t floor_minimum,
                                                  bool fips_custody_required) {
  // 1. The envelope must name its subject before any signature over it means anything.
  if (std::optional<std::string> refusal = records::check_registration_envelope_binds(record)) {
    return refusal;
  }

  // 2. Only keys this directory holds for the roster count; each read is awaited in turn.
  std::vector<records::ThresholdMember> members;
  // Collected for the message alone: these reasons are shown when the floor cannot be reached and
  // are otherwise dropped.
  std::vector<std::string> rejections;
  for (const std::string& roster_key_id : roster) {
    std::optional<records::KeyRecord> held;
    try {
      held = directory.lookup_public_key(roster_key_id);
    } catch (const records::FederationError& error) {
      // A failed read refuses the record outright. Skipping the seat would shrink the member count
      // and with it the floor: 5 members need 3 signatures, but 3 members would need just 2.
      return "roster resolve failed for " + roster_key_id + ": " + error.what();
    }
    // A seat whose key is not held is left out of the majority base. With 5 seats and 2 of them
    // not held, n is 3 and a majority is 2.
    if (!held) continue;
    if (fips_custody_required) {
      auto custody = check_fips_custody(*held, custody_root);
      // The custody result is a variant whose string alternative is the reason for rejection; the
      // other alternative means the key qualifies.
      if (const std::string* reason = std::get_if<std::string>(&custody)) {
        rejections.push_back(roster_key_id + ": " + *reason);
        continue;
      }
    }
    members.push_back({held->key_id, records::ThresholdRole::founder,
                       held->pubkey_ed25519_base64, held->pubkey_ml_dsa_65_base64});
  }

  // 3-4.
  const std::size_t n = members.size();
  const std::size_t floor = co_scrub_floor(n, floor_minimum);
  // A bare majority is never larger than a nonzero n, so this triggers when no member qualifies or
  // when the minimum exceeds n, as with a floor of 3 and 2 members.
  if (n < floor) {
    std::string text = "accord quorum unreachable: floor " + std::to_string(floor) +
                       " exceeds the " + std::to_string(n) + " qualifying roster member(s)";
    if (!rejections.empty()) {
      text += " (FIPS-custody-rejected: [";
      for (std::size_t i = 0; i < rejections.size(); ++i) {
        if (i != 0) text += "; ";
        text += rejections[i];
      }
      text += "])";
    }
    return text;
  }

  // 5. The signed bytes are recomputed from the envelope exactly as stored.
  std::string signed_bytes;
  // JCS fixes member order and spacing, so signer and verifier arrive at the same bytes even if
  // they laid out the JSON differently.
  try {
    signed_bytes = base::json::jcs_canonical_bytes(record.registration_envelope);
  } catch (const base::json::JcsError& error) {
    return std::string(
               "registration_envelope canonicalize failed: canonicalization byte-equivalence "
               "violated: ") +
           error.what();
  }

  // 6-7.
  const std::vector<records::ThresholdSignature> co_signatures = scrub_signature_set(record);
  // The span views signed_bytes without copying, so that string must stay unchanged during the
  // call. The returned count is dropped, since a missed quorum arrives as an exception.
  try {
    (void)verify_scrub_quorum(
        std::span(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()),
        members, co_signatures, floor);
  } catch (const membership::QuorumError& error) {
    return "accord family m-of-n not met (" + std::to_string(floor) + "-of-" + std::to_string(n) +
           "): " + error.what();
  }
  return std::nullopt;
}

std::optional<std::string> verify_accord_co_scrub(const FederationDirectory& directory,
                                                  const records::KeyRecord& record,
                                                  std::span<const std::string> roster) {
  // A minimum of 0 leaves the plain majority in charge. With custody not required, the root passed
  // along is never consulted.
  return accord_co_scrub_quorum(directory, record, roster, custody_attestation_root_der(), 0,
                                false);
}

std::optional<std::string> canonical_accord_co_scrub(const FederationDirectory& directory,
                                                     const records::KeyRecord& record,
                                                     std::span<const std::string> roster) {
  // Members failing custody are removed before the majority is taken, but the floor never sinks
  // below 3: with 3 qualifying all must sign, with 5 it takes 3, with 6 it takes 4.
  return accord_co_scrub_quorum(directory, record, roster, custody_attestation_root_der(), 3,
                                true);
}

}  // namespace fenra::federation::accord
