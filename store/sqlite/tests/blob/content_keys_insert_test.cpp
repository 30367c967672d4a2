// The content keys a row is filed under on insert. The insert trigger runs the key-rows view only
// for envelopes that pass a cheap text test; a row the test turns away must be one the view
// files no key for. Each case checks the keys filed against the view's own answer for the row as
// stored (what an untested trigger would have filed) and against the keys the case expects.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sqlite/tests/attestations_test_rows.hpp"

namespace fenra::store::sqlite::attestation_test {
namespace {

using ::testing::ElementsAreArray;

class ContentKeysOnInsert : public AttestationStoreTest {
 protected:
  std::vector<std::string> keys_where(const std::string& select, const std::string& id) {
    std::vector<std::string> keys;
    on_writer([&](Connection& db) {
      Statement statement = db.prepare_uncached(select);
      statement.bind(1, id);
      while (statement.step()) keys.push_back(statement.column_text(0));
    });
    return keys;
  }
  std::vector<std::string> filed(const std::string& id) {
    return keys_where(
        "SELECT content_key FROM federation_attestation_content_keys WHERE attestation_id = ?1 "
        "ORDER BY content_key",
        id);
  }
  std::vector<std::string> of_view(const std::string& id) {
    return keys_where(
        "SELECT DISTINCT content_key FROM federation_attestation_content_key_rows WHERE "
        "attestation_id = ?1 ORDER BY content_key",
        id);
  }
};

// A trace attestation as the ingest writes it: a few kilobytes of trace, signatures in base64,
// prose that may name anything, inline or as a manifest.
std::string trace_envelope(const std::string& reasoning) {
  const std::string component =
      R"({"component_type":"rationale","data":{"alternatives":["defer","answer"],)"
      R"("attempt_index":0,"reasoning":")" +
      reasoning + R"(","score":0.8125},"event_type":"THOUGHT_START",)"
                  R"("timestamp":"2026-03-01T10:00:00.5Z"})";
  return R"({"agent_id_hash":"4f2a9c0d8e7b6a5f4e3d2c1b0a998877","dimension":"trace",)"
         R"("trace":{"completed_at":"2026-03-01T10:00:01.5Z","components":[)" +
         component + "," + component +
         R"(],"pqc_key_id":"agent-pqc","signature":")" + std::string(88, 'Q') +
         R"(","signature_key_id":"agent","signature_ml_dsa_65":")" +
         std::string(4412, 'w') + R"(","started_at":"2026-03-01T10:00:00.125Z",)"
         R"("task_id":"task-1","thought_id":"thought-1","trace_id":"trace-1"},)"
         R"("trace_id":"trace-1"})";
}

TEST_F(ContentKeysOnInsert, EveryEnvelopeShapeIsFiledAsTheViewFilesIt) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'B');
  const std::string pointer = R"({"content_sha256":")" + hex + R"(","community_key_id":"ck"})";
  struct Case {
    const char* id;
    std::string envelope;
    std::vector<std::string> keys;
    // False where the answer is the library's reading of escaped member names.
    bool keys_fixed = true;
  };
  const std::vector<Case> cases = {
      {"trace-inline", trace_envelope("weighed the request against policy"), {}},
      {"trace-manifest",
       R"({"agent_id_hash":"4f2a","dimension":"trace","manifest":{"byte_len":9000,)"
       R"("component_count":2,"content_hash":"sha256:)" +
           hex + R"(","schema":"m"},"trace_id":"trace-2"})",
       {}},
      // Words deep in a trace pass the test; the view still files nothing for them.
      {"trace-naming-the-words",
       trace_envelope(R"(cites evidence_refs and content_sha256 \u0041 in prose)"),
       {}},
      {"nested-pointer-files-nothing", R"({"trace":{"p":)" + pointer + "}}", {}},
      {"evidence", R"({"evidence_refs":["AbC",7,"def"]})", {"abc", "def"}},
      {"evidence-not-array", R"({"evidence_refs":"abc"})", {}},
      {"pointer-member", R"({"dimension":"d","p":)" + pointer + "}", {hex}},
      {"pointer-in-array",
       R"({"items":[1,)" + pointer + R"(,{"content_sha256":")" + upper +
           R"(","community_key_id":"ck","tier":"plaintext","epoch":3}]})",
       {hex, std::string(64, 'b')}},
      {"pointer-bad-tier",
       R"({"p":{"content_sha256":")" + hex + R"(","community_key_id":"ck","tier":"x"}})",
       {""}},
      {"pointer-short-hash", R"({"p":{"content_sha256":"abc","community_key_id":"ck"}})", {}},
      {"both-words",
       R"({"evidence_refs":["e1"],"p":)" + pointer + "}",
       {hex, "e1"}},
      // Escaped member names: the test lets them through and the view decides.
      {"escaped-evidence", R"({"\u0065vidence_refs":["x1"]})", {}, false},
      {"escaped-pointer",
       R"({"p":{"content\u005fsha256":")" + hex + R"(","community_key_id":"ck"}})",
       {},
       false},
      // The JSON functions read up to the first NUL: what follows it is no part of the envelope.
      {"words-after-nul",
       std::string(R"({"dimension":"d"})") + '\0' + R"(,"evidence_refs":["late"]})",
       {}},
      {"evidence-before-nul",
       std::string(R"({"evidence_refs":["early"]})") + '\0' + "junk",
       {"early"}},
      {"not-an-object", R"(["evidence_refs","content_sha256"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    seed({.id = c.id, .envelope = c.envelope});
    const std::vector<std::string> keys = filed(c.id);
    EXPECT_THAT(keys, ElementsAreArray(of_view(c.id)));
    if (c.keys_fixed) EXPECT_THAT(keys, ElementsAreArray(c.keys));
  }
}

}  // namespace
}  // namespace fenra::store::sqlite::attestation_test
