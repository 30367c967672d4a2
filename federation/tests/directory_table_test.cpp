// The shape of FederationDirectory: its operations in slot order, who supplies each body, the
// stub answers and how the directory capsule proxy routes each operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fenra/federation/default_answer.hpp"
#include "fenra/federation/directory_operations.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::federation {
namespace {

// An implementor that overrides every operation without an interface body is a concrete class,
// and hybrid verification can take any directory as its key lookup.
static_assert(!std::is_abstract_v<fenra::testing::DeclaredDirectory>);
// Stays true as long as at least one operation is pure virtual. Giving all of them a body would
// let a directory that stores nothing be instantiated.
static_assert(std::is_abstract_v<FederationDirectory>);
static_assert(std::is_base_of_v<records::PublicKeyLookup, FederationDirectory>);
// Deleting an implementor through a FederationDirectory pointer is undefined behaviour without
// this.
static_assert(std::has_virtual_destructor_v<FederationDirectory>);

// Finds a table row by exact name with a linear scan. An unknown name throws, so a misspelled or
// removed operation fails the test instead of dereferencing the end iterator.
const OperationInfo& op(std::string_view name) {
  const auto it = std::find_if(kDirectoryOperations.begin(), kDirectoryOperations.end(),
                               [&](const OperationInfo& o) { return o.name == name; });
  if (it == kDirectoryOperations.end()) throw std::out_of_range(std::string(name));
  return *it;
}

// Takes a plain function pointer, so callers can pass only lambdas without captures. The result is
// a set in which repeated names collapse; sizes taken from it count operations correctly because
// the slot test requires names to be unique.
std::set<std::string_view> names_where(bool (*pred)(const OperationInfo&)) {
  std::set<std::string_view> out;
  for (const auto& o : kDirectoryOperations) {
    if (pred(o)) out.insert(o.name);
  }
  return out;
}

// Slots count from 1 while the array counts from 0. Adding, removing or moving an operation shifts
// every later slot, and the size, the numbering and the anchors each catch a different form of
// that.
TEST(DirectoryTable, SlotsRunInOrderWithKnownAnchors) {
  // Has to stop the test on a mismatch, because the anchors below index up to element 250.
  ASSERT_EQ(kDirectoryOperations.size(), 251u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kDirectoryOperations.size(); ++i) {
    EXPECT_EQ(kDirectoryOperations[i].slot, i + 1);
    names.insert(kDirectoryOperations[i].name);
  }
  // The set reaches the table's size only if no name repeats.
  EXPECT_EQ(names.size(), 251u) << "an operation name appears twice";

  // The numbering check alone would still pass if two operations traded places and were
  // renumbered. These pairs pin names to slots at both ends of the table and at points between.
  const std::pair<std::size_t, std::string_view> anchors[] = {
      {1, "as_directory"},
      {14, "lookup_public_key"},
      {24, "put_attestation_with_origin"},
      {28, "rewrap_to_new_recipient"},
      {99, "family_roster_signers"},
      {104, "community_roster_signers"},
      {137, "active_identity_occurrences_for"},
      {214, "list_witness_peer_ids"},  // index 213
      {240, "accord_nonce_issued"},
      {241, "list_attestations_by_subject"},
      {242, "list_held_fountain_symbols"},
      {247, "blackhole_prune_expired"},
      {248, "list_attestations_for_of_types"},
      {249, "resolve_unscoped_consent"},
      {250, "consent_peers_by_principals"},
      {251, "resolve_scoped_consent_by_principals"},
  };
  // Slot 251 is read from index 250.
  for (const auto& [slot, name] : anchors) {
    EXPECT_EQ(kDirectoryOperations[slot - 1].name, name);
  }
  // A relative check: the two operations must stay neighbours, wherever in the table they are.
  EXPECT_EQ(op("swap_member").slot, op("revoke_member").slot + 1);
}

// Compares a vector, not a set, so the accessors must keep their table order as well as their
// number.
TEST(DirectoryTable, SixSynchronousAccessorsInTheirOrder) {
  std::vector<std::string_view> sync;
  for (const auto& o : kDirectoryOperations) {
    // The rule runs one way only: a synchronous operation must be an accessor the proxy answers
    // itself, but a Self route does not make an operation synchronous.
    // list_accord_proposals_by_payload is routed to Self and is not in the list below.
    if (o.sync) {
      sync.push_back(o.name);
      EXPECT_EQ(o.role, OperationRole::Accessor) << o.name;
      EXPECT_EQ(o.proxy, ProxyRoute::Self) << o.name;
    }
  }
  const std::vector<std::string_view> expected = {"as_directory",   "attestation_roots",
                                                  "node_key_id",    "withdraws_walk_depth",
                                                  "standing_cache", "peer_quota_observation"};
  EXPECT_EQ(sync, expected);
}

TEST(DirectoryTable, ProvidedAndStoreBodies) {
  // Compared as a whole set, so a missing name and an extra one both fail, while the order here is
  // free. An operation given the Provided role must be added to this list.
  const std::set<std::string_view> provided = {
      "put_attestation",
      "put_attestation_authored",
      "attestation_upsert_local_many",
      "attestation_insert_local_many",
      "purge_expired_attestations",
      "lookup_trusted_publisher_chain",
      "listed_members",
      "active_identity_occurrences_for",
      "list_families_for_member_active",
      "list_communities_for_member_active",
      "active_family_members",
      "principal_of",
      "principals_of",
      "active_family_key_ids_for",
      "active_community_key_ids_for",
      "active_community_members",
      "active_members",
      "active_member_keys",
      "lookup_group",
      "groups_of",
      "add_member",
      "revoke_member",
      "swap_member",
      "supersede_family",
      "supersede_community",
      "supersede_affiliations",
      "group_history",
      "group_at",
      "verify_membership_quorum",
      "membership_change_base",
      "build_membership_change_envelope",
      "supersede_family_with_quorum",
      "supersede_community_with_quorum",
      "supersede_affiliations_with_quorum",
      "delegations_to",
      "check_write_scope",
      "widen_audience",
      "check_witness_equivocation",
      "compare_wholeness_witnesses",
      "list_witness_equivocations",
      "resolve_unscoped_consent",
      "consent_peers_by_principals",
      "resolve_scoped_consent_by_principals",
      "resolve_scoped_consent",
      "resolve_scoped_stance",
      "resolve_scoped_stance_with",
      "resolve_content_class_flag",
      "watch_consent_sla",
      "list_consent_revocation_promotion_overdue",
      "list_consent_revocation_promotion_overdue_readonly",
  };
  EXPECT_EQ(names_where([](const OperationInfo& o) { return o.role == OperationRole::Provided; }),
            provided);
  // The proxy keeps the interface body for all of these, so giving a provided operation a route of
  // its own fails here.
  for (auto name : provided) EXPECT_EQ(op(name).proxy, ProxyRoute::Default) << name;

  // The stores share these bodies; the proxy carries seven and refuses the two member adds.
  const std::pair<std::string_view, ProxyRoute> store[] = {
      {"apply_replicated_attestation_synced", ProxyRoute::Op},
      {"apply_replicated_attestation", ProxyRoute::Op},
      {"revocations_for", ProxyRoute::Op},
      {"resolve_encryption_keys", ProxyRoute::Op},
      {"put_lineage_head_cosign", ProxyRoute::Op},
      {"list_signed_records", ProxyRoute::Op},
      {"add_family_member", ProxyRoute::Unsupported},
      {"add_community_member", ProxyRoute::Unsupported},
      {"apply_replicated_accord_evidence", ProxyRoute::Op},
  };
  // Checks only the listed names; the count after the loop rules out a further Store operation
  // that is not listed.
  for (const auto& [name, route] : store) {
    EXPECT_EQ(op(name).role, OperationRole::Store) << name;
    EXPECT_EQ(op(name).proxy, route) << name;
  }
  EXPECT_EQ(
      names_where([](const OperationInfo& o) { return o.role == OperationRole::Store; }).size(),
      std::size(store));
  // Pinned by number, not by name: adding a Required operation, or changing an operation to or
  // from that role, means updating this count.
  EXPECT_EQ(
      names_where([](const OperationInfo& o) { return o.role == OperationRole::Required; }).size(),
      139u);
}

// The three large groups are compared as complete sets, so moving a stub from one answer to
// another fails twice, once in the group it left and once in the one it joined. Stubs with rarer
// answers are checked by name.
TEST(DirectoryTable, StubAnswers) {
  // These answer with the error that says no DirectoryOp exists. DirectoryDefaultAnswer spells out
  // its text for two of them, list_holders_sized and family_roster_signers.
  const std::set<std::string_view> unsupported = {
      "store_rebound_key_record",
      "list_key_registration_history",
      "list_holders_sized",
      "list_derived_hex",
      "adopt_genesis_reanchor",
      "list_consent_peers_for",
      "list_live_consent_grants_by",
      "list_live_consent_grants_for",
      "list_local_tier_attestations",
      "list_widening_candidates",
      "list_attestations_for_migration",
      "reseal_attestation_v31",
      "list_expired_attestation_ids",
      "list_held_fountain_symbols",
      "purge_attestation_v31",
      "purge_genesis_delegation_row_v31",
      "lookup_signed_community",
      "store_lineage_head_cosign",
      "list_lineage_head_cosigns_for",
      "family_roster_signers",
      "community_roster_signers",
      "list_attestations_by_subject",
  };
  // These answer with a backend error of the form "grant_trust not implemented for this backend",
  // so a caller sees a different kind token than for the group above.
  const std::set<std::string_view> not_implemented = {
      "put_identity_occurrence_local",
      "put_family_local",
      "put_identity_occurrence_revocation_local",
      "list_signed_identity_occurrence_revocations_for",
      "grant_trust",
      "revoke_trust",
      "lookup_trust",
      "list_trusted_keys",
      "remove_transport_destination",
      "put_touch_claim",
      "lookup_freshness_floor",
      "record_hard_case",
      "list_hard_case_events",
      "release_shared_instance_lease",
  };
  // These report no error at all. default_answer_error therefore has nothing to build for them and
  // throws, as the last test checks with lookup_role_withdrawal.
  const std::set<std::string_view> empty = {
      "lookup_canonical_withdrawal", "lookup_role_withdrawal", "list_canonical_withdrawals",
      "purge_attestation_projections", "cascade_admitted_attestation",
      "rewrap_to_new_recipient"};
  // The capture of `answer` is why names_where cannot be used here. The role is tested too, so
  // whatever answer value a non-stub row holds does not put it into a group.
  auto answering = [](DefaultAnswer answer) {
    std::set<std::string_view> out;
    for (const auto& o : kDirectoryOperations) {
      if (o.role == OperationRole::Stub && o.answer == answer) out.insert(o.name);
    }
    return out;
  };
  EXPECT_EQ(answering(DefaultAnswer::Unsupported), unsupported);
  EXPECT_EQ(answering(DefaultAnswer::NotImplemented), not_implemented);
  EXPECT_EQ(answering(DefaultAnswer::Empty), empty);
  // Single cases outside the three sets. Both withdrawal writers use the Backend answer, whose
  // text says "is not supported by this backend", not "not implemented for this backend".
  EXPECT_EQ(op("adopt_scrub_upgrade").answer, DefaultAnswer::InvalidArgument);
  EXPECT_EQ(op("record_canonical_withdrawal").answer, DefaultAnswer::Backend);
  EXPECT_EQ(op("record_role_withdrawal").answer, DefaultAnswer::Backend);
  // The stores read their own proposals; the proxy answers from the accord evidence feed.
  EXPECT_EQ(op("list_accord_proposals_by_payload").role, OperationRole::Stub);
  EXPECT_EQ(op("list_accord_proposals_by_payload").proxy, ProxyRoute::Self);
  // Its default body filters list_attestations_for; the three stores read only the asked types.
  EXPECT_EQ(op("list_attestations_for_of_types").role, OperationRole::Stub);
  EXPECT_EQ(op("list_attestations_for_of_types").answer, DefaultAnswer::Forward);
  EXPECT_TRUE(op("list_attestations_for_of_types").interface_body);
  EXPECT_EQ(op("list_attestations_for_of_types").proxy, ProxyRoute::Default);
  // Every store carries the lease, the goals, the consent revocation listing, the witness
  // corpus and the blackhole rules; the proxy forwards the lease and the blackhole rules and
  // answers the goals, the consent revocation listing and the witness corpus, which it does not
  // hold, as not implemented. The release alone has an interface body (a backend without leases
  // refuses it); every store still carries its own.
  EXPECT_EQ(op("release_shared_instance_lease").role, OperationRole::Stub);
  // A stub body in the interface does not decide the proxy's route: this one is carried as an op,
  // while list_attestations_for_of_types, also a stub, keeps the default body.
  EXPECT_EQ(op("release_shared_instance_lease").proxy, ProxyRoute::Op);
  for (auto name : {"try_acquire_shared_instance", "heartbeat_shared_instance",
                    "lookup_shared_instance_lease", "blackhole_list", "blackhole_upsert", "blackhole_remove",
                    "blackhole_record_hit", "blackhole_prune_expired"}) {
    EXPECT_EQ(op(name).role, OperationRole::Required) << name;
    EXPECT_EQ(op(name).proxy, ProxyRoute::Op) << name;
  }
  // The role is Required, so there is no interface body to fall back on and the proxy needs an
  // explicit refusal for each of these.
  for (auto name : {"put_goal", "get_goal", "list_goals", "retire_goal",
                    "list_consent_revocations", "put_wholeness_witness",
                    "list_wholeness_witnesses_for_peer", "last_witness_epoch_for_peer",
                    "list_witness_peer_ids"}) {
    EXPECT_EQ(op(name).role, OperationRole::Required) << name;
    EXPECT_EQ(op(name).proxy, ProxyRoute::NotImplemented) << name;
  }
}

// A total guards the number of carried operations, and a sample of names guards individual routes.
// Self and NotImplemented are absent from the sample because the tests above cover them.
TEST(DirectoryTable, ProxyRoutes) {
  // Counts across all roles: the seven Store operations the proxy carries and the stub
  // release_shared_instance_lease are part of the 81, next to required ones.
  EXPECT_EQ(names_where([](const OperationInfo& o) { return o.proxy == ProxyRoute::Op; }).size(),
            81u);
  struct Case {
    std::string_view name;
    ProxyRoute route;
  };
  // The three Default rows are stubs with different answers, so the same route ends differently:
  // remove_transport_destination reports not implemented, community_roster_signers reports
  // unsupported, and lookup_role_withdrawal gives an empty answer without an error.
  const Case cases[] = {
      {"lookup_public_key", ProxyRoute::Op},
      {"list_signed_identity_occurrences_for", ProxyRoute::Op},
      {"list_identity_occurrence_revocations_for", ProxyRoute::Op},
      {"put_attestation_with_origin", ProxyRoute::Op},
      {"list_signed_accord_quorum_evidence_since", ProxyRoute::Op},
      {"list_identity_occurrences_by_occurrence_key", ProxyRoute::Unsupported},
      {"list_identity_occurrence_history_by_occurrence", ProxyRoute::Unsupported},
      {"list_community_membership_widenings_for", ProxyRoute::Unsupported},
      {"list_community_membership_revocations_for", ProxyRoute::Unsupported},
      {"lookup_family", ProxyRoute::Op},
      {"lookup_community", ProxyRoute::Op},
      {"remove_transport_destination", ProxyRoute::Default},
      {"list_partner_records_since", ProxyRoute::Unsupported},  // not a feed of the sync group
      {"attestation_type_census", ProxyRoute::Unsupported},
      {"community_roster_signers", ProxyRoute::Default},
      {"lookup_role_withdrawal", ProxyRoute::Default},
  };
  for (const auto& c : cases) EXPECT_EQ(op(c.name).proxy, c.route) << c.name;
  // Every required operation the proxy does not carry is refused there.
  for (const auto& o : kDirectoryOperations) {
    // Default is not an allowed route here, since it would rely on an interface body that a
    // required operation does not have.
    if (o.role == OperationRole::Required) {
      EXPECT_TRUE(o.proxy == ProxyRoute::Op || o.proxy == ProxyRoute::Unsupported ||
                  o.proxy == ProxyRoute::NotImplemented ||
                  o.name == "list_accord_proposals_by_payload")
          << o.name;
    }
  }
}

// The errors are built straight from table rows, without a directory object, so the wording is
// checked even in builds where no live implementor can be compiled.
TEST(DirectoryDefaultAnswer, ErrorsCarryStableKindTokensAndTexts) {
  struct Case {
    std::string_view operation;
    std::string_view token;
    std::string_view text;
  };
  // Each text is the kind's prefix followed by a detail that contains the operation's name, and it
  // is compared in full. Any change of wording, down to the dash, has to be made here as well.
  const Case cases[] = {
      {"family_roster_signers", "federation_ops_proxy_unsupported",
       "directory ops proxy: method family_roster_signers has no DirectoryOp — the consumer "
       "needs it; add the op in persist (FenraPersist#329)"},
      {"list_holders_sized", "federation_ops_proxy_unsupported",
       "directory ops proxy: method list_holders_sized has no DirectoryOp — the consumer needs "
       "it; add the op in persist (FenraPersist#329)"},
      {"grant_trust", "federation_backend",
       "backend: grant_trust not implemented for this backend"},
      {"record_hard_case", "federation_backend",
       "backend: record_hard_case not implemented for this backend"},
      {"adopt_scrub_upgrade", "federation_invalid_argument",
       "invalid argument: adopt_scrub_upgrade is not supported on this backend"},
      {"record_canonical_withdrawal", "federation_backend",
       "backend: record_canonical_withdrawal is not supported by this backend"},
      {"record_role_withdrawal", "federation_backend",
       "backend: record_role_withdrawal is not supported by this backend"},
  };
  for (const auto& c : cases) {
    const records::FederationError error = default_answer_error(op(c.operation));
    EXPECT_EQ(error.kind_token(), c.token) << c.operation;
    // Comparing with a string_view compares characters; two plain C strings under EXPECT_EQ would
    // compare addresses.
    EXPECT_EQ(error.what(), c.text) << c.operation;
  }
  // The detail is the message without its kind prefix: what() for the same operation begins with
  // "backend: ".
  EXPECT_EQ(default_answer_error(op("grant_trust")).detail(),
            "grant_trust not implemented for this backend");
  // One operation from each group without a default error: a stub with an empty answer, a provided
  // operation and a required one. Asking for their error is a caller's mistake and throws instead
  // of returning a made-up error.
  for (auto name : {"lookup_role_withdrawal", "put_attestation", "lookup_public_key"}) {
    EXPECT_THROW(default_answer_error(op(name)), std::invalid_argument) << name;
  }
}

}  // namespace
}  // namespace fenra::federation
