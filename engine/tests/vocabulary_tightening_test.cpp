// The vocabulary tightening run over a federation tier held by a directory double: it serves the
// tier in admission order, as the stores' feed does, and admits this node's writes at the next
// instant, so a second run sees what the first one wrote. Rows of this node are emitted through
// the node's own signer, so their envelopes carry the stamped members a real run meets.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/lens/lens_service_error.hpp"
#include "fenra/engine/maintenance/vocabulary.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::engine::maintenance {
namespace {

namespace json = base::json;
using federation::vocabulary::TighteningFamily;
using federation::vocabulary::VocabularyTightening;
using records::Attestation;

const base::Instant kT0 = base::parse_rfc3339_strict("2026-05-01T00:00:00Z");

base::Instant after(std::int64_t seconds) { return {kT0.seconds + seconds, 0}; }

// The members are mutable because the directory interface is const and the double has to record
// what passes through it. A write lands in the same list the scan reads, which is what lets a
// later run find the statements of an earlier one.
class Tier : public fenra::testing::UnscriptedDirectory {
 public:
  mutable std::vector<records::ServedAttestation> served;
  // Scan calls, including one that fails; a test reads it to tell a refusal before the scan from a
  // failure during it.
  mutable int pages = 0;
  // Accepted authored writes only. Rows placed by admit() alone and refused writes do not count.
  mutable int writes = 0;
  bool scan_fails = false;
  // A write this predicate names is refused, as the admission gate would refuse it.
  std::function<bool(const Attestation&)> refuse;

  void admit(Attestation row) const {
    // Taken before the append, so the first row gets second 0 and the third gets second 2.
    // Distinct, rising instants keep the feed order equal to the order in which a test adds its
    // rows.
    const base::Instant at = after(static_cast<std::int64_t>(served.size()));
    served.push_back({std::move(row), at});
  }

  std::vector<Attestation> written_since(std::size_t first) const {
    std::vector<Attestation> out;
    for (std::size_t i = first; i < served.size(); ++i) out.push_back(served[i].attestation);
    return out;
  }

  records::AttestationOutcome put_attestation_authored(
      const records::SignedAttestation& signed_row) const override {
    // The refusal comes before the count and the append, so a refused write leaves no mark on the
    // tier. An empty predicate refuses nothing.
    if (refuse && refuse(signed_row.attestation))
      throw records::FederationError::invalid_argument("refused by the gate");
    ++writes;
    admit(signed_row.attestation);
    return records::AttestationOutcome::Inserted;
  }

  std::vector<records::ServedAttestation> list_attestations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    ++pages;
    if (scan_fails) throw records::FederationError::backend("list_attestations_since: disk gone");
    std::vector<records::ServedAttestation> sorted = served;
    const auto key = [](const records::ServedAttestation& s) {
      return std::make_pair(s.admitted_at, s.attestation.attestation_id);
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const auto& a, const auto& b) { return key(a) < key(b); });
    std::vector<records::ServedAttestation> page;
    for (const records::ServedAttestation& s : sorted) {
      // Strictly greater, so the row the cursor names is not served twice. With rows at seconds 0,
      // 1 and 2 and a limit of 2, the first page holds 0 and 1, and a cursor at 1 yields only 2.
      if (since && !(key(s) > *since)) continue;
      if (page.size() == limit) break;
      page.push_back(s);
    }
    return page;
  }
};

VocabularyTightening wrap_target() {
  VocabularyTightening t;
  t.tightening_id = "wire-2.4.1";
  t.citation = "key-wrap names use underscores";
  t.family = {TighteningFamily::Kind::Prefix, "key_grant:"};
  t.field_path = "payload.wrap_algorithm";
  t.non_conformant = "x25519-hkdf-sha256";
  t.conformant = "x25519_hkdf_sha256";
  return t;
}

// The algorithm is inserted without escaping, so it must not hold quotes or backslashes.
// wrapped_key is a neighbour that a tightening has to leave alone.
std::string grant_envelope(std::string_view algorithm) {
  return R"({"dimension":"key_grant:v1","payload":{"wrap_algorithm":")" + std::string(algorithm) +
         R"(","wrapped_key":"AAAA"}})";
}

class Tightening : public ::testing::Test {
 protected:
  Tightening() {
    services_.directory = tier_;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    // Fixed at one hour after the first admission. The largest test puts 2000 entries in the tier,
    // up to second 1999, so the run's time stays later than the admissions it scans.
    services_.clock = [] { return after(3600); };
  }

  // Derived from the signers in services_, so it is the same id that a run reports as
  // attester_key_id.
  std::string node_key() const { return federation_key_id_of(services_); }

  // A row of this node, signed and admitted.
  std::string own_row(const std::string& type, const std::string& envelope,
                      std::string cohort = "federation",
                      std::optional<std::string> subject = std::nullopt) {
    EmitAttestationInput input =
        emit_input(type, parse_envelope_core(json::parse(envelope)), std::move(cohort));
    input.attested_key_id = std::move(subject);
    // Emission ends in the tier's own authored write, so it adds to writes and is subject to
    // refuse. The result is the id of the new row.
    return emit_attestation_self(services_, std::move(input), {});
  }

  // A row admitted as it stands (another node's, or one no emission of this node would write).
  std::string raw_row(const std::string& id, const std::string& attester, const std::string& type,
                      const std::string& envelope, std::string tier = "federation") {
    // No signature, cohort or stamped members are set, and admit() bypasses both the refusal and
    // the write count. The attester also serves as the subject.
    Attestation row;
    row.attestation_id = id;
    row.attesting_key_id = attester;
    row.attested_key_id = attester;
    row.attestation_type = type;
    row.attestation_envelope = json::parse(envelope);
    row.tier = std::move(tier);
    tier_->admit(std::move(row));
    return id;
  }

  // Reads the report back from its JSON text, so the tests see the member order and number forms
  // that a caller gets.
  json::Value run(bool dry_run = false, const VocabularyTightening& target = wrap_target()) {
    return json::parse(tighten_vocabulary(services_, target, dry_run, {}));
  }

  std::shared_ptr<Tier> tier_ = std::make_shared<Tier>();
  test::Identity node_ = test::make_identity("node", 11);
  EngineServices services_;
};

// Keeps the order of members instead of sorting them, so the expected strings also pin that order.
// Counts are compared through it as text, such as "7".
std::string text(const json::Value& value) { return json::write_compact(value); }

// Throws instead of returning null, so a missing member fails the test by name and not by a bad
// read. The result refers into value, which must outlive it.
const json::Value& at(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find(key);
  if (found == nullptr) throw std::logic_error("no member " + std::string(key));
  return *found;
}

// Each case must fail with its own message, and the page count tells whether the tier was touched.
// The first three are refused at 0 pages, the last after the one scan call that throws.
TEST_F(Tightening, RefusesBeforeScanningAndReportsAFailedScan) {
  // No hybrid identity, and a composed signer from which no key id derives.
  EngineServices wrong_key = services_;
  wrong_key.local_signer = nullptr;
  wrong_key.classical_signer = std::make_shared<test::WrongLengthSigner>(node_.classical);
  VocabularyTightening same = wrap_target();
  same.conformant = same.non_conformant;
  VocabularyTightening two_dots = wrap_target();
  two_dots.field_path = "payload..wrap_algorithm";

  struct Case {
    std::string name;
    const EngineServices* services;
    VocabularyTightening target;
    bool scan_fails;
    std::string code;
    std::string prefix;
    // The text between prefix and suffix is left open, such as the reason no key id derives. An
    // empty suffix matches any message.
    std::string suffix;
    int pages;
  };
  const std::vector<Case> cases = {
      {"no node key", &wrong_key, wrap_target(), false, "maintenance_backend",
       "backend: tighten_vocabulary derive attester key_id: ",
       " \u2014 a tightening emits SIGNED replacement rows, so it needs the node's own hybrid "
       "signer",
       0},
      {"same value", &services_, same, false, "maintenance_invalid_argument",
       "invalid argument: non_conformant and conformant are the same value "
       "\"x25519-hkdf-sha256\"",
       "with a copy of itself", 0},
      {"empty segment", &services_, two_dots, false, "maintenance_invalid_argument",
       "invalid argument: field_path \"payload..wrap_algorithm\" has an empty segment", "", 0},
      {"scan failure", &services_, wrap_target(), true, "maintenance_backend",
       "backend: vocabulary tightening scan: ", "list_attestations_since: disk gone", 1},
  };
  for (const Case& c : cases) {
    tier_->pages = 0;
    tier_->scan_fails = c.scan_fails;
    try {
      tighten_vocabulary(*c.services, c.target, false, {});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const lens::LensServiceError& error) {
      const std::string what = error.what();
      EXPECT_EQ(error.code(), c.code) << c.name;
      EXPECT_TRUE(what.starts_with(c.prefix)) << c.name << ": " << what;
      EXPECT_TRUE(what.ends_with(c.suffix)) << c.name << ": " << what;
    }
    EXPECT_EQ(tier_->pages, c.pages) << c.name;
  }
}

// Seven rows are planted and four hold the old value inside the family: one is superseded and
// three are skipped, each for a reason of its own. The two counts add up to matched, while the
// three other rows are only examined.
TEST_F(Tightening, SupersedesOwnRowsAndClassifiesEveryOtherMatch) {
  const std::string own = node_key();
  const std::string retired =
      own_row("key_grant:wrap", grant_envelope("x25519-hkdf-sha256"), "community", "member-1");
  own_row("key_grant:wrap", grant_envelope("x25519_hkdf_sha256"));  // already conformant
  // The value is compared whole: hyphen and underscore mixed is not taken for the old name.
  own_row("key_grant:wrap", grant_envelope("x25519-hkdf_sha256"));  // another value
  own_row("scores", grant_envelope("x25519-hkdf-sha256"));          // outside the family
  // These three carry the old value but cannot be tightened: another attester, another tier, and
  // an asserted_at of 5 where a string is expected. The last one still counts as matched, so the
  // match does not depend on an envelope the core parser accepts.
  const std::string foreign =
      raw_row("f-1", "peer-abc", "key_grant:wrap", grant_envelope("x25519-hkdf-sha256"));
  const std::string local =
      raw_row("l-1", own, "key_grant:wrap", grant_envelope("x25519-hkdf-sha256"), "local");
  const std::string unreadable =
      raw_row("u-1", own, "key_grant:wrap",
              R"({"asserted_at":5,"payload":{"wrap_algorithm":"x25519-hkdf-sha256"}})");
  const std::size_t before = tier_->served.size();

  const json::Value report = run();

  std::vector<std::string> keys;
  for (const auto& [key, value] : report.as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "tightening_id", "citation", "family", "field_path", "non_conformant",
                      "conformant", "attester_key_id", "dry_run", "examined", "matched",
                      "superseded", "replacements_emitted", "skipped", "skipped_by_reason",
                      "actions", "scan_complete", "started_at", "elapsed_ms"}));
  EXPECT_EQ(at(report, "family").as_string(), "prefix:key_grant:");
  EXPECT_EQ(at(report, "attester_key_id").as_string(), own);
  EXPECT_EQ(at(report, "started_at").as_string(), base::format_rfc3339(after(3600)));
  EXPECT_EQ(text(at(report, "examined")), "7");
  EXPECT_EQ(text(at(report, "matched")), "4");
  EXPECT_EQ(text(at(report, "superseded")), "1");
  EXPECT_EQ(text(at(report, "replacements_emitted")), "1");
  EXPECT_EQ(text(at(report, "skipped")), "3");
  EXPECT_EQ(text(at(report, "skipped_by_reason")),
            R"({"envelope_not_tightenable":1,"foreign_attester":1,"non_federation_tier":1})");
  EXPECT_TRUE(at(report, "scan_complete").as_bool());

  const std::vector<Attestation> written = tier_->written_since(before);
  // One replacement and one statement. The replacement comes first, since the statement has to
  // name its id.
  ASSERT_EQ(written.size(), 2u);
  const Attestation& replacement = written[0];
  const Attestation& composer = written[1];

  const json::Array& actions = at(report, "actions").as_array();
  ASSERT_EQ(actions.size(), 4u);
  const std::vector<std::string> expected = {
      R"({"attestation_id":")" + retired +
          R"(","attestation_type":"key_grant:wrap","outcome":{"superseded":{)"
          R"("replacement_attestation_id":")" +
          replacement.attestation_id + R"(","supersedes_attestation_id":")" +
          composer.attestation_id + R"(","resumed":false}}})",
      R"({"attestation_id":"f-1","attestation_type":"key_grant:wrap","outcome":{"skipped":{)"
      R"("reason":"foreign_attester","detail":"attested by \"peer-abc\"; this node signs as \")" +
          own + R"(\""}}})",
      R"({"attestation_id":"l-1","attestation_type":"key_grant:wrap","outcome":{"skipped":{)"
      R"("reason":"non_federation_tier","detail":"tier=\"local\""}}})",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(text(actions[i]), expected[i]) << i;
  const json::Value& unreadable_outcome = at(at(actions[3], "outcome"), "skipped");
  EXPECT_EQ(at(actions[3], "attestation_id").as_string(), unreadable);
  EXPECT_EQ(at(unreadable_outcome, "reason").as_string(), "envelope_not_tightenable");
  EXPECT_EQ(at(unreadable_outcome, "detail").as_string(),
            "invalid argument: envelope parse: invalid type: integer `5`, expected a string");

  // The replacement: the retired row, freshly signed, with only the value changed.
  const Attestation& old = tier_->served[0].attestation;
  EXPECT_EQ(replacement.attesting_key_id, own);
  EXPECT_EQ(replacement.attested_key_id, "member-1");
  EXPECT_EQ(replacement.attestation_type, "key_grant:wrap");
  EXPECT_EQ(replacement.cohort_scope, "community");
  // The assertion time is carried over from the retired row, but the signature is not: the
  // envelope has changed.
  EXPECT_EQ(replacement.asserted_at, old.asserted_at);
  EXPECT_NE(replacement.scrub_signature_classical, old.scrub_signature_classical);
  EXPECT_EQ(text(at(replacement.attestation_envelope, "payload")),
            R"({"wrap_algorithm":"x25519_hkdf_sha256","wrapped_key":"AAAA"})");
  // The stamped row member is made afresh; copied from the retired envelope, it would name the old
  // id.
  EXPECT_EQ(at(at(replacement.attestation_envelope, "row"), "attestation_id").as_string(),
            replacement.attestation_id);

  // The composer names the old row and its replacement.
  EXPECT_EQ(composer.attestation_type, "supersedes");
  // The statement goes out at federation scope even though the retired row was scoped to the
  // community.
  EXPECT_EQ(composer.cohort_scope, "federation");
  const json::Value& e = composer.attestation_envelope;
  EXPECT_EQ(at(e, "references_attestation_id").as_string(), retired);
  EXPECT_EQ(at(e, "replacement_attestation_id").as_string(), replacement.attestation_id);
  EXPECT_EQ(at(e, "withdrawal_reason").as_string(),
            "vocabulary tightening wire-2.4.1 (key-wrap names use underscores): "
            "\"x25519-hkdf-sha256\" is non-conformant at payload.wrap_algorithm");
  EXPECT_EQ(at(e, "tightened_from").as_string(), "x25519-hkdf-sha256");
  EXPECT_EQ(at(e, "tightened_to").as_string(), "x25519_hkdf_sha256");
  EXPECT_EQ(at(e, "tightened_field_path").as_string(), "payload.wrap_algorithm");
  EXPECT_EQ(at(e, "vocabulary_tightening_id").as_string(), "wire-2.4.1");
  EXPECT_EQ(at(e, "vocabulary_tightening_citation").as_string(), "key-wrap names use underscores");

  // The same target again: the row is retired, nothing is written.
  const int writes = tier_->writes;
  const json::Value again = run();
  // The retired row still matches, as it keeps its old value, and is recognised by the statement
  // that references it. The replacement holds the new value, and the statement's type lies outside
  // the key_grant: family, so neither matches.
  EXPECT_EQ(tier_->writes, writes);
  EXPECT_EQ(text(at(again, "superseded")), "0");
  EXPECT_EQ(text(at(again, "replacements_emitted")), "0");
  EXPECT_EQ(text(at(at(again, "actions").as_array()[0], "outcome")),
            R"({"skipped":{"reason":"already_retired","detail":null}})");
}

// A dry run goes as far as the plan: rows it would supersede are reported as planned and count as
// neither superseded nor skipped, so here 3 matched is 2 planned plus 1 skipped.
TEST_F(Tightening, ADryRunPlansAndWritesNothing) {
  VocabularyTightening any = wrap_target();
  any.family = {TighteningFamily::Kind::Any, ""};
  const std::string a = own_row("key_grant:wrap", grant_envelope("x25519-hkdf-sha256"));
  const std::string b = own_row("scores", grant_envelope("x25519-hkdf-sha256"));
  raw_row("s-1", node_key(), "withdraws", grant_envelope("x25519-hkdf-sha256"));
  const int writes = tier_->writes;
  const json::Value report = run(true, any);
  EXPECT_EQ(tier_->writes, writes);
  EXPECT_TRUE(at(report, "dry_run").as_bool());
  EXPECT_EQ(at(report, "family").as_string(), "any");
  EXPECT_EQ(text(at(report, "matched")), "3");
  EXPECT_EQ(text(at(report, "superseded")), "0");
  EXPECT_EQ(text(at(report, "replacements_emitted")), "0");
  EXPECT_EQ(text(at(report, "skipped_by_reason")), R"({"structural_composer":1})");
  // A planned outcome is a bare string without ids, since no row was made that could have one.
  EXPECT_EQ(text(at(report, "actions")),
            R"([{"attestation_id":")" + a +
                R"(","attestation_type":"key_grant:wrap","outcome":"planned"},)"
                R"({"attestation_id":")" +
                b +
                R"(","attestation_type":"scores","outcome":"planned"},)"
                R"({"attestation_id":"s-1","attestation_type":"withdraws","outcome":{"skipped":)"
                R"({"reason":"structural_composer","detail":null}}}])");
}

// A run can stop between the two writes of a row. The replacement is then in the tier with nothing
// to retire the old row, and the next run has to find it and write only the statement.
TEST_F(Tightening, AnInterruptedRunIsResumedWithoutASecondReplacement) {
  const std::string retired = own_row("key_grant:wrap", grant_envelope("x25519-hkdf-sha256"));
  // The v2 dimension sets this row apart, so the predicates can refuse its replacement alone.
  const std::string refused =
      own_row("key_grant:wrap",
              R"({"dimension":"key_grant:v2","payload":{"wrap_algorithm":"x25519-hkdf-sha256"}})");
  // The gate refuses every composer, and the replacement of the second row.
  tier_->refuse = [](const Attestation& row) {
    // Set after the rows are planted, since their emission passes the same gate. The type is
    // tested first: at() throws where a dimension is missing, and for a statement the envelope is
    // then never looked at.
    return row.attestation_type == "supersedes" ||
           at(row.attestation_envelope, "dimension").as_string() == "key_grant:v2";
  };
  const std::size_t before = tier_->served.size();
  const json::Value first = run();
  // The first row got its replacement but not its statement, so it counts as emitted and not as
  // superseded. The second lost its replacement, and no statement was tried for it.
  EXPECT_EQ(text(at(first, "replacements_emitted")), "1");
  EXPECT_EQ(text(at(first, "superseded")), "0");
  EXPECT_EQ(text(at(first, "skipped_by_reason")),
            R"({"replacement_refused":1,"supersede_refused":1})");
  const json::Array& first_actions = at(first, "actions").as_array();
  EXPECT_EQ(text(at(first_actions[0], "outcome")),
            R"({"skipped":{"reason":"supersede_refused","detail":"invalid argument: refused by )"
            R"(the gate"}})");
  EXPECT_EQ(at(first_actions[1], "attestation_id").as_string(), refused);
  EXPECT_EQ(at(at(at(first_actions[1], "outcome"), "skipped"), "reason").as_string(),
            "replacement_refused");
  const std::vector<Attestation> kept = tier_->written_since(before);
  ASSERT_EQ(kept.size(), 1u);  // the replacement stays

  // Statements may pass now, but the second row's replacement is still refused, so one
  // supersession is the most this run can reach.
  tier_->refuse = [](const Attestation& row) {
    return row.attestation_type != "supersedes" &&
           at(row.attestation_envelope, "dimension").as_string() == "key_grant:v2";
  };
  const json::Value second = run();
  EXPECT_EQ(text(at(second, "replacements_emitted")), "0");
  EXPECT_EQ(text(at(second, "superseded")), "1");
  const json::Value& resumed = at(at(at(second, "actions").as_array()[0], "outcome"), "superseded");
  // The same id as before shows that the earlier replacement was taken up; resumed is true here
  // and false when both writes happen in one run.
  EXPECT_EQ(at(resumed, "replacement_attestation_id").as_string(), kept[0].attestation_id);
  EXPECT_TRUE(at(resumed, "resumed").as_bool());
  const std::vector<Attestation> now = tier_->written_since(before);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].attestation_type, "supersedes");
  EXPECT_EQ(at(now[1].attestation_envelope, "references_attestation_id").as_string(), retired);
}

TEST_F(Tightening, AFullPageTakesASecondPageAndANoMatchRunStillReports) {
  // 2000 feed entries: 1999 rows and one of them served again at a later admission, as a
  // re-sealed row is. The full page asks for a second one, which comes back empty.
  for (int i = 0; i < 1999; ++i) {
    raw_row("r-" + std::to_string(i), "peer-abc", "scores", R"({"dimension":"scores:v1"})");
  }
  // The argument is copied before admit() appends, so growing the vector cannot invalidate the row
  // being added. The copy keeps its id and gets second 1999.
  tier_->admit(tier_->served[7].attestation);
  const json::Value report = run();
  // A page as long as the limit does not tell whether more follows, so the scan has to ask again.
  EXPECT_EQ(tier_->pages, 2);
  // Counted by id: the 2000 entries hold 1999 different rows.
  EXPECT_EQ(text(at(report, "examined")), "1999");
  EXPECT_EQ(text(at(report, "matched")), "0");
  EXPECT_EQ(text(at(report, "skipped_by_reason")), "{}");
  EXPECT_EQ(text(at(report, "actions")), "[]");
  EXPECT_TRUE(at(report, "scan_complete").as_bool());
  EXPECT_EQ(tier_->writes, 0);
}

// Over the memory store, through its admission gate: the replacement and the statement a run
// writes are admitted, and the second run finds the row retired.
TEST(TighteningOverTheMemoryStore, ReplacementAndStatementPassTheGate) {
  auto backend = std::make_shared<store::memory::MemoryBackend>();
  const test::Identity node = test::make_identity("node", 13);
  EngineServices services;
  services.directory = store::memory::MemoryDirectory::create(backend);
  services.local_signer = node.local;
  services.classical_signer = node.classical;
  services.clock = [] { return after(60); };
  // Registers the node's key before the first emission, and the callback hands the derived id to
  // the backend.
  register_self_federation_key(services,
                               [&](const std::string& key_id) { backend->set_node_key_id(key_id); },
                               {.identity_type = "node",
                                .identity_ref = "ref:node",
                                .valid_until = std::nullopt,
                                .registration_envelope = std::nullopt,
                                .roles = {}});
  const std::string retired = emit_attestation_self(
      services,
      emit_input(
          "scores",
          parse_envelope_core(json::parse(
              R"({"dimension":"scores:v1","payload":{"wrap_algorithm":"x25519-hkdf-sha256"}})")),
          "federation"),
      {});

  VocabularyTightening target = wrap_target();
  // Exact takes only the type "scores", so the statement that the run writes is not a match later.
  target.family = {TighteningFamily::Kind::Exact, "scores"};
  const json::Value first = json::parse(tighten_vocabulary(services, target, false, {}));
  EXPECT_EQ(text(at(first, "skipped_by_reason")), "{}") << text(first);
  EXPECT_EQ(text(at(first, "superseded")), "1");
  const json::Value& done = at(at(at(first, "actions").as_array().at(0), "outcome"), "superseded");
  // Read back from the store and not taken from the report, so the test proves that the row was
  // admitted.
  const std::optional<Attestation> replacement =
      services.directory->get_attestation(at(done, "replacement_attestation_id").as_string());
  ASSERT_TRUE(replacement.has_value());
  EXPECT_EQ(text(at(replacement->attestation_envelope, "payload")),
            R"({"wrap_algorithm":"x25519_hkdf_sha256"})");
  const std::optional<Attestation> composer =
      services.directory->get_attestation(at(done, "supersedes_attestation_id").as_string());
  ASSERT_TRUE(composer.has_value());
  EXPECT_EQ(at(composer->attestation_envelope, "references_attestation_id").as_string(), retired);

  const json::Value second = json::parse(tighten_vocabulary(services, target, false, {}));
  // The old row, its replacement and the statement. Only the old row both has the type and holds
  // the old value, so one skip is reported.
  EXPECT_EQ(text(at(second, "examined")), "3");
  EXPECT_EQ(text(at(second, "skipped_by_reason")), R"({"already_retired":1})");
}

}  // namespace
}  // namespace fenra::engine::maintenance
