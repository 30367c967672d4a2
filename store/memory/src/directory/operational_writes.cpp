// MemoryDirectory: the operational records' writes and since-listings. Settlement and admission
// run with no lock (the authority read goes through list_org_memberships_for); then one hold
// stamps and inserts the row under its attestation_id: an equal held row stays and moves to the
// new serve position, a differing one is refused (federation_conflict). Partner records also
// repeat the licence's revision floor under the hold, so two concurrent revisions of one licence
// cannot both pass it (a held attestation_id holds a revision of its licence, so a re-offer that
// is not settled meets the floor).
// The wire index refresh follows the hold.
//
// Stamps: kinds "Organization", "OrgMembership", "PartnerRecord", keyed by attestation_id; a row
// without one counts with its asserted_at.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "directory/keyed_feed.hpp"
#include "directory/stamps.hpp"
#include "fenra/federation/admission/operational_admission.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/common/operational_write.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

constexpr std::string_view kOrganizationKind = "Organization";
constexpr std::string_view kOrgMembershipKind = "OrgMembership";
constexpr std::string_view kPartnerRecordKind = "PartnerRecord";

const records::PartnerRecord& record_of(const records::PartnerRecord& row) { return row; }
const records::PartnerRecord& record_of(const records::SignedPartnerRecord& row) {
  return row.partner_record;
}
template <typename Row>
const Row& record_of(const Row& row) {
  return row;
}

// The next stamp of `kind` over the held rows of its map (asserted_at standing in).
template <typename Held>
base::Instant next_operational_stamp(const MemoryState& state, std::string_view kind,
                                     const TextMap<Held>& rows, base::Instant now) {
  std::vector<RowTimestamp> seeds;
  seeds.reserve(rows.size());
  for (const auto& [id, row] : rows) seeds.push_back({id, record_of(row).asserted_at});
  return latest_row_instant(state, kind, seeds, now);
}

// Stores `row` under its id unless an equal row is held (kept) or a differing one is (refused),
// then stamps it either way.
template <typename Row>
void insert_held(MemoryState& state, TextMap<Row>& rows, std::string_view kind,
                 std::string_view label, const Row& row, base::Instant now) {
  const base::Instant stamp = next_operational_stamp(state, kind, rows, now);
  const auto held = rows.find(row.attestation_id);
  if (held == rows.end()) {
    rows.emplace(row.attestation_id, row);
  } else {
    held_row_settles(label, row.attestation_id, held->second.persist_row_hash,
                     row.persist_row_hash);
  }
  memory_table_upsert(state, kind, row.attestation_id, stamp);
}

template <typename Served, typename Held, typename Make>
std::vector<Served> operational_page(const MemoryBackend& backend, TextMap<Held> MemoryState::*rows,
                                     std::string_view kind,
                                     const std::optional<records::FeedPosition>& since,
                                     std::uint32_t limit, Make make) {
  std::vector<KeyedFeedRow<Served>> page = backend.with_state([&](const MemoryState& state) {
    std::vector<KeyedFeedRow<Served>> kept;
    for (const auto& [id, row] : state.*rows) {
      const base::Instant stamp = memory_row_stamp(state, kind, id, record_of(row).asserted_at);
      kept.push_back({stamp, {id, std::string()}, make(row, stamp)});
    }
    return kept;
  });
  return keyed_feed_page(std::move(page), since, limit, false);
}

}  // namespace

void MemoryDirectory::put_organization(const records::Organization& organization) const {
  const std::optional<records::Organization> admitted =
      admit_offered_organization(*this, organization, backend_->now());
  if (!admitted) return;
  backend_->with_state([&](MemoryState& state) {
    insert_held(state, state.organizations, kOrganizationKind, kOrganizationLabel, *admitted,
                backend_->now());
  });
  backend_->upsert_signed_wire_index(kOrganizationKind,
                                     operational_record_key(admitted->attestation_id),
                                     store::wire_content_hash_source(*this));
}

void MemoryDirectory::put_org_membership(const records::OrgMembership& membership) const {
  const std::optional<records::OrgMembership> admitted =
      admit_offered_org_membership(*this, membership, backend_->now());
  if (!admitted) return;
  backend_->with_state([&](MemoryState& state) {
    insert_held(state, state.org_memberships, kOrgMembershipKind, kOrgMembershipLabel, *admitted,
                backend_->now());
  });
  backend_->upsert_signed_wire_index(kOrgMembershipKind,
                                     operational_record_key(admitted->attestation_id),
                                     store::wire_content_hash_source(*this));
}

void MemoryDirectory::put_partner_record(const records::SignedPartnerRecord& record) const {
  const std::optional<records::SignedPartnerRecord> admitted =
      admit_offered_partner_record(*this, record, backend_->now());
  if (!admitted) return;
  const records::PartnerRecord& row = admitted->partner_record;
  backend_->with_state([&](MemoryState& state) {
    std::vector<records::PartnerRecord> licence;
    for (const auto& [id, held] : state.partner_records) {
      if (held.partner_record.license_id == row.license_id) {
        licence.push_back(held.partner_record);
      }
    }
    federation::admission::check_partner_revision(licence, row);
    const base::Instant stamp =
        next_operational_stamp(state, kPartnerRecordKind, state.partner_records, backend_->now());
    const auto held = state.partner_records.find(row.attestation_id);
    if (held == state.partner_records.end()) {
      state.partner_records.emplace(row.attestation_id, *admitted);
    } else {
      // A held id carries a held revision of its licence, which the floor above refused.
      throw operational_conflict(kPartnerRecordLabel, row.attestation_id);
    }
    memory_table_upsert(state, kPartnerRecordKind, row.attestation_id, stamp);
  });
  backend_->upsert_signed_wire_index(kPartnerRecordKind, operational_record_key(row.attestation_id),
                                     store::wire_content_hash_source(*this));
}

std::vector<records::PartnerRecord> MemoryDirectory::list_partner_records_for(
    std::string_view license_id) const {
  std::vector<records::PartnerRecord> out = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::PartnerRecord> kept;
    for (const auto& [id, held] : state.partner_records) {
      if (held.partner_record.license_id == license_id) kept.push_back(held.partner_record);
    }
    return kept;
  });
  // The relational stores' order: revision, then attestation_id.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.revision, a.attestation_id) < std::tie(b.revision, b.attestation_id);
  });
  return out;
}

std::vector<records::ServedOrganization> MemoryDirectory::list_organizations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return operational_page<records::ServedOrganization>(
      *backend_, &MemoryState::organizations, kOrganizationKind, since, limit,
      [](const records::Organization& row, base::Instant stamp) {
        return records::ServedOrganization{row, stamp};
      });
}

std::vector<records::ServedOrgMembership> MemoryDirectory::list_org_memberships_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return operational_page<records::ServedOrgMembership>(
      *backend_, &MemoryState::org_memberships, kOrgMembershipKind, since, limit,
      [](const records::OrgMembership& row, base::Instant stamp) {
        return records::ServedOrgMembership{row, stamp};
      });
}

std::vector<records::ServedPartnerRecord> MemoryDirectory::list_partner_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return operational_page<records::ServedPartnerRecord>(
      *backend_, &MemoryState::partner_records, kPartnerRecordKind, since, limit,
      [](const records::SignedPartnerRecord& row, base::Instant stamp) {
        return records::ServedPartnerRecord{row.partner_record, stamp};
      });
}

std::vector<records::ServedSignedPartnerRecord> MemoryDirectory::list_signed_partner_records_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  // The same page and positions as the unsigned feed, each row with its held quorum.
  return operational_page<records::ServedSignedPartnerRecord>(
      *backend_, &MemoryState::partner_records, kPartnerRecordKind, since, limit,
      [](const records::SignedPartnerRecord& row, base::Instant stamp) {
        return records::ServedSignedPartnerRecord{row, stamp};
      });
}

}  // namespace fenra::store::memory
