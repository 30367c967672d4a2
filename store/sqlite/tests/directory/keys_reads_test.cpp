/*
 * Checks how stored key rows turn into records, through select functions that take an open
 * connection. Rows are seeded straight into the table, so a test can hold states that an ordinary
 * insert would not produce, and a few are then damaged by plain SQL. The reads run inside a reader
 * task of the backend. They separate three outcomes: a missing row is an empty optional, an
 * unreadable local annotation counts as absent, and another column that cannot be decoded fails
 * the read with RowError.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::at;
using key_test::key_record;
using key_test::RowExtras;
using key_test::seed;

std::vector<std::string> ids(const std::vector<records::KeyRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.key_id);
  return out;
}

// Runs the callable with a connection from the backend and returns what it returns. Results have
// to leave the task as values, since a statement or connection belongs to the task.
template <typename Read>
auto read(SqliteBackend& backend, Read&& fn) {
  return backend.run_reader_task(std::forward<Read>(fn));
}

// Every field the row holds comes back, the optional ones included.
TEST(KeyRecordRows, AWholeRecordReadsBackAsStored) {
  auto store = key_test::memory_store();
  // The anchor goes in first, because the second row names it as its scrub key.
  records::KeyRecord full = key_record("anchor-1", "canonical,registry", "srv");
  seed(*store, full);
  records::KeyRecord record = key_record("node-1");
  record.scrub_key_id = "anchor-1";
  record.pubkey_ml_dsa_65_base64 = "mldsa";
  record.valid_until = at("2027-05-06T07:08:09.123456789Z");
  record.scrub_signature_pqc = "pqc-sig";
  record.pqc_completed_at = at("2026-02-03T04:05:06.001Z");
  record.roles = {"verify", "registry"};
  record.attestation_evidence = base::json::parse(R"({"kind":"tpm","quote":[1,2]})");
  record.consent_role = "peer";
  // The two co-signatures cover both optional members: the first lacks the PQC signature, the
  // second the co-signing time. "anchor-2" has no row of its own, so co-signer ids are returned
  // without being looked up.
  record.additional_scrubs = {{"anchor-1", "c1", std::nullopt, "2026-03-04T00:00:00Z"},
                              {"anchor-2", "c2", "p2", std::nullopt}};
  // The consent role and the co-signatures are handed over as raw column text. The same values set
  // on the record above serve as the expectation for the parsed result.
  seed(*store, record,
       RowExtras{.consent_role = "peer",
                 .additional_scrubs =
                     R"([{"scrub_key_id":"anchor-1","scrub_signature_classical":"c1",)"
                     R"("cosigned_at":"2026-03-04T00:00:00Z"},{"scrub_key_id":"anchor-2",)"
                     R"("scrub_signature_classical":"c2","scrub_signature_pqc":"p2"}])"});

  EXPECT_EQ(read(*store, [](Connection& c) { return select_key_record(c, "node-1"); }), record);
  EXPECT_EQ(read(*store, [](Connection& c) { return select_key_record(c, "anchor-1"); }), full);
  EXPECT_EQ(read(*store, [](Connection& c) { return select_key_record(c, "node-2"); }),
            std::nullopt);
}

// "unregistered" and the empty text both read as no consent role. Co-signatures that are not JSON,
// or that lack a required member, read as an empty list without an error, and the rest of the
// record stays usable.
TEST(KeyRecordRows, LocalAnnotationsAbsentEmptyOrUnreadableReadAsNone) {
  struct Case {
    const char* consent_role;
    const char* additional_scrubs;
    std::optional<std::string> expected_role;
    std::size_t expected_scrubs;
  };
  const Case cases[] = {
      {"unregistered", "[]", std::nullopt, 0},
      {"", "[]", std::nullopt, 0},
      {"temporary", "not json", "temporary", 0},
      {"peer", R"([{"scrub_key_id":"x"}])", "peer", 0},  // a member missing: unreadable
      {"peer", R"([{"scrub_key_id":"x","scrub_signature_classical":"s"}])", "peer", 1},
  };
  for (const Case& c : cases) {
    // Each case needs a new store, since they all use the key id "k-1".
    auto store = key_test::memory_store();
    seed(*store, key_record("k-1"),
         RowExtras{.consent_role = c.consent_role, .additional_scrubs = c.additional_scrubs});
    auto record = read(*store, [](Connection& db) { return select_key_record(db, "k-1"); });
    ASSERT_TRUE(record) << c.consent_role << " " << c.additional_scrubs;
    EXPECT_EQ(record->consent_role, c.expected_role) << c.consent_role;
    EXPECT_EQ(record->additional_scrubs.size(), c.expected_scrubs) << c.additional_scrubs;
  }
}

// A row that cannot become a record fails the read, whole: the list readers return no prefix of
// good rows.
TEST(KeyRecordRows, AnUndecodableRowFailsTheReadWithNoPartialList) {
  struct Case {
    const char* corruption;
    const char* expected_fragment;
  };
  // Each statement damages one column of k-2 in a way its decoder must notice. "abcd" fails for
  // its storage type, not its content: the hash column is not read as text. The index 9 in that
  // message is the column's place in the select list, so reordering the list changes the expected
  // text. SQLite keeps a blob as a blob in a text column, so x'00' reaches the reader with the
  // wrong type.
  const Case cases[] = {
      {"UPDATE federation_keys SET registration_envelope = '{oops' WHERE key_id = 'k-2'",
       "Conversion error from type Text"},
      {"UPDATE federation_keys SET original_content_hash = 'abcd' WHERE key_id = 'k-2'",
       "Invalid column type Text at index: 9, name: original_content_hash"},
      {"UPDATE federation_keys SET roles = '{\"a\":1}' WHERE key_id = 'k-2'",
       "roles is not a JSON array"},
      {"UPDATE federation_keys SET roles = '[1]' WHERE key_id = 'k-2'", "not a string"},
      {"UPDATE federation_keys SET attestation_evidence = '[' WHERE key_id = 'k-2'",
       "Conversion error"},
      {"UPDATE federation_keys SET scrub_signature_classical = x'00' WHERE key_id = 'k-2'",
       ""},  // a blob where text is required: strict column read
  };
  for (const Case& c : cases) {
    auto store = key_test::memory_store();
    // The damaged row sits between two good ones, so a reader that returned what it had decoded so
    // far would return k-1.
    for (const char* id : {"k-1", "k-2", "k-3"}) seed(*store, key_record(id));
    key_test::exec(*store, c.corruption);
    try {
      read(*store, [](Connection& db) { return select_keys_by_identity_type(db, "node"); });
      ADD_FAILURE() << "no error for: " << c.corruption;
    } catch (const RowError& error) {
      // An empty fragment is found in whatever text there is, so the blob case checks only that
      // the exception is a RowError.
      EXPECT_NE(std::string(error.what()).find(c.expected_fragment), std::string::npos)
          << error.what();
    }
    EXPECT_THROW(read(*store, [](Connection& db) { return select_key_record(db, "k-2"); }),
                 RowError);
    // Only the rows a query selects are decoded, so the damage to k-2 does not reach a read of
    // k-1.
    EXPECT_TRUE(read(*store, [](Connection& db) { return select_key_record(db, "k-1"); }));
  }
}

// Neither column is folded, trimmed or split for these lookups: "Alice" and "alice " are other
// identities than "alice", and "Node" and "node,agent" are other types than "node".
TEST(KeyRecordLists, IdentityReferenceAndTypeMatchTheWholeTextExactly) {
  auto store = key_test::memory_store();
  seed(*store, key_record("c-1", "node", "alice"));
  seed(*store, key_record("a-1", "node,agent", "alice"));
  seed(*store, key_record("b-1", "node", "alice"));
  seed(*store, key_record("d-1", "node", "Alice"));
  seed(*store, key_record("e-1", "Node", "alice "));

  auto for_alice = read(*store, [](Connection& c) { return select_keys_for_identity(c, "alice"); });
  std::vector<std::string> alice_ids = ids(for_alice);
  std::sort(alice_ids.begin(), alice_ids.end());  // no order is promised
  EXPECT_EQ(alice_ids, (std::vector<std::string>{"a-1", "b-1", "c-1"}));
  EXPECT_TRUE(
      read(*store, [](Connection& c) { return select_keys_for_identity(c, "bob"); }).empty());

  // This list is compared without sorting it first. c-1 was seeded before b-1, so the expected
  // result also fixes the order by key id.
  EXPECT_EQ(
      ids(read(*store, [](Connection& c) { return select_keys_by_identity_type(c, "node"); })),
      (std::vector<std::string>{"b-1", "c-1", "d-1"}));
  EXPECT_EQ(ids(read(*store,
                     [](Connection& c) { return select_keys_by_identity_type(c, "node,agent"); })),
            (std::vector<std::string>{"a-1"}));
}

// The candidates are found by a substring match, which is too wide: "noncanonical" and
// "canonical_mirror" get through and only "registry" is left out. The caller has to narrow the
// list with identity_type_has_member.
TEST(KeyRecordLists, CanonicalServersAreTheExactMembersOfTheLikePrefilter) {
  auto store = key_test::memory_store();
  const std::pair<const char*, const char*> rows[] = {
      {"k-a", "canonical"},          {"k-b", "node,canonical"},   {"k-c", " canonical , registry"},
      {"k-d", "noncanonical"},       {"k-e", "canonical_mirror"}, {"k-f", "registry"},
      {"k-g", "canonical,registry"}, {"k-h", ",,canonical,"},
  };
  for (const auto& [id, type] : rows) {
    // The annotations are filled in so that the test can see that the candidate reader does not
    // return them.
    seed(*store, key_record(id, type),
         RowExtras{.consent_role = "peer",
                   .additional_scrubs = R"([{"scrub_key_id":"x",)"
                                        R"("scrub_signature_classical":"s"}])"});
  }
  auto candidates =
      read(*store, [](Connection& c) { return select_canonical_server_candidates(c); });
  EXPECT_EQ(ids(candidates),
            (std::vector<std::string>{"k-a", "k-b", "k-c", "k-d", "k-e", "k-g", "k-h"}));
  std::vector<std::string> kept;
  for (const auto& record : candidates) {
    EXPECT_EQ(record.consent_role, std::nullopt) << record.key_id;
    EXPECT_TRUE(record.additional_scrubs.empty()) << record.key_id;
    // The member test splits at commas, trims spaces and ignores empty parts. " canonical ,
    // registry" and ",,canonical," both contain the member, while "canonical_mirror" is a
    // different one.
    if (identity_type_has_member(record.identity_type, "canonical")) kept.push_back(record.key_id);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"k-a", "k-b", "k-c", "k-g", "k-h"}));
  // The type listing matches whole texts: a two-type row is not "canonical".
  EXPECT_EQ(
      ids(read(*store, [](Connection& c) { return select_keys_by_identity_type(c, "canonical"); })),
      (std::vector<std::string>{"k-a"}));
}

// The trust granter is empty both for a missing row and for a row that was never granted trust, so
// a caller that must tell them apart needs a second read. The row hash and the identity type are
// empty here only for the missing row.
TEST(KeyRecordColumnsRead, SingleColumnReadsAnswerNoneForAMissingOrUntouchedRow) {
  auto store = key_test::memory_store();
  seed(*store, key_record("granter"));
  seed(*store, key_record("trusted", "agent"), RowExtras{.trusted_by = "granter"});
  read(*store, [](Connection& c) {
    EXPECT_EQ(select_key_row_hash(c, "trusted"), "hash-trusted");
    EXPECT_EQ(select_key_row_hash(c, "nobody"), std::nullopt);
    EXPECT_EQ(select_key_identity_type(c, "trusted"), "agent");
    EXPECT_EQ(select_key_identity_type(c, "nobody"), std::nullopt);
    EXPECT_EQ(select_trust_granter(c, "trusted"), "granter");
    EXPECT_EQ(select_trust_granter(c, "granter"), std::nullopt);  // never granted trust
    EXPECT_EQ(select_trust_granter(c, "nobody"), std::nullopt);
    // The expectations run inside the task; the 0 only gives it a value to return.
    return 0;
  });
}

// Spliced into the SQL, the first text would turn the condition into one that is true for both
// rows, and k-2 would appear as well. Bound as a parameter, it is only an odd identity that k-1
// really has.
TEST(KeyRecordLists, ArgumentsAreBoundNotSpliced) {
  auto store = key_test::memory_store();
  seed(*store, key_record("k-1", "node", "x' OR '1'='1"));
  seed(*store, key_record("k-2", "node", "other"));
  EXPECT_EQ(
      ids(read(*store, [](Connection& c) { return select_keys_for_identity(c, "x' OR '1'='1"); })),
      (std::vector<std::string>{"k-1"}));
  // Spliced, this text would close the literal, add a true condition and comment out the rest,
  // which would return both rows. Bound, it is a type that no row has.
  EXPECT_TRUE(read(*store, [](Connection& c) {
                return select_keys_by_identity_type(c, "' OR 1=1 --");
              }).empty());
}

}  // namespace
}  // namespace fenra::store::sqlite
