#pragma once

// Directory trust grants: the grant a granter signs, its revocation, the row a store keeps for
// a granted key, and the filter of the trusted-key listing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

enum class TrustType : std::uint8_t { temporary, partnered, anonymous };
enum class TrustRelationship : std::uint8_t { direct, registry };

struct TrustGrant {
  std::string key;  // the trusted key
  TrustType trust_type = TrustType::temporary;
  TrustRelationship trust_relationship = TrustRelationship::direct;
  std::optional<std::vector<std::string>> trust_domains;  // none differs from an empty list
  std::string trusted_by;                                 // the granter
  std::optional<base::Instant> expires_at;

  bool operator==(const TrustGrant&) const = default;
};

// The granter's hybrid signature over the grant's pinned signing bytes.
struct SignedTrustGrant {
  TrustGrant grant;
  std::string signature_classical_base64;
  std::optional<std::string> signature_pqc_base64;

  bool operator==(const SignedTrustGrant&) const = default;
};

// The revoker's hybrid signature over the signing bytes of (key, revoked_by, revoked_at).
struct SignedTrustRevocation {
  std::string key;
  std::string revoked_by;
  base::Instant revoked_at;
  std::string signature_classical_base64;
  std::optional<std::string> signature_pqc_base64;

  bool operator==(const SignedTrustRevocation&) const = default;
};

// A stored grant. Live at an instant when `expires_at` is absent or later; a revocation moves
// `expires_at` to the revocation instant.
struct TrustRow {
  std::string key_id;
  TrustType trust_type = TrustType::temporary;
  TrustRelationship trust_relationship = TrustRelationship::direct;
  std::optional<std::vector<std::string>> trust_domains;
  std::string trusted_by;
  base::Instant trusted_at;  // when this backend stored the grant
  std::optional<base::Instant> expires_at;

  bool operator==(const TrustRow&) const = default;
};

struct TrustFilter {
  std::optional<TrustType> trust_type;
  std::optional<TrustRelationship> trust_relationship;
  std::optional<std::string> domain;
  bool include_expired = false;

  bool operator==(const TrustFilter&) const = default;
};

// The listing filter as a caller sends it: the words still unchecked text, so that a word outside
// the vocabularies is refused by name after the whole filter has been read.
struct TrustFilterWire {
  std::optional<std::string> trust_type;
  std::optional<std::string> trust_relationship;
  std::optional<std::string> domain;
  bool include_expired = false;

  bool operator==(const TrustFilterWire&) const = default;
};

}  // namespace fenra::records
