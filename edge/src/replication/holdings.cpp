/*
 * Builds the advertise set: for each chosen row of a page, the content hash of its wire bytes and
 * a time in milliseconds. One advertise_since overload per row type supplies three small functions
 * (which rows count, which record is hashed, which instant is used), and advertise_page runs the
 * common loop over them. The caller owns holdings and seen; new entries are appended and hashes
 * already in seen are skipped. Hashing goes through detail::hash_wire_bytes, so an advertised hash
 * matches the bytes the bridge codecs write for that record.
 */
#include "fenra/edge/replication/holdings.hpp"

#include <cstring>

#include "fenra/base/log.hpp"
#include "fenra/edge/metrics.hpp"
#include "replication/wire_write.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kBridgeTarget = "fenra_edge::replication::bridge";
constexpr std::string_view kOmittedWarning =
    "advertise_since: a row could not be serialized to its content hash and is OMITTED from the "
    "advertise set — it will not replicate (FenraEdge#425)";

// The two set rules differ only for a missing filter: set_required then selects nothing,
// set_optional selects every row. With a filter present both need the key in it, so an empty but
// present filter selects nothing under either.
enum class Rule { members, set_required, set_optional, every_row };

bool in_filter(const KeyFilter* filter, std::string_view key) {
  return filter != nullptr && filter->find(key) != filter->end();
}

// One matching member is enough. A null filter selects nothing here, unlike set_optional, where
// null means no restriction.
bool any_member_in(const KeyFilter* filter, const auto& members) {
  if (filter == nullptr || filter->empty()) return false;
  for (const auto& member : members)
    if (filter->find(std::string_view(member.key_id)) != filter->end()) return true;
  return false;
}

// One page of one kind. `selected(row)` applies the kind's rule without a mask; `hashed(row)`
// yields the record whose wire bytes are digested; `time(row)` the advertise instant.
template <typename Row, typename Selected, typename Hashed, typename Time>
void advertise_page(const AdvertiseContext& bridge, std::span<const Row> page,
                    const std::vector<bool>* mask, std::vector<HoldingEntry>& holdings,
                    SeenSet& seen, Selected selected, Hashed hashed, Time time) {
  for (std::size_t i = 0; i < page.size(); ++i) {
    const Row& row = page[i];
    // A mask replaces the kind's rule altogether, filter included. Rows past its end count as not
    // chosen: with a page of 5 and a mask of 3, rows 3 and 4 are skipped.
    const bool chosen = mask != nullptr ? (i < mask->size() && (*mask)[i]) : selected(row);
    if (!chosen) continue;
    // hashed may return a temporary. It lives to the end of this full expression, which covers the
    // call, but no reference to it may be kept afterwards.
    std::optional<ContentHashed> digest = detail::hash_wire_bytes(hashed(row));
    if (!digest) {
      // A row that cannot be encoded is left out and the rest of the page goes on. The warning is
      // logged in any case, the error recorded only when metrics are attached.
      base::log::warn(kBridgeTarget, kOmittedWarning);
      if (bridge.edge_metrics != nullptr)
        record_recent_error(*bridge.edge_metrics, WithholdReason::row_not_serializable,
                            kUnattributedPeer, kAdvertiseOmittedCounted);
      continue;
    }
    // Two rows with the same wire bytes share a hash and make one entry, which keeps the time of
    // the first row met. Because seen outlives the call, this also holds across pages that share
    // it.
    if (seen.insert(digest->content_hash).second)
      holdings.push_back({digest->content_hash, unix_millis(time(row))});
  }
}

// Returns a reference to its argument, so hashing a row that is already the record to encode
// copies nothing.
template <typename Row>
const Row& itself(const Row& row) {
  return row;
}

// Key filter test of one text under the set rules.
bool keyed(Rule rule, const KeyFilter* filter, std::string_view key) {
  switch (rule) {
    case Rule::set_optional:
      // Only a missing filter is settled here; a present one falls through to the same lookup as
      // set_required.
      if (filter == nullptr) return true;
      [[fallthrough]];
    case Rule::set_required:
      return in_filter(filter, key);
    case Rule::every_row:
      return true;
    case Rule::members:
      break;
  }
  return false;
}

}  // namespace

std::size_t ContentHashHash::operator()(const ContentHash& hash) const noexcept {
  // A SHA-256 digest is already uniform: its first word is a good hash.
  std::size_t out;
  // Takes the first sizeof(std::size_t) bytes in the machine's byte order, so the value suits
  // in-memory tables but not storage or exchange between hosts. memcpy avoids a misaligned read.
  std::memcpy(&out, hash.data(), sizeof out);
  return out;
}

std::uint64_t unix_millis(base::Instant instant) noexcept {
  // Negative seconds become 0 instead of wrapping to a huge unsigned value. Below, nanoseconds are
  // cut, not rounded: 2 s and 345,999,999 ns give 2345.
  if (instant.seconds < 0) return 0;
  return static_cast<std::uint64_t>(instant.seconds) * 1000 + instant.nanos / 1'000'000;
}

// The filter is matched against the keys of the members, not a key of the family itself, so a
// family is advertised as soon as one member is in the filter.
void advertise_since(const AdvertiseContext& bridge, std::span<const records::SignedFamily> page,
                     const KeyFilter* filter, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen,
      [&](const auto& r) { return any_member_in(filter, r.family.members); },
      itself<records::SignedFamily>, [](const auto& r) { return r.family.founded_at; });
}

void advertise_since(const AdvertiseContext& bridge, std::span<const records::SignedCommunity> page,
                     const KeyFilter* filter, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen,
      [&](const auto& r) { return any_member_in(filter, r.community.members); },
      itself<records::SignedCommunity>, [](const auto& r) { return r.community.founded_at; });
}

// The filter is ignored: without a mask each organization of the page is advertised. The explicit
// reference return type keeps the lambda from copying the organization. admitted_at belongs to the
// served row, outside the hashed record, so it does not affect the hash.
void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::ServedOrganization> page, const KeyFilter*,
                     const std::vector<bool>* mask, std::vector<HoldingEntry>& holdings,
                     SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen, [](const auto&) { return true; },
      [](const auto& r) -> const records::Organization& { return r.organization; },
      [](const auto& r) { return r.admitted_at; });
}

void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::ServedOrgMembership> page, const KeyFilter*,
                     const std::vector<bool>* mask, std::vector<HoldingEntry>& holdings,
                     SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen, [](const auto&) { return true; },
      [](const auto& r) -> const records::OrgMembership& { return r.org_membership; },
      [](const auto& r) { return r.admitted_at; });
}

void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::SignedPartnerRecord> page, const KeyFilter*,
                     const std::vector<bool>* mask, std::vector<HoldingEntry>& holdings,
                     SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen, [](const auto&) { return true; },
      itself<records::SignedPartnerRecord>,
      [](const auto& r) { return r.partner_record.asserted_at; });
}

// With neither filter nor mask nothing is advertised: a location proof goes out only when its
// subject key is in the filter or its row is set in the mask.
void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::SignedLocationProof> page, const KeyFilter* filter,
                     const std::vector<bool>* mask, std::vector<HoldingEntry>& holdings,
                     SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen,
      [&](const auto& r) {
        return keyed(Rule::set_required, filter, r.location_proof.subject_key_id);
      },
      itself<records::SignedLocationProof>,
      [](const auto& r) { return r.location_proof.asserted_at; });
}

// A null filter advertises each occurrence of the page; a present one narrows it to the occurrence
// keys it holds.
void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::SignedIdentityOccurrence> page,
                     const KeyFilter* filter, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen,
      [&](const auto& r) {
        return keyed(Rule::set_optional, filter, r.identity_occurrence.occurrence_key_id);
      },
      itself<records::SignedIdentityOccurrence>,
      [](const auto& r) { return r.identity_occurrence.asserted_at; });
}

void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::SignedTransportDestination> page,
                     const KeyFilter* filter, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen,
      [&](const auto& r) {
        return keyed(Rule::set_optional, filter, r.transport_destination.occurrence_key_id);
      },
      itself<records::SignedTransportDestination>,
      [](const auto& r) { return r.transport_destination.asserted_at; });
}

// The membership changes from here on (widenings, listings and revocations) ignore the filter, so
// only a mask narrows them. Their advertise time is effective_at, or removed_at for the
// revocations.
void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::SignedFamilyMembershipWidening> page,
                     const KeyFilter*, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen, [](const auto&) { return true; },
      itself<records::SignedFamilyMembershipWidening>,
      [](const auto& r) { return r.family_membership_widening.effective_at; });
}

void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::SignedCommunityMembershipWidening> page,
                     const KeyFilter*, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen, [](const auto&) { return true; },
      itself<records::SignedCommunityMembershipWidening>,
      [](const auto& r) { return r.community_membership_widening.effective_at; });
}

void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::SignedCommunityMembershipListing> page,
                     const KeyFilter*, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen, [](const auto&) { return true; },
      itself<records::SignedCommunityMembershipListing>,
      [](const auto& r) { return r.community_membership_listing.effective_at; });
}

void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::SignedFamilyMembershipRevocation> page,
                     const KeyFilter*, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen, [](const auto&) { return true; },
      itself<records::SignedFamilyMembershipRevocation>,
      [](const auto& r) { return r.family_membership_revocation.removed_at; });
}

void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::SignedCommunityMembershipRevocation> page,
                     const KeyFilter*, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen, [](const auto&) { return true; },
      itself<records::SignedCommunityMembershipRevocation>,
      [](const auto& r) { return r.community_membership_revocation.removed_at; });
}

// Selected by the key of the revoked occurrence, and only through a filter or a mask: a null
// filter without a mask advertises none.
void advertise_since(const AdvertiseContext& bridge,
                     std::span<const records::SignedIdentityOccurrenceRevocation> page,
                     const KeyFilter* filter, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen,
      [&](const auto& r) {
        return keyed(Rule::set_required, filter,
                     r.identity_occurrence_revocation.occurrence_key_id);
      },
      itself<records::SignedIdentityOccurrenceRevocation>,
      [](const auto& r) { return r.identity_occurrence_revocation.revoked_at; });
}

// A null filter advertises each key record of the page. The hash covers the SignedKeyRecord form
// that codec_write encodes, not the served row, so two rows that differ only in admitted_at yield
// one entry.
void advertise_since(const AdvertiseContext& bridge, std::span<const records::ServedKeyRecord> page,
                     const KeyFilter* filter, const std::vector<bool>* mask,
                     std::vector<HoldingEntry>& holdings, SeenSet& seen) {
  advertise_page(
      bridge, page, mask, holdings, seen,
      [&](const auto& r) { return keyed(Rule::set_optional, filter, r.record.key_id); },
      // The served row's record in its SignedKeyRecord wrapper: one copy per selected row.
      [](const auto& r) { return records::SignedKeyRecord{r.record}; },
      [](const auto& r) { return r.admitted_at; });
}

}  // namespace fenra::edge::replication
