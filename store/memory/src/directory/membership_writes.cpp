// MemoryDirectory: the signed membership writes, their reads and the hard-case log.
//
// Every write runs the shared admission (federation/rules/membership_writes) through this
// directory's own reads before the backend lock is taken (those reads take it themselves); the
// uniqueness test of (group, member, effective_at) and the append then run in one hold, so eight
// writers of one change store it once. A revocation's row and its membership-change event are
// appended in that same hold. The change lists keep arrival order; the reads order as the
// relational stores do.

#include "fenra/federation/rules/membership_writes.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "directory/stamps.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/federation/rules/refusals.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/wire_index.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

using federation::replication_policy::EnvelopeKind;
using federation::replication_policy::held_already;

// The signed wire index names a stored membership change by its group, its member and its
// effective instant, as the relational stores name it.
std::string change_record_key(std::string_view group_column, const std::string& group,
                              std::string_view member_column, const std::string& member,
                              base::Instant effective_at) {
  // The text is held in a named local so that it stays alive for the whole wire_record_key call
  // that follows.
  const std::string effective = store::stored_instant_text(effective_at);
  // The column names go into the key beside their values. Widening writers pass member_key_id and
  // revocation writers pass removed_identity_key_id, matching the field that each row itself uses.
  return store::wire_record_key(
      {{group_column, group}, {member_column, member}, {"effective_at", effective}});
}

// A stored change's index entry; the lock is not held.
void index_change(const MemoryBackend& backend, const MemoryDirectory& directory, EnvelopeKind kind,
                  std::string key) {
  // The put methods call this after their hold has ended and only when a row was appended. The
  // hash source works from the whole directory, whose own reads take the backend lock, so this
  // must stay outside with_state.
  backend.upsert_signed_wire_index(federation::replication_policy::as_str(kind), std::move(key),
                                   store::wire_content_hash_source(directory));
}

// Picks the body by testing at compile time which member the signed type has, so family and
// community rows share the templates below. The result refers into `s` and must not be used once
// `s` is moved or destroyed.
template <typename Signed>
const auto& widening_of(const Signed& s) {
  if constexpr (requires { s.family_membership_widening; }) {
    return s.family_membership_widening;
  } else {
    return s.community_membership_widening;
  }
}

// The revocation counterpart of widening_of, with the same compile-time test and the same borrowed
// result.
template <typename Signed>
const auto& revocation_of(const Signed& s) {
  if constexpr (requires { s.family_membership_revocation; }) {
    return s.family_membership_revocation;
  } else {
    return s.community_membership_revocation;
  }
}

// The group is the family key where the body has one and the community key otherwise. This lets
// one comparison or sort serve both cohorts.
template <typename Body>
const std::string& group_of(const Body& body) {
  if constexpr (requires { body.family_key_id; }) {
    return body.family_key_id;
  } else {
    return body.community_key_id;
  }
}

// The signed row a served element carries.
template <typename Served>
const auto& signed_of(const Served& served) {
  if constexpr (requires { served.widening; }) {
    return served.widening;
  } else {
    return served.revocation;
  }
}

// The arrival stamps of the four signed feeds: kind "<Cohort>Membership<Change>", key
// "<group>\n<member>\n<effective_at>" (the stored instant form). A row without one counts with
// its own instant: a widening's joined_at, a revocation's removed_at (the instants the relational
// stores fall back to when admitted_at is missing).
constexpr std::string_view kFamilyWideningKind = "FamilyMembershipWidening";
constexpr std::string_view kFamilyRevocationKind = "FamilyMembershipRevocation";
constexpr std::string_view kCommunityWideningKind = "CommunityMembershipWidening";
constexpr std::string_view kCommunityRevocationKind = "CommunityMembershipRevocation";

// Each signed type needs a kind of its own, because append_change and stamp_of both find a row's
// stamp by kind and key. A new signed type needs its own branch before the final else, which would
// otherwise file it with the community revocations.
template <typename Signed>
std::string_view stamp_kind_of() {
  if constexpr (std::is_same_v<Signed, records::SignedFamilyMembershipWidening>) {
    return kFamilyWideningKind;
  } else if constexpr (std::is_same_v<Signed, records::SignedFamilyMembershipRevocation>) {
    return kFamilyRevocationKind;
  } else if constexpr (std::is_same_v<Signed, records::SignedCommunityMembershipWidening>) {
    return kCommunityWideningKind;
  } else {
    return kCommunityRevocationKind;
  }
}

// Reaches the body of any of the four signed types. A type with either widening member goes to
// widening_of and the rest go to revocation_of, so append_change and the feed need not know which
// change they hold.
template <typename Signed>
const auto& change_of(const Signed& s) {
  if constexpr (
      requires { s.family_membership_widening; } || requires { s.community_membership_widening; }) {
    return widening_of(s);
  } else {
    return revocation_of(s);
  }
}

// A widening names its member in member_key_id, a revocation in removed_identity_key_id.
template <typename Body>
const std::string& member_of(const Body& body) {
  if constexpr (requires { body.member_key_id; }) {
    return body.member_key_id;
  } else {
    return body.removed_identity_key_id;
  }
}

// The change's key texts: group, member, effective_at in the stored instant form.
template <typename Body>
std::tuple<std::string, std::string, std::string> change_key(const Body& body) {
  // The element order matters: signed_feed_page compares these tuples with the cursor from left to
  // right, so group decides first, then member, then the instant's text.
  return {group_of(body), member_of(body), store::stored_instant_text(body.effective_at)};
}

// Group g, member m and instant text t give "g\nm\nt". signed_feed_page splits a cursor's id in
// this same shape, so the two must change together.
template <typename Body>
std::string stamp_key(const Body& body) {
  const auto [group, member, effective] = change_key(body);
  return group + '\n' + member + '\n' + effective;
}

// This instant is both the seed append_change uses for a held row and the fallback stamp_of serves
// for it. The two uses must agree, or a new row could be stamped no later than a row the feed
// already shows.
template <typename Body>
base::Instant own_instant_of(const Body& body) {
  if constexpr (requires { body.joined_at; }) {
    return body.joined_at;
  } else {
    return body.removed_at;
  }
}

// Looks up the arrival stamp that append_change recorded. Kind and key must be built exactly as
// they are there, or the lookup would miss and the row would be served under its own instant.
template <typename Signed>
base::Instant stamp_of(const MemoryState& state, const Signed& row) {
  const auto& body = change_of(row);
  return memory_row_stamp(state, stamp_kind_of<Signed>(), stamp_key(body), own_instant_of(body));
}

// Appends the change unless its (group, member, effective_at) is held, stamping its arrival so
// that the stamps of one kind strictly increase; true when it was appended.
template <typename Signed>
bool append_change(MemoryState& state, std::vector<Signed>& rows, Signed row, base::Instant now) {
  // `fresh` refers into `row`, so it can be used only until the row is moved into the list at the
  // end.
  const auto& fresh = change_of(row);
  // Only the three key parts are compared. An offer with a held key but, say, another joined_at
  // counts as held: the stored row stays as it is and the caller gets false. The scan covers the
  // rows of every group, so its cost grows with the whole list.
  const bool held = std::any_of(rows.begin(), rows.end(), [&](const Signed& s) {
    const auto& c = change_of(s);
    return group_of(c) == group_of(fresh) && member_of(c) == member_of(fresh) &&
           c.effective_at == fresh.effective_at;
  });
  if (held) return false;
  // Keys and seeds are filled in two passes over the same unchanged list, so keys[i] belongs to
  // rows[i]. The keys sit in their own vector, which outlives the seeds built from them.
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const Signed& s : rows) keys.push_back(stamp_key(change_of(s)));
  std::vector<RowTimestamp> seeds;
  seeds.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    seeds.push_back({keys[i], own_instant_of(change_of(rows[i]))});
  }
  // The new stamp must pass the stamps already given as well as the clock. If the latest held
  // stamp is 10:00:05 and `now` reads 10:00:03, the result still falls after 10:00:05, so a reader
  // whose cursor stands at 10:00:05 will meet the new row.
  const base::Instant stamp = latest_row_instant(state, stamp_kind_of<Signed>(), seeds, now);
  // The stamp is written before the append because stamp_key reads `fresh`, which the move on the
  // next line empties. Both happen in the caller's hold, so no reader sees the row without its
  // stamp.
  memory_table_upsert(state, stamp_kind_of<Signed>(), stamp_key(fresh), stamp);
  rows.push_back(std::move(row));
  return true;
}

// One page of a signed feed: the signed rows (a non-empty authority_key_id) strictly after the
// cursor in (stamp, group, member, effective_at) order, at most `limit` of them. The cursor's id
// is the row's three key texts joined by line feeds.
template <typename Served, typename Signed>
std::vector<Served> signed_feed_page(const MemoryState& state, const std::vector<Signed>& rows,
                                     const std::optional<records::FeedPosition>& since,
                                     std::uint32_t limit) {
  using Key = std::tuple<std::string, std::string, std::string>;
  std::optional<Key> after;
  if (since) {
    std::string_view id = since->second;
    std::string parts[3];
    // Two passes cut off the group and the member, and the remainder is the instant text. From
    // "g\nm\nt" the first pass takes "g" and leaves "m\nt"; the second takes "m" and leaves "t".
    // An id of just "g" gives "g" and two empty parts, and line feeds after the second stay in the
    // last part.
    for (int i = 0; i < 2; ++i) {
      const std::size_t feed = id.find('\n');
      parts[i] = std::string(id.substr(0, feed));
      id = feed == std::string_view::npos ? std::string_view() : id.substr(feed + 1);
    }
    parts[2] = std::string(id);
    after = Key{parts[0], parts[1], parts[2]};
  }
  std::vector<std::pair<Key, Served>> page;
  for (const Signed& row : rows) {
    // Unsigned rows are dropped before the page is cut, so they do not use up any of `limit`.
    if (row.authority_key_id.empty()) continue;
    const base::Instant stamp = stamp_of(state, row);
    Key key = change_key(change_of(row));
    if (after) {
      // With a cursor at stamp 5 and key (g, m, t), a row stamped 4 is skipped, and so is the row
      // (g, m, t) stamped 5. A row (g, n, t) stamped 5 is served, and a row stamped 6 is served
      // whatever its key. The key test matters where rows without a recorded stamp fall back to
      // equal instants.
      if (stamp < since->first) continue;
      if (stamp == since->first && !(key > *after)) continue;
    }
    page.emplace_back(std::move(key), Served{row, stamp});
  }
  // The rows are held in arrival order, which need not be stamp order once fallback instants are
  // involved, so the page is sorted here. The order has to match the cursor test above: that test
  // compares the instant as text and this one as an instant, so paging relies on the text form
  // sorting chronologically.
  std::sort(page.begin(), page.end(), [](const auto& a, const auto& b) {
    const auto& x = change_of(signed_of(a.second));
    const auto& y = change_of(signed_of(b.second));
    if (a.second.admitted_at != b.second.admitted_at) {
      return a.second.admitted_at < b.second.admitted_at;
    }
    if (group_of(x) != group_of(y)) return group_of(x) < group_of(y);
    if (member_of(x) != member_of(y)) return member_of(x) < member_of(y);
    return x.effective_at < y.effective_at;
  });
  // The cut comes after the sort. Cutting first could drop a row that sorts early, and a cursor
  // taken from the page's last row would then pass over it for good. A limit of 0 gives an empty
  // page.
  if (page.size() > limit) page.resize(limit);
  std::vector<Served> out;
  out.reserve(page.size());
  for (auto& [key, served] : page) out.push_back(std::move(served));
  return out;
}

// The relational stores keep a detail as its key-sorted text and refuse one that does not
// encode; the event is held here in that member order too, so a listing reads back alike on
// every store. Taken before the state lock, so that a refusal leaves nothing half written.
records::HardCaseEvent as_stored(records::HardCaseEvent event) {
  event.detail = base::json::parse(federation::rules::hard_case_detail_text(event));
  return event;
}

// The id is copied out first because the event is moved in the same call. try_emplace leaves an
// existing entry alone, so a second event with a held id changes nothing and the first one stays.
void record_once(MemoryState& state, records::HardCaseEvent event) {
  std::string id = event.event_id;
  state.hard_case_events.try_emplace(std::move(id), std::move(event));
}

// The group's widenings, by member then effective_at.
template <typename Signed>
auto group_widenings(const std::vector<Signed>& rows, std::string_view group_key_id) {
  // rows.front() stands inside decltype and is never evaluated, so an empty list is fine here. It
  // only names the body type, stripped of const and reference, so that the result holds copies
  // that outlive the lock.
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
  // Only the removed key is compared, and the sort is stable, so several revocations of one member
  // stay in arrival order. If one effective on day 5 arrived before one effective on day 2, they
  // are listed as 5, 2.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.removed_identity_key_id < b.removed_identity_key_id;
  });
  return out;
}

// Reduces a signed change to who signed it. An empty authority_key_id leaves the signer's
// authority unset instead of storing an empty key, and the cosigners keep the order of the
// cosignatures, repeats included.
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

// An offer that is already held returns quietly before admission. Admission then runs without the
// lock, so another writer may store the same change in between; append_change therefore tests the
// key again inside the hold.
void MemoryDirectory::put_family_membership_widening(
    const records::SignedFamilyMembershipWidening& offered) const {
  if (held_already(*this, EnvelopeKind::FamilyMembershipWidening, offered)) return;
  auto row = federation::rules::admit_family_membership_widening(*this, offered, backend_->now());
  const records::FamilyMembershipWidening& body = row.family_membership_widening;
  // Built before the hold because `body` refers into `row`, which the lambda moves away. After
  // with_state, `body` must not be read, whether or not the row was stored.
  std::string key = change_record_key("family_key_id", body.family_key_id, "member_key_id",
                                      body.member_key_id, body.effective_at);
  const bool stored = backend_->with_state([&](MemoryState& state) {
    return append_change(state, state.family_membership_widenings, std::move(row), backend_->now());
  });
  // A writer that lost the race gets false and leaves the index alone, since the writer that
  // stored the row makes the entry.
  if (stored)
    index_change(*backend_, *this, EnvelopeKind::FamilyMembershipWidening, std::move(key));
}

// Takes the same steps as the family widening, over the community list and the community key
// column.
void MemoryDirectory::put_community_membership_widening(
    const records::SignedCommunityMembershipWidening& offered) const {
  if (held_already(*this, EnvelopeKind::CommunityMembershipWidening, offered)) return;
  auto row =
      federation::rules::admit_community_membership_widening(*this, offered, backend_->now());
  const records::CommunityMembershipWidening& body = row.community_membership_widening;
  std::string key = change_record_key("community_key_id", body.community_key_id, "member_key_id",
                                      body.member_key_id, body.effective_at);
  const bool stored = backend_->with_state([&](MemoryState& state) {
    return append_change(state, state.community_membership_widenings, std::move(row),
                         backend_->now());
  });
  if (stored)
    index_change(*backend_, *this, EnvelopeKind::CommunityMembershipWidening, std::move(key));
}

// Works like the widening writes but also logs a removal event. Everything that can refuse the
// offer, encoding the event's detail included, comes before the hold, so a refusal leaves neither
// row nor event.
void MemoryDirectory::put_family_membership_revocation(
    const records::SignedFamilyMembershipRevocation& offered) const {
  if (held_already(*this, EnvelopeKind::FamilyMembershipRevocation, offered)) return;
  auto row = federation::rules::admit_family_membership_revocation(*this, offered, backend_->now());
  const records::FamilyMembershipRevocation& body = row.family_membership_revocation;
  // Event and index key both read `body`, so both are made before the lambda moves `row`.
  records::HardCaseEvent event = as_stored(federation::rules::membership_removal_event(
      federation::rules::kFamilyMembershipChange, body.family_key_id, body.removed_identity_key_id,
      body.effective_at));
  std::string key =
      change_record_key("family_key_id", body.family_key_id, "removed_identity_key_id",
                        body.removed_identity_key_id, body.effective_at);
  const bool stored = backend_->with_state([&](MemoryState& state) {
    // A revocation that is already held returns here, before the event is recorded, so offering it
    // again logs nothing new.
    if (!append_change(state, state.family_membership_revocations, std::move(row),
                       backend_->now())) {
      return false;
    }
    record_once(state, std::move(event));
    return true;
  });
  if (stored)
    index_change(*backend_, *this, EnvelopeKind::FamilyMembershipRevocation, std::move(key));
}

// Follows the family revocation step by step, with the community change kind in the event and the
// community column in the index key.
void MemoryDirectory::put_community_membership_revocation(
    const records::SignedCommunityMembershipRevocation& offered) const {
  if (held_already(*this, EnvelopeKind::CommunityMembershipRevocation, offered)) return;
  auto row =
      federation::rules::admit_community_membership_revocation(*this, offered, backend_->now());
  const records::CommunityMembershipRevocation& body = row.community_membership_revocation;
  records::HardCaseEvent event = as_stored(federation::rules::membership_removal_event(
      federation::rules::kCommunityMembershipChange, body.community_key_id,
      body.removed_identity_key_id, body.effective_at));
  std::string key =
      change_record_key("community_key_id", body.community_key_id, "removed_identity_key_id",
                        body.removed_identity_key_id, body.effective_at);
  const bool stored = backend_->with_state([&](MemoryState& state) {
    if (!append_change(state, state.community_membership_revocations, std::move(row),
                       backend_->now())) {
      return false;
    }
    // Reached only after the append, in the same hold, so a reader taking the lock sees the
    // revocation and its event together or not at all.
    record_once(state, std::move(event));
    return true;
  });
  if (stored)
    index_change(*backend_, *this, EnvelopeKind::CommunityMembershipRevocation, std::move(key));
}

// Filtering and sorting both work on copies made inside the hold, so the caller's list is not
// affected by later writes. A family with no revocations, or one that is not known, gives an empty
// list and no error.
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

// The page is built in a single hold, so rows and stamps come from one state. To go on, a caller
// passes the last row's stamp and its three key texts as `since`; with no `since` the feed starts
// at its earliest row.
std::vector<records::ServedFamilyMembershipWidening>
MemoryDirectory::list_signed_family_membership_widenings_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return backend_->with_state([&](const MemoryState& state) {
    return signed_feed_page<records::ServedFamilyMembershipWidening>(
        state, state.family_membership_widenings, since, limit);
  });
}

std::vector<records::ServedFamilyMembershipRevocation>
MemoryDirectory::list_signed_family_membership_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return backend_->with_state([&](const MemoryState& state) {
    return signed_feed_page<records::ServedFamilyMembershipRevocation>(
        state, state.family_membership_revocations, since, limit);
  });
}

std::vector<records::ServedCommunityMembershipWidening>
MemoryDirectory::list_signed_community_membership_widenings_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return backend_->with_state([&](const MemoryState& state) {
    return signed_feed_page<records::ServedCommunityMembershipWidening>(
        state, state.community_membership_widenings, since, limit);
  });
}

std::vector<records::ServedCommunityMembershipRevocation>
MemoryDirectory::list_signed_community_membership_revocations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return backend_->with_state([&](const MemoryState& state) {
    return signed_feed_page<records::ServedCommunityMembershipRevocation>(
        state, state.community_membership_revocations, since, limit);
  });
}

// Gathers who signed the community record and each of its membership changes. One hold covers all
// the reads, so a change stored meanwhile cannot appear in one part of the answer and be missing
// from another.
records::RosterSigners MemoryDirectory::community_roster_signers(
    std::string_view community_key_id) const {
  return backend_->with_state([&](const MemoryState& state) {
    // An unknown community is an error here, unlike in the list reads above, which answer with an
    // empty list.
    if (!state.communities.contains(community_key_id)) {
      throw federation::rules::names_unknown_group("community_roster_signers", "community_key_id",
                                                   community_key_id);
    }
    records::RosterSigners signers;
    // A community may be held without a signature entry. The record's authority then keeps its
    // default, and the signers of the changes are still gathered.
    if (auto envelope = state.community_signatures.find(community_key_id);
        envelope != state.community_signatures.end()) {
      signers.record_authority_key_id = envelope->second.authority_key_id;
    }
    // Changes are taken in arrival order and not sorted. Unsigned ones are included too, with no
    // authority set, whereas the signed feeds leave them out.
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

// The attribution check and the encoding of the detail both run before the lock is taken, so an
// exception from either leaves the log untouched. Recording an event id that is already held is a
// quiet no-op.
void MemoryDirectory::record_hard_case(const records::HardCaseEvent& event) const {
  federation::rules::check_admin_action_attribution(event);
  records::HardCaseEvent stored = as_stored(event);
  backend_->with_state([&](MemoryState& state) { record_once(state, std::move(stored)); });
}

std::vector<records::HardCaseEvent> MemoryDirectory::list_hard_case_events(
    std::optional<std::string_view> kind, const std::optional<base::Instant>& since) const {
  std::vector<records::HardCaseEvent> out = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::HardCaseEvent> copies;
    for (const auto& [id, event] : state.hard_case_events) {
      if (kind && event.kind != *kind) continue;
      // The bound is inclusive: an event emitted exactly at `since` is returned, unlike in the
      // signed feeds, which start strictly after their cursor.
      if (since && event.emitted_at < *since) continue;
      copies.push_back(event);
    }
    return copies;
  });
  // Newest first. std::sort does not keep the order of equal elements, so the event id, also
  // descending, settles ties and makes the listing repeatable: events a and b emitted at one
  // instant come out as b, a.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.emitted_at != b.emitted_at) return a.emitted_at > b.emitted_at;
    return a.event_id > b.event_id;
  });
  return out;
}

}  // namespace fenra::store::memory
