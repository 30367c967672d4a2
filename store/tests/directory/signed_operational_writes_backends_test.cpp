// Signed location proofs written through put_location_proof on every backend: the admission's
// refusals with their kinds and texts (nothing stored), the row stored with this node's own row
// hash and read back through the public listings, replays, and the append-only rule: a second
// proof of one (subject, instant) is refused on every store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/location_proof.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signing_value.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::FederationError;
using records::LocationProof;
using records::SignedLocationProof;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A valid H3 cell index at `resolution` under a base cell that is not a pentagon, as the
// lower-case hex text the proofs carry.
std::string cell_at(int resolution, int digit = 2) {
  std::uint64_t index = (std::uint64_t{1} << 59) | (static_cast<std::uint64_t>(resolution) << 52) |
                        (std::uint64_t{20} << 45);
  for (int r = 1; r <= 15; ++r) {
    index |= static_cast<std::uint64_t>(r <= resolution ? digit : 7) << ((15 - r) * 3);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(index));
  return text;
}

LocationProof proof(std::string subject, std::string_view asserted_at, int resolution = 7) {
  LocationProof p;
  p.subject_key_id = std::move(subject);
  p.cell_id = cell_at(resolution);
  p.cell_resolution = static_cast<std::uint8_t>(resolution);
  p.asserted_at = at(asserted_at);
  p.persist_row_hash = "whatever the sender claimed";
  return p;
}

// The proof as `signer` signs it: its value form without the row hash.
SignedLocationProof signed_by(const Signer& signer, const LocationProof& p) {
  SignedLocationProof s;
  s.location_proof = p;
  s.authority_key_id = signer.key_id();
  const auto signature = signer.sign(records::signing_value(codecs::location_proof_value(p)));
  s.scrub_signature_classical = signature.classical;
  s.scrub_signature_pqc = signature.pqc;
  return s;
}

LocationProof as_stored(LocationProof p) {
  p.persist_row_hash = records::compute_persist_row_hash(codecs::location_proof_value(p));
  return p;
}

template <typename Store>
class SignedOperationalWrites : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), subject_.record());
    put(this->dir(), stranger_.record());
    put(this->dir(), upper_.record());
  }

  Signer subject_{"subj-1", 21};
  Signer stranger_{"stranger", 22};
  Signer upper_{"SUBJ-1", 21};  // the subject's name in capitals: another key
};

TYPED_TEST_SUITE(SignedOperationalWrites, AllBackends);

TYPED_TEST(SignedOperationalWrites, AdmittedProofsAreStoredWithTheirOwnRowHash) {
  const auto& dir = this->dir();
  LocationProof later = proof("subj-1", "2026-05-02T00:00:00.5Z");
  later.withdrawn_at = at("2026-05-03T00:00:00Z");
  later.valid_until = at("2026-06-01T00:00:00Z");
  later.attestation_evidence = std::vector<std::uint8_t>{0, 1, 254, 255};
  LocationProof empty_evidence = proof("subj-1", "2026-05-09T00:00:00Z", 0);
  empty_evidence.attestation_evidence = std::vector<std::uint8_t>{};
  const LocationProof oldest = proof("subj-1", "2026-05-01T00:00:00Z", 5);
  // Written against their order; the listing orders by assertion. Each write indexes its proof
  // by the wire bytes the feed serves, without a logged failure.
  {
    base::log::Capture log;
    for (const LocationProof& p : {empty_evidence, oldest, later}) {
      dir.put_location_proof(signed_by(this->subject_, p));
    }
    for (const base::log::Event& event : log.events()) {
      EXPECT_NE(event.level, base::log::Level::kError) << event.message;
    }
  }
  EXPECT_THAT(dir.list_location_proofs_for("subj-1"),
              ElementsAre(as_stored(oldest), as_stored(later), as_stored(empty_evidence)));
  EXPECT_THAT(dir.list_location_proofs_for("stranger"), IsEmpty());
  // Another subject's proof, signed by itself, is its own; a prefix of a key id names nothing.
  const LocationProof elsewhere = proof("stranger", "2026-04-01T00:00:00Z", 3);
  dir.put_location_proof(signed_by(this->stranger_, elsewhere));
  EXPECT_THAT(dir.list_location_proofs_for("stranger"), ElementsAre(as_stored(elsewhere)));
  EXPECT_EQ(dir.list_location_proofs_for("subj-1").size(), 3u);
  EXPECT_THAT(dir.list_location_proofs_for("subj"), IsEmpty());

  // The feed serves them in admission order, each position after the one before, with the
  // authority's signatures as offered; a cursor at an element resumes after it.
  const auto served = dir.list_signed_location_proofs_since(std::nullopt, 3);
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[0].proof, signed_by(this->subject_, as_stored(empty_evidence)));
  EXPECT_EQ(served[1].proof.location_proof, as_stored(oldest));
  EXPECT_EQ(served[2].proof.location_proof, as_stored(later));
  EXPECT_LT(served[0].admitted_at, served[1].admitted_at);
  EXPECT_LT(served[1].admitted_at, served[2].admitted_at);
  const auto& second = served[1].proof.location_proof;
  const auto rest = dir.list_signed_location_proofs_since(
      records::FeedPosition{served[1].admitted_at,
                            second.subject_key_id + "\n" + second.persist_row_hash},
      10);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], served[2]);
}

TYPED_TEST(SignedOperationalWrites, RefusedProofsStoreNothing) {
  const auto& dir = this->dir();
  const Signer& subject = this->subject_;
  const LocationProof good = proof("subj-1", "2026-05-01T00:00:00Z");
  // The proof edited after signing it, then signed again unless `resign` is false.
  auto changed = [&](std::function<void(LocationProof&)> edit, bool resign = true) {
    SignedLocationProof s = signed_by(subject, good);
    edit(s.location_proof);
    if (resign) s = signed_by(subject, s.location_proof);
    return s;
  };
  auto unauthorized_by = [](const std::string& authority) {
    return "location proof for subject \"subj-1\" offers authority \"" + authority +
           "\", which is neither the subject itself nor a live delegates_to delegate of it "
      "(location_authority_no_delegation_edge): location is SELF-KNOWLEDGE, so a third party's "
      "valid signature proves only that they signed it, never where the subject is. Admissible "
      "authority is exactly the subject plus its live delegates (FenraPersist#734)";
  };
  struct Case {
    const char* name;
    SignedLocationProof offer;
    std::string kind;
    std::string text;  // the whole text, or its start when `prefix_only`
    bool prefix_only = false;
  };
  std::vector<Case> cases = {
      {"signature over other values", changed([](auto& p) { p.cell_resolution = 6; }, false),
       "federation_federation_tier_unverified",
       "federation-tier attestation \"\" (attesting_key_id=\"subj-1\") rejected at the bulk "
       "ingest gate: ",
       true},
      {"signer not registered", signed_by(Signer("mallory", 23), good),
       "federation_federation_tier_unverified",
       "federation-tier attestation \"\" (attesting_key_id=\"mallory\") rejected at the bulk "
       "ingest gate: ",
       true},
      {"a registered signer that is not the subject", signed_by(this->stranger_, good),
       "federation_location_authority_unauthorized", unauthorized_by("stranger")},
      {"an authority differing from the subject only in case", signed_by(this->upper_, good),
       "federation_location_authority_unauthorized", unauthorized_by("SUBJ-1")},
      {"resolution disagrees with the cell", changed([](auto& p) { p.cell_resolution = 6; }),
       "federation_invalid_argument",
       "invalid argument: location_proof cell_resolution 6 disagrees with cell_id's encoded "
       "resolution 7"},
      {"an over-precise cell stated at its resolution",
       changed([](auto& p) {
         p.cell_id = cell_at(8);
         p.cell_resolution = 8;
       }),
       "federation_invalid_argument",
       "invalid argument: location_proof resolution 8 exceeds the \xC2\xA7" "0.8.1 rough-only "
       "bound (7) \xE2\x80\x94 over-precise location is refused"},
      {"resolution 8 over a resolution 7 cell", changed([](auto& p) { p.cell_resolution = 8; }),
       "federation_invalid_argument",
       "invalid argument: location_proof cell_resolution 8 disagrees with cell_id's encoded "
       "resolution 7"},
      {"capital hex digits", changed([&](auto& p) { p.cell_id = "872830828FFFFFF"; }),
       "federation_invalid_argument",
       "invalid argument: location_proof cell_id must be lowercase hex (got 872830828FFFFFF)"},
      {"empty cell", changed([](auto& p) { p.cell_id.clear(); }), "federation_invalid_argument",
       "invalid argument: location_proof cell_id must be lowercase hex (got )"},
      {"not hex", changed([](auto& p) { p.cell_id = "87283zz"; }), "federation_invalid_argument",
       "invalid argument: location_proof cell_id is not hex: 87283zz"},
      {"hex but no cell", changed([](auto& p) { p.cell_id = "ffffffffffffffff"; }),
       "federation_invalid_argument",
       "invalid argument: location_proof cell_id is not a valid H3 cell: ffffffffffffffff"},
      {"the deleted branch of a pentagon", changed([](auto& p) { p.cell_id = "870801000ffffff"; }),
       "federation_invalid_argument",
       "invalid argument: location_proof cell_id is not a valid H3 cell: 870801000ffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of([&] { dir.put_location_proof(c.offer); });
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>(c.kind)) << error.what();
    const std::string text = error.what();
    const std::string expected = refusal_text<TypeParam>(c.text);
    if (c.prefix_only) {
      EXPECT_EQ(text.substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(text, expected);
    }
  }
  EXPECT_THAT(dir.list_location_proofs_for("subj-1"), IsEmpty());

}

TYPED_TEST(SignedOperationalWrites, ReplaysSettleAndAKeyHoldsOneProof) {
  const auto& dir = this->dir();
  const Signer& subject = this->subject_;
  const LocationProof first = proof("subj-1", "2026-05-01T00:00:00Z");
  dir.put_location_proof(signed_by(subject, first));
  // The proof as this node serves it, offered again: it succeeds, is counted as held and
  // changes nothing.
  const std::uint64_t held_before = federation::replication_policy::already_held_total(
      federation::replication_policy::EnvelopeKind::LocationProof);
  dir.put_location_proof(signed_by(subject, as_stored(first)));
  EXPECT_EQ(federation::replication_policy::already_held_total(
                federation::replication_policy::EnvelopeKind::LocationProof),
            held_before + 1);
  EXPECT_THAT(dir.list_location_proofs_for("subj-1"), ElementsAre(as_stored(first)));

  // Another proof under the same (subject, asserted_at): the held proof stays and the write is
  // refused.
  LocationProof second = first;
  second.cell_id = cell_at(7, 3);
  const FederationError error =
      refusal_of([&] { dir.put_location_proof(signed_by(subject, second)); });
  EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>("federation_backend"));
  EXPECT_THAT(std::string(error.what()),
              ::testing::StartsWith(refusal_text<TypeParam>("backend: insert location_proof: ")));
  EXPECT_THAT(dir.list_location_proofs_for("subj-1"), ElementsAre(as_stored(first)));
}

// Eight writers putting proofs of one subject at once: every proof is stored once and served
// once, each under the hash of its served wire form in the signed-wire index. Memory and SQLite
// take each position under their write lock, so positions strictly increase; PostgreSQL reads
// the greatest position and inserts as two statements, so two writers may tie, and the feed's
// (position, subject, row hash) cursor still pages each row exactly once.
TYPED_TEST(SignedOperationalWrites, ConcurrentWritersEachServeTheirProofOnceAndIndexIt) {
  const auto& dir = this->dir();
  constexpr int kWriters = 8;
  std::vector<SignedLocationProof> offers;
  for (int i = 0; i < kWriters; ++i) {
    offers.push_back(
        signed_by(this->subject_, proof("subj-1", "2026-05-01T00:00:0" + std::to_string(i) + "Z")));
  }
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      try {
        dir.put_location_proof(offers[i]);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_THAT(failures, ::testing::Each(std::string()));

  const auto served = dir.list_signed_location_proofs_since(std::nullopt, 100);
  ASSERT_EQ(served.size(), static_cast<std::size_t>(kWriters));
  for (std::size_t i = 1; i < served.size(); ++i) {
    if constexpr (std::is_same_v<TypeParam, PostgresStore>) {
      EXPECT_LE(served[i - 1].admitted_at, served[i].admitted_at);
    } else {
      EXPECT_LT(served[i - 1].admitted_at, served[i].admitted_at) << i;
    }
  }
  // Paged one row at a time from each row's own cursor, every proof comes once.
  std::vector<base::Instant> paged;
  std::optional<records::FeedPosition> cursor;
  for (int step = 0; step <= kWriters; ++step) {
    const auto page = dir.list_signed_location_proofs_since(cursor, 1);
    if (page.empty()) break;
    paged.push_back(page[0].proof.location_proof.asserted_at);
    const LocationProof& row = page[0].proof.location_proof;
    cursor = records::FeedPosition{page[0].admitted_at,
                                   row.subject_key_id + '\n' + row.persist_row_hash};
  }
  std::vector<base::Instant> expected;
  for (const auto& each : served) expected.push_back(each.proof.location_proof.asserted_at);
  EXPECT_EQ(paged, expected);

  for (const auto& each : served) {
    std::string wire;
    federation::replication_policy::write_wire_form(each.proof, wire);
    const auto indexed = dir.lookup_signed_record_by_content_hash(
        "LocationProof", base::hex_encode(crypto::sha256(
                             {reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()})));
    ASSERT_TRUE(indexed.has_value()) << wire;
    EXPECT_EQ(std::string(indexed->begin(), indexed->end()), wire);
  }
}

}  // namespace
}  // namespace fenra::store::test
