// The gates between an attestation row and a peer beyond its audience, over a scripted directory
// with real hybrid keys: the trace serve gate's two legs (an accord-conferred `infra:serve` on
// the peer's record, rooted in a root this node trusts), each withhold with its recent error
// and its throttled warning; the producer's recipient-capability restrictions; and the
// quarantine consult, once per author per sweep. Then the same gates at the bridge's doors.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "edge/tests/replication_gates_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/edge/replication/attestation_class.hpp"

namespace fenra::edge::replication {
namespace {

using federation::trust_root::testing::row;
using federation::trust_root::testing::Signer;
using testing::GateDirectory;
using testing::World;

using testing::bridge_events;
using testing::count;
using testing::field;

// Each case changes one input of a world in which both legs hold, asks the gate once, and compares
// four traces of the answer: the return value, the withhold counter, the list of recent errors and
// the log.
TEST(ReplicationTraceGates, TheServeGateNeedsBothLegsAndRecordsEachWithhold) {
  struct Case {
    std::string name;
    std::function<void(World&)> change;
    bool with_local_key;
    // Holds the number behind a `WithholdReason`, which the checks below build from it. An empty
    // value also gives the expected answer: `!c.kind` is true just when the gate should permit.
    std::optional<std::uint8_t> kind;  // none: permitted
    std::string code;
    // Only the start is compared, because the text of a failed walk goes on with the read's error,
    // which the table leaves open.
    std::string warning;  // the start of the WARN text
  };
  // The two role cases expect the same code: a record without the role and a record whose role has
  // lost its additional scrubs both count as holding no role. A failed read gets a code of its
  // own, so it can't be mistaken for a verdict.
  const std::vector<Case> cases = {
      {"both legs hold", [](World&) {}, true, std::nullopt, "", ""},
      {"no role on the record",
       [](World& w) { w.dir->keys["peer-key"] = w.serving_record(w.peer, {}); }, true, 4,
       "legA-no-role",
       "trace attestation WITHHELD (leg A) — recipient has no accord-conferred, still-verifying "
       "`infra:serve`. The fleet must re-genesis with an infra:serve-blessed canonical "
       "(FenraPersist#480)."},
      {"a role the seat never co-scrubbed",
       [](World& w) { w.dir->keys["peer-key"].additional_scrubs.clear(); }, true, 4, "legA-no-role",
       "trace attestation WITHHELD (leg A) — recipient has no"},
      {"no local key id: leg B cannot be asked, whatever it would say", [](World&) {}, false, 1,
       "legB-no-local-key",
       "trace attestation WITHHELD (leg B) — replication runtime has no `local_key_id`, so the "
       "FenraEdge#386 trust-root gate cannot be evaluated. This darks the trace plane; wire "
       "ReplicationRuntimeConfig::local_key_id (FenraServer#300)."},
      {"the role roots nowhere this node trusts", [](World& w) { w.dir->rows.erase("grant"); },
       true, 6, "legB-no-trusted-root",
       "trace attestation WITHHELD (leg B) — recipient's `infra:serve` roots to no root this "
       "node (local_key_id=local-key) trusts. One of THREE inputs is missing: (1) a scoped "
       "`delegates_to(root → peer-key)` grant, (2) this node's own `delegates_to(local-key → "
       "root)` trust edge, or (3) a live root charter with a pre-rotation commitment "
       "(FenraEdge#386)."},
      {"the trust-root walk fails",
       [](World& w) { w.dir->failing["list_attestations_for"] = "peer-key"; }, true, 7,
       "legB-walk-error",
       "trace attestation WITHHELD (leg B) — the trust-root walk FAILED (fail-closed). Transient "
       "read/verify error, not a trust verdict: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world and bridge per case keep the counts apart. Two cases share `peer-key` and
    // `legA-no-role`, and both still expect one withhold and one warning with nothing suppressed
    // before it.
    World w;
    c.change(w);
    const auto bridge = w.bridge(c.with_local_key);
    base::log::set_level(base::log::Level::kDebug);
    base::log::Capture log;
    EXPECT_EQ(bridge->trace_serve_gate("peer-key"), !c.kind);
    const auto warnings = bridge_events(log, base::log::Level::kWarn);
    // A permit must leave no mark among the withholds; its one DEBUG line names the root and the
    // grant that carried the decision. The `continue` below also keeps the later checks from
    // dereferencing an empty `kind`.
    if (!c.kind) {
      EXPECT_TRUE(warnings.empty());
      EXPECT_TRUE(w.edge_metrics->recent_withholds.snapshot().empty());
      const auto debug = bridge_events(log, base::log::Level::kDebug);
      ASSERT_EQ(debug.size(), 1u);
      EXPECT_EQ(debug[0].message,
                "trace attestation permitted — recipient's `infra:serve` roots to a trusted root");
      EXPECT_EQ(field(debug[0], "peer_key_id"), "peer-key");
      EXPECT_EQ(field(debug[0], "root_key_id"), "root-key");
      EXPECT_EQ(field(debug[0], "grant_attestation_id"), "grant");
      continue;
    }
    // The recent error carries the code; the warning the explanation, with the peer.
    EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason{*c.kind}), 1u);
    // One call leaves one entry, so a refusal is filed under a single leg and code even when the
    // other leg was never settled.
    ASSERT_EQ(w.edge_metrics->recent_withholds.snapshot().size(), 1u);
    EXPECT_EQ(w.edge_metrics->recent_withholds.snapshot()[0], (RecentWithhold{"peer-key", c.code, WithholdReason{*c.kind}}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].message.starts_with(c.warning)) << warnings[0].message;
    EXPECT_EQ(field(warnings[0], "peer_key_id"), "peer-key");
    EXPECT_EQ(field(warnings[0], "suppressed_prev"), "0");
    // The prefix match leaves the end of the message open, so the counts cover the whole text.
    // `local-key` appears as the node's id and in its trust edge, making two; `peer-key` appears
    // in the scoped grant alone, making one.
    if (*c.kind == 6) {
      EXPECT_EQ(count(warnings[0].message, "local-key"), 2u);
      EXPECT_EQ(count(warnings[0].message, "peer-key"), 1u);
    }
  }
}

// A failing role read: every withhold is recorded, the warning passes three times per peer
// and code in its window, and its text ends with the read's error.
TEST(ReplicationTraceGates, AReadFailureOfLegAIsRecordedEveryTimeAndWarnedThrice) {
  World w;
  // `failing` maps the name of a read to the key it fails for, so assigning the same name again
  // further down moves the failure to another key instead of adding a second one.
  w.dir->failing["lookup_public_key"] = "peer-key";
  const auto bridge = w.bridge();
  base::log::Capture log;
  // Five refusals against a limit of three warnings: the counter must reach 5 while the log stops
  // at 3, which shows that throttling touches the log and not the record.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(bridge->trace_serve_gate("peer-key"));
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::serve_capability_read_error), 5u);
  EXPECT_EQ(w.edge_metrics->recent_withholds.snapshot().back(), (RecentWithhold{"peer-key", "legA-read-error", WithholdReason::serve_capability_read_error}));
  const auto warnings = bridge_events(log, base::log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].message.starts_with(
      "trace attestation WITHHELD (leg A) — the `infra:serve` DIRECTORY READ FAILED "
      "(fail-closed). This is a transient read error, NOT a statement that the peer lacks the "
      "role: "));
  // The read's own error closes the message here, whereas the quarantine consult puts it in a
  // separate `error` field.
  EXPECT_TRUE(warnings[0].message.ends_with("lookup_public_key unreadable")) << warnings[0].message;
  // Another peer's warnings are counted apart.
  w.dir->failing["lookup_public_key"] = "other-key";
  EXPECT_FALSE(bridge->trace_serve_gate("other-key"));
  // The capture still holds the three warnings for `peer-key`, so the first one for `other-key`
  // makes four. A limit shared between peers would have left the count at 3.
  EXPECT_EQ(bridge_events(log, base::log::Level::kWarn).size(), 4u);
}

// Builds a score row whose envelope holds only a dimension. The dimension is spliced into the JSON
// without escaping, so it must contain no quotes or backslashes.
records::Attestation authored(const Signer& by, std::string id, std::string dimension,
                              std::string about = "subject-key") {
  return row(by, std::move(id), "scores", std::move(about),
             R"({"dimension":")" + dimension + R"("})");
}

// The payload goes in unquoted and must therefore be a complete JSON value. The row is about
// `peer-key`, the recipient that the gate is later asked about.
records::Attestation consent_grant(const Signer& by, std::string id, std::string payload) {
  return row(by, std::move(id), "scores", "peer-key",
             R"({"dimension":"consent:replication:v1","payload":)" + payload + "}");
}

// The table takes one row by `other-key` through different sets of its author's grants. The part
// after the loop keeps one cache across several rows to show what a sweep remembers, above all
// after a failed read.
TEST(ReplicationTraceGates, AProducersGrantsAskTheRecipientForTheirCapabilities) {
  // The prefix decides which rows the grant speaks for, and the restriction names what the
  // recipient must hold. The peer in this world holds `infra:serve` but not `infra:attest`, so
  // this grant is met and the next one isn't.
  const std::string needs_serve =
      R"({"grants":"transfer","attestation_prefixes":["trace:"],)"
      R"("restrictions":[{"op":"recipient_capability","capability":"infra:serve"}]})";
  const std::string needs_attest =
      R"({"grants":"transfer","attestation_prefixes":["trace:"],)"
      R"("restrictions":[{"op":"recipient_capability","capability":"infra:attest"}]})";
  struct Case {
    std::string name;
    std::vector<std::string> grants;  // payloads of the author's live grants
    std::string dimension;
    bool withheld;
    std::string capability;  // of the DEBUG line
  };
  // Restrictions from several grants add up: with `needs_serve` and `needs_attest` together, the
  // capability the peer holds does not make up for the one it lacks, and the DEBUG line names the
  // lacking one.
  const std::vector<Case> cases = {
      {"no grants", {}, "trace:sample:v1", false, ""},
      {"a capability the peer holds", {needs_serve}, "trace:sample:v1", false, ""},
      {"the same capability twice", {needs_serve, needs_serve}, "trace:sample:v1", false, ""},
      {"a capability the peer lacks",
       {needs_serve, needs_attest},
       "trace:sample:v1",
       true,
       "infra:attest"},
      {"asked twice, lacked: one withhold",
       {needs_attest, needs_attest},
       "trace:sample:v1",
       true,
       "infra:attest"},
      {"a dimension no prefix covers", {needs_attest}, "capacity:disk:v1", false, ""},
      {"a grant outside the grammar restricts nothing",
       {R"({"grants":"everything"})"},
       "trace:sample:v1",
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    int n = 0;
    for (const auto& payload : c.grants)
      w.dir->grants["other-key"].push_back(
          consent_grant(w.other, "grant-" + std::to_string(n++), payload));
    const auto bridge = w.bridge();
    base::log::set_level(base::log::Level::kDebug);
    base::log::Capture log;
    // One `OfferGateCaches` stands for one sweep. A new one per case keeps the grants read for
    // `other-key` in one case from answering for the next.
    OfferGateCaches caches;
    const auto r = authored(w.other, "r", c.dimension);
    EXPECT_EQ(bridge->recipient_capability_gate(r, "peer-key", caches), c.withheld);
    EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::recipient_capability_restriction), c.withheld ? 1u : 0u);
    const auto debug = bridge_events(log, base::log::Level::kDebug);
    if (c.withheld) {
      // The middle field of the entry is the row's dimension here, not a fixed code as with the
      // serve gate.
      EXPECT_EQ(w.edge_metrics->recent_withholds.snapshot().back(), (RecentWithhold{"peer-key", c.dimension, WithholdReason::recipient_capability_restriction}));
      ASSERT_EQ(debug.size(), 1u);
      EXPECT_EQ(debug[0].message,
                "trace attestation withheld — recipient lacks a producer-required "
                "`recipient_capability` (FenraEdge#396 item 6)");
      EXPECT_EQ(field(debug[0], "capability"), c.capability);
      EXPECT_EQ(field(debug[0], "dimension"), c.dimension);
    } else {
      EXPECT_TRUE(debug.empty());
    }
  }

  // The author's grants are read once per sweep; an unreadable list withholds every row of the
  // author for the rest of the sweep, with an empty capability.
  World w;
  w.dir->failing["list_live_consent_grants_by"] = "other-key";
  const auto bridge = w.bridge();
  OfferGateCaches caches;
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture log;
  // No `trace:` prefix covers this dimension, yet the row is withheld: with the grants unreadable,
  // nobody can tell which prefixes they name.
  EXPECT_TRUE(bridge->recipient_capability_gate(authored(w.other, "r1", "capacity:disk:v1"),
                                                "peer-key", caches));
  // From here the directory would answer, but the sweep keeps its failed result. The second row is
  // refused without another read, hence 1 read and 2 withholds.
  w.dir->failing.clear();
  EXPECT_TRUE(bridge->recipient_capability_gate(authored(w.other, "r2", "chat:message:v1"),
                                                "peer-key", caches));
  EXPECT_EQ(w.dir->reads["list_live_consent_grants_by:other-key"], 1);
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::recipient_capability_restriction), 2u);
  EXPECT_EQ(field(bridge_events(log, base::log::Level::kDebug).at(0), "capability"), "");
  // A row without a dimension or an author passes unasked.
  records::Attestation bare = authored(w.other, "r3", "x");
  // The author is still `other-key`, whose failed read sits in `caches`. That this row passes
  // shows that a missing dimension is settled before the author's cached result counts.
  bare.attestation_envelope = base::json::parse("{}");
  EXPECT_FALSE(bridge->recipient_capability_gate(bare, "peer-key", caches));
  records::Attestation anonymous = authored(w.other, "r4", "trace:sample:v1");
  anonymous.attesting_key_id.clear();
  EXPECT_FALSE(bridge->recipient_capability_gate(anonymous, "peer-key", caches));
  // The next sweep reads again and judges by what it finds.
  OfferGateCaches next;
  // This world holds no grants by `other-key`, so once the read succeeds nothing restricts the
  // same dimension that was refused a moment ago.
  EXPECT_FALSE(bridge->recipient_capability_gate(authored(w.other, "r5", "chat:message:v1"),
                                                 "peer-key", next));
}

// The quarantined key goes in twice, as the row's subject, by which the consult finds the marker,
// and inside the envelope. It is copied and not moved because both uses are arguments of one call,
// whose evaluation order is unspecified.
records::Attestation marker(const Signer& by, std::string id, std::string dimension,
                            std::string quarantined, base::Instant at) {
  return row(
      by, std::move(id), "scores", quarantined,
      R"({"dimension":")" + dimension + R"(","quarantines_key_id":")" + quarantined + R"("})", at);
}

// `other-key` has only a withholding marker, while `peer-key` has one from April and a release
// from May, so the later marker must decide. The withheld rows are no traces: this gate looks at
// the author, whatever the dimension.
TEST(ReplicationTraceGates, AQuarantinedAuthorsRowsAreWithheldAndTheMarkersStillGo) {
  const auto early = federation::trust_root::testing::at("2026-04-01T00:00:00Z");
  const auto later = federation::trust_root::testing::at("2026-05-01T00:00:00Z");
  World w;
  w.dir->add(marker(w.root, "q-other", "quarantine:withheld:v1", "other-key", early));
  w.dir->add(marker(w.root, "q-peer", "quarantine:withheld:v1", "peer-key", early));
  w.dir->add(marker(w.root, "r-peer", "quarantine:released:v1", "peer-key", later));
  const auto bridge = w.bridge();
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture log;
  OfferGateCaches caches;
  // Two rows by a quarantined author: one fold read, two withholds, two DEBUG lines.
  EXPECT_TRUE(
      bridge->quarantine_consult(authored(w.other, "a1", "capacity:disk:v1"), "peer-x", caches));
  EXPECT_TRUE(
      bridge->quarantine_consult(authored(w.other, "a2", "chat:message:v1"), "peer-x", caches));
  EXPECT_EQ(w.dir->reads["list_attestations_for:other-key"], 1);
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::quarantined_author), 2u);
  // For this reason the middle field is the author's key id, since the refusal concerns the author
  // and not the row.
  EXPECT_EQ(w.edge_metrics->recent_withholds.snapshot().back(), (RecentWithhold{"peer-x", "other-key", WithholdReason::quarantined_author}));
  const auto debug = bridge_events(log, base::log::Level::kDebug);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0].message,
            "row withheld from the offer — its author is under a live quarantine:withheld "
            "marker; the row is retained locally and the withhold lifts on a release marker "
            "(FenraEdge#440 ask 3)");
  EXPECT_EQ(field(debug[0], "author"), "other-key");
  EXPECT_EQ(field(debug[0], "peer"), "peer-x");
  // A marker row by the quarantined author itself travels, and so do the rows of an author
  // whose quarantine was released or who was never quarantined, and an anonymous row.
  EXPECT_FALSE(bridge->quarantine_consult(
      marker(w.other, "m", "quarantine:withheld:v1", "third-key", early), "peer-x", caches));
  EXPECT_FALSE(bridge->quarantine_consult(
      marker(w.other, "m2", "quarantine:released:v1", "third-key", early), "peer-x", caches));
  EXPECT_FALSE(
      bridge->quarantine_consult(authored(w.peer, "p1", "capacity:disk:v1"), "peer-x", caches));
  EXPECT_FALSE(
      bridge->quarantine_consult(authored(w.local, "l1", "capacity:disk:v1"), "peer-x", caches));
  records::Attestation anonymous = authored(w.other, "n1", "capacity:disk:v1");
  anonymous.attesting_key_id.clear();
  EXPECT_FALSE(bridge->quarantine_consult(anonymous, "peer-x", caches));
  // The five rows that passed added nothing to the two earlier withholds.
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::quarantined_author), 2u);
  // A release reaches the next sweep.
  w.dir->add(marker(w.root, "r-other", "quarantine:released:v1", "other-key", later));
  // The old `caches` still holds the verdict on `other-key`, so only a new one can see the
  // release.
  OfferGateCaches next;
  EXPECT_FALSE(
      bridge->quarantine_consult(authored(w.other, "a3", "capacity:disk:v1"), "peer-x", next));
}

TEST(ReplicationTraceGates, AFailedQuarantineReadWithholdsTheAuthorForTheSweep) {
  World w;
  w.dir->failing["list_attestations_for"] = "other-key";
  const auto bridge = w.bridge();
  base::log::Capture log;
  const std::string warning =
      "quarantine consult FAILED for a row's author — withholding the author's rows from the "
      "offer (fail-closed; a transient read error, NOT a quarantine verdict; FenraEdge#440)";
  for (int sweep = 0; sweep < 5; ++sweep) {
    // Declared inside the loop so that each round is a sweep of its own. Five sweeps of two rows
    // give 10 withholds but 5 reads, as the failure is remembered for the second row.
    OfferGateCaches caches;
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(bridge->quarantine_consult(
          authored(w.other, "o" + std::to_string(i), "capacity:disk:v1"), "peer-x", caches));
  }
  // Every row is recorded; the author is read once per sweep and warned about at most three
  // times in the window.
  EXPECT_EQ(withhold_count(*w.edge_metrics, WithholdReason::quarantine_read_error), 10u);
  EXPECT_EQ(w.edge_metrics->recent_withholds.snapshot().back(), (RecentWithhold{"peer-x", "other-key", WithholdReason::quarantine_read_error}));
  EXPECT_EQ(w.dir->reads["list_attestations_for:other-key"], 5);
  const auto warnings = bridge_events(log, base::log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].message, warning);
  EXPECT_EQ(field(warnings[0], "author"), "other-key");
  EXPECT_TRUE(field(warnings[0], "error").ends_with("list_attestations_for unreadable"));
}

// A trace names something after its prefix: the bare prefix, another case, a missing or
// non-string dimension is not one, and the trace gates let such a row go as any other.
TEST(ReplicationTraceGates, ATraceIsItsPrefixAndSomethingAfterIt) {
  const std::vector<std::pair<const char*, bool>> envelopes = {
      {R"({"dimension":"trace:a"})", true},
      {R"({"dimension":"trace:sample:v1"})", true},
      {R"({"dimension":"trace:"})", false},
      {R"({"dimension":"Trace:a"})", false},
      {R"({"dimension":"traces:a"})", false},
      {R"({"dimension":7})", false},
      {R"({})", false},
      {R"(["trace:a"])", false},
  };
  for (const auto& [json, trace] : envelopes) {
    records::Attestation r;
    r.attestation_envelope = base::json::parse(json);
    EXPECT_EQ(is_trace_attestation(r), trace) << json;
  }

  // Toward a peer the serve gate refuses, only the named trace is withheld.
  World w;
  const auto authored = [&](std::string id, const std::string& dimension) {
    // Both rows share author, subject and scope and differ only in id and dimension, so a
    // difference in what is offered comes from the dimension.
    records::Attestation r =
        row(w.local, std::move(id), "scores", "", R"({"dimension":")" + dimension + R"("})");
    r.cohort_scope = "federation";
    return r;
  };
  w.dir->add(authored("named", "trace:sample:v1"));
  w.dir->add(authored("bare", "trace:"));
  const auto bridge = w.bridge();
  std::set<std::string> offered;
  // An offer carries hashes and not ids, so each of the two rows is hashed again and matched.
  // Other rows of the world may be offered too and are ignored.
  for (const auto& ref : bridge->advertise(EnvelopeKind::attestation, std::string("other-key")))
    for (const std::string id : {"named", "bare"})
      if (content_hash_of(ReplicatedDocument(w.dir->rows.at(id)))->content_hash ==
          ref.envelope_hash)
        offered.insert(id);
  // Finding `bare` matters as much as missing `named`: it proves that rows do reach `other-key`,
  // so the trace isn't absent merely because the offer was empty.
  EXPECT_EQ(offered, (std::set<std::string>{"bare"}));
}

}  // namespace
}  // namespace fenra::edge::replication
