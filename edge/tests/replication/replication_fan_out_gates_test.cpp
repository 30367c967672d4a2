// The holdings drains and the fan-out over them: full sweeps (exhaustion, a listing that does
// not advance, the page cap), paced member slices with their forward and re-sweep cursors, the
// publish set and owner-widened key sets, the revocation fan-out over this node's keys, the
// advertised-revocation register, and the advertise path's per-peer slices masked by the peer's
// membership plane.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "edge/tests/replication_gates_support.hpp"
#include "fenra/edge/replication/holdings.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::edge::replication {
namespace {

using federation::trust_root::testing::Signer;
using testing::bridge_events;
using testing::field;
using testing::World;

base::Instant at_second(std::int64_t s) { return base::Instant{1'767'225'600 + s, 0}; }

records::ServedOrganization org(std::string id, std::int64_t admitted) {
  records::ServedOrganization r;
  r.organization.attestation_id = std::move(id);
  r.organization.asserted_at = at_second(0);
  r.admitted_at = at_second(admitted);
  return r;
}

records::Revocation revocation(std::string id, std::string row_hash, std::int64_t revoked) {
  records::Revocation r;
  r.revocation_id = std::move(id);
  r.persist_row_hash = std::move(row_hash);
  r.revoked_at = at_second(revoked);
  return r;
}

records::ServedFamily served_family(std::string key, std::vector<std::string> members,
                                    std::int64_t admitted) {
  records::ServedFamily r;
  r.family.family.family_key_id = std::move(key);
  r.family.family.family_name = "f";
  for (auto& m : members) r.family.family.members.push_back({std::move(m), at_second(0), {}});
  r.family.family.founded_at = at_second(admitted);
  r.family.family.consensus_protocol = "founder_only";
  r.family.family.persist_row_hash = "h";
  r.admitted_at = at_second(admitted);
  return r;
}

// Listings in (admitted_at, key) order strictly after the cursor; every read is logged with the
// limit it asked for. `ignore_cursor` serves the first page again and again; a read named in
// `failing_listing` throws.
class DrainDirectory final : public testing::GateDirectory {
 public:
  std::vector<records::ServedOrganization> organizations;
  std::vector<records::ServedSignedPartnerRecord> partner_records;
  std::vector<records::ServedKeyRecord> key_records;
  std::vector<records::ServedFamily> families;
  std::vector<records::ServedIdentityOccurrence> occurrences;
  std::vector<records::ServedIdentityOccurrenceRevocation> occurrence_revocations;
  std::map<std::string, std::vector<records::Revocation>> revocations;
  bool ignore_cursor = false;
  bool failing_listing = false;
  mutable std::vector<std::uint32_t> limits;  // one per listing read
  mutable std::vector<std::string> revocation_reads;

  std::vector<records::ServedOrganization> list_organizations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    return page(organizations, since, limit,
                [](const auto& r) { return r.organization.attestation_id; });
  }
  std::vector<records::ServedSignedPartnerRecord> list_signed_partner_records_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    return page(partner_records, since, limit, [](const auto& r) {
      return r.signed_partner_record.partner_record.attestation_id;
    });
  }
  std::vector<records::ServedKeyRecord> list_signed_key_records_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    return page(key_records, since, limit, [](const auto& r) { return r.record.key_id; });
  }
  std::vector<records::ServedFamily> list_signed_families_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    return page(families, since, limit,
                [](const auto& r) { return r.family.family.family_key_id; });
  }
  std::vector<records::ServedIdentityOccurrence> list_signed_identity_occurrences_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    return page(occurrences, since, limit,
                [](const auto& r) { return r.occurrence.identity_occurrence.occurrence_key_id; });
  }
  std::vector<records::ServedIdentityOccurrenceRevocation>
  list_signed_identity_occurrence_revocations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    return page(occurrence_revocations, since, limit, [](const auto& r) {
      return r.revocation.identity_occurrence_revocation.occurrence_key_id;
    });
  }
  std::vector<records::Revocation> revocations_for(std::string_view key) const override {
    revocation_reads.emplace_back(key);
    if (failing_listing) throw records::FederationError::backend("revocations_for unreadable");
    auto it = revocations.find(std::string(key));
    return it == revocations.end() ? std::vector<records::Revocation>{} : it->second;
  }

 private:
  template <typename Row, typename Key>
  std::vector<Row> page(const std::vector<Row>& listed,
                        const std::optional<records::FeedPosition>& since, std::uint32_t limit,
                        Key key) const {
    limits.push_back(limit);
    if (failing_listing) throw records::FederationError::backend("listing unreadable");
    const auto before = [&](const Row& a, const Row& b) {
      return std::pair(a.admitted_at, key(a)) < std::pair(b.admitted_at, key(b));
    };
    // Long listings are built in order; only short ones are sorted here.
    std::vector<Row> sorted;
    const std::vector<Row>* all = &listed;
    if (!std::is_sorted(listed.begin(), listed.end(), before)) {
      sorted = listed;
      std::sort(sorted.begin(), sorted.end(), before);
      all = &sorted;
    }
    std::vector<Row> out;
    for (const Row& r : *all) {
      if (!ignore_cursor && since && !(*since < records::FeedPosition{r.admitted_at, key(r)}))
        continue;
      if (out.size() == limit) break;
      out.push_back(r);
    }
    return out;
  }
};

records::ServedIdentityOccurrence occurrence(std::string key, std::int64_t admitted) {
  records::ServedIdentityOccurrence r;
  auto& o = r.occurrence.identity_occurrence;
  o.identity_key_id = "id";
  o.occurrence_key_id = std::move(key);
  o.device_class = "phone";
  o.asserted_at = at_second(admitted);
  o.persist_row_hash = "h";
  r.occurrence.attesting_key_id = "id";
  r.occurrence.signature.ed25519_signature_base64 = "e";
  r.admitted_at = at_second(admitted);
  return r;
}

records::ServedIdentityOccurrenceRevocation occurrence_revocation(std::string key,
                                                                  std::int64_t admitted) {
  records::ServedIdentityOccurrenceRevocation r;
  auto& v = r.revocation.identity_occurrence_revocation;
  v.identity_key_id = "id";
  v.occurrence_key_id = std::move(key);
  v.revoked_at = at_second(admitted);
  v.persist_row_hash = "h";
  r.revocation.attesting_key_id = "id";
  r.revocation.signature.ed25519_signature_base64 = "e";
  r.admitted_at = at_second(admitted);
  return r;
}

struct Drains : World {
  std::shared_ptr<DrainDirectory> drains = std::make_shared<DrainDirectory>();
  std::unique_ptr<ReplicationBridge> bridge(std::uint32_t page_rows,
                                            std::vector<std::string> publish = {"local-key"},
                                            bool diagnosed = true) {
    // The roster, keys and rows of the gate world, under the listings of this fixture.
    drains->keys = dir->keys;
    drains->rows = dir->rows;
    BridgeConfig config;
    config.directory = drains;
    if (diagnosed) config.edge_metrics = edge_metrics;
    config.local_key_id = "local-key";
    config.sweep_page_rows = page_rows;
    config.publish_set = [publish] { return publish; };
    return std::make_unique<ReplicationBridge>(std::move(config));
  }
  void organizations(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "org-%05zu", i);
      drains->organizations.push_back(org(id, static_cast<std::int64_t>(i)));
    }
  }
};

std::vector<std::uint64_t> times(const std::vector<HoldingEntry>& view) {
  std::vector<std::uint64_t> out;
  for (const HoldingEntry& e : view) out.push_back((e.advertised_at_ms - 1'767'225'600'000) / 1000);
  return out;
}

TEST(HoldingsFullSweep, PagesUntilTheListingIsExhaustedAndListsEachHashOnce) {
  struct Case {
    const char* name;
    std::size_t rows;
    std::uint32_t budget;
    std::size_t pages;
  };
  const Case cases[] = {
      {"empty listing: one page, empty view", 0, 4, 1},
      {"exactly one budget: a second, empty page", 4, 4, 2},
      {"two and a half budgets", 10, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drains w;
    w.organizations(c.rows);
    base::log::Capture log;
    const auto bridge = w.bridge(c.budget);
    const std::vector<HoldingEntry> view =
        bridge->fan_out_for_member(std::nullopt, EnvelopeKind::organization);
    EXPECT_EQ(view.size(), c.rows);
    EXPECT_EQ(w.drains->limits, std::vector<std::uint32_t>(c.pages, c.budget));
    EXPECT_TRUE(bridge_events(log, base::log::Level::kWarn).empty());
    EXPECT_EQ(bridge->page_rows_high_water(), std::min<std::uint64_t>(c.rows, c.budget));
    EXPECT_EQ(bridge->sweep_limiter().total(), c.pages);
  }

  // The same bytes admitted twice (in one page and across pages): listed once, at the first.
  Drains w;
  w.drains->organizations = {org("a", 1), org("a", 2), org("b", 3), org("a", 4)};
  const auto view = w.bridge(2)->fan_out_for_member(std::nullopt, EnvelopeKind::organization);
  EXPECT_EQ(times(view), (std::vector<std::uint64_t>{1, 3}));

  // A budget of one row and two rows at one instant: the key part of the cursor parts them.
  Drains same;
  same.drains->organizations = {org("x", 7), org("y", 7)};
  EXPECT_EQ(same.bridge(1)->fan_out_for_member(std::nullopt, EnvelopeKind::organization).size(),
            2u);
}

TEST(HoldingsFullSweep, ATruncatedSweepIsAnnounced) {
  {
    SCOPED_TRACE("a listing that ignores the cursor cannot advance");
    Drains w;
    w.organizations(5);
    w.drains->ignore_cursor = true;
    base::log::Capture log;
    const auto view = w.bridge(2)->fan_out_for_member(std::nullopt, EnvelopeKind::organization);
    EXPECT_EQ(times(view), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(w.drains->limits.size(), 2u);
    const auto warns = bridge_events(log, base::log::Level::kWarn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].message.starts_with("holdings drain CANNOT ADVANCE"));
    EXPECT_EQ(field(warns[0], "kind"), "Organization");
    EXPECT_EQ(field(warns[0], "budget"), "2");
  }
  for (const std::size_t rows : {std::size_t{4096}, std::size_t{4098}}) {
    SCOPED_TRACE(rows);
    // Exactly 4096 full pages reach the cap although nothing is left; past it rows are missing.
    Drains w;
    w.organizations(rows);
    base::log::Capture log;
    const auto view = w.bridge(1)->fan_out_for_member(std::nullopt, EnvelopeKind::organization);
    EXPECT_EQ(view.size(), 4096u);
    EXPECT_EQ(w.drains->limits.size(), 4096u);
    const auto warns = bridge_events(log, base::log::Level::kWarn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].message.starts_with("holdings drain hit the page CAP"));
    EXPECT_EQ(field(warns[0], "kind"), "Organization");
    EXPECT_EQ(field(warns[0], "pages"), "4096");
    EXPECT_EQ(field(warns[0], "budget"), "1");
  }
  {
    SCOPED_TRACE("a failed read ends the sweep quietly");
    Drains w;
    w.organizations(3);
    w.drains->failing_listing = true;
    base::log::Capture log;
    EXPECT_TRUE(w.bridge(2)->fan_out_for_member(std::nullopt, EnvelopeKind::organization).empty());
    EXPECT_TRUE(bridge_events(log, base::log::Level::kWarn).empty());
  }
}

TEST(HoldingsMemberSweep, SlicesResumePerMemberAndReSweepOnceCaughtUp) {
  Drains w;
  w.organizations(5);
  base::log::Capture log;
  const auto bridge = w.bridge(2);
  const auto slice = [&](const char* member) {
    return times(bridge->fan_out_for_member(std::string(member), EnvelopeKind::organization));
  };
  using V = std::vector<std::uint64_t>;
  // Forward pages until a short one sets caught up.
  EXPECT_EQ(slice("m1"), (V{0, 1}));
  EXPECT_EQ(slice("m1"), (V{2, 3}));
  EXPECT_EQ(slice("m1"), (V{4}));
  // Nothing new: the whole budget re-sweeps from the start, a slice per call, and wraps.
  EXPECT_EQ(slice("m1"), (V{0, 1}));
  EXPECT_EQ(slice("m1"), (V{2, 3}));
  EXPECT_EQ(slice("m1"), (V{4}));
  EXPECT_EQ(slice("m1"), (V{0, 1}));
  // Another member sweeps on its own state.
  EXPECT_EQ(slice("m2"), (V{0, 1}));
  // New rows first; what they leave of the budget goes on the re-sweep; a full budget of new
  // rows leaves no re-sweep page.
  w.drains->organizations.push_back(org("org-new-1", 10));
  EXPECT_EQ(slice("m1"), (V{10, 2}));
  w.drains->organizations.push_back(org("org-new-2", 11));
  w.drains->organizations.push_back(org("org-new-3", 12));
  const std::size_t reads = w.drains->limits.size();
  EXPECT_EQ(slice("m1"), (V{11, 12}));
  EXPECT_EQ(w.drains->limits.size(), reads + 1);
  // A member sweep announces nothing.
  EXPECT_TRUE(bridge_events(log, base::log::Level::kWarn).empty());

  // A failing first forward page sets caught up with nothing read; the next call starts over.
  Drains f;
  f.organizations(3);
  const auto failing = f.bridge(2);
  f.drains->failing_listing = true;
  EXPECT_TRUE(failing->fan_out_for_member("m", EnvelopeKind::organization).empty());
  f.drains->failing_listing = false;
  EXPECT_EQ(times(failing->fan_out_for_member("m", EnvelopeKind::organization)), (V{0, 1}));
}

// Partner records are drained from their signed listing like the other fan-out kinds: every row
// is considered (no key set), and a member's slices resume from the position each row is served
// at, two rows at one instant parted by their attestation id.
TEST(HoldingsMemberSweep, PartnerRecordSlicesResumeFromTheirServePositions) {
  Drains w;
  const auto partner = [](std::string id, std::int64_t admitted) {
    records::ServedSignedPartnerRecord r;
    r.signed_partner_record.partner_record.attestation_id = std::move(id);
    r.signed_partner_record.partner_record.license_id = "lic";
    r.signed_partner_record.partner_record.issued_at = at_second(0);
    r.signed_partner_record.partner_record.asserted_at = at_second(admitted);
    r.signed_partner_record.threshold = 1;
    r.admitted_at = at_second(admitted);
    return r;
  };
  w.drains->partner_records = {partner("p-a", 1), partner("p-b", 2), partner("p-c", 2),
                               partner("p-d", 3)};
  const auto bridge = w.bridge(2);
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(times(bridge->fan_out_for_member(std::nullopt, EnvelopeKind::partner_record)),
            (V{1, 2, 2, 3}));
  const auto slice = [&] {
    return times(bridge->fan_out_for_member(std::string("m"), EnvelopeKind::partner_record));
  };
  EXPECT_EQ(slice(), (V{1, 2}));
  EXPECT_EQ(slice(), (V{2, 3}));
  // A forward page with nothing new sets caught up; the next slices re-sweep from the start,
  // and a new row comes first, the rest of the budget going on where the re-sweep stopped.
  EXPECT_EQ(slice(), V{});
  EXPECT_EQ(slice(), (V{1, 2}));
  w.drains->partner_records.push_back(partner("p-e", 9));
  EXPECT_EQ(slice(), (V{9, 2}));
}

// A member's attestation fan-out is paced like the other kinds: each call reads at most two
// pages, and its slices together list exactly the unattributed full view, gates included.
TEST(HoldingsMemberSweep, AttestationSlicesArePacedAndGatedAsTheFullView) {
  Drains w;
  Signer quarantined{"quarantined-key", 7};
  const auto authored = [&](const Signer& by, std::string id) {
    records::Attestation r =
        testing::row(by, std::move(id), "scores", "", R"({"dimension":"capacity:disk:v1"})");
    r.cohort_scope = "federation";
    return r;
  };
  for (int i = 0; i < 5; ++i) w.dir->add(authored(w.local, "cap-" + std::to_string(i)));
  const records::Attestation held_back = authored(quarantined, "held-back");
  w.dir->add(held_back);
  records::Attestation q = testing::row(
      w.root, "q", "scores", "quarantined-key",
      R"({"dimension":"quarantine:withheld:v1","quarantines_key_id":"quarantined-key"})",
      federation::trust_root::testing::at("2026-04-01T00:00:00Z"));
  q.cohort_scope = "federation";
  w.dir->add(q);
  const std::size_t listed = w.dir->rows.size();
  const auto bridge = w.bridge(2, {"local-key", "quarantined-key", "root-key"});

  const std::vector<HoldingEntry> full =
      bridge->fan_out_for_member(std::nullopt, EnvelopeKind::attestation);
  const ContentHash withheld = content_hash_of(ReplicatedDocument(held_back))->content_hash;
  const auto lists = [&](const std::vector<HoldingEntry>& view, const ContentHash& hash) {
    return std::any_of(view.begin(), view.end(),
                       [&](const HoldingEntry& e) { return e.content_hash == hash; });
  };
  EXPECT_FALSE(lists(full, withheld));
  ASSERT_GE(full.size(), 5u);

  // Enough calls to walk the whole listing forward once; none reads more than two pages.
  std::set<ContentHash> sliced;
  std::vector<HoldingEntry> first;
  for (std::size_t call = 0; call <= listed / 2 + 1; ++call) {
    const int before = w.drains->reads["list_attestations_since:"];
    const std::vector<HoldingEntry> slice =
        bridge->fan_out_for_member(std::string("m1"), EnvelopeKind::attestation);
    EXPECT_LE(w.drains->reads["list_attestations_since:"] - before, 2) << call;
    EXPECT_LE(slice.size(), 2u) << call;
    EXPECT_FALSE(lists(slice, withheld)) << call;
    if (call == 0) first = slice;
    for (const HoldingEntry& e : slice) sliced.insert(e.content_hash);
  }
  std::set<ContentHash> whole;
  for (const HoldingEntry& e : full) whole.insert(e.content_hash);
  EXPECT_EQ(sliced, whole);
  // The first slice is the head of the listing; another member starts there on its own state.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), full.front());
  EXPECT_EQ(bridge->fan_out_for_member(std::string("m2"), EnvelopeKind::attestation), first);
}

// An attestation row whose wire form cannot be written is left out of every view of the
// listing and recorded once per sweep, under whom the sweep was for.
TEST(HoldingsFanOut, AnUnhashableAttestationIsLeftOutAndRecordedPerSweep) {
  Drains w;
  records::Attestation damaged =
      testing::row(w.local, "damaged", "scores", "", R"({"dimension":"capacity:disk:v1"})");
  damaged.cohort_scope = "federation";
  damaged.attestation_envelope.as_object().push_back("note", base::json::Value(std::string("le\xff"
                                                                                           "ft")));
  w.dir->add(damaged);
  const auto bridge = w.bridge(64);
  const std::size_t held = w.dir->rows.size() - 1;
  EXPECT_EQ(bridge->fan_out_for_member(std::nullopt, EnvelopeKind::attestation).size(), held);
  EXPECT_EQ(bridge->fan_out_for_member(std::string("m"), EnvelopeKind::attestation).size(), held);
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::row_not_serializable), 2u);
  const RecentWithhold unattributed{"<unattributed>", "list_attestations: content_hash_of failed",
                                    WithholdReason::row_not_serializable};
  EXPECT_EQ(w.edge_metrics->recent_withholds.snapshot(), (std::vector<RecentWithhold>{unattributed, unattributed}));
  // Toward a peer the record names it.
  (void)bridge->advertise(EnvelopeKind::attestation, std::string("peer-key"));
  ASSERT_EQ(withhold_count(*w.edge_metrics, WithholdReason::row_not_serializable), 3u);
  const std::vector<RecentWithhold> recent = w.edge_metrics->recent_withholds.snapshot();
  const RecentWithhold toward_peer{"peer-key", "list_attestations: content_hash_of failed",
                                   WithholdReason::row_not_serializable};
  EXPECT_NE(std::find(recent.begin(), recent.end(), toward_peer), recent.end());
  // This node's own holdings of the listing name their own step.
  EXPECT_EQ(bridge->holdings(EnvelopeKind::attestation).size(), held);
  ASSERT_EQ(withhold_count(*w.edge_metrics, WithholdReason::row_not_serializable), 4u);
  EXPECT_EQ(
      w.edge_metrics->recent_withholds.snapshot().back(),
      (RecentWithhold{"<unattributed>", "list_attestation_holdings: content_hash_of failed", WithholdReason::row_not_serializable}));
}

TEST(HoldingsFanOut, KeySetsOfTheKinds) {
  Drains w;
  for (const Signer* s : {&w.local, &w.other})
    w.drains->key_records.push_back({s->record(), at_second(1)});
  // The publish set decides which keys this node advertises; an empty one advertises none.
  EXPECT_EQ(w.bridge(8, {"local-key"})->fan_out_for_member(std::nullopt, EnvelopeKind::key).size(),
            1u);
  EXPECT_EQ(w.bridge(8, {})->fan_out_for_member("m", EnvelopeKind::key).size(), 0u);
  EXPECT_EQ(w.bridge(8, {"local-key", "other-key"})
                ->fan_out_for_member(std::nullopt, EnvelopeKind::key)
                .size(),
            2u);

  // Families by their members, against the publish set widened by owners: no recipient, so no
  // membership-plane mask.
  w.drains->families = {served_family("fam-mine", {"local-key"}, 1),
                        served_family("fam-other", {"other-key"}, 2)};
  EXPECT_EQ(times(w.bridge(8)->fan_out_for_member(std::nullopt, EnvelopeKind::family)),
            (std::vector<std::uint64_t>{1}));

  // Occurrence revocations by this node's own occurrence keys; none without a publish set.
  w.drains->occurrence_revocations = {occurrence_revocation("local-key", 4),
                                      occurrence_revocation("other-key", 5)};
  EXPECT_EQ(times(w.bridge(8)->fan_out_for_member(std::nullopt,
                                                  EnvelopeKind::identity_occurrence_revocation)),
            (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(w.bridge(8, {})
                  ->fan_out_for_member("m", EnvelopeKind::identity_occurrence_revocation)
                  .empty());

  // The kinds with no reader read nothing.
  const auto bridge = w.bridge(8);
  const std::size_t reads = w.drains->limits.size();
  EXPECT_TRUE(bridge->fan_out_for_member("m", EnvelopeKind::accord_quorum_evidence).empty());
  EXPECT_TRUE(bridge->fan_out_for_member("m", EnvelopeKind::key_grant).empty());
  EXPECT_EQ(w.drains->limits.size(), reads);
  EXPECT_EQ(bridge->sweep_limiter().total(), 0u);
}

TEST(HoldingsFanOut, APerPlanePublishSetDecidesItsPlaneOnly) {
  using ByKind = std::function<std::optional<std::vector<std::string>>(EnvelopeKind)>;
  using List = std::vector<std::string>;
  using Set = std::set<std::string>;
  Drains w;
  for (const Signer* s : {&w.local, &w.other})
    w.drains->key_records.push_back({s->record(), at_second(1)});
  const auto bridge_with = [&](ByKind by_kind, std::optional<List> publish) {
    BridgeConfig config;
    config.directory = w.drains;
    config.local_key_id = "local-key";
    if (publish) config.publish_set = [publish] { return *publish; };
    config.publish_sets_by_kind = std::move(by_kind);
    return std::make_unique<ReplicationBridge>(std::move(config));
  };
  const ByKind key_only = [](EnvelopeKind k) -> std::optional<List> {
    if (k == EnvelopeKind::key) return List{"other-key", "other-key"};
    return std::nullopt;
  };
  // The key plane answers its own list (duplicates collapse); the others fall back to the
  // publish set, and without one to this node's own key.
  const auto bridge = bridge_with(key_only, List{"local-key", "peer-1"});
  EXPECT_EQ(bridge->publish_set_for_kind(EnvelopeKind::key), Set{"other-key"});
  EXPECT_EQ(bridge->publish_set_for_kind(EnvelopeKind::identity_occurrence),
            (Set{"local-key", "peer-1"}));
  EXPECT_EQ(bridge_with(key_only, std::nullopt)
                ->publish_set_for_kind(EnvelopeKind::transport_destination),
            Set{"local-key"});
  const auto keys = bridge->fan_out_for_member(std::nullopt, EnvelopeKind::key);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_NE(keys[0].content_hash,
            w.bridge(8, {"local-key"})->fan_out_for_member(std::nullopt, EnvelopeKind::key)[0]
                .content_hash);
  // An empty answer advertises nothing of the plane; a provider that throws fails closed.
  EXPECT_TRUE(bridge_with([](EnvelopeKind) { return List{}; }, List{"local-key"})
                  ->fan_out_for_member(std::nullopt, EnvelopeKind::key)
                  .empty());
  const auto broken = bridge_with(
      [](EnvelopeKind) -> std::optional<List> { throw std::runtime_error("provider gone"); },
      List{"local-key"});
  EXPECT_TRUE(broken->publish_set_for_kind(EnvelopeKind::key).empty());
  EXPECT_TRUE(broken->fan_out_for_member(std::nullopt, EnvelopeKind::key).empty());
}

TEST(HoldingsFanOut, RevocationsOfThisNodesKeysOnceEachWithUndecodableHashesCounted) {
  const std::string lower(64, 'a');
  std::string upper(64, 'B');
  std::string mixed = "0123456789abcdefABCDEF" + std::string(42, '0');
  Drains w;
  w.drains->revocations["local-key"] = {
      revocation("r1", lower, 3),
      revocation("short", std::string(62, 'a'), 4),
      revocation("long", std::string(66, 'a'), 5),
      revocation("nonhex", std::string(63, 'a') + "g", 6),
      revocation("r2", upper, 7),
  };
  // Reachable through both keys: listed once, where it was first read.
  w.drains->revocations["owner-key"] = {revocation("r3", mixed, 8), revocation("r1", lower, 3)};
  const auto bridge = w.bridge(8, {"local-key", "owner-key", "local-key"});
  const std::vector<HoldingEntry> view = bridge->holdings_view("ignored", EnvelopeKind::revocation);
  EXPECT_EQ(times(view), (std::vector<std::uint64_t>{3, 7, 8}));
  ContentHash a{};
  a.fill(0xaa);
  EXPECT_EQ(view[0].content_hash, a);
  EXPECT_EQ(view[1].content_hash.front(), 0xbb);
  EXPECT_EQ(view[2].content_hash[1], 0x23);
  // A key listed twice is read twice, each under its own permit.
  EXPECT_EQ(w.drains->revocation_reads,
            (std::vector<std::string>{"local-key", "owner-key", "local-key"}));
  EXPECT_EQ(bridge->sweep_limiter().total(), 3u);
  // Three undecodable rows, read twice through the repeated key: one recent error each time.
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::row_hash_undecodable), 6u);
  EXPECT_EQ(
      w.edge_metrics->recent_withholds.snapshot().back(),
      (RecentWithhold{"local-key", "fan_out_for_member: persist_row_hash not 32 hex bytes", WithholdReason::row_hash_undecodable}));
  // Each listed revocation is tracked in the removal-delivery ledger, no peer served yet.
  const RemovalDeliveryLedger& ledger = w.edge_metrics->removal_delivery;
  EXPECT_EQ(ledger.size(), 3u);
  EXPECT_TRUE(ledger.tracked("revocation", a));
  EXPECT_EQ(ledger.snapshot().front().offered, 0u);

  // No keys: nothing read, no permit; without the edge's metrics nothing is tracked.
  Drains none;
  const auto quiet = none.bridge(8, {});
  EXPECT_TRUE(quiet->holdings_view(std::nullopt, EnvelopeKind::revocation).empty());
  EXPECT_EQ(quiet->sweep_limiter().total(), 0u);
  Drains undiagnosed;
  undiagnosed.drains->revocations["local-key"] = {revocation("r1", lower, 3)};
  const auto plain = undiagnosed.bridge(8, {"local-key"}, false);
  EXPECT_EQ(plain->holdings_view(std::nullopt, EnvelopeKind::revocation).size(), 1u);
  EXPECT_EQ(undiagnosed.edge_metrics->removal_delivery.size(), 0u);
  // A failed read is no rows for that key.
  Drains failing;
  failing.drains->failing_listing = true;
  EXPECT_TRUE(
      failing.bridge(8)->fan_out_for_member(std::nullopt, EnvelopeKind::revocation).empty());
}

TEST(HoldingsAdvertise, APeersFamilySliceIsMaskedByItsMembershipPlane) {
  Drains w;
  // The peer sits in "fam-shared"; "fam-own" has only this node; "fam-foreign" lacks this node
  // and is refused before the peer's plane is asked.
  w.drains->family_rosters = {{"fam-shared", {"local-key", "peer-key"}},
                              {"fam-own", {"local-key"}},
                              {"fam-foreign", {"other-key", "peer-key"}}};
  w.drains->families = {served_family("fam-shared", {"local-key", "peer-key"}, 1),
                        served_family("fam-own", {"local-key"}, 2),
                        served_family("fam-foreign", {"other-key", "peer-key"}, 3)};
  const auto bridge = w.bridge(8);
  const std::vector<EnvelopeRef> refs = bridge->advertise(EnvelopeKind::family, "peer-key");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].seq, unix_millis(at_second(1)));
  EXPECT_EQ(w.drains->reads.count("active_family_members:fam-foreign"), 0u);
  // Only the peer's own private group was refused, and recorded against it.
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::group_record_not_member_or_invitee),
            1u);
  // A peer is offered this node's own occurrences only, out of its own paced slice.
  w.drains->occurrences = {occurrence("local-key", 5), occurrence("other-key", 6)};
  const std::vector<EnvelopeRef> own =
      bridge->advertise(EnvelopeKind::identity_occurrence, "peer-key");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].seq, unix_millis(at_second(5)));
  EXPECT_TRUE(bridge->read_watermark({"peer-key", EnvelopeKind::identity_occurrence}).has_value());
  // The advertise slice is the peer's paced slice: its state was made under (peer, kind).
  EXPECT_TRUE(bridge->read_watermark({"peer-key", EnvelopeKind::family}).has_value());
  EXPECT_FALSE(bridge->read_watermark({"other-key", EnvelopeKind::family}).has_value());
}

}  // namespace
}  // namespace fenra::edge::replication
