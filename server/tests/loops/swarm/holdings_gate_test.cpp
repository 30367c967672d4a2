// The holdings gate: its eight withhold verdicts and their texts, what an armed and an unarmed
// gate answer for each kind of holding, the publisher that never sends a withheld claim and the
// inbound check of claims that arrive.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/holding_claims.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/records/withdrawal.hpp"
#include "loops/swarm/holdings_gate.hpp"
#include "loops/swarm/swarm_runtime.hpp"

namespace fenra::server::loops::swarm {
namespace {

using Kind = HoldingWithhold::Kind;
namespace ns = federation::namespaces;

// Keys: "infra-pub" (canonical), "producer" (a plain person key), "broken-pub" (its key read
// fails). The family "fam" has the node members "fam-node-0" and "fam-node-1"; reading the
// family "locked" fails. Every read is counted.
class GateDirectory final : public federation::NotCarriedDirectory {
 public:
  // Guards reads, because in the publisher and inbound tests a started runtime shares the
  // directory with the test thread. Both members are mutable so that the const lookups can count.
  mutable std::mutex mutex;
  mutable int reads = 0;
  // Takes the mutex itself, so no caller may hold it across a lookup: std::mutex is not recursive.
  // The key, withdrawal and family-member lookups call it; the overrides that merely hand back an
  // empty answer do not.
  void count() const {
    std::lock_guard lock(mutex);
    ++reads;
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    count();
    // Thrown after count(), so a failed read still counts as a read. The "authority unreadable"
    // row depends on that: it expects AuthorityUnresolved and a counter that has moved.
    if (key == "broken-pub") throw std::runtime_error("key table locked");
    records::KeyRecord record;
    record.key_id = std::string(key);
    if (key == "infra-pub") {
      record.identity_type = "canonical";
    } else if (key.starts_with("fam-node-")) {
      record.identity_type = "node";
    } else if (key == "producer") {
      record.identity_type = "person";
    } else {
      // An unknown key is an ordinary empty answer, not a failure, unlike "broken-pub" above. The
      // peer "stranger" ends up here if its key is looked up.
      return std::nullopt;
    }
    return record;
  }
  // No key has a withdrawal in these tests, here or in the role lookup below, so the outcomes
  // differ by key, family and address and not by a withdrawn role.
  std::optional<records::CanonicalWithdrawal> lookup_canonical_withdrawal(
      std::string_view) const override {
    count();
    return std::nullopt;
  }
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(std::string_view,
                                                                std::string_view) const override {
    count();
    return std::nullopt;
  }
  std::vector<records::FamilyMember> active_family_members(std::string_view family) const override {
    count();
    // The row "family unreadable" shows what becomes of this exception at the gate: the peer gets
    // RecipientSetUnresolved with the basis "group_unresolvable", not RecipientReadError.
    if (family == "locked") throw std::runtime_error("family table locked");
    std::vector<records::FamilyMember> members;
    // A family other than "fam" or "locked" gives an empty list without an error, so a test can
    // tell a family with no members from one that cannot be read.
    if (family == "fam") {
      for (const char* key : {"fam-node-0", "fam-node-1"}) {
        // Only the key id is filled in; the other member fields keep their defaults.
        records::FamilyMember m;
        m.key_id = key;
        members.push_back(m);
      }
    }
    return members;
  }
  std::optional<records::Community> lookup_community(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view) const override {
    return {};
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    return {};
  }
  // The fake is its own plain directory, so lookups made through the returned reference go through
  // the same overrides and the same counter.
  const FederationDirectory& as_directory() const override { return *this; }
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override {
    return nullptr;
  }
  std::optional<std::string> node_key_id() const override { return std::nullopt; }
  std::uint32_t withdraws_walk_depth() const override { return 5; }
  records::StandingCache* standing_cache() const override { return nullptr; }
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override {
    return std::nullopt;
  }
};

// The community "com" addresses "com-peer"; no other group or holder has an address.
class Table final : public edge::blob_swarm::ScopeAddressTable {
 public:
  // Lets the tests show that one outbound community verdict costs exactly one lookup and that an
  // inbound community claim costs none.
  mutable int lookups = 0;
  std::variant<records::ScopeDiscriminator, edge::blob_swarm::ScopeRouteRefusal> lookup(
      const edge::blob_swarm::ContentScope&, std::string_view key,
      std::string_view holder) const override {
    ++lookups;
    // The key carries a "cohort:" prefix that the tests never write: they declare the group as
    // "com", so the gate has to build "cohort:com" before it asks. If that prefix changed,
    // "com-peer" would be refused like anyone else.
    if (key == "cohort:com" && holder == "com-peer") return records::ScopeDiscriminator{1};
    edge::blob_swarm::ScopeRouteRefusal refusal;
    // A refusal is a normal return value here, not an exception. For community content the gate
    // turns it into PeerNotInRoster with scope "cohort" and projection "cohort", as the row
    // "community without one" expects.
    refusal.kind = edge::blob_swarm::ScopeRouteRefusalKind::HolderNotInGroup;
    return refusal;
  }
  std::vector<edge::blob_swarm::InstalledGroup> installed_groups() const override { return {}; }
};

// The leading true marks the holding as belonging to a group. Pairing it with
// ContentScope::Federation is the contradictory case that an armed gate answers with
// ScopePublicGroup.
HoldingScope grouped(std::string group, ContentScope scope) { return {true, std::move(group), scope}; }
// Built purely from the defaults of HoldingScope, which the rows below take to mean ungrouped
// public content. Changing those defaults changes what these rows test.
const HoldingScope kPublic{};

// The payload order is scope, projection, basis, all strings, so a swapped pair still compiles. A
// verdict that carries just a basis needs two empty braces before it, as in the
// RecipientSetUnresolved rows.
HoldingWithhold verdict(Kind kind, std::string scope = {}, std::string projection = {},
                        std::string basis = {}) {
  return {kind, std::move(scope), std::move(projection), std::move(basis)};
}

// The texts are compared character for character, so any rewording has to be made here too.
// PeerNotInRoster is listed twice, filled and empty, to show that the quotes stay in place around
// an empty payload: scoped 'family' in one, scoped '' in the other.
TEST(HoldingWithhold, EachVerdictHasItsNameAndItsTextWithThePayloadInPlace) {
  const std::vector<std::tuple<HoldingWithhold, std::string_view, std::string_view>> cases = {
      {verdict(Kind::ScopeUndeterminable), "holding_scope_undeterminable",
       "fountain holding scope is UNDETERMINABLE and this node is scope-native \u2014 refusing to "
       "announce the holding (and its symbol_ids) to anyone. Wire "
       "FountainHoldingsSource::content_scope; a None answer is never read as Public "
       "(FenraEdge#499)"},
      {verdict(Kind::ScopePublicGroup), "holding_scope_public_group",
       "fountain holding declared a scope GROUP at Public scope \u2014 a private roster is not a "
       "public audience; public content must be declared ContentScope::Federation "
       "(FenraEdge#499)"},
      {verdict(Kind::PeerNotInRoster, "family", "cohort"), "holding_scope_peer_not_in_roster",
       "fountain holding is scoped 'family' and projects 'cohort' (audience = the record's own "
       "roster); this peer holds no derived address in that group at any live epoch, so it is "
       "not told the holding exists (FenraEdge#499)"},
      {verdict(Kind::PeerNotInRoster), "holding_scope_peer_not_in_roster",
       "fountain holding is scoped '' and projects '' (audience = the record's own roster); this "
       "peer holds no derived address in that group at any live epoch, so it is not told the "
       "holding exists (FenraEdge#499)"},
      {verdict(Kind::ProjectionUnsupported, {}, "capability"),
       "holding_scope_projection_unsupported",
       "fountain holding projects 'capability', an audience kind this gate has no peer-set "
       "mechanism for on Plane::FountainContent \u2014 refusing fail-closed rather than guessing "
       "the audience (FenraEdge#499)"},
      {verdict(Kind::DirectoryMissing), "holding_scope_directory_missing",
       "fountain holdings gate is ARMED (a scope-address table is installed) but no "
       "FederationDirectory is wired, so neither the publisher's authority class nor the "
       "recipient set can be resolved. Wire SwarmRuntimeOptions::directory; the gate will NOT "
       "fall back to a hard-coded authority (FenraPersist#744)"},
      {verdict(Kind::AuthorityUnresolved), "holding_scope_authority_unresolved",
       "resolving the PUBLISHER's authority class (persist holdings_authority \u2014 the "
       "accord-co-scrub trust-root walk) FAILED. Withholding: a read that failed is not a "
       "statement that the publisher is a plain producer, and demoting it silently is how a "
       "trust-root corpus loses its reach (FenraPersist#744)"},
      {verdict(Kind::RecipientSetUnresolved, {}, {}, "group_unresolvable"),
       "holding_scope_recipient_set_unresolved",
       "persist's resolve_projection_recipients returned set_resolvable=false (basis "
       "'group_unresolvable') \u2014 it CANNOT JUDGE this record's recipient set, which is NOT a "
       "statement that the peer is outside it. Withholding fail-closed; an advertisement gate "
       "never fails open (FenraPersist#744)"},
      {verdict(Kind::RecipientReadError), "holding_scope_recipient_read_error",
       "persist's resolve_projection_recipients returned an ERROR \u2014 an infrastructure "
       "fault, deliberately not booked as the 'cannot judge' verdict it would otherwise be "
       "mistaken for. Withholding (FenraPersist#744)"},
  };
  for (const auto& [withhold, name, text] : cases) {
    EXPECT_EQ(withhold.name(), name);
    EXPECT_EQ(withhold.text(), text);
  }
}

// Checks the mapping alone, with recipient answers written by hand, so it needs neither directory
// nor table. This is also where a missing basis can be tried directly.
TEST(RecipientVerdict, TheAnswerOfTheRecipientReadBecomesAllowedOrItsVerdict) {
  using B = ns::RecipientBasis;
  struct Case {
    // The first flag says whether the set could be resolved, the second whether the peer is in it.
    // {true, true} is allowed and {true, false} becomes PeerNotInRoster. With {false, false} the
    // basis decides: none gives ProjectionUnsupported, while no_roster_for_scope gives
    // RecipientSetUnresolved with that name as its payload.
    ns::ProjectionRecipients recipients;
    ContentScope scope;
    // Changes the projection named in the verdict: Federation content with authority 1 reports
    // "global", with authority 0 "cohort". Family content reports "cohort" even with authority 1.
    std::uint8_t authority;
    HoldingVerdict want;
  };
  const std::vector<Case> cases = {
      {{true, true, B::unbounded}, ContentScope::Federation, 1, std::nullopt},
      {{true, false, B::cohort_roster}, ContentScope::Federation, 1,
       verdict(Kind::PeerNotInRoster, "public", "global")},
      {{true, false, B::cohort_roster}, ContentScope::Federation, 0,
       verdict(Kind::PeerNotInRoster, "public", "cohort")},
      {{true, false, B::cohort_roster}, ContentScope::Family, 1,
       verdict(Kind::PeerNotInRoster, "family", "cohort")},
      {{false, false, std::nullopt}, ContentScope::Self, 3,
       verdict(Kind::ProjectionUnsupported, {}, "cohort")},
      {{false, false, B::no_roster_for_scope}, ContentScope::Federation, 3,
       verdict(Kind::RecipientSetUnresolved, {}, {}, "no_roster_for_scope")},
  };
  // An empty optional on either side means allowed, so a row that wants std::nullopt fails as soon
  // as any verdict comes back.
  for (const Case& c : cases) EXPECT_EQ(recipient_verdict(c.recipients, c.scope, c.authority), c.want);
}

TEST(HoldingsGate, EachHoldingIsAllowedOrWithheldByItsScopeTheArmingAndTheReads) {
  struct Case {
    std::string_view name;
    // Arming means that the context holds a scope-address table; there is no separate switch.
    bool armed;
    // When false the context gets no directory, but the row still creates one, whose counter must
    // then stay at zero.
    bool directory;
    std::string_view publisher;
    std::string_view peer;
    // An empty optional stands for a source that gave no answer. The unarmed gate lets such a
    // holding through, the armed one withholds it as ScopeUndeterminable.
    std::optional<HoldingScope> scope;
    HoldingVerdict want;
    // False requires that the verdict is reached without a single counted read; true requires at
    // least one. The exact number is left open here and pinned for one case in the next test.
    bool reads_directory;
  };
  // Rows fill the fields in order: name, armed, directory, publisher, peer, scope, want,
  // reads_directory. In the row "family authority unreadable" the peer "fam-node-0" is a real
  // member and is still withheld, so being on the roster does not make up for a publisher whose
  // key cannot be read.
  const std::vector<Case> cases = {
      // Unarmed: everything but grouped self and family content is announced unjudged.
      {"unarmed no answer", false, true, "producer", "anyone", std::nullopt, std::nullopt, false},
      {"unarmed community", false, true, "producer", "anyone", grouped("com", ContentScope::Community),
       std::nullopt, false},
      {"unarmed family, no directory", false, false, "producer", "fam-node-0",
       grouped("fam", ContentScope::Family), verdict(Kind::DirectoryMissing), false},
      {"unarmed family member", false, true, "producer", "fam-node-1",
       grouped("fam", ContentScope::Family), std::nullopt, true},
      {"unarmed family outsider", false, true, "producer", "stranger",
       grouped("fam", ContentScope::Family), verdict(Kind::PeerNotInRoster, "family", "cohort"),
       true},
      // Armed.
      {"no answer", true, true, "producer", "fam-node-0", std::nullopt,
       verdict(Kind::ScopeUndeterminable), false},
      {"group at public scope", true, true, "producer", "fam-node-0",
       grouped("fam", ContentScope::Federation), verdict(Kind::ScopePublicGroup), false},
      {"no directory", true, false, "producer", "fam-node-0", kPublic,
       verdict(Kind::DirectoryMissing), false},
      {"authority unreadable", true, true, "broken-pub", "fam-node-0", kPublic,
       verdict(Kind::AuthorityUnresolved), true},
      {"family authority unreadable", true, true, "broken-pub", "fam-node-0",
       grouped("fam", ContentScope::Family), verdict(Kind::AuthorityUnresolved), true},
      // Public content reaches everyone only from an infrastructure publisher; a plain
      // producer's has no roster to judge it by.
      {"public from infrastructure", true, true, "infra-pub", "stranger", kPublic, std::nullopt,
       true},
      {"public from a producer", true, true, "producer", "stranger", kPublic,
       verdict(Kind::RecipientSetUnresolved, {}, {}, "no_roster_for_scope"), true},
      {"family member", true, true, "producer", "fam-node-0", grouped("fam", ContentScope::Family),
       std::nullopt, true},
      {"family outsider", true, true, "infra-pub", "stranger",
       grouped("fam", ContentScope::Family), verdict(Kind::PeerNotInRoster, "family", "cohort"),
       true},
      {"family unreadable", true, true, "producer", "fam-node-0",
       grouped("locked", ContentScope::Family),
       verdict(Kind::RecipientSetUnresolved, {}, {}, "group_unresolvable"), true},
      {"self unknown owner", true, true, "producer", "fam-node-0",
       grouped("ghost", ContentScope::Self),
       verdict(Kind::RecipientSetUnresolved, {}, {}, "group_unresolvable"), true},
      {"community with an address", true, true, "producer", "com-peer",
       grouped("com", ContentScope::Community), std::nullopt, true},
      {"community without one", true, true, "producer", "stranger",
       grouped("com", ContentScope::Community), verdict(Kind::PeerNotInRoster, "cohort", "cohort"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and table for each row start the counters at zero, so one row's reads cannot
    // satisfy the check of another.
    auto directory = std::make_shared<GateDirectory>();
    auto table = std::make_shared<Table>();
    HoldingsGateContext context;
    if (c.directory) context.directory = directory;
    if (c.armed) context.scope_address_table = table;
    EXPECT_EQ(holdings_gate(context, c.publisher, c.peer, c.scope), c.want);
    // Compares two booleans, so an unwanted read fails the row just as a missing one does.
    EXPECT_EQ(directory->reads != 0, c.reads_directory);
  }
}

TEST(HoldingsGate, TheCommunityVerdictReadsNoRecipientsAndTheUnarmedWarningIsLoggedOnce) {
  // Created before the gate is first called, so that a warning from any call in this test can be
  // captured.
  base::log::Capture capture;
  auto directory = std::make_shared<GateDirectory>();
  auto table = std::make_shared<Table>();
  HoldingsGateContext context{directory, table};
  EXPECT_EQ(holdings_gate(context, "producer", "com-peer", grouped("com", ContentScope::Community)),
            std::nullopt);
  // The address table alone settles membership: one question about "com-peer" and the answer is
  // final, with no second lookup per peer.
  EXPECT_EQ(table->lookups, 1);
  // Only the publisher's key is read, once by each role check; no roster or audience is.
  EXPECT_EQ(directory->reads, 2);

  // A null table is what makes this context unarmed; the directory is present, so its absence
  // cannot be what causes the warning.
  const HoldingsGateContext unarmed{directory, nullptr};
  // Repeats the call so that a warning logged per call would show up as five lines. Each call must
  // also still allow the holding, although its scope is unknown.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(holdings_gate(unarmed, "producer", "p", std::nullopt), std::nullopt);
  const auto events = capture.events();
  const auto unarmed_lines = std::count_if(events.begin(), events.end(), [](const base::log::Event& e) {
    return e.message.starts_with("fountain holdings scope gate UNARMED");
  });
  // Once per process: another test in this process may already have said it.
  EXPECT_LE(unarmed_lines, 1);
}

// Holds one content unit of the scope the test sets.
class ScopedHoldings final : public FountainHoldingsSource {
 public:
  // Keyed by content id. The tests fill it before they start the runtime, because content_scope()
  // reads it without a lock.
  std::map<std::string, HoldingScope> scopes;
  // Lists the same single unit whatever scopes holds. The "com-content" of the inbound test is
  // therefore never offered for publishing and is known through content_scope() alone.
  std::vector<HeldContent> list() override { return {{"fam-content", "k", {1, 2}}}; }
  std::optional<HoldingScope> content_scope(std::string_view id) const override {
    // The map compares std::string keys and has no transparent comparator, so the view has to be
    // copied into a string for the lookup.
    const auto found = scopes.find(std::string(id));
    // An id without an entry yields no answer instead of a default scope, which keeps unknown
    // content distinct from public content.
    if (found == scopes.end()) return std::nullopt;
    return found->second;
  }
};

class RecordingTransport final : public ClaimTransport {
 public:
  // Keeps the peer and drops the bytes, since the tests ask who was told and not what was said.
  // The lock is needed because the runtime may send while the test thread is elsewhere.
  void send(const std::string& peer, const std::vector<std::uint8_t>&) override {
    std::lock_guard lock(mutex);
    sent.push_back(peer);
  }
  std::mutex mutex;
  std::vector<std::string> sent;
};

// With hour-long cadences no second periodic pass falls within a test. The publisher test needs
// that: another pass would add a second "fam-node-1" to sent and break its exact comparison.
SwarmRuntimeConfig slow() {
  SwarmRuntimeConfig c;
  c.publish_cadence = std::chrono::hours(1);
  c.converge_cadence = std::chrono::hours(1);
  return c;
}

// The result points into the caller's vector, so that vector must outlive it. This is why the
// tests store capture.events() in a local first; a pointer into a temporary would dangle. The
// whole message must match, and the first match wins.
const base::log::Event* find_event(const std::vector<base::log::Event>& events,
                                   std::string_view message) {
  const auto found = std::find_if(events.begin(), events.end(),
                                  [&](const base::log::Event& e) { return e.message == message; });
  return found == events.end() ? nullptr : &*found;
}

TEST(HoldingsGatePublisher, AWithheldClaimIsLoggedAndNeverSent) {
  base::log::Capture capture;
  auto holdings = std::make_shared<ScopedHoldings>();
  holdings->scopes["fam-content"] = grouped("fam", ContentScope::Family);
  auto transport = std::make_shared<RecordingTransport>();
  SwarmRuntimeOptions options;
  options.directory = std::make_shared<GateDirectory>();
  options.scope_address_table = std::make_shared<Table>();
  // The mutex, the condition variable and the events are declared before the runtime, which makes
  // them outlive it. Its event callback holds references to them.
  std::mutex mutex;
  std::condition_variable announced;
  std::vector<SwarmEvent> events;  // guarded by mutex
  auto runtime = SwarmRuntime::start(
      slow(), holdings, transport,
      [] { return std::vector<std::string>{"producer", "fam-node-1", "stranger"}; }, "producer",
      [&](const SwarmEvent& e) {
        // Other kinds of event are not stored but still wake the waiter, which is harmless because
        // the wait checks its predicate again.
        std::lock_guard lock(mutex);
        if (e.kind == SwarmEvent::Kind::Announced) events.push_back(e);
        announced.notify_all();
      },
      std::move(options));
  {
    std::unique_lock lock(mutex);
    // The predicate also covers an announcement that came before the wait began. After ten seconds
    // without one the wait gives up, and the size check further down fails instead of the test
    // hanging.
    announced.wait_for(lock, std::chrono::seconds(10), [&] { return !events.empty(); });
  }
  // Shut down before the results are examined, because the checks that follow read events without
  // taking its mutex.
  runtime->shutdown();
  {
    std::lock_guard lock(transport->mutex);
    // Three peers were offered. "stranger" is withheld as an outsider, and nothing goes to
    // "producer", which is also the runtime's own key, so one send remains.
    EXPECT_EQ(transport->sent, std::vector<std::string>{"fam-node-1"});
  }
  // An assertion that stops the test, since the next line indexes the vector.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].peers, 3u);  // withheld peers are counted
  // Built from text() so that the wording is pinned in one place, the first test. What is checked
  // here is the prefix and that the full explanation goes into the log message.
  const std::string message =
      "swarm_runtime.publisher: holding WITHHELD \u2014 " +
      verdict(Kind::PeerNotInRoster, "family", "cohort").text();
  const std::vector<base::log::Event> logged = capture.events();
  const base::log::Event* withheld = find_event(logged, message);
  ASSERT_NE(withheld, nullptr);
  EXPECT_EQ(withheld->target, kScopeTarget);
  ASSERT_EQ(withheld->fields.size(), 3u);
  // Fields are checked by position: peer, content id, reason. The reason is the short name() of
  // the verdict, while the message carries its text().
  EXPECT_EQ(withheld->fields[0].value, "stranger");
  EXPECT_EQ(withheld->fields[1].value, "fam-content");
  EXPECT_EQ(withheld->fields[2].name, "reason");
  EXPECT_EQ(withheld->fields[2].value, "holding_scope_peer_not_in_roster");
}

TEST(HoldingsGateInbound, OnlyAPrivateGroupsClaimIsJudgedAndAnOutsiderIsRefused) {
  base::log::Capture capture;
  auto holdings = std::make_shared<ScopedHoldings>();
  // One community and one family holding, because the inbound check treats them differently: the
  // first passes unjudged, the second is held against its roster.
  holdings->scopes["com-content"] = grouped("com", ContentScope::Community);
  holdings->scopes["fam-content"] = grouped("fam", ContentScope::Family);
  auto directory = std::make_shared<GateDirectory>();
  auto table = std::make_shared<Table>();
  SwarmRuntimeOptions options;
  options.directory = directory;
  options.scope_address_table = table;
  // The peer list is empty, so there is nobody to announce to. The unchanged counters checked
  // below rely on that quiet.
  auto runtime = SwarmRuntime::start(slow(), holdings, std::make_shared<RecordingTransport>(),
                                     [] { return std::vector<std::string>{}; }, "producer", nullptr,
                                     std::move(options));
  // Community, unknown and public content are not judged here: no read at all.
  const int before = [&] {
    // The count is taken after start, so earlier reads are not held against the inbound checks.
    // The lambda limits the lock to this one read and frees it before the runtime is called again.
    std::lock_guard lock(directory->mutex);
    return directory->reads;
  }();
  // The inbound check is narrower than the outbound gate, which would withhold this same content
  // from "stranger" as PeerNotInRoster.
  EXPECT_EQ(runtime->check_inbound_holding_claim("stranger", "com-content"), std::nullopt);
  // Content without a scope entry passes as well, whereas the armed outbound gate answers
  // ScopeUndeterminable for it.
  EXPECT_EQ(runtime->check_inbound_holding_claim("stranger", "unknown-content"), std::nullopt);
  {
    // The block ends the lock before the family check that follows. That check reads the
    // directory, and count() would then wait for a mutex this thread already holds.
    std::lock_guard lock(directory->mutex);
    EXPECT_EQ(directory->reads, before);
  }
  EXPECT_EQ(table->lookups, 0);
  // Family content: the claimant must be in the family's recipient set.
  EXPECT_EQ(runtime->check_inbound_holding_claim("fam-node-0", "fam-content"), std::nullopt);
  // Kept for later, because its text is also needed to build the expected log message.
  const HoldingVerdict refused = runtime->check_inbound_holding_claim("stranger", "fam-content");
  // The edge's dispatch asks through its claim route: the verdict's name is the reason, and only
  // what it stores reaches the holder map.
  edge::SwarmRuntime& route = *runtime;
  // The argument order is reversed: this call takes content id and then claimant,
  // check_inbound_holding_claim takes claimant and then content id. Both are strings, so a mix-up
  // compiles.
  EXPECT_EQ(route.admit_inbound_holding_claim("fam-content", "stranger"),
            "holding_scope_peer_not_in_roster");
  EXPECT_EQ(route.admit_inbound_holding_claim("fam-content", "fam-node-0"), std::nullopt);
  // One claim has been refused and one admitted by now, and the map is still empty: admitting
  // gives a verdict and records nothing.
  EXPECT_TRUE(runtime->claim_holders().empty());
  // Storing is a separate step that comes after a claim has been admitted. The claimant comes
  // first in the claim, then the content id.
  route.store_holding_claim({"fam-node-0", "fam-content", {1, 2}, 5, 1, "", "", ""});
  // The map runs from content id to its holders, and the refused "stranger" must not appear among
  // them.
  EXPECT_EQ(runtime->claim_holders(),
            (std::map<std::string, std::vector<std::string>>{{"fam-content", {"fam-node-0"}}}));
  runtime->shutdown();
  EXPECT_EQ(refused, verdict(Kind::PeerNotInRoster, "family", "cohort"));
  const std::vector<base::log::Event> logged = capture.events();
  const base::log::Event* line = find_event(
      logged,
      "swarm_runtime: inbound holding claim REFUSED \u2014 the claimant is outside the content's "
      "cohort audience (FenraEdge#763): " +
          refused->text());
  // Stops the test on a missing line, because the checks below dereference the pointer.
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, base::log::Level::kWarn);
  EXPECT_EQ(line->target, kScopeTarget);
  std::vector<std::string> names;
  for (const auto& field : line->fields) names.push_back(field.name);
  // Names and order are compared here, not values; the order matches the publisher's log line,
  // with the claimant in the place of the peer.
  EXPECT_EQ(names, (std::vector<std::string>{"claimant", "content_id", "reason"}));
}

}  // namespace
}  // namespace fenra::server::loops::swarm
