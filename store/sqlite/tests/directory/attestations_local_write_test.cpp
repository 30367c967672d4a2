// The local-tier attestation writes of the SQLite directory: replace and append, the stored row,
// the refusals that come before anything is written, the one-transaction rollback, and the
// batch form's one commit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "store/sqlite/tests/attestations_test_rows.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"

namespace fenra::store::sqlite::attestation_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

records::LocalAttestationInput input(std::string id, std::string dimension = "mood") {
  records::LocalAttestationInput in;
  in.attestation_id = std::move(id);
  in.attesting_key_id = "k-a";
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = std::move(dimension);
  return in;
}

class LocalAttestationWrite : public AttestationStoreTest {
 protected:
  std::vector<std::string> local_ids() {
    return ids_of(directory_->list_local_tier_attestations(std::nullopt, 100));
  }
  std::int64_t count(const std::string& sql) {
    return on_writer([&](Connection& db) {
      Statement s = db.prepare_uncached(sql);
      s.step();
      return s.column_int64(0);
    });
  }
};

TEST_F(LocalAttestationWrite, UpsertReplacesTheDimensionAndInsertAppends) {
  // Rows the replace must leave: another dimension, another attester, the federation tier.
  directory_->attestation_insert_local(input("other-dimension", "sleep"));
  records::LocalAttestationInput other_attester = input("other-attester");
  other_attester.attesting_key_id = "k-b";
  directory_->attestation_insert_local(other_attester);
  seed({.id = "federation-row", .envelope = R"({"dimension":"mood"})"});

  EXPECT_EQ(directory_->attestation_upsert_local(input("u1")), "u1");
  EXPECT_EQ(directory_->attestation_upsert_local(input("u2")), "u2");
  EXPECT_THAT(local_ids(), ElementsAre("other-attester", "other-dimension", "u2"));

  EXPECT_EQ(directory_->attestation_insert_local(input("i1")), "i1");
  EXPECT_EQ(directory_->attestation_insert_local(input("i2")), "i2");
  EXPECT_THAT(local_ids(), ElementsAre("i1", "i2", "other-attester", "other-dimension", "u2"));

  // One replace removes every earlier local row of the pair.
  directory_->attestation_upsert_local(input("u3"));
  EXPECT_THAT(local_ids(), ElementsAre("other-attester", "other-dimension", "u3"));
  EXPECT_THAT(ids_of(directory_->list_attestations_for_migration(std::nullopt, 100)),
              ElementsAre("federation-row", "other-attester", "other-dimension", "u3"));
}

TEST_F(LocalAttestationWrite, StoresAnUnsignedPrivateRow) {
  records::LocalAttestationInput in = input("row-1");
  in.attestation_envelope.asserted_at = "2026-05-06T07:08:09.250+02:00";
  in.weight = 0.75;
  in.expires_at = base::parse_rfc3339("2027-01-01T00:00:00Z");
  in.subject_key_ids = {"k-c"};
  directory_->attestation_insert_local(in);

  const std::vector<records::Attestation> rows =
      directory_->list_local_tier_attestations(std::nullopt, 10);
  ASSERT_EQ(rows.size(), 1u);
  const records::Attestation& row = rows[0];
  EXPECT_EQ(row.attesting_key_id, "k-a");
  EXPECT_EQ(row.attested_key_id, "k-a");  // the attester, when none is named
  EXPECT_EQ(row.asserted_at, base::parse_rfc3339("2026-05-06T05:08:09.25Z"));
  EXPECT_EQ(row.scrub_timestamp, row.asserted_at);
  EXPECT_EQ(row.scrub_key_id, "k-a");
  EXPECT_EQ(row.scrub_signature_classical, "");
  EXPECT_EQ(row.scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(row.pqc_completed_at, std::nullopt);
  EXPECT_EQ(row.original_content_hash, "");
  EXPECT_EQ(row.weight, 0.75);
  EXPECT_EQ(row.expires_at, in.expires_at);
  EXPECT_EQ(row.tier, "local");
  EXPECT_EQ(row.cohort_scope, "self");
  EXPECT_EQ(row.promoted_at, std::nullopt);
  EXPECT_EQ(row.withdraws_admission_rule, std::nullopt);
  EXPECT_THAT(row.subject_key_ids, ElementsAre("k-c"));
  EXPECT_EQ(
      row.attestation_envelope,
      base::json::parse(R"({"dimension":"mood","asserted_at":"2026-05-06T07:08:09.250+02:00"})"));
  // The stored hash is the row's own: a reader recomputing it from the row agrees.
  EXPECT_EQ(row.persist_row_hash, codecs::attestation_row_hash(row));
  // The subject index holds the attested key and each subject, at tier local.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attestation_subjects WHERE attestation_id = 'row-1' AND "
                  "tier = 'local' AND dimension = 'mood' AND subject_key_id IN ('k-a', 'k-c')"),
            2);
}

TEST_F(LocalAttestationWrite, PicksAFreshVersionFourIdWhenNoneIsGiven) {
  records::LocalAttestationInput in = input("unused");
  in.attestation_id.reset();
  const std::string first = directory_->attestation_insert_local(in);
  const std::string second = directory_->attestation_insert_local(in);
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first, uuid4)) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(local_ids().size(), 2u);
}

TEST_F(LocalAttestationWrite, AWithdrawsRowRecordsTheWalkDepth) {
  records::LocalAttestationInput in = input("wd");
  in.attestation_type = "withdraws";
  directory_->attestation_insert_local(in);
  directory_->attestation_insert_local(input("plain"));
  on_writer([](Connection& db) {
    EXPECT_EQ(select_withdraws_admission_depth(db, "wd"), 5);
    EXPECT_EQ(select_withdraws_admission_depth(db, "plain"), std::nullopt);
  });
}

TEST_F(LocalAttestationWrite, RefusalsComeBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(records::LocalAttestationInput&)> change;
    const char* kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no dimension", [](auto& in) { in.attestation_envelope.dimension.reset(); },
       "federation_invalid_argument",
       "invalid argument: local attestation envelope must carry a \"dimension\" string"},
      {"wider scope", [](auto& in) { in.cohort_scope = "family"; }, "federation_invalid_argument",
       "invalid argument: local-tier attestations must be cohort_scope='self' (private to the "
       "producing occurrence until promotion; MRG §10.1.5 tier read-gate, AV-59) — got "
       "'family'"},
      {"capacity dimension", [](auto& in) { in.attestation_envelope.dimension = "capacity:x"; },
       "federation_invalid_argument",
       "invalid argument: capacity:* attestations are ineligible for the local tier (MRG §7.5 "
       "anti-Goodhart, AV-62): capacity is third-party-attested — federation-tier, signed, "
       "attesting_key_id != attested_key_id — got 'capacity:x'"},
      {"capacity type", [](auto& in) { in.attestation_type = "capacity:y"; },
       "federation_invalid_argument",
       "invalid argument: capacity:* attestations are ineligible for the local tier (MRG §7.5 "
       "anti-Goodhart, AV-62): capacity is third-party-attested — federation-tier, signed, "
       "attesting_key_id != attested_key_id — got 'capacity:y'"},
      {"unsigned subject-side revocation",
       [](auto& in) {
         in.attestation_envelope.dimension = "consent:state:revoked";
         in.subject_key_ids = {"k-a"};
       },
       "federation_invalid_argument",
       "invalid argument: a subject-side revocation transiting the local tier requires a "
       "bound-hybrid signature (§10.1.3, AV-61): scrub_signature_classical + "
       "scrub_signature_pqc must be present and verify against the attester's registered "
       "pubkeys"},
      {"unknown attester",
       [](auto& in) {
         in.attesting_key_id = "k-nobody";
         in.attested_key_id = "k-a";
       },
       "federation_invalid_argument",
       "invalid argument: attesting_key_id k-nobody does not exist in federation_keys"},
      {"asserted_at not RFC 3339", [](auto& in) { in.attestation_envelope.asserted_at = "soon"; },
       "federation_invalid_argument", ""},
  };
  directory_->attestation_insert_local(input("kept"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool replace : {false, true}) {
      records::LocalAttestationInput in = input("refused");
      c.change(in);
      try {
        replace ? directory_->attestation_upsert_local(in)
                : directory_->attestation_insert_local(in);
        ADD_FAILURE() << "accepted";
      } catch (const records::FederationError& error) {
        EXPECT_EQ(error.kind_token(), c.kind);
        if (!c.text.empty()) {
          EXPECT_EQ(std::string(error.what()), c.text);
        }
      }
      EXPECT_THAT(local_ids(), ElementsAre("kept"));
    }
  }
  // A withdraws row naming another key as subject is no subject-side revocation.
  records::LocalAttestationInput withdrawal = input("w");
  withdrawal.attestation_type = "withdraws";
  withdrawal.subject_key_ids = {"k-b"};
  EXPECT_EQ(directory_->attestation_insert_local(withdrawal), "w");
}

// The scope-token grammar of consent-state rows is the shared case table's
// (store/tests/local_envelope_rules_backends_test.cpp), run on every backend.

// A failure after the replace deleted the earlier row rolls the whole write back.
TEST_F(LocalAttestationWrite, AFailureInsideTheTransactionLeavesTheTableAsItWas) {
  directory_->attestation_upsert_local(input("before"));
  on_writer([](Connection& db) {
    db.execute_batch(
        "CREATE TEMP TRIGGER refuse_subject BEFORE INSERT ON attestation_subjects WHEN "
        "NEW.subject_key_id = 'k-c' BEGIN SELECT RAISE(ABORT, 'subject refused'); END;");
  });
  records::LocalAttestationInput in = input("after");
  in.subject_key_ids = {"k-b", "k-c"};  // the second subject row fails
  try {
    directory_->attestation_upsert_local(in);
    ADD_FAILURE() << "accepted";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_EQ(std::string(error.what()), "backend: insert local attestation: subject refused");
  }
  EXPECT_THAT(local_ids(), ElementsAre("before"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attestation_subjects WHERE attestation_id = 'after'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attestation_subjects WHERE attestation_id = 'before'"), 1);
}

TEST_F(LocalAttestationWrite, AForeignKeyRefusalIsAnInvalidArgument) {
  on_writer([](Connection& db) {
    // The key vanishes between the attester lookup and the insert.
    db.execute_batch(
        "CREATE TEMP TRIGGER drop_key BEFORE INSERT ON federation_attestations BEGIN DELETE FROM "
        "federation_keys WHERE key_id = NEW.attesting_key_id; END;");
  });
  try {
    directory_->attestation_insert_local(input("orphan"));
    ADD_FAILURE() << "accepted";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_THAT(std::string(error.what()),
                ::testing::StartsWith(
                    "invalid argument: FK constraint violated on local attestation insert "
                    "(attesting/attested/scrub key must exist in federation_keys): "));
  }
  EXPECT_THAT(local_ids(), IsEmpty());
}

// An id that is already stored keeps its row and its subject index.
TEST_F(LocalAttestationWrite, AnExistingIdIsLeftUntouched) {
  seed({.id = "taken", .envelope = R"({"dimension":"mood"})"});
  on_writer([](Connection& db) {
    db.execute_batch(
        "INSERT INTO attestation_subjects (subject_key_id, dimension, asserted_at, "
        "attestation_id, tier, cohort_scope) VALUES ('k-b', 'mood', "
        "'2026-01-01T00:00:00+00:00', 'taken', 'federation', 'federation')");
  });
  EXPECT_EQ(directory_->attestation_insert_local(input("taken")), "taken");
  EXPECT_THAT(local_ids(), IsEmpty());
  EXPECT_THAT(ids_of(directory_->list_attestations_by("k-a")), ElementsAre("taken"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attestation_subjects WHERE attestation_id = 'taken' AND "
                  "tier = 'federation'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attestation_subjects WHERE attestation_id = 'taken'"), 1);
}

// A batch is one commit however many rows it stores; a row the database refuses is undone alone
// (its savepoint), a refused input is its own outcome, and the batch sent again stores nothing.
TEST_F(LocalAttestationWrite, ABatchCommitsOnceAndKeepsEachOutcomeApart) {
  on_writer([](Connection& db) {
    db.execute_batch(
        "CREATE TEMP TRIGGER refuse_subject BEFORE INSERT ON attestation_subjects WHEN "
        "NEW.subject_key_id = 'k-c' BEGIN SELECT RAISE(ABORT, 'subject refused'); END;");
  });
  std::vector<records::LocalAttestationInput> batch;
  for (int i = 0; i < 40; ++i) batch.push_back(input("b" + std::to_string(i)));
  batch[3].subject_key_ids = {"k-b", "k-c"};  // its second subject row fails in the database
  batch[7].attesting_key_id = "k-unknown";     // refused before the database
  batch[7].subject_key_ids = {"k-unknown"};

  int commits = 0;
  on_writer([&](Connection& db) {
    sqlite3_commit_hook(
        db.handle(),
        [](void* counter) {
          ++*static_cast<int*>(counter);
          return 0;
        },
        &commits);
  });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    commits = 0;
    const std::vector<store::LocalWriteOutcome> outcomes =
        directory_->attestation_insert_local_batch(batch);
    EXPECT_EQ(commits, 1);
    ASSERT_EQ(outcomes.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      SCOPED_TRACE(i);
      const auto* refused = std::get_if<records::FederationError>(&outcomes[i]);
      if (i == 3) {
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(std::string(refused->what()),
                  "backend: insert local attestation: subject refused");
      } else if (i == 7) {
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->kind_token(), "federation_invalid_argument");
      } else {
        ASSERT_EQ(refused, nullptr) << refused->what();
        EXPECT_EQ(std::get<std::string>(outcomes[i]), *batch[i].attestation_id);
      }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM federation_attestations"), 38);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attestation_subjects"), 38);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attestation_subjects WHERE attestation_id = 'b3'"), 0);
  }
  // Every row of the batch takes a serve position of its own.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT admitted_at) FROM federation_attestations"), 38);
  on_writer([](Connection& db) { sqlite3_commit_hook(db.handle(), nullptr, nullptr); });
}

// The batch reads the greatest serve position once and gives each row it inserts, in id order,
// the position a fresh read would: after a greatest that lies ahead of the clock, one
// microsecond apart; an id already stored takes none. Rows handed their canonical envelope bytes
// store those bytes as the column.
TEST_F(LocalAttestationWrite, ABatchTakesEachPositionAfterTheGreatestStoredOne) {
  directory_->attestation_insert_local(input("p-held"));
  on_writer([](Connection& db) {
    db.execute_batch(
        "UPDATE federation_attestations SET admitted_at = '2999-01-01T00:00:00+00:00' WHERE "
        "attestation_id = 'p-held'");
  });
  std::vector<records::LocalAttestationInput> batch;
  for (const char* id : {"p-c", "p-held", "p-a", "p-b"}) batch.push_back(input(id));
  batch[0].attestation_envelope.extra.emplace("w", base::json::parse("2.50"));
  batch[0].canonical_envelope = R"({"dimension":"mood","w":2.5})";
  const std::vector<store::LocalWriteOutcome> outcomes =
      directory_->attestation_insert_local_batch(batch);
  for (const store::LocalWriteOutcome& outcome : outcomes) {
    ASSERT_EQ(std::get_if<records::FederationError>(&outcome), nullptr);
  }
  const auto texts = on_writer([](Connection& db) {
    std::vector<std::string> out;
    Statement s = db.prepare_uncached(
        "SELECT attestation_id || ' ' || admitted_at || ' ' || attestation_envelope FROM "
        "federation_attestations ORDER BY attestation_id");
    while (s.step()) out.push_back(s.column_text(0));
    return out;
  });
  EXPECT_THAT(texts, ElementsAre("p-a 2999-01-01T00:00:00.000001+00:00 {\"dimension\":\"mood\"}",
                                 "p-b 2999-01-01T00:00:00.000002+00:00 {\"dimension\":\"mood\"}",
                                 "p-c 2999-01-01T00:00:00.000003+00:00 "
                                 "{\"dimension\":\"mood\",\"w\":2.5}",
                                 "p-held 2999-01-01T00:00:00+00:00 {\"dimension\":\"mood\"}"));
  const std::optional<records::Attestation> stored = directory_->get_attestation("p-c");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->persist_row_hash, codecs::attestation_row_hash(*stored));
}

}  // namespace
}  // namespace fenra::store::sqlite::attestation_test
