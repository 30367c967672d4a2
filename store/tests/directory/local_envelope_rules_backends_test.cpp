// The envelope rules every backend's local-tier write applies, one case table run on memory,
// SQLite and PostgreSQL: the trace:* rule, the media Source struct and the consent scope
// tokens. A refused row leaves nothing stored, and the directory goes on taking writes. Each
// table runs twice: one write per case, then all its cases as one batch of the batched write,
// whose outcome for each case is the single write's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "store/tests/directory_backends_fixture.hpp"
#include "fenra/base/json/canonical.hpp"
#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::store::test {
namespace {

// The tests supply a table and the single error kind its refused cases share, and run compares the
// store's answers with it. input_of turns one table row into an input and advances written_, so
// the order of its calls decides the row ids. A refusal arrives as a thrown FederationError from
// the single write and as a returned one from the batch, and both are held to the same text. Tests
// that need more than a table call the directory directly.
template <typename Store>
class LocalEnvelopeRulesOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the puts below would still run on a backend that was not set up.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // k-a attests every row written in these tests. k-b is needed only as a subject that differs
    // from the attester.
    put(this->dir(), admissible("k-a"));
    put(this->dir(), admissible("k-b"));
  }

  // An aggregate filled by position, with type last so that most rows can leave it out. The const
  // char* members are borrowed: a text built at run time has to outlive the call to run.
  struct Case {
    const char* name;
    const char* dimension;
    std::vector<std::string> subjects;
    std::string members;  // the envelope's other members, as a JSON object
    const char* refusal;  // the whole refusal text; null: admitted
    const char* type = "self_report";
  };

  // Writes each case as a fresh local row of k-a; a refused one must leave no row behind. Then
  // the same cases under fresh ids as one batch: each outcome is the single write's.
  void run(const std::vector<Case>& cases, std::string_view kind_token) {
    std::vector<records::LocalAttestationInput> batch;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      records::LocalAttestationInput in = input_of(c);
      try {
        this->dir().attestation_insert_local(in);
        EXPECT_EQ(c.refusal, nullptr) << "admitted";
      } catch (const records::FederationError& error) {
        // This has to be an ASSERT: the comparison below reads refusal as a C string, which a null
        // pointer would break. It also ends run, so the batch half is not tried after an
        // unexpected refusal.
        ASSERT_NE(c.refusal, nullptr) << error.what();
        EXPECT_EQ(error.kind_token(), kind_token);
        EXPECT_EQ(std::string(error.what()), c.refusal);
      }
      // Read back on both paths: it catches a write that throws after storing the row as well as
      // one that returns without storing it.
      EXPECT_EQ(this->dir().get_attestation(*in.attestation_id).has_value(), c.refusal == nullptr);
      // input_of is called a second time because the id of `in` may already be stored. The first
      // case thus writes row-1 singly and row-2 in the batch, the second case row-3 and row-4.
      batch.push_back(input_of(c));
    }

    // Refused and admitted rows go in together, so a refusal in the middle must neither undo its
    // neighbours nor stop the ones after it.
    const std::vector<LocalWriteOutcome> outcomes = this->store_.insert_local_batch(batch);
    // Outcomes are matched to cases by position, so a different count would make the loop below
    // read past the end of one of them.
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string("batch: ") + c.name);
      if (const auto* error = std::get_if<records::FederationError>(&outcomes[i])) {
        ASSERT_NE(c.refusal, nullptr) << error->what();
        EXPECT_EQ(error->kind_token(), kind_token);
        EXPECT_EQ(std::string(error->what()), c.refusal);
      } else {
        EXPECT_EQ(c.refusal, nullptr) << "refused";
        // An admitted outcome holds the id of the stored row. Comparing it with the input's own id
        // also shows that the outcomes are in input order.
        EXPECT_EQ(std::get<std::string>(outcomes[i]), *batch[i].attestation_id);
      }
      EXPECT_EQ(this->dir().get_attestation(*batch[i].attestation_id).has_value(),
                c.refusal == nullptr);
    }
  }

  // A fresh local row of k-a for the case.
  records::LocalAttestationInput input_of(const Case& c) {
    records::LocalAttestationInput in;
    in.attestation_id = "row-" + std::to_string(++written_);
    in.attesting_key_id = "k-a";
    in.attestation_type = c.type;
    in.attestation_envelope.dimension = c.dimension;
    in.subject_key_ids = c.subjects;
    // The text must be a JSON object. The parsed value has a name so that it lives through the
    // whole loop; a temporary inside the range expression could be gone before the first member is
    // read.
    const base::json::Value members = base::json::parse(c.members);
    for (const auto& [key, value] : members.as_object().members()) {
      if (key == "media") {
        // The value is passed on whatever its JSON type, so null and a plain string reach the
        // media rule unchanged.
        in.attestation_envelope.media = value;
      } else if (key == "scope" && value.is_string()) {
        in.attestation_envelope.scope = value.as_string();
      } else if (key == "scope") {
        // A scope that is not a string is read as an array of strings, the other form the
        // envelope's scope field takes.
        std::vector<std::string> words;
        for (const base::json::Value& word : value.as_array()) words.push_back(word.as_string());
        in.attestation_envelope.scope = words;
      } else {
        // Members without a branch above, such as trace_id, manifest and evidence_refs, travel in
        // extra under their own names.
        in.attestation_envelope.extra[key] = value;
      }
    }
    return in;
  }

  int written_ = 0;  // rows offered so far: each case writes a fresh id
};
TYPED_TEST_SUITE(LocalEnvelopeRulesOnEveryBackend, AllBackends);

// A baked genesis delegation id belongs to the seed install: a local write under it is refused
// before anything is stored, whoever signs it, and the same row under another id is taken.
TYPED_TEST(LocalEnvelopeRulesOnEveryBackend, BakedGenesisIdsAreNeverTakenLocally) {
  // Static, so the documents are built once for each backend's instantiation of this test and
  // outlive the seed object. The seed is never read again, but it has a name so that it stays
  // alive around both inserts.
  static const federation::genesis::test::SeedDocuments docs;
  const federation::accord::ScopedAccordSeed seed(docs.accord_holder_seed_json(),
                                                  docs.canonical_seed_json());
  // Only the id changes between the two inserts below, so nothing else in the row can explain why
  // the first is refused and the second taken.
  records::LocalAttestationInput in;
  in.attestation_id = "genesis-charter";
  in.attesting_key_id = "k-a";
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = "mood";
  try {
    this->dir().attestation_insert_local(in);
    ADD_FAILURE() << "admitted";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_genesis_attestation_reserved");
    EXPECT_THAT(error.what(), ::testing::HasSubstr("this one's tier is self — the genesis "
                                                   "delegation plane is federation-tier"));
  }
  EXPECT_FALSE(this->dir().get_attestation("genesis-charter").has_value());
  in.attestation_id = "row-genesis-free";
  this->dir().attestation_insert_local(in);
  EXPECT_TRUE(this->dir().get_attestation("row-genesis-free").has_value());
}

// A trace:* row is self-emitted and carries its trace inline or as a manifest.
TYPED_TEST(LocalEnvelopeRulesOnEveryBackend, TraceDimensionsMustBeSelfEmittedAndCarryOneTraceForm) {
  using Case = typename TestFixture::Case;
  // A well-formed hash, 64 lowercase hex digits, so that a manifest case fails only through the
  // member it swaps.
  const std::string hash = "sha256:" + std::string(64, 'a');
  // The manifest envelope, with one member's value swapped ("" swaps none).
  const auto manifest_with = [&](std::string_view member, std::string_view value) {
    // `value` is raw JSON text: a string has to bring its own quotes, and a number keeps its
    // spelling. manifest_with("byte_len", "12.0") therefore yields "byte_len":12.0 beside three
    // valid members, where a numeric parameter would have lost the fraction.
    std::string schema = "\"schema\":\"trace_manifest:v1\"";
    std::string content = "\"content_hash\":\"" + hash + "\"";
    std::string bytes = "\"byte_len\":12";
    std::string count = "\"component_count\":3";
    // Built even when nothing is swapped; an empty name then matches none of the four tests below
    // and the text is dropped.
    const std::string replaced =
        std::string("\"") + std::string(member) + "\":" + std::string(value);
    if (member == "schema") schema = replaced;
    if (member == "content_hash") content = replaced;
    if (member == "byte_len") bytes = replaced;
    if (member == "component_count") count = replaced;
    // The raw string opens two objects, the envelope and the manifest, and the two braces at the
    // end close them.
    return std::string(R"({"trace_id":"t1","agent_id_hash":"h1","manifest":{)") + schema + "," +
           content + "," + bytes + "," + count + "}}";
  };
  const char* kInline = R"({"trace_id":"t1","agent_id_hash":"h1","trace":{}})";
  // The prefix is matched with its case, so Trace:x escapes the rule. Which form a row has is
  // decided by presence: a null trace counts as the inline form, and two forms are refused before
  // the empty manifest is looked at. byte_len must be above zero while component_count may be
  // zero. Numbers are judged by spelling too, so 12.0 and 1e1 fail although their values are
  // whole, and 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds.
  const std::vector<Case> cases = {
      {"another family", "Trace:x", {}, "{}", nullptr},
      {"inline form", "trace:reasoning", {"k-a"}, kInline, nullptr},
      {"manifest form", "trace:reasoning", {"k-a"}, manifest_with("", ""), nullptr},
      {"no components", "trace:r", {"k-a"}, manifest_with("component_count", "0"), nullptr},
      {"not self-emitted",
       "trace:r",
       {"k-b"},
       kInline,
       "trace:* is self-emitted: attesting_key_id k-a must appear in subject_key_ids (a trace "
       "records its own producer's reasoning)"},
      {"no subjects",
       "trace:r",
       {},
       kInline,
       "trace:* is self-emitted: attesting_key_id k-a must appear in subject_key_ids (a trace "
       "records its own producer's reasoning)"},
      {"no trace id",
       "trace:r",
       {"k-a"},
       R"({"agent_id_hash":"h1","trace":{}})",
       "trace:* envelope must carry non-empty string \"trace_id\""},
      {"empty agent",
       "trace:r",
       {"k-a"},
       R"({"trace_id":"t1","agent_id_hash":"","trace":{}})",
       "trace:* envelope must carry non-empty string \"agent_id_hash\""},
      {"both forms",
       "trace:r",
       {"k-a"},
       R"({"trace_id":"t1","agent_id_hash":"h1","trace":{},"manifest":{}})",
       "trace:* envelope must carry EXACTLY ONE of \"trace\" / \"manifest\", not both"},
      {"null trace",
       "trace:r",
       {"k-a"},
       R"({"trace_id":"t1","agent_id_hash":"h1","trace":null})",
       "trace:* inline form: \"trace\" must be an object"},
      {"neither form",
       "trace:r",
       {"k-a"},
       R"({"trace_id":"t1","agent_id_hash":"h1"})",
       "trace:* envelope must carry one of \"trace\" (inline) / \"manifest\""},
      {"manifest not an object",
       "trace:r",
       {"k-a"},
       R"({"trace_id":"t1","agent_id_hash":"h1","manifest":[]})",
       "trace:* manifest form: \"manifest\" must be an object"},
      {"wrong schema",
       "trace:r",
       {"k-a"},
       manifest_with("schema", "\"trace_manifest:v2\""),
       "trace:* manifest form: \"schema\" must be \"trace_manifest:v1\""},
      {"upper-case hash",
       "trace:r",
       {"k-a"},
       manifest_with("content_hash", "\"sha256:" + std::string(64, 'A') + "\""),
       "trace:* manifest form: \"content_hash\" must be \"sha256:\" + 64 lowercase hex (VR "
       "3.1.5 / VR 2.6.3)"},
      {"short hash",
       "trace:r",
       {"k-a"},
       manifest_with("content_hash", "\"sha256:abc\""),
       "trace:* manifest form: \"content_hash\" must be \"sha256:\" + 64 lowercase hex (VR "
       "3.1.5 / VR 2.6.3)"},
      {"zero bytes",
       "trace:r",
       {"k-a"},
       manifest_with("byte_len", "0"),
       "trace:* manifest form: \"byte_len\" must be a positive integer"},
      {"bytes written as a fraction",
       "trace:r",
       {"k-a"},
       manifest_with("byte_len", "12.0"),
       "trace:* manifest form: \"byte_len\" must be a positive integer"},
      {"bytes beyond 64 bits",
       "trace:r",
       {"k-a"},
       manifest_with("byte_len", "18446744073709551616"),
       "trace:* manifest form: \"byte_len\" must be a positive integer"},
      {"negative count",
       "trace:r",
       {"k-a"},
       manifest_with("component_count", "-3"),
       "trace:* manifest form: \"component_count\" must be an integer"},
      {"count with an exponent",
       "trace:r",
       {"k-a"},
       manifest_with("component_count", "1e1"),
       "trace:* manifest form: \"component_count\" must be an integer"},
  };
  // The table gives each reason after the rule's own prefix.
  std::vector<std::string> texts;
  std::vector<Case> full = cases;
  // The reserve is needed for correctness: each refusal points into an element of texts, and a
  // reallocation would leave the earlier pointers dangling. Room for all 20 cases is enough, since
  // only the 16 refused ones add a text.
  texts.reserve(full.size());
  for (Case& c : full) {
    // Null has to stay null, as it marks an admitted case, and it cannot be appended to a string.
    if (c.refusal == nullptr) continue;
    texts.push_back(std::string("trace:* dimension admission refused: ") + c.refusal);
    c.refusal = texts.back().c_str();
  }
  this->run(full, "federation_trace_dimension_invalid");
}

// A media Source struct must be closed, carry no render tier and describe a blob the row cites.
TYPED_TEST(LocalEnvelopeRulesOnEveryBackend, MediaSourceStructsAreCheckedBeforeAnythingIsStored) {
  using Case = typename TestFixture::Case;
  const std::string digest(64, 'c');
  const std::string cited = R"("evidence_refs":[")" + digest + R"("])";
  // The media object is left open on purpose. A case ends it with "}}", which also closes the
  // envelope, and can first append a member, as the render-bit case does with tier.
  const std::string media = R"("media":{"digest":")" + digest + R"(","size":1,"format":"image/png")";
  // A named string, because the table keeps only its c_str() and run reads that later.
  const std::string not_cited = "media source member `digest` refused: `" + digest +
                                "` is not an entry of `evidence_refs[]`: the struct describes "
                                "what the row cites, and a blob the row does not cite is a blob "
                                "no puller would fetch (VR 3.3.13: `evidence_refs[]` stays bare "
                                "sha256)";
  // A null media counts as none. The render-bit and mp4 cases both cite their blob, so the
  // citation check cannot be what refuses them; the mp4 case writes its own struct because its
  // format differs.
  const std::vector<Case> cases = {
      {"no media", "mood", {}, "{}", nullptr},
      {"null media", "mood", {}, R"({"media":null})", nullptr},
      {"a cited blob", "mood", {}, "{" + cited + "," + media + "}}", nullptr},
      {"an uncited blob", "mood", {}, "{" + media + "}}", not_cited.c_str()},
      {"a render bit", "mood", {}, "{" + cited + "," + media + R"(,"tier":"safe"}})",
       "media source member `tier` refused: a Source struct MUST NOT carry a safe / renderable / "
       "tier bit (VR 3.3.13): the render tier is receiver policy, computed from verified, sniffed "
       "bytes and never from a claim in the descriptor (VR 5.3.2.6)"},
      {"an mp4 without codec", "mood", {},
       "{" + cited + R"(,"media":{"digest":")" + digest + R"(","size":1,"format":"audio/mp4"}})",
       "media source member `codec` refused: required when format is `audio/mp4`: the container "
       "does not say what is inside it"},
      {"not an object", "mood", {}, R"({"media":"x"})",
       "media source member `media` refused: must be a JSON object (the VR 3.3.13 Source "
       "struct), got a string"},
  };
  this->run(cases, "federation_media_source_invalid");
}

// Every scope token of a consent-state row must parse: the grammar's refusals, the retention
// window's bounds, and rows the check does not read.
TYPED_TEST(LocalEnvelopeRulesOnEveryBackend, ConsentScopeTokensMustParse) {
  using Case = typename TestFixture::Case;
  const std::string grammar =
      " is outside the grammar (kind `[a-z][a-z0-9_]*`, sub-scope segments `[a-z0-9_-]+`)";
  const std::string cohorts =
      " is not a cohort scope (self / family / community / affiliations / species / biosphere / "
      "federation)";
  // This text and the reasons in the table start with a backtick because refusal leaves the quote
  // around the token open.
  const std::string window = "`: the `retain` kind takes `<n>d` or `<n>h` (a positive retention "
                             "window)";
  // The refusal of `token`, given the reason after "scope token `<token>`".
  std::deque<std::string> texts;  // stable addresses for the cases' texts
  // The token appears twice in the text: refusal("retain:0d", window) gives "consent scope token
  // `retain:0d` refused: scope token `retain:0d`: the `retain` kind takes" and so on. A deque's
  // push_back leaves existing elements in place, so pointers returned earlier stay valid.
  const auto refusal = [&](std::string token, std::string reason) {
    texts.push_back("consent scope token `" + token + "` refused: scope token `" + token + reason);
    return texts.back().c_str();
  };
  // The token goes into the JSON text unescaped, so it must not contain a quote or a backslash.
  const auto scoped = [](std::string token) { return R"({"scope":")" + token + R"("})"; };
  const char* granted = "consent:state:granted";
  // Leading zeros, a bare kind and an empty token are all admitted. The largest windows are the
  // last whole units whose milliseconds fit a signed 64-bit integer: 106751991167 days are
  // 9223372036828800000 ms, below 9223372036854775807, and one day more is above it. The same
  // holds for 2562047788015 hours.
  std::vector<Case> cases = {
      {"valid tokens", granted, {},
       R"({"scope":["share:cohort:family","retain:30d","retain:12h","analyze:capacity","share",)"
       R"("a_b:c-d","retain:007d","retain:106751991167d","retain:2562047788015h",""]})",
       nullptr},
      {"another dimension", "consent:granted", {}, R"({"scope":"Bad Token"})", nullptr},
  };
  // The expected texts also fix the order of the checks. retain:30D fails the grammar and
  // retain:5d: has an empty segment before the window is considered, while -5d fits the segment
  // grammar and is refused only as a window. Twenty nines exceed 64 bits and must be refused, not
  // wrapped round to a smaller count.
  const struct {
    const char* dimension;
    const char* token;
    std::string reason;
  } refused[] = {
      {"consent:state:", "Bad", "`: segment `Bad`" + grammar},
      {granted, "1abc", "`: segment `1abc`" + grammar},
      {granted, "bad token", "`: segment `bad token`" + grammar},
      {granted, "share:Cohort:family", "`: segment `Cohort`" + grammar},
      {granted, "retain:30D", "`: segment `30D`" + grammar},
      {granted, "share::family", "` has an empty segment"},
      {granted, ":x", "` has an empty segment"},
      {granted, "retain:5d:", "` has an empty segment"},
      {granted, "share:cohort:everyone", "`: `everyone`" + cohorts},
      {granted, "share:audience:family",
       "`: the `share` kind takes `cohort:<cohort_scope>` (an audience narrowing)"},
      {granted, "share:cohort",
       "`: the `share` kind takes `cohort:<cohort_scope>` (an audience narrowing)"},
      {granted, "analyze:a:b",
       "`: the `analyze` kind takes `<family>` (one dimension family, e.g. `capacity`)"},
      {"consent:state:revoked:v1", "retain:0d", window},
      {granted, "retain:d", window},
      {granted, "retain:5w", window},
      {granted, "retain:-5d", window},
      {granted, "retain:1d:2d", window},
      {granted, "retain:106751991168d", window},
      {granted, "retain:2562047788016h", window},
      {granted, "retain:99999999999999999999d", window},
  };
  // The token doubles as the case name. Growing `cases` moves the Case objects but not the texts
  // they point to, which are literals or elements of the deque.
  for (const auto& r : refused)
    cases.push_back({r.token, r.dimension, {}, scoped(r.token), refusal(r.token, r.reason)});
  // The first refused token of a list decides.
  cases.push_back({"a list", granted, {}, R"({"scope":["analyze","retain:0d","Bad"]})",
                   refusal("retain:0d", window)});
  this->run(cases, "federation_consent_scope_token_invalid");
}

// A local row's envelope is stored in the form whose text is its canonical bytes, whatever
// number spelling or member order it came with, so the stored column hashes to its content.
TYPED_TEST(LocalEnvelopeRulesOnEveryBackend, TheStoredEnvelopeIsItsCanonicalForm) {
  records::LocalAttestationInput in;
  in.attestation_id = "row-stable";
  in.attesting_key_id = "k-a";
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = "mood";
  // Both the numbers and the member order differ from the canonical form: 2.50 becomes 2.5, 1e2
  // becomes 100, x moves before y, and 1.0 under alpha becomes 1.
  in.attestation_envelope.extra["zeta"] = base::json::parse(R"({"y":2.50,"x":1e2})");
  in.attestation_envelope.extra["alpha"] = base::json::parse("1.0");
  this->dir().attestation_insert_local(in);

  const std::optional<records::Attestation> stored = this->dir().get_attestation("row-stable");
  ASSERT_TRUE(stored);
  const std::string text = base::json::write_compact(stored->attestation_envelope);
  // The compact text equals the canonical bytes only if the value read back is already in
  // canonical form, which is what is being tested.
  EXPECT_EQ(text, base::json::jcs_canonical_bytes(stored->attestation_envelope));
  // The comma after the 1 matters: without it, a stored 1.0 would match as well.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("alpha":1,)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("zeta":{"x":100,"y":2.5})"));
  // The hash is recomputed from the record as read back, so an envelope altered after hashing
  // would show up here.
  EXPECT_EQ(stored->persist_row_hash, codecs::attestation_row_hash(*stored));
}

// A local "scores" row meets the scores dimension gate with its attester's identity type: the
// dimension is judged as written, never repaired.
TYPED_TEST(LocalEnvelopeRulesOnEveryBackend, ScoresRowsPassTheDimensionGate) {
  using Case = typename TestFixture::Case;
  // The second and third cases share the dimension trust:charter and differ only in type, which
  // shows that the gate depends on the type scores. The blank case is reported with an empty
  // dimension in its text, and Harmony keeps its capital.
  const std::vector<Case> rejected = {
      {"versioned", "trust:charter:v1", {}, "{}", nullptr, "scores"},
      {"a self-report type is not gated", "trust:charter", {}, "{}", nullptr},
      {"no version", "trust:charter", {}, "{}",
       "dimension rejected by admission policy: missing_version_segment "
       "(dimension=\"trust:charter\")",
       "scores"},
      {"a charged stem", "trust:Harmony:v1", {}, "{}",
       "dimension rejected by admission policy: morally_charged_stem "
       "(dimension=\"trust:Harmony:v1\")",
       "scores"},
      {"blank", " \t", {}, "{}",
       "dimension rejected by admission policy: empty_or_missing_dimension (dimension=\"\")",
       "scores"},
  };
  this->run(rejected, "federation_dimension_rejected");
  // A table of its own, because run takes one error kind per call. written_ goes on counting: the
  // five cases above used row-1 to row-10, so this one starts at row-11 and meets no stored id.
  const std::vector<Case> emitter = {
      {"a reserved prefix", "system:load:v1", {}, "{}",
       "reserved-prefix emitter mismatch: dimension \"system:load:v1\" requires identity_type "
       "\u2208 [\"substrate_persist\"] but got identity_type=\"agent\"",
       "scores"},
  };
  this->run(emitter, "federation_reserved_prefix_emitter_mismatch");
}

}  // namespace
}  // namespace fenra::store::test
