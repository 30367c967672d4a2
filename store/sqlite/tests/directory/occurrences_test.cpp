// Identity occurrences on a real in-memory store: written through the trusted-local door and read
// back through the directory; raw SQL only where a test must see the disk, stand in for the
// signed door, or damage a row.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/transport_destination.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::at;
using records::FederationError;

// The argument counts raw bytes, not characters of text: 32 bytes encode to 44 characters and 1184
// to 1580. The length rules tested below are stated on the decoded bytes, so 31 or 1185 here
// misses them by exactly one.
std::string base64_of(std::size_t bytes) {
  return base::base64_encode(std::vector<std::uint8_t>(bytes, 0x5a));
}

// The fixture gives each test its own in-memory store and a directory over that same store, so
// what a test writes through one is visible through the other. Identities and occurrences are both
// key ids. They are seeded first because a put that names an unregistered occurrence key is
// refused with a foreign key error.
class OccurrencesTest : public ::testing::Test {
 protected:
  OccurrencesTest() : store_(key_test::memory_store()), directory_(store_) {
    for (const char* key : {"id-1", "id-2", "id-3", "occ-1", "occ-2"}) {
      key_test::seed(*store_, key_test::key_record(key));
    }
  }

  // Builds the smallest occurrence the local door accepts; optional parts such as valid_until, the
  // encryption keys and the transport binding stay unset unless a test adds them. It is static so
  // that a lambda without captures can call it, as the refusal cases do.
  static records::IdentityOccurrence occurrence(std::string identity, std::string occ,
                                                std::string_view asserted_at) {
    records::IdentityOccurrence out;
    out.identity_key_id = std::move(identity);
    out.occurrence_key_id = std::move(occ);
    out.device_class = "laptop";
    out.asserted_at = at(asserted_at);
    return out;
  }

  // Returns one column of the current row as it lies on disk. An absent row and a NULL column both
  // come back as nullopt, so a test that expects nullopt needs another check to show that the row
  // exists.
  std::optional<std::string> current_column(std::string_view identity, std::string_view occ,
                                            const std::string& column) {
    return store_->run_writer_task([&](Connection& db) -> std::optional<std::string> {
      // A bound parameter can stand for a value but not for a column name, so the name is joined
      // into the text while both key ids are bound.
      Statement s = db.prepare_uncached("SELECT " + column +
                                        " FROM federation_identity_occurrences WHERE "
                                        "identity_key_id = ?1 AND occurrence_key_id = ?2");
      s.bind_all(identity, occ);
      if (!s.step()) return std::nullopt;
      return s.column_optional_text(0);
    });
  }

  // Counts history across all identities and occurrences, so a zero after a refusal rules out a
  // stray row under another key as well.
  std::int64_t history_rows() {
    return store_->run_writer_task([](Connection& db) {
      Statement s =
          db.prepare_uncached("SELECT COUNT(*) FROM federation_identity_occurrence_history");
      // COUNT(*) yields one row even on an empty table, which is why the result of the step is not
      // examined.
      s.step();
      return s.column_int64(0);
    });
  }

  // Reaches the tables without passing through the directory, so none of its checks apply; only
  // the schema's own constraints and triggers still do.
  void exec(const std::string& sql) { key_test::exec(*store_, sql); }

  // Declared before directory_ because members are initialised in declaration order and the
  // directory is constructed from this pointer.
  std::shared_ptr<SqliteBackend> store_;
  SqliteDirectory directory_;
};

TEST_F(OccurrencesTest, LocalPutStoresTheBackendHashAndReadsBack) {
  // The half second shows how instants are normalised on disk: ".5Z" goes in and ".500+00:00" is
  // expected from the column further down.
  records::IdentityOccurrence written = occurrence("id-1", "occ-1", "2026-02-01T08:00:00.5Z");
  written.valid_until = at("2027-02-01T08:00:00Z");
  written.hardware_attestation = "evidence";
  written.encryption_pubkeys = records::EncryptionPubkeys{base64_of(32), base64_of(1184)};
  // A hash sent by the caller must not survive the put; the store replaces it with the one it
  // computes itself.
  written.persist_row_hash = "caller-supplied";
  directory_.put_identity_occurrence_local(written);

  records::IdentityOccurrence expected = written;
  // The row hash is taken over the record with this field empty. Hashing with the caller's text
  // still in place would compute the expectation from a different record than the one intended
  // here.
  expected.persist_row_hash.clear();
  expected.persist_row_hash = codecs::identity_occurrence_row_hash(expected);
  // Comparing whole records covers the fields that have no check of their own, such as valid_until
  // and the attestation. The read by occurrence key must return the identical record.
  EXPECT_EQ(directory_.list_identity_occurrences_for("id-1"),
            std::vector<records::IdentityOccurrence>{expected});
  EXPECT_EQ(directory_.list_identity_occurrences_by_occurrence_key("occ-1"),
            std::vector<records::IdentityOccurrence>{expected});
  EXPECT_EQ(current_column("id-1", "occ-1", "asserted_at"), "2026-02-01T08:00:00.500+00:00");
  EXPECT_EQ(current_column("id-1", "occ-1", "pubkey_x25519_base64"), base64_of(32));
  // The row is known to exist from the checks above, so nullopt here means a NULL signature, which
  // goes with the empty signed listing below.
  EXPECT_EQ(current_column("id-1", "occ-1", "signature"), std::nullopt);
  // Trusted-local rows are not the signed door's rows.
  EXPECT_TRUE(directory_.list_signed_identity_occurrences_for("id-1").empty());

  const std::vector<records::IdentityOccurrenceHistoryRow> history =
      directory_.list_identity_occurrence_history_by_occurrence("occ-1");
  ASSERT_EQ(history.size(), 1u);
  // The last member is the attesting key, absent for an assertion made through the local door.
  EXPECT_EQ(history[0], (records::IdentityOccurrenceHistoryRow{"id-1", "occ-1", written.asserted_at,
                                                               written.valid_until, std::nullopt}));
}

// Absent encryption keys are stored as NULL in both columns, not as empty strings, and read back
// as an absent pair.
TEST_F(OccurrencesTest, WithoutEncryptionKeysBothColumnsAreNull) {
  directory_.put_identity_occurrence_local(occurrence("id-1", "occ-1", "2026-02-01T08:00:00Z"));
  EXPECT_EQ(current_column("id-1", "occ-1", "pubkey_x25519_base64"), std::nullopt);
  EXPECT_EQ(current_column("id-1", "occ-1", "pubkey_ml_kem_768_base64"), std::nullopt);
  // Indexing the first element relies on the put having stored a row; that also gives the two NULL
  // checks above their meaning, since a missing row would look the same to them.
  EXPECT_FALSE(directory_.list_identity_occurrences_for("id-1")[0].encryption_pubkeys);
}

// Follows one identity and occurrence pair through three puts. The current table keeps a single
// row whose admitted_at moves forward on every put, while the history grows only when the
// assertion differs.
TEST_F(OccurrencesTest, RenewalReplacesTheCurrentRowAndAppendsHistory) {
  directory_.put_identity_occurrence_local(occurrence("id-1", "occ-1", "2026-02-01T08:00:00Z"));
  // Dereferencing is valid because the put has just stored the row and admitted_at is set on it;
  // an empty optional here would be undefined behaviour and not a test failure.
  const std::string first_position = *current_column("id-1", "occ-1", "admitted_at");

  // The same assertion again: the current row is rewritten, the history gains nothing.
  directory_.put_identity_occurrence_local(occurrence("id-1", "occ-1", "2026-02-01T08:00:00Z"));
  const std::string second_position = *current_column("id-1", "occ-1", "admitted_at");
  // Both texts are parsed first so that instants are compared, whatever number of fraction digits
  // each was printed with. The comparison is strict: a repeated put must not reuse the earlier
  // position.
  EXPECT_LT(base::parse_rfc3339(first_position), base::parse_rfc3339(second_position));
  EXPECT_EQ(history_rows(), 1);

  // A new asserted_at makes this a different assertion, so it both replaces the current row and
  // adds the second history entry. The changed device class shows which version the current row
  // holds.
  records::IdentityOccurrence later = occurrence("id-1", "occ-1", "2026-03-01T08:00:00Z");
  later.device_class = "phone";
  directory_.put_identity_occurrence_local(later);
  EXPECT_LT(base::parse_rfc3339(second_position),
            base::parse_rfc3339(*current_column("id-1", "occ-1", "admitted_at")));
  const std::vector<records::IdentityOccurrence> current =
      directory_.list_identity_occurrences_for("id-1");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].device_class, "phone");

  const std::vector<records::IdentityOccurrenceHistoryRow> history =
      directory_.list_identity_occurrence_history_by_occurrence("occ-1");
  ASSERT_EQ(history.size(), 2u);
  // The oldest assertion comes first, and the February entry appears once although it was put
  // twice.
  EXPECT_EQ(history[0].asserted_at, at("2026-02-01T08:00:00Z"));
  EXPECT_EQ(history[1].asserted_at, at("2026-03-01T08:00:00Z"));
}

// Once the current row carries a signature, a local put may not replace it, even with a later
// assertion. The put still succeeds, and its assertion goes to the history alone.
TEST_F(OccurrencesTest, SignedCurrentRowIsLeftAloneButTheAssertionIsKept) {
  directory_.put_identity_occurrence_local(occurrence("id-1", "occ-1", "2026-02-01T08:00:00Z"));
  // What the signed door leaves behind.
  exec(
      "UPDATE federation_identity_occurrences SET attesting_key_id = 'id-1', signed_envelope = "
      "'{\"b\":1,\"a\":[true]}', signature = "
      "'{\"ed25519_signature_base64\":\"ZWQ=\",\"mldsa65_signature_base64\":\"bWw=\"}'");
  // Taken before the local put, so that comparing against it afterwards detects a change in any
  // compared field of the signed row, not just in the device class.
  const std::vector<records::SignedIdentityOccurrence> before =
      directory_.list_signed_identity_occurrences_for("id-1");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].attesting_key_id, "id-1");
  EXPECT_EQ(before[0].signed_envelope, base::json::parse(R"({"b":1,"a":[true]})"));
  EXPECT_EQ(before[0].signature, (records::TransportBindingSignature{"ZWQ=", std::string("bWw=")}));

  // The assertion is two months newer and names another device class, so neither recency nor
  // different content is enough to displace the signed row.
  records::IdentityOccurrence local = occurrence("id-1", "occ-1", "2026-04-01T08:00:00Z");
  local.device_class = "server";
  EXPECT_NO_THROW(directory_.put_identity_occurrence_local(local));
  EXPECT_EQ(directory_.list_signed_identity_occurrences_for("id-1"), before);
  EXPECT_EQ(directory_.list_identity_occurrences_for("id-1")[0].device_class, "laptop");

  const std::vector<records::IdentityOccurrenceHistoryRow> history =
      directory_.list_identity_occurrence_history_by_occurrence("occ-1");
  // One entry comes from the first local put and one from the second. The raw UPDATE touched only
  // the current table and added none.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].asserted_at, local.asserted_at);
  EXPECT_EQ(history[1].attesting_key_id, std::nullopt);
}

// Each case breaks one thing in an otherwise acceptable occurrence and expects a certain error
// kind and text, with neither a current row nor a history row left behind.
TEST_F(OccurrencesTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    records::IdentityOccurrence occurrence;
    FederationError::Kind kind;
    std::string detail;  // the whole detail, or its beginning when `prefix_only`
    bool prefix_only = false;
  };
  // Starts from a fresh valid record on every call, so a change made for one case cannot leak into
  // the next.
  auto with = [](auto change) {
    records::IdentityOccurrence o = occurrence("id-1", "occ-1", "2026-02-01T08:00:00Z");
    change(o);
    return o;
  };
  // Where a key length is wrong, the other key keeps its proper length, so the error can only come
  // from the one named. The last case uses a seeded identity with an unseeded occurrence key,
  // which isolates the foreign key failure.
  const std::vector<Case> cases = {
      {"unknown device class", with([](auto& o) { o.device_class = "tablet"; }),
       FederationError::Kind::DeviceClassRejected,
       "device_class \"tablet\" is not in the closed set {phone, laptop, server, embedded, agent, "
       "service}"},
      {"empty device class", with([](auto& o) { o.device_class = ""; }),
       FederationError::Kind::DeviceClassRejected, "device_class \"\"", true},
      {"short x25519 key", with([](auto& o) {
         // One byte short: the text is valid base64 and decodes, and it is the decoded count of 31
         // that is refused.
         o.encryption_pubkeys = records::EncryptionPubkeys{base64_of(31), base64_of(1184)};
       }),
       FederationError::Kind::InvalidArgument,
       "encryption_pubkeys.x25519_base64 must be 32 raw bytes, got 31"},
      {"x25519 not base64", with([](auto& o) {
         o.encryption_pubkeys = records::EncryptionPubkeys{"not base64!", base64_of(1184)};
       }),
       FederationError::Kind::InvalidArgument,
       "encryption_pubkeys.x25519_base64 not valid base64: ", true},
      {"long ml-kem key", with([](auto& o) {
         o.encryption_pubkeys = records::EncryptionPubkeys{base64_of(32), base64_of(1185)};
       }),
       FederationError::Kind::InvalidArgument,
       "encryption_pubkeys.ml_kem_768_base64 must be 1184 raw bytes, got 1185"},
      {"undecodable destination hash", with([](auto& o) {
         // The hash must be decoded to project the route, and this fails before the occurrence is
         // stored. A failure while writing the route is treated differently: there the occurrence
         // stays committed, as a later test allows for.
         o.transport_binding =
             records::OccurrenceTransportBinding{base64_of(32), base64_of(32), "%%", "app", {}};
       }),
       FederationError::Kind::InvalidArgument,
       "project_route: transport_binding.destination_hash_base64 is not valid base64 (", true},
      {"unregistered occurrence key", occurrence("id-1", "occ-unknown", "2026-02-01T08:00:00Z"),
       FederationError::Kind::Backend, "put_identity_occurrence_local: FOREIGN KEY", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      directory_.put_identity_occurrence_local(c.occurrence);
      // A non-fatal failure, so that the checks after the catch and the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const FederationError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // Prefix cases are those whose message goes on with a reason from a lower layer or with text
      // already pinned by another case.
      if (c.prefix_only) {
        EXPECT_TRUE(e.detail().starts_with(c.detail)) << e.detail();
      } else {
        EXPECT_EQ(e.detail(), c.detail);
      }
    }
    // The cases share one store and all use identity id-1, so a row left by an earlier case would
    // also show up here.
    EXPECT_TRUE(directory_.list_identity_occurrences_for("id-1").empty());
    EXPECT_EQ(history_rows(), 0);
  }
}

// The current row and its history entry are written in one transaction: if the second statement
// fails, the first is undone.
TEST_F(OccurrencesTest, HistoryAppendFailureRollsBackTheCurrentRow) {
  // A history row that the write cannot add (the trigger stands in for any failing second
  // statement): the upsert before it must not survive.
  exec(
      "CREATE TRIGGER refuse_history BEFORE INSERT ON federation_identity_occurrence_history "
      "BEGIN SELECT RAISE(ABORT, 'history refused'); END");
  try {
    directory_.put_identity_occurrence_local(occurrence("id-1", "occ-1", "2026-02-01T08:00:00Z"));
    FAIL() << "accepted";
  } catch (const FederationError& e) {
    // The trigger's message reaches the caller behind the name of the operation, which shows that
    // the failure came from the history insert and not from an earlier check.
    EXPECT_EQ(e.detail(), "put_identity_occurrence_local: history refused");
  }
  EXPECT_TRUE(directory_.list_identity_occurrences_for("id-1").empty());
  // The writer is usable again: no transaction was left open.
  exec("DROP TRIGGER refuse_history");
  // Repeats the put that was refused. A transaction left open by the failure would get in the way
  // of this one.
  EXPECT_NO_THROW(directory_.put_identity_occurrence_local(
      occurrence("id-1", "occ-1", "2026-02-01T08:00:00Z")));
}

// The occurrence is committed first and the route derived from its binding is written afterwards,
// so a failure of the route write must not take the occurrence away.
TEST_F(OccurrencesTest, TransportBindingIsStoredBeforeTheRouteIsWritten) {
  records::IdentityOccurrence o = occurrence("id-1", "occ-1", "2026-02-01T08:00:00Z");
  o.transport_binding =
      records::OccurrenceTransportBinding{base64_of(32),
                                          base64_of(32),
                                          base::base64_encode(std::vector<std::uint8_t>(16, 0xab)),
                                          "fenra",
                                          {"node", "occurrence"}};
  // Holds the error of the route write if there is one. The test accepts both outcomes, and only
  // the route checks at the end depend on which occurred.
  std::optional<std::string> route_error;
  try {
    directory_.put_identity_occurrence_local(o);
  } catch (const FederationError& e) {
    route_error = e.what();  // the route write's own failure; the occurrence stays committed
  }
  const std::vector<records::IdentityOccurrence> stored =
      directory_.list_identity_occurrences_for("id-1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].transport_binding, o.transport_binding);
  // Pins the stored JSON as exact text, including the order of its members; a reordered object
  // would fail here although it might still parse to the same binding.
  EXPECT_EQ(current_column("id-1", "occ-1", "transport_binding"),
            R"({"reticulum_x25519_pubkey_base64":")" + base64_of(32) +
                R"(","reticulum_ed25519_pubkey_base64":")" + base64_of(32) +
                R"(","destination_hash_base64":"q6urq6urq6urq6urq6urqw==","app_name":"fenra",)"
                R"("aspects":["node","occurrence"]})");
  if (!route_error) {
    const std::vector<records::TransportDestination> routes =
        directory_.list_transport_destinations_for("occ-1");
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].transport_kind, "reticulum");
    // The route's destination is the hash in lower-case hex: 16 bytes of 0xab give 32 characters,
    // while the binding column holds the same bytes in base64.
    EXPECT_EQ(routes[0].destination, "abababababababababababababababab");
  }
}

// Adds candidates step by step to show the order of preference: an identity other than the
// occurrence key itself, then the latest assertion, then the smaller identity id.
TEST_F(OccurrencesTest, IdentityForOccurrencePrefersAnotherIdentityThenTheLatestAssertion) {
  EXPECT_EQ(directory_.lookup_identity_for_occurrence("occ-1"), std::nullopt);
  // The key is its own identity here, with a September date later than any other in this test. It
  // is answered only while no other identity claims the occurrence.
  directory_.put_identity_occurrence_local(occurrence("occ-1", "occ-1", "2026-09-01T00:00:00Z"));
  EXPECT_EQ(directory_.lookup_identity_for_occurrence("occ-1")->identity_key_id, "occ-1");
  directory_.put_identity_occurrence_local(occurrence("id-2", "occ-1", "2026-02-01T00:00:00Z"));
  directory_.put_identity_occurrence_local(occurrence("id-3", "occ-1", "2026-02-01T00:00:00Z"));
  // id-2 and id-3 tie on the same instant, so the smaller id wins; the later September row loses
  // because it names the occurrence key itself.
  EXPECT_EQ(directory_.lookup_identity_for_occurrence("occ-1")->identity_key_id, "id-2");
  directory_.put_identity_occurrence_local(occurrence("id-1", "occ-1", "2026-01-01T00:00:00Z"));
  directory_.put_identity_occurrence_local(occurrence("id-3", "occ-1", "2026-03-01T00:00:00Z"));
  // id-1 sorts first but asserts in January, and id-2 in February; the renewed March assertion of
  // id-3 beats both.
  EXPECT_EQ(directory_.lookup_identity_for_occurrence("occ-1")->identity_key_id, "id-3");

  std::vector<std::string> identities;
  for (const auto& o : directory_.list_identity_occurrences_by_occurrence_key("occ-1")) {
    identities.push_back(o.identity_key_id);
  }
  // The listing is ordered by identity id, not by insertion, which was occ-1, id-2, id-3, id-1,
  // nor by time. The self-identity is listed here like the others.
  EXPECT_EQ(identities, (std::vector<std::string>{"id-1", "id-2", "id-3", "occ-1"}));
}

// Checks that history is sorted by parsed instants. As text, the row with a space in place of the
// T would come first, although it is one of the two latest.
TEST_F(OccurrencesTest, HistoryIsChronologicalThenByIdentityThenByAttester) {
  // Stored texts in several offsets: time order is not text order.
  exec(
      "INSERT INTO federation_identity_occurrence_history (identity_key_id, occurrence_key_id, "
      "asserted_at, valid_until, attesting_key_id) VALUES "
      "('id-2', 'occ-1', '2026-01-01T12:00:00+00:00', NULL, 'id-2'),"
      "('id-2', 'occ-1', '2026-01-01 12:00:00Z', NULL, ''),"
      "('id-1', 'occ-1', '2026-01-01T13:30:00+02:00', '2026-06-01t00:00:00Z', 'zz'),"
      "('id-1', 'occ-1', '2026-01-01T10:00:00+00:00', NULL, 'x')");
  const std::vector<records::IdentityOccurrenceHistoryRow> history =
      directory_.list_identity_occurrence_history_by_occurrence("occ-1");
  ASSERT_EQ(history.size(), 4u);
  // 10:00 UTC is the earliest instant, although this row was inserted last.
  EXPECT_EQ(history[0].attesting_key_id, "x");
  EXPECT_EQ(history[1].attesting_key_id, "zz");  // 11:30 UTC
  // The stored text has a lower-case t between date and time; the reader accepts it and yields the
  // same instant.
  EXPECT_EQ(history[1].valid_until, at("2026-06-01T00:00:00Z"));
  // The two last rows share both instant and identity, so the attester decides. An empty stored
  // attester reads back as absent and sorts before "id-2".
  EXPECT_EQ(history[2].attesting_key_id, std::nullopt);  // 12:00, the trusted-local one first
  EXPECT_EQ(history[3].attesting_key_id, "id-2");
}

// One bad instant makes the whole history read of that occurrence fail, even though the bad row
// belongs to another identity. The row is not skipped silently.
TEST_F(OccurrencesTest, UnparsableHistoryInstantFailsOnlyTheHistoryRead) {
  directory_.put_identity_occurrence_local(occurrence("id-1", "occ-1", "2026-02-01T08:00:00Z"));
  exec(
      "INSERT INTO federation_identity_occurrence_history (identity_key_id, occurrence_key_id, "
      "asserted_at) VALUES ('id-2', 'occ-1', 'yesterday')");
  try {
    directory_.list_identity_occurrence_history_by_occurrence("occ-1");
    FAIL() << "read";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind(), FederationError::Kind::Backend);
    // The detail quotes the offending stored text, which lets a maintainer find the damaged row.
    EXPECT_TRUE(e.detail().starts_with("occurrence history: instant yesterday: ")) << e.detail();
  }
  // These two reads work from the current rows, where the occurrence is intact, so damage in the
  // history does not reach them.
  EXPECT_EQ(directory_.list_identity_occurrences_by_occurrence_key("occ-1").size(), 1u);
  EXPECT_TRUE(directory_.lookup_identity_for_occurrence("occ-1").has_value());
}

TEST_F(OccurrencesTest, UndecodableCurrentRowFailsWithTheOperationPrefix) {
  directory_.put_identity_occurrence_local(occurrence("id-1", "occ-1", "2026-02-01T08:00:00Z"));
  // The text is valid JSON but does not have the shape of a transport binding, so it passes the
  // store and fails only when a read decodes the row.
  exec("UPDATE federation_identity_occurrences SET transport_binding = '{\"app_name\":1}'");
  struct Case {
    std::string prefix;
    // The reads return different types; wrapping them as callables without a result lets one table
    // drive all three.
    std::function<void()> read;
  };
  const std::vector<Case> cases = {
      {"list_identity_occurrences_for: ",
       [&] { directory_.list_identity_occurrences_for("id-1"); }},
      {"list_identity_occurrences_by_occurrence_key: ",
       [&] { directory_.list_identity_occurrences_by_occurrence_key("occ-1"); }},
      {"lookup_identity_for_occurrence: ",
       [&] { directory_.lookup_identity_for_occurrence("occ-1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    try {
      c.read();
      // Reached only if the damaged row was decoded without an error; the loop then goes on to the
      // other reads.
      ADD_FAILURE() << "decoded";
    } catch (const FederationError& e) {
      EXPECT_EQ(e.kind(), FederationError::Kind::Backend);
      // Each read puts its own name before the same conversion failure, so a log line tells which
      // operation met the bad row.
      EXPECT_TRUE(e.detail().starts_with(c.prefix + "Conversion error")) << e.detail();
    }
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
