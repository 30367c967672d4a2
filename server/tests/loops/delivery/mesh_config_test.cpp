// Mesh configuration rows and their fold: which rows parse, the fold's relief-only rule and its
// tie-breaks over roots and rows, expiry at read time, the baseline's clamp, and the ttl object.

#include <gtest/gtest.h>

#include "node/config_plane/mesh_config.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::node::config_plane {
namespace {

namespace json = base::json;

// Pins down how mesh configuration rows are parsed, built, folded and written out, with this one
// instant standing for the present so that no result depends on the clock. Most tests make a good
// row through the real envelope builder; the grammar tests then swap in raw JSON to reach forms
// the builder is not asked for. Rows go either straight into the parser or, with a baseline and a
// list of roots, into the fold, from which one setting is picked by its key index. The last tests
// cover baseline pins and the ttl object without any rows. Apart from constants the tests share
// nothing, so they can run in any order.
const base::Instant kNow = base::parse_rfc3339("2026-06-01T12:00:00Z");

// Moves by whole seconds only. kNow has no fraction, so at(0) is exactly kNow; the half-second
// cases have to build their Instant directly.
base::Instant at(std::int64_t offset_secs) {
  base::Instant t = kNow;
  t.seconds += offset_secs;
  return t;
}

// By default a row was asserted a minute before kNow and has no expiry, so it is in force when
// folded. The key must be a registered one, because its index is dereferenced unchecked.
records::Attestation row(std::string id, std::string root, std::string key, std::int64_t value,
                         std::int64_t asserted_offset = -60,
                         std::optional<base::Instant> until = std::nullopt) {
  records::Attestation a;
  a.attestation_id = std::move(id);
  // Deriving the author from the row id lets a test tell from decided_by which row won.
  a.attesting_key_id = "author-of-" + a.attestation_id;
  // The root is copied rather than moved because the envelope below needs it again; the row and
  // its envelope thus name the same root.
  a.attested_key_id = root;
  a.attestation_type = "scores";
  a.asserted_at = at(asserted_offset);
  a.attestation_envelope = build_mesh_config_envelope(*mesh_config_key_index(key), value, root,
                                                      MeshConfigForm::Emergency, "deleg-1",
                                                      "grounds", until, std::nullopt);
  return a;
}

// Settings stand in key-index order, so the key's index addresses them directly. The reference
// points into the fold, which must outlive it.
const MeshConfigSetting& setting(const MeshConfigFold& fold, std::string_view key) {
  return fold.settings.at(*mesh_config_key_index(key));
}

TEST(MeshConfig, RowsParseOnlyInTheirClosedGrammar) {
  EXPECT_TRUE(parse_mesh_config_row(row("r", "root", "load.ceiling", 16)));
  // Each envelope breaks a single rule, so a failure points at that rule. The value 5000, for
  // instance, lies above the 4096 to which the baseline of load.ceiling is clamped.
  const struct {
    const char* name;
    std::string envelope;
  } refused[] = {
      {"key differs from dimension",
       R"({"dimension":"mesh_config:load.ceiling:v1","mesh_config_key":"feature.av_streams","value":1,"root_ref":"root","form":"emergency"})"},
      {"value out of bounds",
       R"({"dimension":"mesh_config:load.ceiling:v1","mesh_config_key":"load.ceiling","value":5000,"root_ref":"root","form":"emergency"})"},
      {"fractional value",
       R"({"dimension":"mesh_config:load.ceiling:v1","mesh_config_key":"load.ceiling","value":1.5,"root_ref":"root","form":"emergency"})"},
      {"valid_until not RFC 3339",
       R"({"dimension":"mesh_config:load.ceiling:v1","mesh_config_key":"load.ceiling","value":8,"root_ref":"root","form":"emergency","valid_until":"tomorrow"})"},
      {"unknown form",
       R"({"dimension":"mesh_config:load.ceiling:v1","mesh_config_key":"load.ceiling","value":8,"root_ref":"root","form":"relief"})"},
      {"unregistered key",
       R"({"dimension":"mesh_config:load.floor:v1","mesh_config_key":"load.floor","value":8,"root_ref":"root","form":"durable"})"},
  };
  for (const auto& c : refused) {
    records::Attestation a = row("r", "root", "load.ceiling", 16);
    // Only the envelope is replaced. Type, ids and time stay those of a row that parses, so the
    // refusal can come from nothing else.
    a.attestation_envelope = json::parse(c.envelope);
    EXPECT_FALSE(parse_mesh_config_row(a)) << c.name;
    // Held as a row all the same (the history shows it) when its dimension has the family form.
    EXPECT_TRUE(is_mesh_config_row(a)) << c.name;
  }
  records::Attestation other = row("r", "root", "load.ceiling", 16);
  // This dimension has no key part between the family name and the version, so the row is not even
  // held as a mesh-config row.
  other.attestation_envelope = json::parse(R"({"dimension":"mesh_config:v1"})");
  EXPECT_FALSE(is_mesh_config_row(other));
}

TEST(MeshConfig, RowValuesAndExpiriesReadOnlyInTheirExactForms) {
  // The value is spliced in as raw JSON text, so its spelling reaches the parser unchanged. A tail
  // must be empty or start with its own comma.
  const auto envelope = [](std::string_view key, std::string_view value, std::string_view tail) {
    return "{\"dimension\":\"mesh_config:" + std::string(key) + ":v1\",\"mesh_config_key\":\"" +
           std::string(key) + "\",\"value\":" + std::string(value) +
           ",\"root_ref\":\"root\",\"form\":\"durable\"" + std::string(tail) + "}";
  };
  // Numbers are judged by how they are written, not only by their amount: 1e3 is 1000, under the
  // ceiling's 4096, and is still refused. 9223372036854775808 is one more than the largest signed
  // 64-bit integer.
  const struct {
    const char* name;
    std::string envelope;
    bool read;
  } cases[] = {
      {"whole number", envelope("load.ceiling", "8", ""), true},
      {"number written with a fraction", envelope("load.ceiling", "1.0", ""), false},
      {"number written with an exponent", envelope("load.ceiling", "1e3", ""), false},
      {"beyond 64 signed bits", envelope("admission.rate_per_key", "9223372036854775808", ""),
       false},
      {"flag of 2", envelope("feature.av_streams", "2", ""), false},
      {"flag of 0", envelope("feature.av_streams", "0", ""), true},
      {"valid_until null: no expiry", envelope("load.ceiling", "8", R"(,"valid_until":null)"),
       true},
      {"valid_until a number", envelope("load.ceiling", "8", R"(,"valid_until":0)"), false},
      {"valid_until with an offset",
       envelope("load.ceiling", "8", R"(,"valid_until":"2026-06-02T14:00:00+02:00")"), true},
      {"no key in the dimension",
       R"({"dimension":"mesh_config::v1","mesh_config_key":"","value":8,"root_ref":"root","form":"durable"})",
       false},
      {"root_ref not a string", R"({"dimension":"mesh_config:load.ceiling:v1","mesh_config_key":"load.ceiling","value":8,"root_ref":7,"form":"durable"})",
       false},
  };
  for (const auto& c : cases) {
    records::Attestation a = row("r", "root", "load.ceiling", 16);
    a.attestation_envelope = json::parse(c.envelope);
    // The parser answers a bad row with an empty optional, so one malformed row can be passed over
    // without an exception.
    const std::optional<MeshConfigEntry> entry = parse_mesh_config_row(a);
    EXPECT_EQ(entry.has_value(), c.read) << c.name;
  }
  // The table shows only that these envelopes are read; the checks here show what the expiry is
  // read as.
  records::Attestation a = row("r", "root", "load.ceiling", 16);
  a.attestation_envelope =
      json::parse(envelope("load.ceiling", "8", R"(,"valid_until":"2026-06-02T14:00:00+02:00")"));
  // Expiries are compared as instants: 14:00 at +02:00 is 12:00 UTC.
  EXPECT_EQ(parse_mesh_config_row(a)->valid_until, base::parse_rfc3339("2026-06-02T12:00:00Z"));
  a.attestation_envelope = json::parse(envelope("load.ceiling", "8", R"(,"valid_until":null)"));
  EXPECT_FALSE(parse_mesh_config_row(a)->valid_until);

  // Pins the position as well as the name, since fold settings, bounds and baseline pins are all
  // addressed by this index.
  EXPECT_EQ(mesh_config_key_index("load.ceiling"), std::optional<std::size_t>(11));
  // Lookup is exact: a capital letter, a trailing space or a similar name finds nothing.
  for (const char* name : {"Load.ceiling", "load.ceiling ", "redundancy.k_repair_target"}) {
    EXPECT_FALSE(mesh_config_key_index(name)) << name;
  }
  // Both bounds are inclusive: 100 and 10000 pass, 99 and 10001 do not.
  const auto multiplier = *mesh_config_key_index("descent.pressure_multiplier");
  EXPECT_TRUE(mesh_config_value_in_bounds(multiplier, 100));
  EXPECT_TRUE(mesh_config_value_in_bounds(multiplier, 10000));
  EXPECT_FALSE(mesh_config_value_in_bounds(multiplier, 99));
  EXPECT_FALSE(mesh_config_value_in_bounds(multiplier, 10001));
  // Whether zero is allowed depends on the key, so there is no common lower bound to rely on.
  EXPECT_TRUE(mesh_config_value_in_bounds(*mesh_config_key_index("redundancy.k_repair_symbols"), 0));
  EXPECT_FALSE(
      mesh_config_value_in_bounds(*mesh_config_key_index("redundancy.min_viable_symbols"), 0));
}

TEST(MeshConfig, TheBuiltEnvelopeCarriesItsMembersAndAnOffsetExpiry) {
  const auto streams = *mesh_config_key_index("feature.av_streams");
  const json::Value bare = build_mesh_config_envelope(streams, 0, "root-1", MeshConfigForm::Emergency,
                                                      "deleg-1", "quiet hours", std::nullopt,
                                                      std::nullopt);
  // Comparing the whole text also proves what is missing: without an expiry or a ratified row,
  // those members are left out rather than written as null. Sorting the members keeps the check
  // independent of the order they were added in.
  EXPECT_EQ(json::write_compact_sorted(bare),
            R"({"delegation_id":"deleg-1","dimension":"mesh_config:feature.av_streams:v1","form":"emergency","grounds":"quiet hours","mesh_config_key":"feature.av_streams","root_ref":"root-1","value":0})");

  // The fraction is written in groups of three digits, as few as hold it exactly: none for a whole
  // second, .120 for 120 milliseconds, six digits for a microsecond, nine for a nanosecond. The
  // zone is written as +00:00, not Z.
  const struct {
    base::Instant until;
    const char* text;
  } expiries[] = {
      {base::parse_rfc3339("2026-06-02T00:00:00Z"), "2026-06-02T00:00:00+00:00"},
      {base::parse_rfc3339("2026-06-02T00:00:00.120Z"), "2026-06-02T00:00:00.120+00:00"},
      {base::parse_rfc3339("2026-06-02T00:00:00.000001Z"), "2026-06-02T00:00:00.000001+00:00"},
      {base::parse_rfc3339("2026-06-02T00:00:00.000000001Z"),
       "2026-06-02T00:00:00.000000001+00:00"},
  };
  for (const auto& e : expiries) {
    records::Attestation a = row("r", "root-1", "load.ceiling", 8);
    a.attestation_envelope = build_mesh_config_envelope(
        *mesh_config_key_index("load.ceiling"), 8, "root-1", MeshConfigForm::Durable, "deleg-1",
        "grounds", e.until, std::string("row-0"));
    EXPECT_EQ(a.attestation_envelope.find("valid_until")->as_string(), e.text);
    EXPECT_EQ(a.attestation_envelope.find("ratifies_row_id")->as_string(), "row-0");
    // The row reads back as built.
    const std::optional<MeshConfigEntry> entry = parse_mesh_config_row(a);
    // Must be an ASSERT, since the lines below dereference the entry; a failure ends the whole
    // test, not just this round of the loop.
    ASSERT_TRUE(entry) << e.text;
    // Full equality here means that not even a single nanosecond is lost between building and
    // parsing.
    EXPECT_EQ(entry->valid_until, e.until);
    EXPECT_EQ(entry->form, MeshConfigForm::Durable);
    EXPECT_EQ(entry->value, 8);
    EXPECT_EQ(entry->root_ref, "root-1");
  }
}

TEST(MeshConfig, TheFoldOnlyRelievesAndTheTightestAnswerBinds) {
  // With no pins, each key has its default baseline, which is where the 60 for the round interval
  // and the 64 for load.ceiling below come from.
  ConsentBaseline baseline;
  // No root: twelve settings at their baseline, nothing deciding.
  const MeshConfigFold empty = collect_mesh_config_entries("node", baseline, {}, {}, kNow);
  ASSERT_EQ(empty.settings.size(), kMeshConfigKeys);
  for (const auto& s : empty.settings) {
    EXPECT_EQ(s.effective, s.baseline);
    EXPECT_TRUE(s.per_root.empty());
    EXPECT_FALSE(s.decided_by_root);
  }

  // Lower means more flow for the round interval: 30 is clamped to 60, 120 relieves.
  auto fold = collect_mesh_config_entries(
      "node", baseline, {"root-b", "root-a"},
      {row("r1", "root-a", "antientropy.round_secs", 30), row("r2", "root-b", "antientropy.round_secs", 120)},
      kNow);
  // The roots go in as b, a and come out sorted. That order, not the caller's, settles ties
  // between roots.
  EXPECT_EQ(fold.roots, (std::vector<std::string>{"root-a", "root-b"}));
  const auto& round = setting(fold, "antientropy.round_secs");
  // After clamping, the roots answer 60 and 120. For this polarity the larger number is the
  // tighter one, so root-b decides.
  EXPECT_EQ(round.effective, 120);
  EXPECT_EQ(round.clamped_roots, (std::vector<std::string>{"root-a"}));
  EXPECT_EQ(round.decided_by_root, std::optional<std::string>("root-b"));
  EXPECT_EQ(round.decided_by, std::optional<std::string>("author-of-r2"));
  EXPECT_EQ(round.delegation_id, std::optional<std::string>("deleg-1"));

  // Two steps are at work. Within a root the newest row in force answers, and tightness matters
  // only between rows of the same instant; across roots the tightest answer binds. So 32 at -5
  // beats 8 at -50 within root-a, while 16 beats 32 between root-a and root-b. A window is open
  // strictly before its end: an expiry equal to kNow is over, one half a second later still holds.
  const struct {
    const char* name;
    std::vector<records::Attestation> rows;
    std::int64_t effective;
    std::optional<std::string> decided_by_root;
    std::optional<std::string> row_id;
  } cases[] = {
      {"two roots: the smaller ceiling binds",
       {row("a", "root-a", "load.ceiling", 32), row("b", "root-b", "load.ceiling", 16)}, 16,
       "root-b", "b"},
      {"equal answers: the first root in order decides",
       {row("b", "root-b", "load.ceiling", 16), row("a", "root-a", "load.ceiling", 16)}, 16,
       "root-a", "a"},
      {"one root, same instant: the tighter row answers",
       {row("a1", "root-a", "load.ceiling", 32, -5), row("a2", "root-a", "load.ceiling", 16, -5)},
       16, "root-a", "a2"},
      {"one root: the newest row answers even when looser",
       {row("old", "root-a", "load.ceiling", 8, -50), row("new", "root-a", "load.ceiling", 32, -5)},
       32, "root-a", "new"},
      {"a row asserted in the future is ignored",
       {row("f", "root-a", "load.ceiling", 8, +60)}, 64, std::nullopt, std::nullopt},
      {"a row whose window closes now no longer binds",
       {row("x", "root-a", "load.ceiling", 8, -60, at(0))}, 64, std::nullopt, std::nullopt},
      {"a row with half a second left still binds",
       {row("y", "root-a", "load.ceiling", 8, -60, base::Instant{kNow.seconds, 500'000'000})}, 8,
       "root-a", "y"},
      {"a row filed against another root is not this root's",
       {row("z", "root-c", "load.ceiling", 8)}, 64, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both roots are passed each time, so in the single-root cases root-b is silent. A root
    // without a row in force has no say in the result.
    const auto f = collect_mesh_config_entries("node", baseline, {"root-a", "root-b"}, c.rows, kNow);
    const auto& s = setting(f, "load.ceiling");
    EXPECT_EQ(s.effective, c.effective) << c.name;
    // 64 is the unpinned baseline of load.ceiling, so relieved means that the effective value has
    // left the baseline.
    EXPECT_EQ(s.relieved, c.effective != 64) << c.name;
    EXPECT_EQ(s.decided_by_root, c.decided_by_root) << c.name;
    EXPECT_EQ(s.row_id, c.row_id) << c.name;
  }
}

TEST(MeshConfig, FlagsAndHoldersFoldByTheirPolarityAndARootCountsOnce) {
  // Pins the key's baseline first and then lets root-a ask for a value, so each case sets exactly
  // what the request is measured against.
  const auto fold_of = [](std::string_view key, std::int64_t pinned, std::int64_t asked,
                          std::vector<std::string> roots) {
    ConsentBaseline baseline;
    set_baseline_value(baseline, *mesh_config_key_index(key), pinned);
    return collect_mesh_config_entries("node", baseline, roots,
                                       {row("r", "root-a", std::string(key), asked)}, kNow);
  };
  // Clamping follows polarity, not the size of the number. Asking 100 holders over a pinned 64
  // would add flow, so it falls back to 64, whereas summary-only may rise from 0 to 1 because that
  // reduces flow.
  const struct {
    const char* key;
    std::int64_t pinned, asked, effective;
    bool clamped;
  } cases[] = {
      // Summary-only is lower-means-more-flow: asking 1 over 0 relieves.
      {"backpressure.summary_only", 0, 1, 1, false},
      // A feature switch is higher-means-more-flow: asking 1 over 0 would expand.
      {"feature.av_streams", 0, 1, 0, true},
      {"redundancy.target_holders", 64, 100, 64, true},
  };
  for (const auto& c : cases) {
    // Naming root-a twice must not give it two answers; one entry in roots and one in per_root
    // show the duplicate was dropped.
    const MeshConfigFold fold = fold_of(c.key, c.pinned, c.asked, {"root-a", "root-a"});
    EXPECT_EQ(fold.roots, std::vector<std::string>{"root-a"}) << c.key;
    const MeshConfigSetting& s = setting(fold, c.key);
    ASSERT_EQ(s.per_root.size(), 1u) << c.key;
    // The value asked for is kept as it was even when clamped, so a reader can see both the
    // request and what came of it.
    EXPECT_EQ(s.per_root[0].asked, c.asked) << c.key;
    EXPECT_EQ(s.per_root[0].clamped, c.clamped) << c.key;
    EXPECT_EQ(s.effective, c.effective) << c.key;
    EXPECT_EQ(s.relieved, c.effective != c.pinned) << c.key;
    // A request that is clamped back to the baseline decides nothing, so no root is named as
    // decider.
    EXPECT_EQ(s.decided_by_root.has_value(), s.relieved) << c.key;
    EXPECT_EQ(s.clamped_roots.size(), c.clamped ? 1u : 0u) << c.key;
  }
}

TEST(MeshConfig, TheFirstRowCarryingTheDecidingIdNamesTheDecider) {
  // Two rows share an id; the first does not read as a mesh-config row, the second binds. The
  // decision's author, delegation and grounds come from the first row all the same.
  records::Attestation unreadable = row("dup", "root-a", "load.ceiling", 8);
  // The author differs from the one the helper derives from the id, so the two rows sharing "dup"
  // can be told apart in the result.
  unreadable.attesting_key_id = "first-author";
  unreadable.attestation_envelope =
      json::parse(R"({"dimension":"other","delegation_id":"deleg-first","grounds":""})");
  const records::Attestation binding = row("dup", "root-a", "load.ceiling", 8);
  // The order of the rows matters here: the decider's details are looked up by id and the first
  // match is taken, while the value 8 comes from the second row.
  const MeshConfigFold fold =
      collect_mesh_config_entries("node", {}, {"root-a"}, {unreadable, binding}, kNow);
  const MeshConfigSetting& s = setting(fold, "load.ceiling");
  EXPECT_EQ(s.row_id, std::optional<std::string>("dup"));
  EXPECT_EQ(s.decided_by, std::optional<std::string>("first-author"));
  EXPECT_EQ(s.delegation_id, std::optional<std::string>("deleg-first"));
  EXPECT_FALSE(s.grounds);  // an empty text is no grounds
}

TEST(MeshConfig, TheFoldJsonKeepsItsOrderAndLeavesOutWhatIsAbsent) {
  // An hour and 120 milliseconds after noon, which the fold JSON writes as 13:00:00.120Z, ending
  // in Z where the row envelope has +00:00.
  const base::Instant until{kNow.seconds + 3600, 120'000'000};
  const MeshConfigFold fold = collect_mesh_config_entries(
      "node", {}, {"root-b", "root-a"},
      {row("r1", "root-a", "antientropy.round_secs", 120, -60, until),
       row("r2", "root-b", "antientropy.round_secs", 30)},
      kNow);
  // Parsing and writing again without sorting keeps the members in their order, so the texts below
  // pin that order too.
  const json::Value parsed = json::parse(mesh_config_fold_json(fold));
  EXPECT_EQ(json::write_compact(*parsed.find("roots")), R"(["root-a","root-b"])");
  EXPECT_EQ(parsed.find("unreadable_roots"), nullptr);
  const json::Array& settings = parsed.find("settings")->as_array();
  ASSERT_EQ(settings.size(), kMeshConfigKeys);
  // A setting that nobody decided has just these six members; the decision fields and the per-root
  // list are absent, not null or empty.
  EXPECT_EQ(json::write_compact(settings[0]),
            R"({"key":"redundancy.k_repair_symbols","polarity":"higher_means_more_flow","unit":"symbols","baseline":20,"effective":20,"relieved":false})");
  // Root-a's 120 relieves and decides; root-b's 30 is raised to 60 and listed as clamped. Row r2
  // has no expiry, so its entry has no expires_at.
  EXPECT_EQ(
      json::write_compact(settings[4]),
      R"({"key":"antientropy.round_secs","polarity":"lower_means_more_flow","unit":"seconds","baseline":60,"effective":120,"relieved":true,)"
      R"("decided_by_root":"root-a","row_id":"r1","decided_by":"author-of-r1","delegation_id":"deleg-1","form":"emergency","expires_at":"2026-06-01T13:00:00.120Z","grounds":"grounds",)"
      R"("per_root":[{"root_ref":"root-a","asked":120,"effective":120,"clamped":false,"row_id":"r1","form":"emergency","expires_at":"2026-06-01T13:00:00.120Z"},)"
      R"({"root_ref":"root-b","asked":30,"effective":60,"clamped":true,"row_id":"r2","form":"emergency"}],"clamped_roots":["root-b"]})");
  // The list is filled by hand on a copy of the fold, to show that the member appears once there
  // is something in it.
  MeshConfigFold unreadable = fold;
  unreadable.unreadable_roots = {"root-z"};
  EXPECT_EQ(json::write_compact(*json::parse(mesh_config_fold_json(unreadable)).find("unreadable_roots")),
            R"(["root-z"])");
}

TEST(MeshConfig, BaselinePinsClampAndReplace) {
  ConsentBaseline baseline;
  const auto ceiling = *mesh_config_key_index("load.ceiling");
  // A key without a pin reads as its default.
  EXPECT_EQ(baseline_value(baseline, ceiling), 64);
  // An oversized pin is not refused but brought down to the upper bound: 100000 reads back as
  // 4096.
  set_baseline_value(baseline, ceiling, 100000);
  EXPECT_EQ(baseline_value(baseline, ceiling), 4096);
  set_baseline_value(baseline, ceiling, 8);
  EXPECT_EQ(baseline_value(baseline, ceiling), 8);
  // Setting the same key again replaces its pin, so two calls leave one entry.
  EXPECT_EQ(baseline.pins.size(), 1u);
  EXPECT_FALSE(mesh_config_key_index("LOAD.CEILING"));
  // Index 15 still has a token and 16 has none; an index past the names gives an empty optional.
  EXPECT_EQ(mesh_config_refusal_token_name(15), std::optional<std::string_view>("expands_beyond_consent"));
  EXPECT_FALSE(mesh_config_refusal_token_name(16));
  // With no source to read from, the readings are marked unknown, so a missing reading cannot be
  // taken for a measured value.
  const auto readings = wired_readings(nullptr);
  EXPECT_TRUE(readings[0].unknown && readings[1].unknown && readings[2].unknown);
}

TEST(MeshConfig, TheTtlObjectCountsWholeSecondsLeft) {
  const auto text = [](const std::optional<base::Instant>& until) {
    return json::write_compact_sorted(ttl_object(until, kNow));
  };
  // An unbounded row has neither remaining_seconds nor expired, so a reader must check bounded
  // first.
  EXPECT_EQ(text(std::nullopt),
            R"({"bounded":false,"message":{"id":"mesh_config.ttl.unbounded","text":"This row carries no expiry. It applies until it is superseded."}})");
  const auto ttl = [](const base::Instant& until) { return ttl_object(until, kNow); };
  const json::Value running = ttl(at(90));
  EXPECT_EQ(running.find("remaining_seconds")->as_number().text, "90");
  EXPECT_FALSE(running.find("expired")->as_bool());
  // Time left is cut down to whole seconds and never goes below zero, and zero counts as expired.
  // Half a second left therefore reads as expired here, although the fold still lets such a row
  // bind; the two answers can differ during the last second.
  for (const base::Instant until : {at(0), base::Instant{kNow.seconds, 500'000'000}, at(-30)}) {
    const json::Value closed = ttl(until);
    EXPECT_EQ(closed.find("remaining_seconds")->as_number().text, "0");
    EXPECT_TRUE(closed.find("expired")->as_bool());
    EXPECT_EQ(closed.find("message")->find("id")->as_string(), "mesh_config.ttl.expired");
  }
}

}  // namespace
}  // namespace fenra::server::node::config_plane
