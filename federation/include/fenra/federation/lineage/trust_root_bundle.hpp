#pragma once

// The trust-root bundle one node serves to another on GET /v1/trust-root/bundle, and its pinning
// on the node that fetched it.
//
// trust_root_bundle_response answers the compiled-in genesis bundle with its authorization
// digest, and beside it this node's own "fenra-canonical" row when that row stands rooted with
// every founder eligible now, together with the key records the served chain names and the accord
// evidence behind any `steward` withdrawal of those keys. It writes nothing itself (the standing
// check may record hard cases).
//
// pin_trust_from_bundle_response takes nothing on the sender's word: the bundle's holder quorum
// is verified against this node's own accord seats and pinned keys, and the key records, the
// evidence and the row go in through the directory's ordinary admissions, one at a time and not
// as one transaction (what went in before a failure stays). Both read one directory operation at
// a time, take no lock of their own and pass every failure up unchanged. Threads: the caller's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/lineage/community_resolution.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::lineage {

struct TrustRootBundleResponse {
  records::GenesisBundle bundle;
  std::string authorization_digest;  // 64 lower-case hex characters
  std::string charter_root_key_id;   // the bundle's family_key_id
  std::optional<records::SignedCommunity> community;
  std::optional<std::string> community_withheld;
  std::vector<records::KeyRecord> community_member_records;
  std::vector<records::AccordQuorumEvidence> steward_withdrawal_evidence;

  bool operator==(const TrustRootBundleResponse&) const = default;
};

struct PinnedTrust {
  std::string family;
  std::uint64_t bundle_holders_verified = 0;
  ResolvedCommunity community;

  bool operator==(const PinnedTrust&) const = default;
};

TrustRootBundleResponse trust_root_bundle_response(const FederationDirectory& directory);

PinnedTrust pin_trust_from_bundle_response(const FederationDirectory& directory,
                                           const TrustRootBundleResponse& response);

// The response as JSON text, members in declaration order: the bundle in its wire form, each key
// record in its signed form ({"record": ...}); `community` null when absent, `community_withheld`
// and an empty `steward_withdrawal_evidence` left out.
std::string write_trust_root_bundle_response(const TrustRootBundleResponse& response);
// The object form (members in any order, unknown ones skipped, a repeated one refused; `bundle`,
// `authorization_digest` and `charter_root_key_id` required, the others may be absent or null) or
// the array of all seven in order. Throws base::json::ParseError.
TrustRootBundleResponse read_trust_root_bundle_response(std::string_view text);

// {"family", "bundle_holders_verified", "community"} in that order.
std::string write_pinned_trust(const PinnedTrust& pinned);

}  // namespace fenra::federation::lineage
