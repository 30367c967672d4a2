// apply_replicated_key_grant and the epoch axis's active-member test (see admission.hpp).
// The steps run in a fixed order and the first failure ends admission, so a sender sees the same
// refusal for the same fault on every node.

#include "fenra/federation/key_grants/admission.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admission/steward_binding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/roster/active_rosters.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "governance/standard_governance.hpp"
#include "key_grants/digest_text.hpp"

namespace fenra::federation::key_grants {

namespace {

using records::FederationError;

constexpr std::string_view kLogTarget = "fenra_persist::federation::key_grant";

// Ends admission by throwing. Because it is marked noreturn, code after a call to it may rely on
// the tested condition, as the uses of `digest` below do.
[[noreturn]] void refuse(std::string reason, std::string detail) {
  throw FederationError(
      records::federation_error::KeyGrantRefused{std::move(reason), std::move(detail)});
}

// A store call of admission, with its BlobError turned into admission's backend error.
template <typename F>
decltype(auto) store_call(F&& fn) {
  // The result of `fn` passes through with its exact type, void included, so the same wrapper
  // serves reads and writes. Exceptions other than BlobError leave unchanged.
  try {
    return std::forward<F>(fn)();
  } catch (const BlobError& error) {
    throw FederationError::backend("key_grant: " + std::string(error.what()));
  }
}

// RFC 3339 with the numeric offset "+00:00" and a fraction only as far as it is not zero.
std::string offset_text(const base::Instant& at) {
  std::string text = base::format_rfc3339(at);
  // Removes exactly one character, so it relies on the formatted text ending in "Z": 12:00:00Z
  // becomes 12:00:00+00:00.
  text.pop_back();  // 'Z'
  return text + "+00:00";
}

// An occurrence counts as revoked at `at` by a revocation of the same occurrence key effective
// no earlier than the occurrence's own assertion and no later than `at`.
bool revoked_by(const records::IdentityOccurrence& occurrence,
                const std::vector<records::IdentityOccurrenceRevocation>& revocations,
                const base::Instant& at) {
  // Both bounds are inclusive. For an occurrence asserted at 10 and tested at 20, a revocation
  // effective at 10 or 20 counts; one at 5 is older than the assertion and does not touch it, and
  // one at 25 has not taken effect yet.
  for (const records::IdentityOccurrenceRevocation& revocation : revocations) {
    if (revocation.occurrence_key_id == occurrence.occurrence_key_id &&
        revocation.effective_at >= occurrence.asserted_at && revocation.effective_at <= at) {
      return true;
    }
  }
  return false;
}

// Returns normally only when the signer speaks for the author; otherwise it throws through refuse.
// Step 4 uses it when the blob is present, step 6 when the blob turned up later.
void check_author(const audience::AudienceResolver& audience, const std::string& signer,
                  const std::string& author, const std::string& digest_text) {
  if (!audience::in_self_collective(audience, signer, author)) {
    refuse("signer_not_author", "signer " + signer + " is neither the author " + author +
                                    " of blob " + digest_text + " nor an active occurrence of them");
  }
}

std::vector<AtRestGrant> grants_of(const std::vector<KeyGrantRecipientWrap>& wraps) {
  // One grant for each wrap, in the same order, with the wrapped key copied as it came; nothing is
  // unwrapped here.
  std::vector<AtRestGrant> grants;
  grants.reserve(wraps.size());
  for (const KeyGrantRecipientWrap& wrap : wraps) {
    grants.push_back({wrap.recipient_occurrence_key_id, wrap.wrap_algorithm, wrap.wrapped_dek});
  }
  return grants;
}

}  // namespace

// Tests membership as of `at`, by one of two routes. A node key must be bound to a user who is on
// the roster. Any other key may be on the roster itself, or be an unrevoked occurrence of an
// identity that is.
bool is_active_member_occurrence(const FederationDirectory& directory,
                                 const roster::RosterGovernance& governance,
                                 std::string_view community_key_id, std::string_view signer,
                                 const base::Instant& at) {
  const std::optional<records::Community> community = directory.lookup_community(community_key_id);
  // An unknown community has no members to match, so the caller refuses the signer just as it
  // refuses a non-member.
  if (!community) return false;

  const std::vector<records::IdentityOccurrence> occurrences =
      directory.list_identity_occurrences_by_occurrence_key(signer);
  // Holds identity keys, not occurrence keys: the identities for which this signer's occurrence is
  // revoked at `at`. One revoked row is enough to put the identity in. Both routes below pass over
  // these identities.
  std::set<std::string> revoked;
  for (const records::IdentityOccurrence& occurrence : occurrences) {
    if (revoked_by(occurrence,
                   directory.list_identity_occurrence_revocations_for(occurrence.identity_key_id),
                   at)) {
      revoked.insert(occurrence.identity_key_id);
    }
  }

  // Either the recorded identity type or a claimed role makes the signer a node. A key without a
  // record is handled as an ordinary signer.
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(signer);
  const bool node_signer =
      record && (record->identity_type == "node" || records::key_claims_role(*record, "node"));

  // The roster is folded for the same `at` as the revocations, so membership and revocation are
  // judged at one moment.
  const std::vector<records::CommunityMember> roster =
      roster::active_community_roster(directory, *community, at, governance);

  if (node_signer) {
    // A node speaks for a community only through the user identity it is bound to.
    for (const std::string& user : admission::resolve_steward_bindings(directory, signer, false)) {
      if (revoked.contains(user)) continue;
      for (const records::CommunityMember& entry : roster) {
        if (entry.key_id == user) return true;
      }
    }
    // There is no fall-through to the direct match below, so a node key that is itself listed on
    // the roster does not count by that listing.
    return false;
  }

  // The signer's own key comes first and needs no occurrence row; the identities it acts for
  // follow, without the revoked ones.
  std::vector<std::string> candidates{std::string(signer)};
  for (const records::IdentityOccurrence& occurrence : occurrences) {
    if (!revoked.contains(occurrence.identity_key_id)) {
      candidates.push_back(occurrence.identity_key_id);
    }
  }
  for (const records::CommunityMember& entry : roster) {
    for (const std::string& candidate : candidates) {
      if (entry.key_id == candidate) return true;
    }
    // Second way to match: start from the roster entry and look for the signer among that entry's
    // occurrences. Here the revocations are applied to each occurrence row by itself, not to the
    // identity as a whole as in `revoked`.
    const std::vector<records::IdentityOccurrenceRevocation> revocations =
        directory.list_identity_occurrence_revocations_for(entry.key_id);
    for (const records::IdentityOccurrence& occurrence :
         directory.list_identity_occurrences_for(entry.key_id)) {
      if (occurrence.occurrence_key_id == signer && !revoked_by(occurrence, revocations, at)) {
        return true;
      }
    }
  }
  return false;
}

// The carrier row goes to the directory only after steps 1 to 4, so a refusal there leaves the row
// unapplied and no wraps projected. From step 5 on, a thrown error does not undo the row: there is
// no rollback here.
KeyGrantAdmission apply_replicated_key_grant(const FederationDirectory& directory,
                                             const BlobStorage& storage,
                                             const KeyGrantAdmissionContext& context,
                                             records::SignedAttestation signed_set) {
  const records::Attestation& row = signed_set.attestation;

  // 1. Parse.
  KeyGrant set = parse_key_grant_envelope(row);

  // 2. Every wrap is a hybrid v2 wrap, byte for byte.
  for (const KeyGrantRecipientWrap& wrap : set.wraps) {
    // One wrap with another algorithm refuses the whole set; the remaining wraps are not admitted
    // without it.
    if (wrap.wrap_algorithm != kKeyGrantWrapV2Algorithm) {
      refuse("wrap_algorithm_not_v2",
             "wrap for " + wrap.recipient_occurrence_key_id + " carries wrap_algorithm " +
                 wrap.wrap_algorithm + "; only " + std::string(kKeyGrantWrapV2Algorithm) +
                 " is admissible (VR 4.4.3.4.1 / VR 5.2)");
    }
  }

  // 3. A set is signed by the party it speaks for.
  if (row.scrub_key_id.empty() || row.scrub_key_id != row.attesting_key_id) {
    // The separate test for an empty key matters because two empty keys would compare equal and
    // pass.
    refuse("signer_not_self", "attesting_key_id " + row.attesting_key_id + " != scrub_key_id " +
                                  row.scrub_key_id +
                                  "; a key_grant set is signed by the party it speaks for");
  }
  const std::string signer = row.scrub_key_id;

  // 4. The axis's signer rule.
  std::optional<BlobHash> digest;
  // Set only on the content axis, when this node holds no provenance for the digest. It moves the
  // author test from step 4 to step 6.
  bool blob_absent = false;
  if (const auto* epoch = std::get_if<key_grant_axis::Epoch>(&set.axis)) {
    if (signer != epoch->minter_key_id) {
      refuse("signer_not_minter", "signer " + signer + " is not the set's minter " +
                                      epoch->minter_key_id +
                                      "; only M signs M's counter (BLOB_REPLICATION.md §11)");
    }
    // Membership is judged at the time the row asserts, not at the time of arrival, so a set that
    // arrives late is not refused merely because its signer has left since.
    if (!is_active_member_occurrence(directory, context.governance, epoch->community_key_id,
                                     signer, row.asserted_at)) {
      refuse("signer_not_active_member",
             "signer " + signer + " is not an active member occurrence of community " +
                 epoch->community_key_id + " at " + offset_text(row.asserted_at) +
                 " per this node's roster fold");
    }
  } else if (const auto* content = std::get_if<key_grant_axis::Content>(&set.axis)) {
    digest = decode_digest_text(content->at_rest_sha256);
    // From here on `digest` holds a value for the content axis; steps 6 and 7 dereference it
    // without another test.
    if (!digest) refuse("malformed", "at_rest_sha256");
    const std::optional<BlobProvenance> provenance =
        store_call([&] { return storage.blob_provenance(*digest); });
    if (!provenance) {
      blob_absent = true;  // no signer test until the bytes are here
    } else {
      check_author(context.audience, signer, provenance->author_key_id.value_or(""),
                   content->at_rest_sha256);
    }
  } else {
    // The stream axis is what remains after the two tests above. An axis type added without its
    // own branch would make std::get throw here.
    const auto& stream = std::get<key_grant_axis::Stream>(set.axis);
    const StreamKeyState state = store_call([&] { return storage.stream_key_state(stream.stream_id); });
    // A stream this node records no owner for has no owner to test against.
    if (state.owner_key_id &&
        !audience::in_self_collective(context.audience, signer, *state.owner_key_id)) {
      refuse("signer_not_stream_owner",
             "signer " + signer + " does not speak for the owner of stream " + stream.stream_id +
                 " on this node; a stream's keys are granted by its single sender (VR 5.3.3.1)");
    }
  }

  // 5. The carrier row.
  KeyGrantAdmission result{set.axis, directory.apply_replicated_attestation(signed_set),
                           set.wraps.size(), 0, false};
  // Only the two conflict refusals stop admission. An insert, an unchanged or deduplicated row,
  // and a refusal for an identical row already present all go on, so a set delivered again still
  // reaches the ledger or the projection.
  if (const auto* refused =
          std::get_if<records::Refused<records::AttestationApplyRefusal>>(&result.attestation)) {
    if (refused->reason == records::AttestationApplyRefusal::conflicting_attestation) {
      refuse("attestation_refused",
             "the attestation plane refused the carrier row: ConflictingAttestation");
    }
    if (refused->reason == records::AttestationApplyRefusal::store_conflict) {
      refuse("attestation_refused", "the attestation plane refused the carrier row: StoreConflict");
    }
  }

  // 6. A content set that arrived before its bytes waits in the pending ledger.
  if (blob_absent) {
    const auto& content = std::get<key_grant_axis::Content>(set.axis);
    store_call([&] {
      // The ledger entry carries the digest, scope, row id and signer but not the wraps; those
      // stay in the carrier row, which was handed to the directory in step 5.
      storage.key_grant_pending_put(*digest, content.cohort_scope, row.attestation_id, signer);
    });
    // The bytes may have landed meanwhile; an adopt that read the ledger before the write above
    // could not have projected this set, so this read closes the gap.
    const std::optional<BlobProvenance> provenance =
        store_call([&] { return storage.blob_provenance(*digest); });
    // Still absent: the entry stays in the ledger and the author test has not been made. The
    // result reports pending with no wraps written.
    if (!provenance) {
      result.pending = true;
      return result;
    }
    const std::string author = provenance->author_key_id.value_or("");
    // This is the author test that step 4 had to leave out. The ledger entry is deleted before
    // check_author because that call throws; in the other order the refused set would stay
    // pending.
    if (!audience::in_self_collective(context.audience, signer, author)) {
      store_call([&] {
        storage.key_grant_pending_delete(*digest, content.cohort_scope, row.attestation_id);
      });
      check_author(context.audience, signer, author, content.at_rest_sha256);
    }
    // The grants are written before the ledger entry is deleted. If the write throws, the entry is
    // still there and the set is not lost from the ledger.
    result.wraps_written = store_call(
        [&] { return storage.put_at_rest_grants(*digest, grants_of(set.wraps), content.cohort_scope); });
    store_call([&] {
      storage.key_grant_pending_delete(*digest, content.cohort_scope, row.attestation_id);
    });
    return result;
  }

  // 7. Projection.
  if (const auto* epoch = std::get_if<key_grant_axis::Epoch>(&set.axis)) {
    result.wraps_written = store_call([&] {
      return storage.community_dek_put_member_grants(epoch->community_key_id, epoch->minter_key_id,
                                                     epoch->epoch, grants_of(set.wraps));
    });
    // Runs after the member grants are stored, so a failed grant write leaves the bindings as they
    // were. The count goes to the log, not into the result.
    const std::uint64_t rebound = store_call([&] {
      return storage.rebind_stranded_blob_epochs(epoch->community_key_id, epoch->minter_key_id,
                                                 epoch->epoch);
    });
    if (rebound > 0) {
      base::log::info(kLogTarget, "key_grant admission rebound stranded blob epoch bindings (#876)",
                      {{"community", std::string_view(epoch->community_key_id)},
                       {"minter", std::string_view(epoch->minter_key_id)},
                       {"epoch", epoch->epoch},
                       {"rebound", rebound}});
    }
    // Every member node mints its own key for an epoch, and only the author's node sealed a
    // body. A body pulled before its sealer's set arrived was bound to a minter that had
    // granted this node the epoch by then (this node's own key, say): the binding is re-pointed
    // to this set's minter when it speaks for the body's author and the bound minter does not.
    const std::vector<AuthoredBlobBinding> others = store_call([&] {
      return storage.community_dek_bindings_of_other_minters(epoch->community_key_id,
                                                             epoch->minter_key_id, epoch->epoch);
    });
    std::uint64_t repointed = 0;
    for (const AuthoredBlobBinding& binding : others) {
      // Without a recorded author there is nothing to compare the minters with, so the binding
      // stays.
      if (!binding.author_key_id) continue;
      // Suppose the set's minter is M, the bound minter N and the author A. The binding moves to M
      // only if M speaks for A and N does not. If both speak for A it stays, which keeps two nodes
      // of one author from taking it from each other in turn.
      if (!audience::in_self_collective(context.audience, epoch->minter_key_id,
                                        *binding.author_key_id) ||
          audience::in_self_collective(context.audience, binding.minter_key_id,
                                       *binding.author_key_id)) {
        continue;
      }
      // The old minter is passed along with the new one, and a binding is counted only when the
      // store reports that it was changed.
      if (store_call([&] {
            return storage.rebind_blob_epoch(binding.at_rest_sha256, binding.minter_key_id,
                                             epoch->minter_key_id);
          })) {
        ++repointed;
      }
    }
    if (repointed > 0) {
      base::log::info(kLogTarget,
                      "key_grant admission re-pointed blob epoch bindings to the minter that "
                      "speaks for their author",
                      {{"community", std::string_view(epoch->community_key_id)},
                       {"minter", std::string_view(epoch->minter_key_id)},
                       {"epoch", epoch->epoch},
                       {"repointed", repointed}});
    }
  } else if (const auto* content = std::get_if<key_grant_axis::Content>(&set.axis)) {
    // Reached only when the blob was present in step 4, so its author has been tested already.
    result.wraps_written = store_call([&] {
      return storage.put_at_rest_grants(*digest, grants_of(set.wraps), content->cohort_scope);
    });
  } else {
    const auto& stream = std::get<key_grant_axis::Stream>(set.axis);
    // The stream store takes its own grant type, so grants_of cannot be used here although the
    // three fields are the same.
    std::vector<StreamDekGrant> wraps;
    wraps.reserve(set.wraps.size());
    for (const KeyGrantRecipientWrap& wrap : set.wraps) {
      wraps.push_back({wrap.recipient_occurrence_key_id, wrap.wrap_algorithm, wrap.wrapped_dek});
    }
    result.wraps_written = store_call([&] {
      return storage.stream_dek_put_grants(stream.stream_id, static_cast<std::int64_t>(stream.epoch),
                                           signer, stream.cohort_scope, wraps);
    });
  }
  return result;
}

KeyGrantAdmission apply_replicated_key_grant(const FederationDirectory& directory,
                                             const BlobStorage& storage,
                                             records::SignedAttestation signed_set) {
  // A named local, so that it outlives the call that uses it through the context. Both overloads
  // run the same steps; this one supplies the standard governance and an audience backed by the
  // directory.
  const audience::DirectoryAudience audience(directory);
  return apply_replicated_key_grant(directory, storage,
                                    {governance::standard_roster_governance(), audience},
                                    std::move(signed_set));
}

base::json::Value key_grant_admission_json(const KeyGrantAdmission& admission) {
  using base::json::Object;
  using base::json::Value;
  // The three successful outcomes become plain words, while a refusal becomes an object, so a
  // reader of the JSON can tell them apart by type.
  Value outcome = std::visit(
      [](const auto& o) -> Value {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, records::Inserted>) {
          return Value("inserted");
        } else if constexpr (std::is_same_v<O, records::Unchanged>) {
          return Value("unchanged");
        } else if constexpr (std::is_same_v<O, records::Deduplicated>) {
          return Value("deduplicated");
        } else {
          // The starting word also covers every reason not named below. Of the three words, only
          // "already_present_identical" describes a refusal that apply_replicated_key_grant lets
          // through; it throws on the two conflicts.
          std::string_view word = "store_conflict";
          if (o.reason == records::AttestationApplyRefusal::conflicting_attestation) {
            word = "conflicting_attestation";
          } else if (o.reason == records::AttestationApplyRefusal::already_present_identical) {
            word = "already_present_identical";
          }
          return Value(Object{{"refused", Value(Object{{"reason", Value(word)}})}});
        }
      },
      admission.attestation);
  // Offered and written are kept apart because they can differ: a set of 3 wraps whose blob has
  // not arrived gives wraps_offered 3, wraps_written 0 and pending true.
  return Value(Object{{"axis", key_grant_axis_json(admission.axis)},
                      {"attestation", std::move(outcome)},
                      {"wraps_offered", Value(admission.wraps_offered)},
                      {"wraps_written", Value(admission.wraps_written)},
                      {"pending", Value(admission.pending)}});
}

}  // namespace fenra::federation::key_grants
