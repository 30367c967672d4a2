#pragma once

// The self and family cascade: hands the DEK of one sealed blob to everyone who may read it and
// to no one else — the owner's admitted devices for a self write, every live family member's
// admitted devices for a family write, and this node itself through the self-retention grant.
// A recipient is a device (an identity occurrence with usable encryption keys), never a
// person; a person without such a device receives nothing, and there is never a fallback to
// cleartext.
//
// Written once over BlobStorage and FederationDirectory. Steps run in a fixed order, each store
// call on its own; nothing is undone on failure (grants stored before a failing step stay), and
// grant inserts keep an existing row for the same (blob, recipient). No lock; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/at_rest/content_master.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/identity_occurrence.hpp"

namespace fenra::federation::at_rest {

// One device of a member: wrappable when it publishes both keys, both non-empty.
struct CascadeRecipient {
  std::string occurrence_key_id;
  std::optional<records::EncryptionPubkeys> encryption_pubkeys;
  bool operator==(const CascadeRecipient&) const = default;
};

struct MemberRecipients {
  std::string member_key_id;
  std::vector<CascadeRecipient> recipients;
  bool operator==(const MemberRecipients&) const = default;
};

struct WrapTarget {
  std::string occurrence_key_id;
  std::string x25519_base64;
  std::string ml_kem_768_base64;
  bool operator==(const WrapTarget&) const = default;
};

struct RosterGranted {
  std::string member_key_id;
  std::vector<std::string> occurrence_key_ids;
  bool operator==(const RosterGranted&) const = default;
};

// What a cascade reports: who received a wrap and who did not, by device and by member.
struct GrantReport {
  std::vector<std::string> granted;   // occurrence key ids, member order then occurrence order
  std::vector<std::string> excluded;  // devices without usable keys
  std::vector<RosterGranted> roster_granted;
  std::vector<std::string> roster_excluded;  // members with devices, none wrappable
  std::vector<std::string> roster_absent;    // members with no admitted device
  bool operator==(const GrantReport&) const = default;
};

struct WrapRecipientPartition {
  std::vector<WrapTarget> wrap_targets;  // the wrappable devices, in granted order
  GrantReport report;
  bool operator==(const WrapRecipientPartition&) const = default;
};

// Pure; cannot fail. A device listed under two members is listed (and wrapped) twice.
WrapRecipientPartition partition_wrap_recipients(std::span<const MemberRecipients> members);

// The group context of a family write: ("family", family key id). Absent for self writes.
struct AudienceGroup {
  std::string scope;
  std::string group_key_id;
};

// The occurrences of `member_key_id` that the replication-audience test admits, in the order
// given. The first failing test fails the whole call: backend "at-rest cascade directory: {}".
std::vector<records::IdentityOccurrence> filter_audience_occurrences(
    const FederationDirectory& directory, std::string_view member_key_id,
    std::span<const records::IdentityOccurrence> occurrences,
    const std::optional<AudienceGroup>& group);

// The recipients of a self write (the owner's admitted active devices) or a family write (each
// live member's, under the family context), partitioned. Refusals: invalid argument
// "encrypt_and_cascade is only for self/family, got cohort_scope {"word"}" (no read),
// "cohort_scope:family write names unknown family_key_id {"id"}"; directory failures backend
// "at-rest cascade directory: {}".
WrapRecipientPartition encrypt_and_cascade(const FederationDirectory& directory,
                                           std::string_view cohort_scope,
                                           std::string_view key_id);

// Wraps each DEK to each target (a fresh wrap per target, never shared) and stores the grants
// (sha, device, "x25519_mlkem768_aes256_gcm_hkdf_sha256", envelope, scope). With more than one
// DEK a target that already holds a grant for a blob is skipped for it. A wrap failure is
// backend "at-rest cascade crypto: {}"; store failures pass unchanged. Answers the blobs for
// which this call stored at least one grant, in input order.
std::vector<BlobHash> wrap_deks_to_recipients(const BlobStorage& store,
                                              std::span<const BlobDek> deks,
                                              std::string_view cohort_scope,
                                              std::span<const WrapTarget> targets);

// The cascade of one written blob, in order: the self-retention grant, the recipients, their
// wraps. Answers the grant report.
GrantReport cascade_blob_deks(const BlobStorage& store, const FederationDirectory& directory,
                              const BlobHash& at_rest_sha256, std::string_view cohort_scope,
                              std::string_view key_id, const Dek& dek);

}  // namespace fenra::federation::at_rest
