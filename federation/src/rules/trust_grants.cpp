// The trust grant rules (see rules/trust_grants.hpp).

#include "fenra/federation/rules/trust_grants.hpp"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::federation::rules {

namespace {

using records::FederationError;

// The span borrows the text's storage and must not outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The label what opens the error message, so a value that cannot be canonicalized is reported as
// invalid_argument together with the kind of document it came from.
std::string canonical(const base::json::Value& value, std::string_view what) {
  try {
    return base::json::jcs_canonical_bytes(value);
  } catch (const base::json::JcsError& e) {
    throw FederationError::invalid_argument(std::string(what) + " canonicalize: " + e.what());
  }
}

// "2026-01-01T00:00:00.123456Z": the instant cut (not rounded) to microseconds, six digits
// always.
std::string micros_text(base::Instant instant) {
  // The whole second is formatted without a fraction and therefore ends in "Z"; the fraction goes
  // in just before that letter. With 123456789 ns the inserted text is ".123456".
  std::string whole = base::format_rfc3339(base::Instant{instant.seconds, 0});
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%06u", instant.nanos / 1000);
  whole.insert(whole.size() - 1, fraction);
  return whole;
}

// Verifies the signing form with the signer's directory keys under the strict policy; the
// verifier's message on failure.
std::optional<std::string> proof_failure(const records::PublicKeyLookup& directory,
                                         std::string_view message, std::string_view signer,
                                         std::string_view classical,
                                         const std::optional<std::string>& pqc) {
  // The view borrows from pqc, and a missing signature stays missing instead of turning into an
  // empty string.
  std::optional<std::string_view> pqc_view;
  if (pqc) pqc_view = *pqc;
  try {
    records::verify_hybrid_via_directory(directory, bytes_of(message), signer, classical, pqc_view,
                                         records::HybridPolicy::strict(), std::nullopt);
    return std::nullopt;
  } catch (const records::HybridVerifyError& e) {
    // Only a verification failure becomes a returned message; other exceptions, such as one from
    // the directory, pass through to the caller.
    return std::string(e.what());
  }
}

}  // namespace

// The returned words enter the signed bytes of a grant, so changing a spelling would invalidate
// signatures made with the old one. The anonymous case shares the final return, which keeps the
// function total for a value outside the enumeration.
std::string_view trust_word(records::TrustType type) noexcept {
  switch (type) {
    case records::TrustType::temporary:
      return "temporary";
    case records::TrustType::partnered:
      return "partnered";
    case records::TrustType::anonymous:
      break;
  }
  return "anonymous";
}

std::string_view trust_word(records::TrustRelationship relationship) noexcept {
  return relationship == records::TrustRelationship::direct ? "direct" : "registry";
}

// Comparing against trust_word keeps parsing and writing in step. The match is exact and
// case-sensitive, and a new trust type has to be added to this list as well as to the switch.
std::optional<records::TrustType> parse_trust_type(std::string_view word) noexcept {
  for (auto type : {records::TrustType::temporary, records::TrustType::partnered,
                    records::TrustType::anonymous}) {
    if (word == trust_word(type)) return type;
  }
  return std::nullopt;
}

std::optional<records::TrustRelationship> parse_trust_relationship(std::string_view word) noexcept {
  if (word == "direct") return records::TrustRelationship::direct;
  if (word == "registry") return records::TrustRelationship::registry;
  return std::nullopt;
}

// Reads words that come from storage, so an unknown one is a backend error and not the caller's
// invalid_argument. The label is joined without a separator and has to bring its own, for example
// "row 7: ".
std::pair<records::TrustType, records::TrustRelationship> stored_trust_words(
    std::string_view type, std::string_view relationship, std::string_view label) {
  const auto parsed_type = parse_trust_type(type);
  if (!parsed_type) {
    throw FederationError::backend(std::string(label) + "unknown trust_type: " + std::string(type));
  }
  const auto parsed_relationship = parse_trust_relationship(relationship);
  if (!parsed_relationship) {
    throw FederationError::backend(std::string(label) +
                                   "unknown trust_relationship: " + std::string(relationship));
  }
  return {*parsed_type, *parsed_relationship};
}

// Produces the exact bytes a granter signs, so any change to names, values or presence breaks
// verification of existing signatures. The outer domain member keeps a grant signature from
// passing as a revocation signature. Canonicalization sorts the members, so the order of the
// push_back calls does not matter.
std::string trust_grant_signing_bytes(const records::TrustGrant& grant) {
  base::json::Object body;
  body.push_back("key", grant.key);
  body.push_back("trust_type", std::string(trust_word(grant.trust_type)));
  body.push_back("trust_relationship", std::string(trust_word(grant.trust_relationship)));
  // Absent optional members are left out, not written as null. A list that is present but empty is
  // still written, as [], and so signs differently from an absent one.
  if (grant.trust_domains) {
    base::json::Array domains;
    for (const std::string& domain : *grant.trust_domains) domains.emplace_back(domain);
    body.push_back("trust_domains", base::json::Value(std::move(domains)));
  }
  body.push_back("trusted_by", grant.trusted_by);
  if (grant.expires_at) body.push_back("expires_at", base::format_rfc3339(*grant.expires_at));
  base::json::Object form;
  form.push_back("domain", "fenra.trust.grant.v1");
  form.push_back("grant", base::json::Value(std::move(body)));
  return canonical(base::json::Value(std::move(form)), "trust grant");
}

// The time is cut to microseconds before signing, so two instants that differ only below a
// microsecond give the same bytes. A signer has to use the same six-digit form.
std::string trust_revocation_signing_bytes(std::string_view key, std::string_view revoked_by,
                                           base::Instant revoked_at) {
  base::json::Object form;
  form.push_back("domain", "fenra.trust.revocation.v1");
  form.push_back("key", std::string(key));
  form.push_back("revoked_at", micros_text(revoked_at));
  form.push_back("revoked_by", std::string(revoked_by));
  return canonical(base::json::Value(std::move(form)), "trust revocation");
}

// Rebuilds the signed bytes from the grant's own fields and verifies them with the keys the
// directory holds for trusted_by, so altering any signed field after signing makes the check fail.
// It returns silently on success. The shape rules are separate, in validate_trust_grant.
void check_trust_grant_authority(const records::PublicKeyLookup& directory,
                                 const records::SignedTrustGrant& grant) {
  const std::string message = trust_grant_signing_bytes(grant.grant);
  if (const auto failure =
          proof_failure(directory, message, grant.grant.trusted_by,
                        grant.signature_classical_base64, grant.signature_pqc_base64)) {
    throw FederationError::invalid_argument(
        "trust grant authority: granter " + grant.grant.trusted_by +
        " did not prove the grant (hybrid verify against the directory-pinned keys failed: " +
        *failure + "). A trust edge whose granter is unproven is a rumor with a column " +
        "(FENRAPersist#721)");
  }
}

// Proves only that revoked_by signed this revocation. Whether that party may withdraw the grant is
// decided by check_trust_revoker, so a caller needs both checks.
void check_trust_revocation_authority(const records::PublicKeyLookup& directory,
                                      const records::SignedTrustRevocation& revocation) {
  const std::string message =
      trust_revocation_signing_bytes(revocation.key, revocation.revoked_by, revocation.revoked_at);
  if (const auto failure =
          proof_failure(directory, message, revocation.revoked_by,
                        revocation.signature_classical_base64, revocation.signature_pqc_base64)) {
    throw FederationError::invalid_argument(
        "trust revocation authority: revoker " + revocation.revoked_by +
        " did not prove the revocation (hybrid verify against the directory-pinned keys "
        "failed: " +
        *failure + ")");
  }
}

// Checks the shape of a grant without looking at signatures or the directory. The first broken
// rule is the one reported.
void validate_trust_grant(const records::TrustGrant& grant) {
  if (grant.key.empty()) throw FederationError::invalid_argument("grant.key must be non-empty");
  if (grant.trusted_by.empty()) {
    throw FederationError::invalid_argument("grant.trusted_by must be non-empty");
  }
  if (grant.trusted_by == grant.key) {
    throw FederationError::invalid_argument(
        "grant.trusted_by must differ from grant.key (no self-trust); got " + grant.key);
  }
  // An absent list and an empty one both count as having no domains, so a registry grant is
  // refused in either case.
  const bool has_domains = grant.trust_domains && !grant.trust_domains->empty();
  if (grant.trust_relationship == records::TrustRelationship::registry && !has_domains) {
    throw FederationError::invalid_argument(
        "Registry-relationship grants require a non-empty trust_domains list");
  }
  // This tests for presence, not content: a direct grant carrying an empty list is refused too.
  if (grant.trust_relationship == records::TrustRelationship::direct && grant.trust_domains) {
    throw FederationError::invalid_argument(
        "Direct-relationship grants must have trust_domains=None");
  }
}

// With no stored granter there is nothing to compare, and the call returns without an error.
// Otherwise the two ids must match exactly.
void check_trust_revoker(std::string_view key, const std::optional<std::string>& stored_granter,
                         std::string_view revoked_by) {
  if (stored_granter && *stored_granter != revoked_by) {
    throw FederationError::invalid_argument(
        "trust on " + std::string(key) + " was granted by " + *stored_granter + "; " +
        std::string(revoked_by) +
        " may not revoke it \u2014 only the granter withdraws its own grant (FENRAPersist#721)");
  }
}

// Filter members that are unset do not restrict the result, and those that are set must all match.
// A row whose expiry equals now already counts as expired.
bool trust_row_listed(const records::TrustRow& row, const records::TrustFilter& filter,
                      base::Instant now) {
  if (!filter.include_expired && row.expires_at && *row.expires_at <= now) return false;
  if (filter.trust_type && row.trust_type != *filter.trust_type) return false;
  if (filter.trust_relationship && row.trust_relationship != *filter.trust_relationship) {
    return false;
  }
  // A row without a domain list matches no domain filter. Direct grants that passed
  // validate_trust_grant have no list, so such a filter leaves them out.
  if (filter.domain) {
    if (!row.trust_domains) return false;
    const auto& domains = *row.trust_domains;
    if (std::find(domains.begin(), domains.end(), *filter.domain) == domains.end()) return false;
  }
  return true;
}

// Newest first, with the greater key_id first among equal times. The stable sort keeps the
// incoming order of rows that tie on both.
void sort_trust_rows(std::vector<records::TrustRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const records::TrustRow& a, const records::TrustRow& b) {
                     if (a.trusted_at != b.trusted_at) return a.trusted_at > b.trusted_at;
                     return a.key_id > b.key_id;
                   });
}

}  // namespace fenra::federation::rules
