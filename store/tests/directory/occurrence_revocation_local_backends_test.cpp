// The trusted-local revocation of an identity occurrence on every backend: stored once per
// binding without a signature container (so only the plain listing returns it), with the row
// hash the store computes, and retiring, as of its revoked_at, the occurrence's unsigned live
// Reticulum route and nothing else; a second local revocation of the binding is refused and the
// first stays.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenra/codecs/identity_occurrence_revocation.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/transport_destination.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using records::IdentityOccurrenceRevocation;
using records::TransportDestination;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const base::Instant kRevokedAt = at("2026-05-01T00:00:00.25Z");

IdentityOccurrenceRevocation revocation_of(std::string occurrence) {
  IdentityOccurrenceRevocation r;
  r.identity_key_id = "ident-1";
  r.occurrence_key_id = std::move(occurrence);
  r.revoked_at = kRevokedAt;
  r.effective_at = at("2027-01-01T00:00:00Z");  // in the future: the route retires at once
  r.persist_row_hash = "whatever the caller claimed";
  return r;
}

TransportDestination route(std::string occurrence, std::string kind) {
  TransportDestination r;
  r.occurrence_key_id = std::move(occurrence);
  r.transport_kind = std::move(kind);
  r.destination = "00112233445566778899aabbccddeeff";
  r.asserted_at = at("2026-04-01T00:00:00Z");
  return r;
}

// Whether (occurrence, kind) holds a route, and its retirement instant: the live listings leave
// retired routes out, so it is read where each store keeps it.
struct HeldRoute {
  bool held = false;
  std::optional<base::Instant> retired_at;
};
HeldRoute held_route(MemoryStore& store, const std::string& occurrence, const std::string& kind) {
  return store.backend->with_state([&](const memory::MemoryState& state) {
    const auto found = state.transport_destinations.find({occurrence, kind});
    if (found == state.transport_destinations.end()) return HeldRoute{};
    return HeldRoute{true, found->second.retired_at};
  });
}
HeldRoute held_route(SqliteStore& store, const std::string& occurrence, const std::string& kind) {
  return store.backend->run_reader_task([&](sqlite::Connection& connection) {
    sqlite::Statement select = connection.prepare_uncached(
        "SELECT retired_at FROM transport_destinations WHERE occurrence_key_id = ?1 AND "
        "transport_kind = ?2");
    select.bind(1, occurrence).bind(2, kind);
    if (!select.step()) return HeldRoute{};
    if (select.column_is_null(0)) return HeldRoute{true, std::nullopt};
    return HeldRoute{true, at(select.column_text(0))};
  });
}
HeldRoute held_route(PostgresStore& store, const std::string& occurrence, const std::string& kind) {
  const postgres::PgResult rows = store.scratch->connect().exec(
      "SELECT retired_at FROM fenralens.transport_destinations WHERE occurrence_key_id = $1 AND "
      "transport_kind = $2",
      {occurrence, kind});
  if (rows.rows() != 1) return HeldRoute{};
  return HeldRoute{true, rows.opt_instant(0, 0)};
}

// The route's serve position, read where each store keeps it.
std::optional<base::Instant> route_position(MemoryStore& store, const std::string& occurrence,
                                            const std::string& kind) {
  return store.backend->with_state([&](const memory::MemoryState& state) {
    const auto by_kind = state.kind_stamps.find("TransportDestination");
    if (by_kind == state.kind_stamps.end()) return std::optional<base::Instant>();
    const auto found = by_kind->second.find(occurrence + "\n" + kind);
    if (found == by_kind->second.end()) return std::optional<base::Instant>();
    return std::optional<base::Instant>(found->second);
  });
}
std::optional<base::Instant> route_position(SqliteStore& store, const std::string& occurrence,
                                            const std::string& kind) {
  return store.backend->run_reader_task([&](sqlite::Connection& connection) {
    sqlite::Statement select = connection.prepare_uncached(
        "SELECT admitted_at FROM transport_destinations WHERE occurrence_key_id = ?1 AND "
        "transport_kind = ?2");
    select.bind(1, occurrence).bind(2, kind);
    return select.step() ? std::optional<base::Instant>(at(select.column_text(0))) : std::nullopt;
  });
}
std::optional<base::Instant> route_position(PostgresStore& store, const std::string& occurrence,
                                            const std::string& kind) {
  const postgres::PgResult rows = store.scratch->connect().exec(
      "SELECT admitted_at FROM fenralens.transport_destinations WHERE occurrence_key_id = $1 AND "
      "transport_kind = $2",
      {occurrence, kind});
  if (rows.rows() != 1) return std::nullopt;
  return rows.opt_instant(0, 0);
}

template <typename Store>
class LocalOccurrenceRevocations : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* id : {"ident-1", "occ-1", "occ-2", "occ-3"}) put(this->dir(), admissible(id));
  }
};
TYPED_TEST_SUITE(LocalOccurrenceRevocations, AllBackends);

TYPED_TEST(LocalOccurrenceRevocations, StoredUnsignedOnceAndRetiringOnlyTheLiveReticulumRoute) {
  const auto& dir = this->dir();
  dir.put_transport_destination(route("occ-1", "reticulum"));
  dir.put_transport_destination(route("occ-1", "websocket"));
  // Another occurrence's route, and an already retired one, are not this revocation's.
  dir.put_transport_destination(route("occ-2", "reticulum"));
  TransportDestination retired = route("occ-2", "lora");
  retired.retired_at = at("2026-04-02T00:00:00Z");
  dir.put_transport_destination(retired);

  const std::optional<base::Instant> reticulum_before =
      route_position(this->store_, "occ-1", "reticulum");
  const std::optional<base::Instant> websocket_before =
      route_position(this->store_, "occ-1", "websocket");
  ASSERT_TRUE(reticulum_before && websocket_before);

  dir.put_identity_occurrence_revocation_local(revocation_of("occ-1"));

  IdentityOccurrenceRevocation expected = revocation_of("occ-1");
  expected.persist_row_hash.clear();
  expected.persist_row_hash =
      records::compute_persist_row_hash(codecs::identity_occurrence_revocation_value(expected));
  EXPECT_THAT(dir.list_identity_occurrence_revocations_for("ident-1"), ElementsAre(expected));
  EXPECT_THAT(dir.list_signed_identity_occurrence_revocations_for("ident-1"), IsEmpty());
  EXPECT_THAT(dir.list_signed_identity_occurrence_revocations_since(std::nullopt, 10), IsEmpty());

  struct Case {
    const char* occurrence;
    const char* kind;
    std::optional<base::Instant> retired_at;
  };
  const std::vector<Case> cases = {
      {"occ-1", "reticulum", kRevokedAt},
      {"occ-1", "websocket", std::nullopt},
      {"occ-2", "reticulum", std::nullopt},
      {"occ-2", "lora", at("2026-04-02T00:00:00Z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.occurrence) + "/" + c.kind);
    const HeldRoute held = held_route(this->store_, c.occurrence, c.kind);
    EXPECT_TRUE(held.held);
    EXPECT_EQ(held.retired_at, c.retired_at);
  }
  std::vector<std::string> live;
  for (const TransportDestination& r : dir.list_transport_destinations_for("occ-1")) {
    live.push_back(r.transport_kind);
  }
  EXPECT_THAT(live, ElementsAre("websocket"));
  // The retirement is served again: the retired route moves past every route held; the
  // untouched one keeps its place.
  const std::optional<base::Instant> reticulum_after =
      route_position(this->store_, "occ-1", "reticulum");
  ASSERT_TRUE(reticulum_after.has_value());
  EXPECT_GT(*reticulum_after, *reticulum_before);
  for (const auto& [occurrence, kind] : std::vector<std::pair<std::string, std::string>>{
           {"occ-1", "websocket"}, {"occ-2", "reticulum"}, {"occ-2", "lora"}}) {
    EXPECT_GT(*reticulum_after, *route_position(this->store_, occurrence, kind)) << kind;
  }
  EXPECT_EQ(route_position(this->store_, "occ-1", "websocket"), websocket_before);

  // A second local revocation of the binding is refused; the first stays as it was.
  IdentityOccurrenceRevocation again = revocation_of("occ-1");
  again.reason = "changed my mind";
  const FederationError error =
      refusal_of([&] { dir.put_identity_occurrence_revocation_local(again); });
  if constexpr (std::is_same_v<TypeParam, MemoryStore>) {
    // The memory store has no unique key to answer with; it names the pair itself.
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: identity_occurrence_revocation already recorded for (ident-1, "
              "occ-1) \u2014 a second local revocation write is refused (parity with "
              "sqlite/postgres unique-key error, #541)");
  } else {
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>("federation_backend"));
    EXPECT_THAT(std::string(error.what()), HasSubstr("insert identity_occurrence_revocation: "));
  }
  EXPECT_THAT(dir.list_identity_occurrence_revocations_for("ident-1"), ElementsAre(expected));

  // An occurrence without routes is revoked all the same, and no route appears for it.
  dir.put_identity_occurrence_revocation_local(revocation_of("occ-3"));
  EXPECT_EQ(dir.list_identity_occurrence_revocations_for("ident-1").size(), 2u);
  EXPECT_FALSE(held_route(this->store_, "occ-3", "reticulum").held);
  EXPECT_EQ(held_route(this->store_, "occ-2", "reticulum").retired_at, std::nullopt);
}

}  // namespace
}  // namespace fenra::store::test
