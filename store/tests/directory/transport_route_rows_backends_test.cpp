// The trusted-local route write against what a store already holds, on every backend: an equal
// route changes nothing (not even its liveness), a newer unsigned route over a signed one
// refreshes liveness only when it names the signed binding (an absent key standing for an empty
// one), and a new route's serve position steps past the latest one when the clock is behind it.
// On the relational stores a stored row that does not decode fails every listing that reads it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::FederationError;
using records::TransportDestination;
using ::testing::HasSubstr;

// The two instants an hour apart serve both as assertion times and as liveness stamps, so a test
// can tell which write a stored value came from.
const base::Instant kTen = at("2026-01-01T10:00:00Z");
const base::Instant kEleven = at("2026-01-01T11:00:00Z");
// This is the last microsecond before 00:00:01, so a step of one microsecond has to carry into the
// seconds.
const base::Instant kFarAhead = at("2099-01-01T00:00:00.999999Z");

// Builds an unsigned route of "node-a". It sets neither last_seen_at nor an x25519 key, so a case
// that needs one has to add it afterwards.
TransportDestination route(std::string kind, std::string destination, std::uint64_t epoch,
                           base::Instant asserted_at) {
  TransportDestination r;
  r.occurrence_key_id = "node-a";
  r.transport_kind = std::move(kind);
  r.destination = std::move(destination);
  r.epoch = epoch;
  r.asserted_at = asserted_at;
  r.transport_ed25519_pubkey_base64 = "ed-key";
  return r;
}

// Signs the encoded envelope, not the struct, and stores that same envelope beside both signature
// halves. The route must be final when it is passed in: a field changed later would no longer
// match the signed envelope.
records::SignedTransportDestination signed_by(const Signer& signer, const TransportDestination& r) {
  records::SignedTransportDestination s;
  s.transport_destination = r;
  s.attesting_key_id = signer.key_id();
  s.signed_envelope = codecs::transport_destination_value(r);
  const auto signature = signer.sign(s.signed_envelope);
  s.signature.ed25519_signature_base64 = signature.classical;
  s.signature.mldsa65_signature_base64 = signature.pqc;
  return s;
}

// ---- The serve position of a route, read and set past the directory ---------------------------

std::string position_key(const std::string& kind) { return "node-a\n" + kind; }

// Reads the stamp from a two-level map, first by record kind and then by the key from
// position_key(). A missing entry at either level gives nullopt. Each return spells out the
// optional type because the lambda's return type is deduced and must be the same on every path.
std::optional<base::Instant> admitted_at(MemoryStore& store, const std::string& kind) {
  return store.backend->with_state([&](const memory::MemoryState& state) {
    const auto by_kind = state.kind_stamps.find("TransportDestination");
    if (by_kind == state.kind_stamps.end()) return std::optional<base::Instant>();
    const auto found = by_kind->second.find(position_key(kind));
    if (found == by_kind->second.end()) return std::optional<base::Instant>();
    return std::optional<base::Instant>(found->second);
  });
}
// Writes the stamp whether or not one exists. The relational overloads below are plain updates and
// change nothing when the route is not stored, so a test shared by all backends has to put the
// route first.
void set_admitted_at(MemoryStore& store, const std::string& kind, base::Instant when) {
  store.backend->with_state([&](memory::MemoryState& state) {
    state.kind_stamps["TransportDestination"].insert_or_assign(position_key(kind), when);
  });
}
// Runs on the backend's reader task and parses the stored text into an instant. No matching row
// gives nullopt.
std::optional<base::Instant> admitted_at(SqliteStore& store, const std::string& kind) {
  return store.backend->run_reader_task([&](sqlite::Connection& connection) {
    sqlite::Statement select = connection.prepare_uncached(
        "SELECT admitted_at FROM transport_destinations WHERE occurrence_key_id = 'node-a' AND "
        "transport_kind = ?1");
    select.bind(1, kind);
    return select.step() ? std::optional<base::Instant>(base::parse_rfc3339(select.column_text(0)))
                         : std::nullopt;
  });
}
// Stores the instant in the text form made by stored_instant_text(), which the SQLite reader above
// parses back.
void set_admitted_at(SqliteStore& store, const std::string& kind, base::Instant when) {
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    sqlite::Statement update = writer.prepare_uncached(
        "UPDATE transport_destinations SET admitted_at = ?2 WHERE occurrence_key_id = 'node-a' "
        "AND transport_kind = ?1");
    update.bind_all(kind, stored_instant_text(when));
    update.run();
  });
}
// Queries over a connection from the scratch database instead of through the directory. The text
// is rendered in UTC with six fractional digits, so the session's time zone cannot shift it and
// the microsecond steps checked below survive.
std::optional<base::Instant> admitted_at(PostgresStore& store, const std::string& kind) {
  const postgres::PgResult rows = store.scratch->connect().exec(
      "SELECT to_char(admitted_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') FROM "
      "fenralens.transport_destinations WHERE occurrence_key_id = 'node-a' AND transport_kind = "
      "$1",
      {kind});
  if (rows.rows() == 0) return std::nullopt;
  return base::parse_rfc3339(rows.text(0, 0));
}
void set_admitted_at(PostgresStore& store, const std::string& kind, base::Instant when) {
  store.scratch->connect().exec(
      "UPDATE fenralens.transport_destinations SET admitted_at = $2 WHERE occurrence_key_id = "
      "'node-a' AND transport_kind = $1",
      {kind, when});
}

// Adds to the directory fixture a registered key for "node-a", the key that every route built by
// route() belongs to.
template <typename Store>
class RouteRowsOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), node_.record());
  }

  // Finds the route through the public listing, so it shows what a reader of the directory sees.
  // It returns the first route of that kind, or nullopt when there is none.
  std::optional<TransportDestination> live(const std::string& kind) const {
    for (const auto& r : this->dir().list_transport_destinations_for("node-a")) {
      if (r.transport_kind == kind) return r;
    }
    return std::nullopt;
  }

  // The id has to stay equal to the "node-a" written into route(), position_key() and the SQL
  // above.
  Signer node_{"node-a", 11};
};
TYPED_TEST_SUITE(RouteRowsOnBackends, AllBackends);

TYPED_TEST(RouteRowsOnBackends, AnEqualOrOlderRouteLeavesEvenItsLivenessAlone) {
  const auto& dir = this->dir();
  const TransportDestination first = route("reticulum", "d1", 2, kTen);
  dir.put_transport_destination(first);
  struct Case {
    const char* name;
    TransportDestination put;
  };
  // The stored route has epoch 2 at 10:00:00. The last case shows that the epoch outranks the
  // instant: epoch 1 loses although it was asserted an hour later.
  const std::vector<Case> cases = {
      {"same epoch and instant", route("reticulum", "d1", 2, kTen)},
      {"same epoch, earlier instant", route("reticulum", "d1", 2, at("2026-01-01T09:59:59Z"))},
      {"lower epoch, later instant", route("reticulum", "d1", 1, kEleven)},
  };
  // Each case is taken by copy because the loop edits it.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // The stored route has no liveness, so giving every candidate one makes a refresh that should
    // not happen visible in the comparison below.
    c.put.last_seen_at = kEleven;
    dir.put_transport_destination(c.put);
    EXPECT_EQ(this->live("reticulum"), first);
  }
}

// Over a signed route the unsigned write moves nothing of the binding: a newer route naming the
// same destination and keys takes its liveness (cleared when it has none), anything else changes
// nothing. A key the signed route lacks matches an empty one.
TYPED_TEST(RouteRowsOnBackends, OverASignedRouteOnlyTheSameBindingRefreshesLiveness) {
  const auto& dir = this->dir();
  TransportDestination held = route("websocket", "wss://a", 3, kTen);
  held.last_seen_at = kTen;
  ASSERT_TRUE(std::holds_alternative<records::Inserted>(
      dir.put_signed_transport_destination(signed_by(this->node_, held))));
  // The helper returns a value, so it cannot use a fatal assertion. With no row, at(0) throws and
  // ends the test instead of reading past the end.
  const auto signed_row = [&] {
    const auto rows = dir.list_signed_transport_destinations_for("node-a");
    EXPECT_EQ(rows.size(), 1u);
    return rows.at(0);
  };
  const records::SignedTransportDestination before = signed_row();
  const std::optional<base::Instant> position = admitted_at(this->store_, "websocket");
  // Without this check, the later comparisons would also pass if no position were found at all,
  // since nullopt equals nullopt.
  ASSERT_TRUE(position.has_value());

  // Starts from a route newer than the held one in both epoch (4 against 3) and instant (11:00
  // against 10:00). A case that changes nothing is therefore refused for its binding and not for
  // its age.
  auto newer = [](std::function<void(TransportDestination&)> edit) {
    TransportDestination r = route("websocket", "wss://a", 4, kEleven);
    r.last_seen_at = kEleven;
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    TransportDestination put;
    std::optional<base::Instant> last_seen;  // what the signed route holds afterwards
  };
  // The cases share one stored row, so their order matters. The first three must leave the
  // liveness at 10:00, the fourth moves it to 11:00, and the fifth clears it.
  const std::vector<Case> cases = {
      {"another destination", newer([](auto& r) { r.destination = "wss://b"; }), kTen},
      {"another ed25519 key", newer([](auto& r) { r.transport_ed25519_pubkey_base64 = "other"; }),
       kTen},
      {"an x25519 key the signed route lacks",
       newer([](auto& r) { r.transport_x25519_pubkey_base64 = "x-key"; }), kTen},
      {"an empty x25519 key where the signed route has none",
       newer([](auto& r) { r.transport_x25519_pubkey_base64 = ""; }), kEleven},
      {"the same binding without liveness", newer([](auto& r) {
         r.last_seen_at.reset();
         r.epoch = 5;
       }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.put_transport_destination(c.put);
    // The expectation starts from the row read before any unsigned write and replaces only the
    // liveness. Epoch 3, the envelope and the signatures must all still be there, even after the
    // put with epoch 5.
    records::SignedTransportDestination expected = before;
    expected.transport_destination.last_seen_at = c.last_seen;
    EXPECT_EQ(signed_row(), expected);
    // A liveness refresh is no new version: the signed route keeps its serve position.
    EXPECT_EQ(admitted_at(this->store_, "websocket"), position);
  }
}

TYPED_TEST(RouteRowsOnBackends, APositionStepsPastTheLatestWhenTheClockIsBehind) {
  const auto& dir = this->dir();
  dir.put_transport_destination(route("reticulum", "d1", 1, kTen));
  // Moves the stored position far ahead, so the clock is behind the latest position when the next
  // route is written.
  set_admitted_at(this->store_, "reticulum", kFarAhead);

  dir.put_transport_destination(route("websocket", "wss://a", 1, kTen));
  // The new route is of another kind, yet it steps past the reticulum position: 00:00:00.999999
  // plus one microsecond is 00:00:01.
  EXPECT_EQ(admitted_at(this->store_, "websocket"), at("2099-01-01T00:00:01Z"));
  // A superseding write is positioned past both.
  dir.put_transport_destination(route("reticulum", "d2", 2, kTen));
  // The latest position is now the websocket one at 00:00:01, so the next is one microsecond
  // later. Stepping only past the route's own old position would give 00:00:01 again, a duplicate.
  EXPECT_EQ(admitted_at(this->store_, "reticulum"), at("2099-01-01T00:00:01.000001Z"));
}

// ---- Stored rows that do not decode ------------------------------------------------------------

void corrupt(SqliteStore& store, const std::string& assignment) {
  // The assignment is pasted into the statement and there is no WHERE clause, so every stored
  // route is changed. The tests below keep a single route while they use it.
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    writer.prepare_uncached("UPDATE transport_destinations SET " + assignment).run();
  });
}
void corrupt(PostgresStore& store, const std::string& assignment) {
  store.scratch->connect().exec("UPDATE fenralens.transport_destinations SET " + assignment, {});
}

// This suite is separate because corrupt() has overloads only for the two relational stores, so it
// would not compile for the memory store.
template <typename Store>
class RouteDecodingOnRelationalBackends : public RouteRowsOnBackends<Store> {};
TYPED_TEST_SUITE(RouteDecodingOnRelationalBackends, RelationalBackends);

TYPED_TEST(RouteDecodingOnRelationalBackends, AnUndecodableRowFailsEveryListingThatReadsIt) {
  const auto& dir = this->dir();
  struct Case {
    const char* name;
    const char* assignment;
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"provenance in the wrong case", "binding_provenance = 'Rooted'",
       "binding_provenance token \"Rooted\" is neither \"rooted\" nor \"advisory\""},
      // SQLite names the column by its index, as its client's conversion failure does.
      {"negative epoch", "epoch = -1",
       std::is_same_v<TypeParam, SqliteStore>
           ? "Conversion error from type Integer at index: 8, out of range integral type "
             "conversion attempted"
           : "epoch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.put_transport_destination(route("reticulum", "d1", 1, kTen));
    corrupt(this->store_, c.assignment);
    // Each listing is paired with its own name as a prefix, which labels a failed check and is
    // also looked for in SQLite's error text.
    const std::vector<std::pair<std::string, std::function<void()>>> listings = {
        {"list_transport_destinations_for: ",
         [&] { (void)dir.list_transport_destinations_for("node-a"); }},
        {"list_all_transport_destinations: ", [&] { (void)dir.list_all_transport_destinations(); }},
        {"list_transport_destinations_by_destination: ",
         [&] { (void)dir.list_transport_destinations_by_destination("d1"); }},
    };
    for (const auto& [prefix, listing] : listings) {
      const FederationError error = refusal_of(listing);
      // The cause is checked on both stores, while the error kind and the listing's name are
      // checked on SQLite alone.
      EXPECT_THAT(error.what(), HasSubstr(c.cause)) << prefix;
      // SQLite reports a row it cannot decode as the listing's backend failure.
      if constexpr (std::is_same_v<TypeParam, SqliteStore>) {
        EXPECT_EQ(error.kind(), FederationError::Kind::Backend) << error.what();
        EXPECT_THAT(error.what(), HasSubstr(prefix));
      }
    }
    // Removes the damaged row so that the next case's put starts from an empty table instead of
    // meeting it.
    ASSERT_TRUE(dir.remove_transport_destination("node-a", "reticulum", "d1"));
  }
}

// SQLite keeps instants as text: a liveness stamp that does not parse reads as absent, while an
// assertion instant that does not parse fails the row.
TEST(RouteDecodingOnSqlite, AnUnparsableLivenessReadsAsAbsent) {
  SqliteStore store;
  const auto dir = store.open();
  TransportDestination r = route("reticulum", "d1", 1, kTen);
  // A valid liveness is stored first, so its absence below can only come from the damaged text.
  r.last_seen_at = kEleven;
  dir->put_transport_destination(r);
  corrupt(store, "last_seen_at = 'yesterday'");
  r.last_seen_at.reset();
  EXPECT_THAT(dir->list_transport_destinations_for("node-a"), ::testing::ElementsAre(r));
  EXPECT_THAT(dir->list_transport_destinations_by_destination("d1"), ::testing::ElementsAre(r));

  // The liveness text is still damaged here. The listings above succeeded with it, so the failure
  // comes from the assertion instant.
  corrupt(store, "asserted_at = 'yesterday'");
  const FederationError error =
      refusal_of([&] { (void)dir->list_transport_destinations_for("node-a"); });
  EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
  EXPECT_THAT(error.what(), HasSubstr("list_transport_destinations_for: "));
}

}  // namespace
}  // namespace fenra::store::test
