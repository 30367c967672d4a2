// MemoryDirectory: the signed membership writes, their reads and the hard-case log.
//
// Every write runs the shared admission (federation/rules/membership_writes) through this
// directory's own reads before the backend lock is taken (those reads take it themselves); the
// uniqueness test of (group, member, effective_at) and the append then run in one hold, so eight
// writers of one change store it once. A revocation's row and its membership-change event are
// appended in that same hold. The change lists keep arrival order; the reads order as the
// relational stores do.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/rules/membership_writes.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

template <typename Signed>
const auto& widening_of(const Signed& s) {
  if constexpr (requires { s.family_membership_widening; }) {
    return s.family_membership_widening;
  } else {
    return s.community_membership_widening;
  }
}

template <typename Signed>
const auto& revocation_of(const Signed& s) {
  if constexpr (requires { s.family_membership_revocation; }) {
    return s.family_membership_revocation;
  } else {
    return s.community_membership_revocation;
  }
}

template <typename Body>
const std::string& group_of(const Body& body) {
  if constexpr (requires { body.family_key_id; }) {
    return body.family_key_id;
  } else {
    return body.community_key_id;
  }
}

// Appends the widening unless its key is held; true when it was appended.
template <typename Signed>
bool append_widening(std::vector<Signed>& rows, Signed row) {
  const auto& fresh = widening_of(row);
  const bool held = std::any_of(rows.begin(), rows.end(), [&](const Signed& s) {
    const auto& w = widening_of(s);
    return group_of(w) == group_of(fresh) && w.member_key_id == fresh.member_key_id &&
           w.effective_at == fresh.effective_at;
  });
  if (held) return false;
  rows.push_back(std::move(row));
  return true;
}

template <typename Signed>
bool append_revocation(std::vector<Signed>& rows, Signed row) {
  const auto& fresh = revocation_of(row);
  const bool held = std::any_of(rows.begin(), rows.end(), [&](const Signed& s) {
    const auto& r = revocation_of(s);
    return group_of(r) == group_of(fresh) &&
           r.removed_identity_key_id == fresh.removed_identity_key_id &&
           r.effective_at == fresh.effective_at;
  });
  if (held) return false;
  rows.push_back(std::move(row));
  return true;
}

void record_once(MemoryState& state, records::HardCaseEvent event) {
  std::string id = event.event_id;
  state.hard_case_events.try_emplace(std::move(id), std::move(event));
}

// The group's widenings, by member then effective_at.
template <typename Signed>
auto group_widenings(const std::vector<Signed>& rows, std::string_view group_key_id) {
  std::vector<std::decay_t<decltype(widening_of(rows.front()))>> out;
  for (const Signed& s : rows) {
    if (group_of(widening_of(s)) == group_key_id) out.push_back(widening_of(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.member_key_id != b.member_key_id) return a.member_key_id < b.member_key_id;
    return a.effective_at < b.effective_at;
  });
  return out;
}

// The group's revocations, by removed key.
template <typename Signed>
auto group_revocations(const std::vector<Signed>& rows, std::string_view group_key_id) {
  std::vector<std::decay_t<decltype(revocation_of(rows.front()))>> out;
  for (const Signed& s : rows) {
    if (group_of(revocation_of(s)) == group_key_id) out.push_back(revocation_of(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.removed_identity_key_id < b.removed_identity_key_id;
  });
  return out;
}

records::RosterSigner signer_of(std::string member_key_id, base::Instant effective_at,
                                const std::string& authority_key_id,
                                const std::vector<records::RosterCosignature>& cosignatures) {
  records::RosterSigner signer;
  signer.member_key_id = std::move(member_key_id);
  signer.effective_at = effective_at;
  if (!authority_key_id.empty()) signer.authority_key_id = authority_key_id;
  for (const records::RosterCosignature& cosignature : cosignatures) {
    signer.cosigner_key_ids.push_back(cosignature.authority_key_id);
  }
  return signer;
}

}  // namespace

void MemoryDirectory::put_family_membership_widening(
    const records::SignedFamilyMembershipWidening& offered) const {
  auto row = federation::rules::admit_family_membership_widening(*this, offered, backend_->now());
  backend_->with_state([&](MemoryState& state) {
    append_widening(state.family_membership_widenings, std::move(row));
  });
}

void MemoryDirectory::put_community_membership_widening(
    const records::SignedCommunityMembershipWidening& offered) const {
  auto row =
      federation::rules::admit_community_membership_widening(*this, offered, backend_->now());
  backend_->with_state([&](MemoryState& state) {
    append_widening(state.community_membership_widenings, std::move(row));
  });
}

void MemoryDirectory::put_family_membership_revocation(
    const records::SignedFamilyMembershipRevocation& offered) const {
  auto row =
      federation::rules::admit_family_membership_revocation(*this, offered, backend_->now());
  const records::FamilyMembershipRevocation& body = row.family_membership_revocation;
  records::HardCaseEvent event = federation::rules::membership_removal_event(
      federation::rules::kFamilyMembershipChange, body.family_key_id,
      body.removed_identity_key_id, body.effective_at);
  (void)federation::rules::hard_case_detail_text(event);  // the relational stores' encode check
  backend_->with_state([&](MemoryState& state) {
    if (append_revocation(state.family_membership_revocations, std::move(row))) {
      record_once(state, std::move(event));
    }
  });
}

void MemoryDirectory::put_community_membership_revocation(
    const records::SignedCommunityMembershipRevocation& offered) const {
  auto row =
      federation::rules::admit_community_membership_revocation(*this, offered, backend_->now());
  const records::CommunityMembershipRevocation& body = row.community_membership_revocation;
  records::HardCaseEvent event = federation::rules::membership_removal_event(
      federation::rules::kCommunityMembershipChange, body.community_key_id,
      body.removed_identity_key_id, body.effective_at);
  (void)federation::rules::hard_case_detail_text(event);
  backend_->with_state([&](MemoryState& state) {
    if (append_revocation(state.community_membership_revocations, std::move(row))) {
      record_once(state, std::move(event));
    }
  });
}

std::vector<records::FamilyMembershipRevocation>
MemoryDirectory::list_family_membership_revocations_for(std::string_view family_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    return group_revocations(state.family_membership_revocations, family_key_id);
  });
}

std::vector<records::FamilyMembershipWidening>
MemoryDirectory::list_family_membership_widenings_for(std::string_view family_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    return group_widenings(state.family_membership_widenings, family_key_id);
  });
}

std::vector<records::CommunityMembershipRevocation>
MemoryDirectory::list_community_membership_revocations_for(
    std::string_view community_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    return group_revocations(state.community_membership_revocations, community_key_id);
  });
}

std::vector<records::CommunityMembershipWidening>
MemoryDirectory::list_community_membership_widenings_for(std::string_view community_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    return group_widenings(state.community_membership_widenings, community_key_id);
  });
}

records::RosterSigners MemoryDirectory::community_roster_signers(
    std::string_view community_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    if (!state.communities.contains(community_key_id)) {
      throw federation::rules::names_unknown_group("community_roster_signers", "community_key_id",
                                                   community_key_id);
    }
    records::RosterSigners signers;
    if (auto envelope = state.community_signatures.find(community_key_id);
        envelope != state.community_signatures.end()) {
      signers.record_authority_key_id = envelope->second.authority_key_id;
    }
    for (const auto& change : state.community_membership_widenings) {
      const auto& widening = change.community_membership_widening;
      if (widening.community_key_id != community_key_id) continue;
      signers.widening_signers.push_back(signer_of(widening.member_key_id, widening.effective_at,
                                                   change.authority_key_id, change.cosignatures));
    }
    for (const auto& change : state.community_membership_revocations) {
      const auto& revocation = change.community_membership_revocation;
      if (revocation.community_key_id != community_key_id) continue;
      signers.revocation_signers.push_back(signer_of(revocation.removed_identity_key_id,
                                                     revocation.effective_at,
                                                     change.authority_key_id, change.cosignatures));
    }
    return signers;
  });
}

void MemoryDirectory::record_hard_case(const records::HardCaseEvent& event) const {
  (void)federation::rules::hard_case_detail_text(event);
  backend_->with_state([&](MemoryState& state) { record_once(state, event); });
}

std::vector<records::HardCaseEvent> MemoryDirectory::list_hard_case_events(
    std::optional<std::string_view> kind, const std::optional<base::Instant>& since) const {
  std::vector<records::HardCaseEvent> out = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::HardCaseEvent> copies;
    for (const auto& [id, event] : state.hard_case_events) {
      if (kind && event.kind != *kind) continue;
      if (since && event.emitted_at < *since) continue;
      copies.push_back(event);
    }
    return copies;
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.emitted_at != b.emitted_at) return a.emitted_at > b.emitted_at;
    return a.event_id > b.event_id;
  });
  return out;
}

}  // namespace fenra::store::memory
