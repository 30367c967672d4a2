// The self and family cascade (see cascade.hpp).

#include "fenra/federation/at_rest/cascade.hpp"

#include "admission/steward_binding.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::at_rest {

namespace {

// Wrapping needs both the X25519 and the ML-KEM-768 key, so a device with just one of them is not
// a target.
bool wrappable(const CascadeRecipient& recipient) {
  return recipient.encryption_pubkeys && !recipient.encryption_pubkeys->x25519_base64.empty() &&
         !recipient.encryption_pubkeys->ml_kem_768_base64.empty();
}

// A member's admitted active devices as recipients. Directory failures become the cascade's.
MemberRecipients member_recipients(const FederationDirectory& directory,
                                   std::string_view member_key_id,
                                   const std::optional<AudienceGroup>& group) {
  std::vector<records::IdentityOccurrence> active;
  try {
    // Only active occurrences are read; the audience filter below then narrows them for the group,
    // or for self when group is empty.
    active = admission::list_identity_occurrences_active(directory, member_key_id);
  } catch (const records::FederationError& error) {
    throw at_rest_directory_error(error);
  }
  MemberRecipients member{std::string(member_key_id), {}};
  for (records::IdentityOccurrence& occurrence :
       filter_audience_occurrences(directory, member_key_id, active, group)) {
    member.recipients.push_back(
        {std::move(occurrence.occurrence_key_id), std::move(occurrence.encryption_pubkeys)});
  }
  return member;
}

}  // namespace

// Sorts devices into wrap targets and exclusions, and members into granted, excluded or absent.
// Say A has one device with both keys and one without, B has none, and C has only a device without
// keys: A is granted with one device, B is absent, C is excluded, and both keyless devices are
// listed as excluded.
WrapRecipientPartition partition_wrap_recipients(std::span<const MemberRecipients> members) {
  WrapRecipientPartition out;
  for (const MemberRecipients& member : members) {
    if (member.recipients.empty()) {
      // A member without any admitted device is reported apart from one whose devices lack keys,
      // hence the early exit before the exclusion test.
      out.report.roster_absent.push_back(member.member_key_id);
      continue;
    }
    RosterGranted granted{member.member_key_id, {}};
    for (const CascadeRecipient& recipient : member.recipients) {
      if (wrappable(recipient)) {
        out.wrap_targets.push_back({recipient.occurrence_key_id,
                                    recipient.encryption_pubkeys->x25519_base64,
                                    recipient.encryption_pubkeys->ml_kem_768_base64});
        out.report.granted.push_back(recipient.occurrence_key_id);
        granted.occurrence_key_ids.push_back(recipient.occurrence_key_id);
      } else {
        out.report.excluded.push_back(recipient.occurrence_key_id);
      }
    }
    // One wrappable device is enough to count the member as granted; its other devices still
    // appear in excluded.
    if (granted.occurrence_key_ids.empty()) {
      out.report.roster_excluded.push_back(member.member_key_id);
    } else {
      out.report.roster_granted.push_back(std::move(granted));
    }
  }
  return out;
}

// Keeps the input order and copies the admitted occurrences. A FederationError on any one of them
// fails the whole call, so no partial list is returned.
std::vector<records::IdentityOccurrence> filter_audience_occurrences(
    const FederationDirectory& directory, std::string_view member_key_id,
    std::span<const records::IdentityOccurrence> occurrences,
    const std::optional<AudienceGroup>& group) {
  audience::ReplicationAudience wanted;
  // Without a group the default-constructed audience stays in place, which is how the self scope
  // asks.
  if (group) wanted = {group->scope, group->group_key_id};
  std::vector<records::IdentityOccurrence> admitted;
  try {
    for (const records::IdentityOccurrence& occurrence : occurrences) {
      if (audience::occurrence_may_receive(wanted, member_key_id, directory, occurrence)) {
        admitted.push_back(occurrence);
      }
    }
  } catch (const records::FederationError& error) {
    throw at_rest_directory_error(error);
  }
  return admitted;
}

// Resolves the recipients for a scope and partitions them, but stores nothing. key_id is the owner
// for "self" and the family for "family"; any other scope is an invalid argument.
WrapRecipientPartition encrypt_and_cascade(const FederationDirectory& directory,
                                           std::string_view cohort_scope,
                                           std::string_view key_id) {
  std::vector<MemberRecipients> members;
  if (cohort_scope == "self") {
    // The owner is not looked up first: an identity the directory does not know simply has no
    // occurrences.
    members.push_back(member_recipients(directory, key_id, std::nullopt));
  } else if (cohort_scope == "family") {
    std::vector<records::FamilyMember> live;
    try {
      // The lookup tells an unknown family, which is an error, from a known family with no active
      // members, which gives an empty partition.
      if (!directory.lookup_family(key_id)) {
        throw BlobError::invalid_argument("cohort_scope:family write names unknown family_key_id " +
                                          blob::quoted_debug(key_id));
      }
      live = directory.active_family_members(key_id);
    } catch (const records::FederationError& error) {
      throw at_rest_directory_error(error);
    }
    // Every member is filtered against the same family audience, while the member's own key id is
    // passed alongside.
    const AudienceGroup group{"family", std::string(key_id)};
    for (const records::FamilyMember& member : live) {
      members.push_back(member_recipients(directory, member.key_id, group));
    }
  } else {
    throw BlobError::invalid_argument("encrypt_and_cascade is only for self/family, got cohort_scope " +
                                      blob::quoted_debug(cohort_scope));
  }
  return partition_wrap_recipients(members);
}

// Returns the hashes that received at least one new grant, not all hashes passed in. With two
// blobs and the first already granted to every target, only the second is returned. If a wrap
// fails midway, the grants already put are not undone here.
std::vector<BlobHash> wrap_deks_to_recipients(const BlobStorage& store,
                                              std::span<const BlobDek> deks,
                                              std::string_view cohort_scope,
                                              std::span<const WrapTarget> targets) {
  std::vector<BlobHash> stored_for;
  for (const BlobDek& entry : deks) {
    bool stored = false;
    for (const WrapTarget& target : targets) {
      // A single blob wraps to every target without reading first (its grants are all new).
      if (deks.size() > 1 &&
          store.get_at_rest_grant(entry.at_rest_sha256, target.occurrence_key_id)) {
        continue;
      }
      std::string wrap;
      try {
        // Each pair of blob and target gets its own wrap, and the hybrid wrap takes both public
        // keys that wrappable required.
        wrap = wrap_key_grant_v2(target.x25519_base64, target.ml_kem_768_base64, entry.dek.bytes());
      } catch (const AtRestCryptoError& error) {
        throw at_rest_crypto_error(error);
      }
      store.put_at_rest_grant(entry.at_rest_sha256, target.occurrence_key_id,
                              kKeyGrantWrapV2Algorithm, wrap, cohort_scope);
      stored = true;
    }
    // Appended once per blob, however many targets were stored, so the result has no duplicates
    // unless deks has them.
    if (stored) stored_for.push_back(entry.at_rest_sha256);
  }
  return stored_for;
}

// Seals one DEK for the node itself and then for the cohort, and reports who was granted. An empty
// target list is no error; the report then shows why nobody was granted.
GrantReport cascade_blob_deks(const BlobStorage& store, const FederationDirectory& directory,
                              const BlobHash& at_rest_sha256, std::string_view cohort_scope,
                              std::string_view key_id, const Dek& dek) {
  const BlobDek entry{at_rest_sha256, dek};
  // The self-retention grant comes first, so it has already been put if the directory lookup or a
  // recipient wrap below throws.
  retain_deks_for_self(store, std::span(&entry, 1), cohort_scope);
  WrapRecipientPartition partition = encrypt_and_cascade(directory, cohort_scope, key_id);
  wrap_deks_to_recipients(store, std::span(&entry, 1), cohort_scope, partition.wrap_targets);
  // Only the report is moved out; the wrap targets were already consumed by the call above.
  return std::move(partition.report);
}

}  // namespace fenra::federation::at_rest
