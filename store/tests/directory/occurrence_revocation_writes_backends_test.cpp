// Signed identity occurrence revocations written through put_identity_occurrence_revocation on
// every backend: the revocation stored with this node's own row hash and served by the three
// reads, the occurrence's unsigned Reticulum route retired at revoked_at in the same write (a
// signed route and routes of other kinds untouched), a replay settled, one revocation per pair,
// and the admission's refusals as one table with nothing written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/codecs/identity_occurrence_revocation.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/transport_destination.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::FederationError;
using records::IdentityOccurrenceRevocation;
using records::SignedIdentityOccurrenceRevocation;
using records::TransportDestination;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The quarter second makes the later equality checks on retired_at notice a store that rounds to
// whole seconds.
const base::Instant kRevokedAt = at("2026-05-01T00:00:00.25Z");

// The reason and witness_set set here take part in the whole-row comparisons of the tests,
// although signed_by leaves both out of the signed envelope.
IdentityOccurrenceRevocation revocation_of(std::string occurrence) {
  IdentityOccurrenceRevocation r;
  r.identity_key_id = "ident-1";
  r.occurrence_key_id = std::move(occurrence);
  r.revoked_at = kRevokedAt;
  r.effective_at = at("2027-01-01T00:00:00Z");  // in the future: the route retires at once
  r.reason = "device lost";
  r.witness_set = {"w-1", "w-2"};
  // A deliberately false hash: the stored row is compared with as_stored, which carries a computed
  // one, so a store that kept the sender's value would fail the comparison.
  r.persist_row_hash = "whatever the sender claimed";
  return r;
}

// The signer and the revocation's identity are independent arguments, so a test can have
// stranger-1 sign for ident-1. Only the four fields in the envelope are signed; two revocations
// that differ in reason alone get the same envelope.
SignedIdentityOccurrenceRevocation signed_by(const Signer& signer,
                                             const IdentityOccurrenceRevocation& r) {
  SignedIdentityOccurrenceRevocation s;
  s.identity_occurrence_revocation = r;
  s.attesting_key_id = signer.key_id();
  // The ids are pasted into the JSON text unescaped, so they must not contain quotes or
  // backslashes. The instants are formatted from the typed fields, which keeps envelope and row in
  // agreement until a test edits one of them.
  s.signed_envelope = base::json::parse(
      R"({"identity_key_id":")" + r.identity_key_id + R"(","occurrence_key_id":")" +
      r.occurrence_key_id + R"(","revoked_at":")" + base::format_rfc3339(r.revoked_at) +
      R"(","effective_at":")" + base::format_rfc3339(r.effective_at) + R"("})");
  // The signature is made over the finished envelope; changing the envelope afterwards leaves a
  // signature that no longer fits it.
  const auto signature = signer.sign(s.signed_envelope);
  s.signature.ed25519_signature_base64 = signature.classical;
  s.signature.mldsa65_signature_base64 = signature.pqc;
  return s;
}

// The row a store is expected to hold and serve for an offer: everything as sent, except the row
// hash, which is recomputed. The argument is a copy, so the offer itself keeps its false hash.
SignedIdentityOccurrenceRevocation as_stored(SignedIdentityOccurrenceRevocation s) {
  s.identity_occurrence_revocation.persist_row_hash = records::compute_persist_row_hash(
      codecs::identity_occurrence_revocation_value(s.identity_occurrence_revocation));
  return s;
}

// An unsigned route, live because retired_at stays unset. Routes made here share one destination
// and are told apart by occurrence and kind, the pair they are looked up by.
TransportDestination route(std::string occurrence, std::string kind) {
  TransportDestination r;
  r.occurrence_key_id = std::move(occurrence);
  r.transport_kind = std::move(kind);
  r.destination = "00112233445566778899aabbccddeeff";
  r.asserted_at = at("2026-04-01T00:00:00Z");
  r.transport_ed25519_pubkey_base64 = "ed-key";
  return r;
}

template <typename Store>
class OccurrenceRevocationWrites : public DirectoryOnBackends<Store> {
 protected:
  // Registers the identity, both occurrences and the stranger, since a revocation naming a key the
  // store does not hold is refused, as is one attested by an unregistered key. The key mallory is
  // left out for that second case.
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* key : {&identity_, &occurrence_, &signed_occurrence_, &stranger_}) {
      records::KeyRecord record = key->record();
      record.identity_type = "human";
      put(this->dir(), record);
    }
  }

  // The stored route of (occurrence, kind), live or retired: the live listings leave retired
  // routes out, so the retirement instant is read where each store keeps it.
  std::optional<TransportDestination> route_of(const std::string& occurrence,
                                               const std::string& kind) {
    // Two variables because there are three outcomes: no route, a live route (held with no
    // instant) and a retired one. A bare optional instant could not tell the first two apart.
    std::optional<base::Instant> retired;
    bool held = false;
    // Branches for the other stores are discarded at compile time, so each may use members that
    // only its own store type has.
    if constexpr (std::is_same_v<Store, MemoryStore>) {
      this->store_.backend->with_state([&](const memory::MemoryState& state) {
        const auto found = state.transport_destinations.find({occurrence, kind});
        held = found != state.transport_destinations.end();
        if (held) retired = found->second.retired_at;
      });
    } else if constexpr (std::is_same_v<Store, SqliteStore>) {
      this->store_.backend->run_reader_task([&](sqlite::Connection& connection) {
        sqlite::Statement select = connection.prepare_uncached(
            "SELECT retired_at FROM transport_destinations WHERE occurrence_key_id = ?1 AND "
            "transport_kind = ?2");
        select.bind(1, occurrence).bind(2, kind);
        held = select.step();
        // A NULL retired_at means the route is live; it must not reach the instant parser.
        if (held && !select.column_is_null(0)) retired = at(select.column_text(0));
      });
    } else {
      // Read over a connection of its own, so it sees only what the store has committed.
      const postgres::PgResult rows = this->store_.scratch->connect().exec(
          "SELECT retired_at FROM fenralens.transport_destinations WHERE occurrence_key_id = $1 "
          "AND transport_kind = $2",
          {occurrence, kind});
      held = rows.rows() == 1;
      if (held) retired = rows.opt_instant(0, 0);
    }
    if (!held) return std::nullopt;
    // Only retired_at is filled in. The other fields keep their defaults, so callers may test
    // presence and the retirement instant but not compare the whole route.
    TransportDestination route;
    route.retired_at = retired;
    return route;
  }

  // These key ids must match the ones revocation_of and the tests spell out: ident-1 is the
  // identity of every revocation here, occ-1 and occ-2 are its occurrences, and stranger-1 is
  // registered but has no tie to ident-1.
  Signer identity_{"ident-1", 51};
  Signer occurrence_{"occ-1", 52};
  Signer signed_occurrence_{"occ-2", 53};
  Signer stranger_{"stranger-1", 54};
};

TYPED_TEST_SUITE(OccurrenceRevocationWrites, AllBackends);

// Follows one revocation through its whole life: first write, the three reads, the effect on two
// routes that differ only in kind, then a replay and a conflicting second revocation against the
// same stored row.
TYPED_TEST(OccurrenceRevocationWrites, RevocationIsStoredAndRetiresTheUnsignedRoute) {
  const auto& dir = this->dir();
  dir.put_transport_destination(route("occ-1", "reticulum"));
  dir.put_transport_destination(route("occ-1", "websocket"));
  // Read before the write and checked further down, so that the single row served afterwards is
  // known to come from this offer.
  const auto before = dir.list_signed_identity_occurrence_revocations_since(std::nullopt, 10);
  const SignedIdentityOccurrenceRevocation offer =
      signed_by(this->identity_, revocation_of("occ-1"));
  dir.put_identity_occurrence_revocation(offer);

  EXPECT_THAT(dir.list_identity_occurrence_revocations_for("ident-1"),
              ElementsAre(as_stored(offer).identity_occurrence_revocation));
  EXPECT_THAT(dir.list_signed_identity_occurrence_revocations_for("ident-1"),
              ElementsAre(as_stored(offer)));
  const auto served = dir.list_signed_identity_occurrence_revocations_since(std::nullopt, 10);
  ASSERT_THAT(served, SizeIs(1));
  EXPECT_EQ(served[0].revocation, as_stored(offer));
  EXPECT_THAT(before, IsEmpty());

  // Retired at the revocation's revoked_at, not at its effective_at nor now.
  const std::optional<TransportDestination> reticulum = this->route_of("occ-1", "reticulum");
  ASSERT_TRUE(reticulum.has_value());
  EXPECT_EQ(reticulum->retired_at, std::optional<base::Instant>(kRevokedAt));
  const std::optional<TransportDestination> websocket = this->route_of("occ-1", "websocket");
  ASSERT_TRUE(websocket.has_value());
  EXPECT_EQ(websocket->retired_at, std::nullopt);
  // The public listing has to agree with the stored state read above: the retired route is gone
  // from it and the websocket route remains.
  std::vector<std::string> live;
  for (const TransportDestination& r : dir.list_transport_destinations_for("occ-1")) {
    live.push_back(r.transport_kind);
  }
  EXPECT_THAT(live, ElementsAre("websocket"));

  // The row as served, offered again, is settled; a different revocation of the pair is not
  // stored beside it on any store.
  const std::uint64_t held_before = federation::replication_policy::already_held_total(
      federation::replication_policy::EnvelopeKind::IdentityOccurrenceRevocation);
  // The replay carries the hash the store computed, not the false one of the first offer, as a row
  // received back from a peer would.
  dir.put_identity_occurrence_revocation(as_stored(offer));
  // The total is read through a function that takes no store, so runs against other stores can
  // have raised it already; only the difference of one is meaningful.
  EXPECT_EQ(federation::replication_policy::already_held_total(
                federation::replication_policy::EnvelopeKind::IdentityOccurrenceRevocation),
            held_before + 1);
  // Only the reason differs, and it is not in the envelope, so the signed content equals that of
  // the stored row. The offer must still be refused rather than counted as already held.
  IdentityOccurrenceRevocation other = revocation_of("occ-1");
  other.reason = "changed my mind";
  const FederationError again = refusal_of(
      [&] { dir.put_identity_occurrence_revocation(signed_by(this->identity_, other)); });
  EXPECT_EQ(again.kind_token(), refusal_kind<TypeParam>("federation_backend"));
  // The label shows that the refusal came from the insert, after the signature had been accepted.
  // The text behind it is left open.
  EXPECT_THAT(std::string(again.what()), HasSubstr("insert identity_occurrence_revocation: "));
  EXPECT_THAT(dir.list_signed_identity_occurrence_revocations_for("ident-1"),
              ElementsAre(as_stored(offer)));
}

// Covers the two kinds of Reticulum route a revocation must leave alone. Both revocations are
// nevertheless stored, which the listing sizes and the paging at the end confirm.
TYPED_TEST(OccurrenceRevocationWrites, SignedAndRetiredRoutesKeepTheirState) {
  const auto& dir = this->dir();
  // occ-2's route is signed by the occurrence itself; occ-1's was retired earlier.
  records::SignedTransportDestination signed_route;
  signed_route.transport_destination = route("occ-2", "reticulum");
  signed_route.attesting_key_id = "occ-2";
  // Here the envelope is the codec's form of the whole route, unlike the four-field envelope
  // signed_by builds. It has to be set before signing.
  signed_route.signed_envelope =
      codecs::transport_destination_value(signed_route.transport_destination);
  const auto signature = this->signed_occurrence_.sign(signed_route.signed_envelope);
  signed_route.signature.ed25519_signature_base64 = signature.classical;
  signed_route.signature.mldsa65_signature_base64 = signature.pqc;
  dir.put_signed_transport_destination(signed_route);
  TransportDestination retired = route("occ-1", "reticulum");
  // Earlier than kRevokedAt, so an overwrite would show: the route would move from 2 April to 1
  // May.
  retired.retired_at = at("2026-04-02T00:00:00Z");
  dir.put_transport_destination(retired);

  dir.put_identity_occurrence_revocation(signed_by(this->identity_, revocation_of("occ-2")));
  dir.put_identity_occurrence_revocation(signed_by(this->identity_, revocation_of("occ-1")));
  EXPECT_EQ(this->route_of("occ-2", "reticulum")->retired_at, std::nullopt);
  EXPECT_EQ(this->route_of("occ-1", "reticulum")->retired_at,
            std::optional<base::Instant>(at("2026-04-02T00:00:00Z")));
  EXPECT_THAT(dir.list_signed_identity_occurrence_revocations_for("ident-1"), SizeIs(2));
  const auto served = dir.list_signed_identity_occurrence_revocations_since(std::nullopt, 10);
  ASSERT_THAT(served, SizeIs(2));
  // The order is strict: two admissions never share a serve position here, so a reader can stop
  // between them.
  EXPECT_LT(served[0].admitted_at, served[1].admitted_at);
  // The last row of a first page holding one row; its position becomes the cursor for the next
  // read.
  const auto& last = served[0].revocation.identity_occurrence_revocation;
  // A cursor is the admission instant plus the pair joined by a newline, for example ident-1,
  // newline, occ-2. It is exclusive: the row it names is not served again, only the one after it.
  const auto rest = dir.list_signed_identity_occurrence_revocations_since(
      std::make_pair(served[0].admitted_at, last.identity_key_id + "\n" + last.occurrence_key_id),
      10);
  ASSERT_THAT(rest, SizeIs(1));
  EXPECT_EQ(rest[0], served[1]);
}

TYPED_TEST(OccurrenceRevocationWrites, RefusalsWriteNothing) {
  const auto& dir = this->dir();
  // A live route that an accepted revocation of occ-1 would retire, so the last check of the test
  // can show that no refused offer touched it.
  dir.put_transport_destination(route("occ-1", "reticulum"));
  const SignedIdentityOccurrenceRevocation good =
      signed_by(this->identity_, revocation_of("occ-1"));
  // Edits a copy of the good offer without signing again. A change to a typed field leaves the
  // signature valid over the envelope, while a change to the envelope makes it stale. The latter
  // cases still expect an argument error, so the envelope's shape is judged before its signature.
  auto edited = [&](std::function<void(SignedIdentityOccurrenceRevocation&)> edit) {
    SignedIdentityOccurrenceRevocation s = good;
    edit(s);
    return s;
  };
  SignedIdentityOccurrenceRevocation forged = good;
  // The stranger signs the very same envelope content, and attesting_key_id still says ident-1.
  // Nothing but the key behind the signature is wrong.
  forged.signature = signed_by(this->stranger_, revocation_of("occ-1")).signature;
  IdentityOccurrenceRevocation unknown = revocation_of("occ-unknown");
  // An empty text means that only the kind is compared for that case.
  struct Case {
    const char* name;
    SignedIdentityOccurrenceRevocation offer;
    std::string kind;
    std::string text;
  };
  // Each case departs from an admissible offer in one respect, so the expected text identifies the
  // check that answered. The swapped occurrence, for instance, is the registered occ-2, which
  // rules out a missing key as the cause.
  const std::vector<Case> cases = {
      {"typed revoked_at a microsecond off the envelope", edited([](auto& s) {
         // The envelope still says .25 while the typed field says .250001. Comparing at
         // millisecond precision would see 250 on both sides and let the difference through.
         s.identity_occurrence_revocation.revoked_at = at("2026-05-01T00:00:00.250001Z");
       }),
       "federation_invalid_argument",
       "invalid argument: signed identity_occurrence_revocation: typed revoked_at diverges from "
       "the signed envelope (rejected)"},
      {"envelope without the identity",
       edited([](auto& s) { s.signed_envelope.as_object().erase("identity_key_id"); }),
       "federation_invalid_argument",
       "invalid argument: signed identity_occurrence_revocation envelope missing string field "
       "`identity_key_id`"},
      {"typed occurrence other than the signed one",
       edited([](auto& s) { s.identity_occurrence_revocation.occurrence_key_id = "occ-2"; }),
       "federation_invalid_argument",
       "invalid argument: signed identity_occurrence_revocation: typed occurrence_key_id "
       "diverges from the signed envelope (rejected)"},
      {"envelope instant that is a number",
       edited([](auto& s) { s.signed_envelope.as_object().set("effective_at", 1777593600); }),
       "federation_invalid_argument",
       "invalid argument: signed identity_occurrence_revocation envelope missing string field "
       "`effective_at`"},
      {"envelope instant that is a day only",
       edited([](auto& s) { s.signed_envelope.as_object().set("effective_at", "2026-05-01"); }),
       "federation_invalid_argument", ""},
      {"attester not registered", signed_by(Signer("mallory", 55), revocation_of("occ-1")),
       "federation_signature_invalid",
       "scrub-signature verification failed: signed identity_occurrence_revocation: "
       "attesting_key_id mallory is not "
       "a registered federation key"},
      {"another key's signature under the identity's name", forged, "federation_signature_invalid",
       "scrub-signature verification failed: signed identity_occurrence_revocation for occ-1 not "
       "authentic (hybrid "
       "1-of-1 over JCS(envelope) failed against the pinned key of ident-1)"},
      {"a registered signer that does not act for the identity",
       signed_by(this->stranger_, revocation_of("occ-1")), "federation_signature_invalid",
       "scrub-signature verification failed: signed identity_occurrence_revocation: signer "
       "stranger-1 is neither "
       "identity ident-1 nor an active occurrence of it, nor a node it owns"},
      {"an occurrence key the store does not hold", signed_by(this->identity_, unknown),
       "federation_invalid_argument", ""},
  };
  // The cases share one store, so a row left behind by any of them would appear in the listings
  // after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error =
        refusal_of([&] { dir.put_identity_occurrence_revocation(c.offer); });
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>(c.kind)) << error.what();
    if (!c.text.empty()) EXPECT_EQ(std::string(error.what()), refusal_text<TypeParam>(c.text));
  }
  // Offered once more because the wording depends on the store: memory names the absent key, while
  // the others report a violated foreign key. The table therefore leaves this text empty.
  const FederationError missing_key = refusal_of(
      [&] { dir.put_identity_occurrence_revocation(signed_by(this->identity_, unknown)); });
  if constexpr (std::is_same_v<TypeParam, MemoryStore>) {
    EXPECT_STREQ(missing_key.what(),
                 "invalid argument: occ-unknown does not exist in federation_keys");
  } else {
    EXPECT_THAT(std::string(missing_key.what()),
                HasSubstr("FK constraint violated on identity_occurrence_revocation insert: "));
  }
  EXPECT_THAT(dir.list_identity_occurrence_revocations_for("ident-1"), IsEmpty());
  EXPECT_THAT(dir.list_signed_identity_occurrence_revocations_since(std::nullopt, 10), IsEmpty());
  // A retirement carried out ahead of a failing check would show here, even with no revocation
  // stored.
  EXPECT_EQ(this->route_of("occ-1", "reticulum")->retired_at, std::nullopt);
}

}  // namespace
}  // namespace fenra::store::test

namespace fenra::store::test {
namespace {

// The relational stores write the revocation and the route retirement as one transaction: a
// retirement that fails after the insert, on SQLite by a refusing trigger and on PostgreSQL by
// the server ending the session mid-transaction, fails the call with the insert label and stores
// no revocation; once the fault is gone the same offer is admitted whole.
template <typename Store>
class OccurrenceRevocationAtomicity : public OccurrenceRevocationWrites<Store> {};

using RelationalStores = ::testing::Types<SqliteStore, PostgresStore>;
// The memory store is not in the list because the faults are database triggers. The derived
// fixture gives this shorter list a suite of its own while reusing the keys and route_of.
TYPED_TEST_SUITE(OccurrenceRevocationAtomicity, RelationalStores);

// Installs the fault, makes the offer fail, checks that neither half of the write remains, removes
// the fault and makes the same offer again.
TYPED_TEST(OccurrenceRevocationAtomicity, AFailedRetirementLeavesNoRevocation) {
  const auto& dir = this->dir();
  // The fault depends on this row: without a live route to retire there would be no row to update
  // and the triggers would not fire.
  dir.put_transport_destination(route("occ-1", "reticulum"));
  const SignedIdentityOccurrenceRevocation offer =
      signed_by(this->identity_, revocation_of("occ-1"));
  if constexpr (std::is_same_v<TypeParam, SqliteStore>) {
    // The trigger answers updates that set retired_at, so the revocation's insert still goes
    // through first. ABORT undoes only the failing statement and leaves the transaction open; the
    // insert disappears only if the store rolls back.
    this->store_.backend->run_writer_task([](sqlite::Connection& connection) {
      connection
          .prepare_uncached(
              "CREATE TRIGGER refuse_retire BEFORE UPDATE OF retired_at ON transport_destinations "
              "BEGIN SELECT RAISE(ABORT, 'retirement refused'); END")
          .step();
    });
  } else {
    // The function ends the session that runs it. The server then discards that session's open
    // transaction, and the store loses its connection instead of receiving an ordinary statement
    // error.
    this->store_.scratch->connect().exec(
        "CREATE FUNCTION fenralens.end_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$");
    // Created through a separate connection, yet it applies to the store's own sessions because
    // triggers belong to the table.
    this->store_.scratch->connect().exec(
        "CREATE TRIGGER end_session BEFORE UPDATE ON fenralens.transport_destinations FOR EACH "
        "ROW EXECUTE FUNCTION fenralens.end_session()");
  }
  const FederationError error = refusal_of([&] { dir.put_identity_occurrence_revocation(offer); });
  EXPECT_EQ(error.kind_token(), "federation_backend");
  // The two faults surface with different messages, so only the record's name is looked for.
  EXPECT_THAT(std::string(error.what()), HasSubstr("identity_occurrence_revocation"))
      << error.what();
  // On PostgreSQL this read also requires the store to recover from the connection that was just
  // ended.
  EXPECT_THAT(dir.list_identity_occurrence_revocations_for("ident-1"), IsEmpty());
  EXPECT_EQ(this->route_of("occ-1", "reticulum")->retired_at, std::nullopt);

  if constexpr (std::is_same_v<TypeParam, SqliteStore>) {
    this->store_.backend->run_writer_task([](sqlite::Connection& connection) {
      connection.prepare_uncached("DROP TRIGGER refuse_retire").step();
    });
  } else {
    // Dropping the trigger is enough; the function stays behind, but nothing calls it any more.
    this->store_.scratch->connect().exec(
        "DROP TRIGGER end_session ON fenralens.transport_destinations");
  }
  // A revocation left over from the failed call would now be settled as a replay or clash with the
  // pair's uniqueness, and the route would stay live. Admission together with the retirement below
  // shows a clean start.
  dir.put_identity_occurrence_revocation(offer);
  EXPECT_THAT(dir.list_identity_occurrence_revocations_for("ident-1"), SizeIs(1));
  EXPECT_EQ(this->route_of("occ-1", "reticulum")->retired_at,
            std::optional<base::Instant>(kRevokedAt));
}

}  // namespace
}  // namespace fenra::store::test
