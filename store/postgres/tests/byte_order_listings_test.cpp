// PostgreSQL listings that order by text ids, on a database whose default collation is not byte
// order (an ICU one, which needs no system locale): consent peers, keys of an identity type,
// routes, occurrences of a device key, canonical withdrawals, the organization feed, whose
// keyset cursor compares ids as it orders them, and the attestation pages keyed on the id
// alone. Each must answer the byte order SQLite and the memory store answer, and a feed paged
// one row at a time must give every row once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_log_page.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/records/withdrawal.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::postgres {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// In byte order: upper case before lower case, '_' between them; ICU would give a-2, B_3, k-0,
// K-1.
const Strings kByteOrder = {"B_3", "K-1", "a-2", "k-0"};

class ByteOrderListings : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    db_ = std::make_unique<test::ScratchDatabase>(
        "fenra_byte_order_icu",
        "TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C' LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
    backend_ = PostgresBackend::open(db_->url());
    {
      base::log::Capture quiet;
      run_migrations(*backend_);
    }
    dir_ = PostgresDirectory::create(backend_);
    sql_ = std::make_unique<PgConnection>(db_->connect());
    // The database really sorts otherwise.
    ASSERT_EQ(sql_->exec("SELECT string_agg(t, ',' ORDER BY t) FROM (VALUES ('K-1'), ('k-0'), "
                         "('a-2'), ('B_3')) AS v(t)")
                  .text(0, 0),
              "a-2,B_3,k-0,K-1");
  }
  void TearDown() override {
    sql_.reset();
    dir_.reset();
    backend_.reset();
    db_.reset();
  }

  // A key row of identity type agent, each with a public key of its own.
  void put_key(const std::string& id) {
    sql_->exec(
        "INSERT INTO fenralens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
        "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
        "VALUES ($1, encode(decode(repeat($2, 32), 'hex'), 'base64'), 'hybrid', 'agent', 'ref', "
        "now(), '{}', '\\x00', 's', $1, now(), 'h', now())",
        {id, std::string(2, static_cast<char>('0' + ++keys_))});
  }

  // A row by `author` about the key `subject`, asserted and admitted at kAt, of the given tier
  // and scope (a federation-tier federation-scope row by default).
  void put_attestation(const std::string& id, const std::string& tier = "federation",
                       const std::string& scope = "federation") {
    sql_->exec(
        "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
        "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
        "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "persist_row_hash, subject_key_ids, cohort_scope, tier, admitted_at) VALUES ($1, "
        "'author', 'author', 'scores', $2, '{\"dimension\":\"trust:x:v1\"}', '\\x00ff', 'sig', "
        "'author', $2, 'h', '[\"subject\"]', $3, $4, $2)",
        {id, kAt, scope, tier});
  }

  const base::Instant kAt = base::parse_rfc3339("2026-03-01T00:00:00Z");
  int keys_ = 0;
  std::unique_ptr<test::ScratchDatabase> db_;
  std::shared_ptr<PostgresBackend> backend_;
  std::shared_ptr<PostgresDirectory> dir_;
  std::unique_ptr<PgConnection> sql_;
};

TEST_F(ByteOrderListings, ConsentPeersInByteOrder) {
  for (const char* peer : {"k-0", "a-2", "K-1", "B_3"}) {
    sql_->exec(
        "INSERT INTO fenralens.consent_peer_set (node_key_id, peer_key_id, source_attestation_id, "
        "asserted_at, for_key_id) VALUES ('node', $1, 'src', now(), 'node')",
        {std::string(peer)});
  }
  EXPECT_EQ(dir_->list_consent_peers("node"), kByteOrder);

  for (const auto& [author, peer] : std::vector<std::pair<const char*, const char*>>{
           {"a", "Z"}, {"B", "y"}, {"a", "Y"}, {"a", "_"}}) {
    sql_->exec(
        "INSERT INTO fenralens.consent_peer_set_for (author_key_id, for_key_id, peer_key_id, "
        "source_attestation_id, asserted_at) VALUES ($1, 'machine', $2, 'src', now())",
        {std::string(author), std::string(peer)});
  }
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(dir_->list_consent_peers_for("machine"),
              ElementsAre(Pair{"B", "y"}, Pair{"a", "Y"}, Pair{"a", "Z"}, Pair{"a", "_"}));
}

TEST_F(ByteOrderListings, KeysRoutesOccurrencesAndWithdrawalsListInByteOrder) {
  for (const char* id : {"k-0", "a-2", "K-1", "B_3", "device"}) put_key(id);
  Strings keys;
  for (const auto& key : dir_->list_keys_by_identity_type("agent")) {
    if (key.key_id != "device") keys.push_back(key.key_id);
  }
  EXPECT_EQ(keys, kByteOrder);

  for (const char* id : {"k-0", "a-2", "K-1", "B_3"}) {
    sql_->exec(
        "INSERT INTO fenralens.canonical_role_withdrawal (key_id, withdrawn_at, "
        "authority_decision_digest, persist_row_hash) VALUES ($1, now(), 'd', 'h')",
        {std::string(id)});
    // One route of the device under each word, and one route of each occurrence key.
    for (const auto& [occurrence, kind] : std::vector<std::pair<std::string, std::string>>{
             {"device", id}, {id, "reticulum"}}) {
      sql_->exec(
          "INSERT INTO fenralens.transport_destinations (occurrence_key_id, transport_kind, "
          "destination, asserted_at, admitted_at) VALUES ($1, $2, 'dest', now(), now())",
          {occurrence, kind});
    }
    sql_->exec(
        "INSERT INTO fenralens.federation_identity_occurrences (identity_key_id, "
        "occurrence_key_id, device_class, asserted_at, persist_row_hash, admitted_at) VALUES ($1, "
        "'device', 'phone', now(), 'h', now())",
        {std::string(id)});
  }
  Strings withdrawn;
  for (const auto& w : dir_->list_canonical_withdrawals()) withdrawn.push_back(w.key_id);
  EXPECT_EQ(withdrawn, kByteOrder);

  Strings kinds;
  for (const auto& route : dir_->list_transport_destinations_for("device")) {
    kinds.push_back(route.transport_kind);
  }
  EXPECT_EQ(kinds, kByteOrder);
  Strings all;
  for (const auto& route : dir_->list_all_transport_destinations()) {
    all.push_back(route.occurrence_key_id + "/" + route.transport_kind);
  }
  EXPECT_EQ(all, (Strings{"B_3/reticulum", "K-1/reticulum", "a-2/reticulum", "device/B_3",
                          "device/K-1", "device/a-2", "device/k-0", "k-0/reticulum"}));

  Strings identities;
  for (const auto& occurrence : dir_->list_identity_occurrences_by_occurrence_key("device")) {
    identities.push_back(occurrence.identity_key_id);
  }
  EXPECT_EQ(identities, kByteOrder);
}

TEST_F(ByteOrderListings, AttestationLogPagesTiesInByteOrder) {
  put_key("author");
  put_key("subject");
  // Every row at one instant: the id alone breaks the tie, newest first, and carries the cursor.
  for (const char* id : {"k-0", "a-2", "K-1", "B_3"}) {
    put_attestation(id);
    sql_->exec(
        "INSERT INTO fenralens.attestation_subjects (subject_key_id, asserted_at, attestation_id, "
        "tier, cohort_scope) VALUES ('subject', '2026-03-01T00:00:00Z', $1, 'federation', "
        "'federation')",
        {std::string(id)});
  }
  const Strings newest_first(kByteOrder.rbegin(), kByteOrder.rend());
  for (const std::optional<std::string_view> subject :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"subject"}}) {
    SCOPED_TRACE(subject ? "one subject's rows" : "every row");
    Strings whole;
    for (const auto& row : dir_->list_attestation_log(subject, std::nullopt, 100).rows) {
      whole.push_back(row.attestation_id);
    }
    EXPECT_EQ(whole, newest_first);

    Strings paged;
    std::optional<records::AttestationCursor> cursor;
    for (int page = 0; page < 8; ++page) {
      const records::AttestationLogPage one = dir_->list_attestation_log(subject, cursor, 1);
      for (const auto& row : one.rows) paged.push_back(row.attestation_id);
      if (!one.next_cursor) break;
      cursor = one.next_cursor;
    }
    EXPECT_EQ(paged, newest_first);
  }
}

TEST_F(ByteOrderListings, KeyAndAttestationFeedsPageTiesInByteOrder) {
  put_key("author");
  for (const char* id : {"k-0", "a-2", "K-1", "B_3"}) {
    put_key(id);
    put_attestation(id);
  }
  // Every key at one serve position, the author's after the others.
  sql_->exec("UPDATE fenralens.federation_keys SET admitted_at = $1, mutated_at = NULL", {kAt});
  sql_->exec(
      "UPDATE fenralens.federation_keys SET admitted_at = admitted_at + interval '1 second' "
      "WHERE key_id = 'author'");

  // Pages of one row, each resuming after the last served (position, id).
  auto drain = [](auto page) {
    Strings ids;
    std::optional<records::FeedPosition> cursor;
    for (int n = 0; n < 8; ++n) {
      const auto one = page(cursor);
      if (one.empty()) break;
      ids.push_back(one[0].first);
      cursor = records::FeedPosition{one[0].second, one[0].first};
    }
    return ids;
  };
  using Served = std::vector<std::pair<std::string, base::Instant>>;
  EXPECT_EQ(drain([&](const std::optional<records::FeedPosition>& since) {
              Served out;
              for (const auto& s : dir_->list_signed_key_records_since(since, 1)) {
                out.emplace_back(s.record.key_id, s.admitted_at);
              }
              return out;
            }),
            (Strings{"B_3", "K-1", "a-2", "k-0", "author"}));
  EXPECT_EQ(drain([&](const std::optional<records::FeedPosition>& since) {
              Served out;
              for (const auto& s : dir_->list_attestations_since(since, 1)) {
                out.emplace_back(s.attestation.attestation_id, s.admitted_at);
              }
              return out;
            }),
            kByteOrder);
}

TEST_F(ByteOrderListings, OrganizationFeedPagesTiesInByteOrder) {
  // Every row at one serve position: the id alone orders them and carries the cursor.
  for (const char* id : {"k-0", "a-2", "K-1", "B_3"}) {
    sql_->exec(
        "INSERT INTO fenralens.federation_organizations (attestation_id, org_id, name, org_type, "
        "status, asserted_at, attesting_key_id, signed_envelope, ed25519_signature_base64, "
        "persist_row_hash, admitted_at) VALUES ($1, 'org', 'n', 't', 'active', "
        "'2026-01-01T00:00:00Z', 'k', '{}', 's', 'h', '2026-01-02T00:00:00Z')",
        {std::string(id)});
  }
  Strings whole;
  for (const auto& served : dir_->list_organizations_since(std::nullopt, 100)) {
    whole.push_back(served.organization.attestation_id);
  }
  EXPECT_EQ(whole, kByteOrder);

  Strings paged;
  std::optional<records::FeedPosition> cursor;
  for (int page = 0; page < 8; ++page) {
    const auto one = dir_->list_organizations_since(cursor, 1);
    if (one.empty()) break;
    paged.push_back(one[0].organization.attestation_id);
    cursor = records::FeedPosition{one[0].admitted_at, one[0].organization.attestation_id};
  }
  EXPECT_EQ(paged, kByteOrder);
}

// The pages keyed on the id alone: the local tier, the narrow rows a widening pass may offer,
// and every row for a migration. Each is read whole, then one row at a time from the last id
// served, as the sweeps page them.
TEST_F(ByteOrderListings, IdKeyedAttestationPagesResumeInByteOrder) {
  put_key("author");
  using Page = std::function<std::vector<records::Attestation>(std::optional<std::string_view>,
                                                               std::uint32_t)>;
  const struct {
    const char* name;
    const char* tier;
    const char* scope;
    Page page;
  } pages[] = {
      {"local tier", "local", "federation",
       [&](auto after, auto limit) { return dir_->list_local_tier_attestations(after, limit); }},
      {"widening candidates", "federation", "self",
       [&](auto after, auto limit) { return dir_->list_widening_candidates(after, limit); }},
      {"for migration", "federation", "federation",
       [&](auto after, auto limit) { return dir_->list_attestations_for_migration(after, limit); }},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    sql_->exec("DELETE FROM fenralens.federation_attestations");
    for (const char* id : {"k-0", "a-2", "K-1", "B_3"}) put_attestation(id, c.tier, c.scope);
    Strings whole;
    for (const auto& row : c.page(std::nullopt, 100)) whole.push_back(row.attestation_id);
    EXPECT_EQ(whole, kByteOrder);

    Strings paged;
    std::optional<std::string> after;
    for (int n = 0; n < 8; ++n) {
      const auto one = c.page(after ? std::optional<std::string_view>(*after) : std::nullopt, 1);
      if (one.empty()) break;
      paged.push_back(one[0].attestation_id);
      after = one[0].attestation_id;
    }
    EXPECT_EQ(paged, kByteOrder);
  }
}

}  // namespace
}  // namespace fenra::store::postgres
