#pragma once

// A partner licence record, its steward-signed form and its served form. The licence is an
// attestation-backed row: `signed_envelope` is what its attester signed, `persist_row_hash` its
// row hash.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/roster.hpp"

namespace fenra::records {

struct PartnerRecord {
  std::string attestation_id;
  std::string license_id;
  std::string partner_id;
  std::string org_id;
  std::string license_type;
  std::string max_autonomy_tier;
  bool requires_supervisor = false;
  std::uint32_t deployment_limit = 0;
  std::uint32_t offline_grace_hours = 0;
  std::string status;
  std::uint64_t revision = 0;
  base::Instant issued_at;
  base::Instant expires_at;
  base::Instant asserted_at;
  base::json::Value signed_envelope;
  std::optional<base::Instant> withdrawn_at;
  std::string persist_row_hash;

  bool operator==(const PartnerRecord&) const = default;
};

// A partner record with the quorum of steward signatures that admits it.
struct SignedPartnerRecord {
  PartnerRecord partner_record;
  std::vector<ThresholdSignature> steward_signatures;  // possibly empty
  std::uint64_t threshold = 0;

  bool operator==(const SignedPartnerRecord&) const = default;
};

// A partner record as this node serves it, with its serve position.
struct ServedPartnerRecord {
  PartnerRecord partner_record;
  base::Instant admitted_at;

  bool operator==(const ServedPartnerRecord&) const = default;
};

// A steward-signed partner record as this node serves it: the quorum it was admitted with, which
// a replication peer needs to rebuild its wire form, and its serve position, from which that peer
// resumes the feed.
struct ServedSignedPartnerRecord {
  SignedPartnerRecord signed_partner_record;
  base::Instant admitted_at;

  bool operator==(const ServedSignedPartnerRecord&) const = default;
};

}  // namespace fenra::records
