/*
 * Finds which group a replicated row belongs to and, where the row concerns one member, which
 * member. The kind string picks a byte reader, the row is parsed in full, and the key ids are
 * moved out of the result. An unknown kind, an unreadable row and an empty group id all end in the
 * same empty answer, so callers cannot tell them apart.
 */
#include "fenra/codecs/group_probe.hpp"

#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/codecs/signed_family.hpp"

namespace fenra::codecs {

namespace {

constexpr std::string_view kFamily = "family";
constexpr std::string_view kCommunity = "community";

// `word` tells family and community groups apart, since the group id alone does not say which it
// is.
std::optional<ReplicatedRowGroup> naming(std::string group, std::optional<std::string> member,
                                         std::string_view word) {
  if (group.empty()) return std::nullopt;  // names no group
  return ReplicatedRowGroup{std::move(group), std::move(member), word};
}

// The row as its kind's signed wrapper; the byte readers take one whole document and check UTF-8
// (the row is a peer's bytes).
std::optional<ReplicatedRowGroup> probe(std::string_view kind, std::string_view row) {
  // The comparison is exact, so a kind in other letter case finds no branch.
  if (kind == "family") {
    auto r = read_signed_family_bytes(row);
    // A row about the group itself has no single member to report.
    return naming(std::move(r.family.family_key_id), std::nullopt, kFamily);
  }
  if (kind == "community") {
    auto r = read_signed_community_bytes(row);
    return naming(std::move(r.community.community_key_id), std::nullopt, kCommunity);
  }
  if (kind == "family_membership_revocation") {
    // Takes the inner record out of the temporary wrapper, so `r` owns its strings and they can be
    // moved on.
    auto r = read_signed_family_membership_revocation_bytes(row).family_membership_revocation;
    return naming(std::move(r.family_key_id), std::move(r.removed_identity_key_id), kFamily);
  }
  if (kind == "community_membership_revocation") {
    auto r = read_signed_community_membership_revocation_bytes(row).community_membership_revocation;
    return naming(std::move(r.community_key_id), std::move(r.removed_identity_key_id), kCommunity);
  }
  if (kind == "community_membership_widening") {
    auto r = read_signed_community_membership_widening_bytes(row).community_membership_widening;
    // Widenings and listings name the person in member_key_id, where revocations use
    // removed_identity_key_id.
    return naming(std::move(r.community_key_id), std::move(r.member_key_id), kCommunity);
  }
  if (kind == "family_membership_widening") {
    auto r = read_signed_family_membership_widening_bytes(row).family_membership_widening;
    return naming(std::move(r.family_key_id), std::move(r.member_key_id), kFamily);
  }
  if (kind == "community_membership_listing") {
    auto r = read_signed_community_membership_listing_bytes(row).community_membership_listing;
    return naming(std::move(r.community_key_id), std::move(r.member_key_id), kCommunity);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReplicatedRowGroup> group_of_replicated_row(std::string_view kind,
                                                          std::string_view row) {
  // Only base::Error counts as a row that does not fit; others, such as std::bad_alloc, pass
  // through to the caller.
  try {
    return probe(kind, row);
  } catch (const base::Error&) {
    return std::nullopt;  // not a row of this kind: no answer, no error
  }
}

}  // namespace fenra::codecs
