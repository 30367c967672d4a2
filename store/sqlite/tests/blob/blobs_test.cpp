// The blob statements on a real in-memory store: blobs written through the blob writes and read
// back through the blob reads (the sweep's candidate list shows the access columns). Raw SQL
// only for rows whose writers live elsewhere (stream chunks, manifest child lists, withdrawals)
// and where a test must see or damage the disk.

#include "fenra/store/sqlite/sql/blobs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "sql/community_keys.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::at;

// Copies the characters without a terminator, so `bytes_of("hello")` is five bytes and
// `bytes_of("")` is an empty value, which is not the same as a missing one in the optional byte
// columns.
BlobBytes bytes_of(std::string_view text) { return BlobBytes(text.begin(), text.end()); }

// A hash whose first four bytes (eight hex digits) are `head` and whose last byte is `tail`.
BlobHash hash(std::uint8_t head, std::uint8_t tail = 0) {
  BlobHash out{};
  // The fill must come before the last byte is set, or it would overwrite `tail`. `hash(1, 1)` and
  // `hash(1, 2)` then agree in their first 31 bytes and both begin 01010101 in hex, while
  // `hash(1)` ends in 00.
  out.fill(head);
  out.back() = tail;
  return out;
}

class BlobsTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture and so its own store. The two keys seeded here are the ones a
  // claim may name as holder: attestations have a foreign key on the registered keys, and the
  // failing-claim test relies on a third name being refused.
  BlobsTest() : store_(key_test::memory_store()) {
    for (const char* key : {"holder-a", "holder-b"}) {
      key_test::seed(*store_, key_test::key_record(key));
    }
  }

  template <typename F>
  decltype(auto) on_writer(F&& fn) {
    // Passes the callable to the store's writer and returns exactly what that returns. The
    // fixture's calls to the blob statements go through here, reads included, since many of those
    // reads also write the access columns.
    return store_->run_writer_task(std::forward<F>(fn));
  }

  void exec(const std::string& sql) { key_test::exec(*store_, sql); }

  // Returns column 0 of the first row without looking at the result of the step, so the query
  // should be one that yields a row, such as a COUNT(*).
  std::int64_t count(const std::string& sql) {
    return on_writer([&](Connection& db) {
      Statement s = db.prepare_uncached(sql);
      s.step();
      return s.column_int64(0);
    });
  }

  // The sweep's view of one blob: its access columns as stored.
  std::optional<BlobSweepCandidate> swept(const BlobHash& sha256) {
    // The sweep is used for looking because it records no access itself, so a test can check the
    // counters without moving them. Its limit of 1000 is far above the handful of rows a test
    // stores; a blob past the limit would look absent.
    for (const BlobSweepCandidate& c :
         on_writer([](Connection& db) { return sweep_candidates(db, 1000); })) {
      if (c.sha256 == sha256) return c;
    }
    return std::nullopt;
  }

  static HoldsBytesClaimRow claim(std::string id, std::string holder, const BlobHash& sha256) {
    const std::string hex = base::hex_encode(sha256);
    HoldsBytesClaimRow out;
    out.attestation_id = std::move(id);
    out.attesting_key_id = holder;
    // The type carries just the first eight hex digits, while the envelope below lists the full
    // hash. Claims on `hash(1, 1)` and `hash(1, 2)` therefore share the type
    // `holds_bytes:sha256:01010101`, and the envelope is what tells them apart.
    out.attestation_type = "holds_bytes:sha256:" + hex.substr(0, 8);
    out.asserted_at = at("2026-05-01T00:00:00Z");
    out.attestation_envelope = R"({"evidence_refs":[")" + hex + R"("]})";
    out.original_content_hash = {0xab, 0xcd};
    out.scrub_signature_classical = "sig";
    out.scrub_key_id = holder;
    out.scrub_timestamp = at("2026-05-01T00:00:01Z");
    out.persist_row_hash = "row-hash";
    out.tier = "federation";
    out.cohort_scope = "federation";
    return out;
  }

  // The address is chosen by the test and is not a digest of `content`; the tests expect the write
  // to store the bytes under the address it is given. Attestation ids are unique, so a test that
  // writes a second claim has to pass its own `claim_id`.
  static PutBlobRequest inline_blob(const BlobHash& sha256, std::string_view content,
                                    std::string claim_id = "claim-1",
                                    std::string holder = "holder-a") {
    PutBlobRequest out;
    out.sha256 = sha256;
    out.storage_kind = "inline";
    out.bytes_inline = bytes_of(content);
    out.size_bytes = static_cast<std::int64_t>(content.size());
    out.media_type = "text/plain";
    out.last_accessed_at = at("2026-05-01T00:00:00Z");
    out.cohort_scope = "federation";
    out.crypto_tier = "plaintext";
    out.claim = claim(std::move(claim_id), std::move(holder), sha256);
    return out;
  }

  PutBlobOutcome put(const PutBlobRequest& request) {
    return on_writer([&](Connection& db) { return put_blob(db, request); });
  }

  void chunks(const std::vector<BlobChunkRow>& rows) {
    on_writer([&](Connection& db) { put_blob_chunks(db, rows, at("2026-05-02T00:00:00Z")); });
  }

  void adopt(const AdoptSealedBlobRequest& request) {
    on_writer([&](Connection& db) { adopt_sealed_blob_at(db, request); });
  }

  // Leaves the media type, author, binding and claim unset, so a plain `sealed` request stores a
  // blob with no epoch binding and no holder. Tests that need one of these fill it in before
  // calling `adopt`.
  static AdoptSealedBlobRequest sealed(const BlobHash& sha256, std::string_view envelope) {
    AdoptSealedBlobRequest out;
    out.sha256 = sha256;
    out.envelope = bytes_of(envelope);
    out.now = at("2026-05-03T00:00:00Z");
    out.cohort_scope = "community";
    out.crypto_tier = "community_dek";
    return out;
  }

  // Both offsets are inclusive, so 2 and 5 ask for four bytes. The access time is a fixed instant
  // with a half-second fraction, which the inline range test later expects to find unrounded in
  // the access columns.
  BlobRangeOutcome range(const BlobHash& sha256, std::uint64_t start, std::uint64_t end) {
    return on_writer([&](Connection& db) {
      return get_blob_range(db, sha256, start, end, at("2026-06-01T00:00:00.5Z"));
    });
  }

  // A withdrawal-type attestation row written directly (its writer is another area's).
  void attestation(const std::string& id, const std::string& attester, const std::string& type,
                   const std::string& envelope) {
    // `?2` is bound once and used as attesting, attested and scrub key, so `attester` has to be
    // one of the seeded keys. The admission time is a constant; a test that cares about admission
    // order must update it afterwards.
    on_writer([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
          "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash, admitted_at) VALUES (?1, ?2, ?2, ?3, '2026-05-05T00:00:00+00:00', "
          "?4, X'00', 'sig', ?2, '2026-05-05T00:00:00+00:00', 'h', '2026-05-05T00:00:00+00:00')");
      s.bind_all(id, attester, type, envelope);
      s.run();
    });
  }

  std::vector<std::string> holders(const BlobHash& sha256) {
    return on_writer([&](Connection& db) { return list_local_holders(db, sha256); });
  }

  std::shared_ptr<SqliteBackend> store_;
};

// ---- Whole reads and access accounting ----

TEST_F(BlobsTest, GetBlobReturnsTheRowAndCountsExactlyOneAccess) {
  ASSERT_EQ(put(inline_blob(hash(1), "hello")), PutBlobOutcome::kStored);
  const base::Instant now = at("2026-06-01T12:00:00.123Z");

  // The miss runs before the hit and with the same instant. If reading an absent hash were counted
  // anywhere on the stored row, the count checked at the end would be 2 and not 1.
  EXPECT_EQ(on_writer([&](Connection& db) { return get_blob(db, hash(9), now); }), std::nullopt);
  const std::optional<BlobRow> row =
      on_writer([&](Connection& db) { return get_blob(db, hash(1), now); });
  ASSERT_TRUE(row);
  EXPECT_EQ(*row,
            (BlobRow{"inline", bytes_of("hello"), std::nullopt, 5, "text/plain", "plaintext"}));

  const std::optional<BlobSweepCandidate> after = swept(hash(1));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->access_count, 1u);
  EXPECT_EQ(after->last_accessed_at, now);
}

TEST_F(BlobsTest, HasBlobCountsAnAccessOnlyWhenPresent) {
  ASSERT_EQ(put(inline_blob(hash(1), "x")), PutBlobOutcome::kStored);
  const base::Instant now = at("2026-06-02T00:00:00Z");
  EXPECT_TRUE(on_writer([&](Connection& db) { return has_blob(db, hash(1), now); }));
  EXPECT_FALSE(on_writer([&](Connection& db) { return has_blob(db, hash(2), now); }));
  EXPECT_EQ(swept(hash(1))->access_count, 1u);
  // One row after the lookup of `hash(2)` shows that asking for a missing blob does not create one
  // just to hold its access count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_blobs"), 1);
}

TEST_F(BlobsTest, HeadProvenanceAndScopeReadsRecordNoAccess) {
  ASSERT_EQ(put(inline_blob(hash(1), "abc")), PutBlobOutcome::kStored);
  AdoptSealedBlobRequest bound = sealed(hash(2), "sealed");
  bound.author_key_id = "author-1";
  // The binding is where the community in the provenance comes from: `hash(1)` is stored without
  // one and reports no community, whereas `hash(2)` reports `community-1`.
  bound.binding = AdoptedBlobBindingRow{"community-1", "minter-1", 4};
  adopt(bound);

  on_writer([&](Connection& db) {
    EXPECT_EQ(blob_head(db, hash(1)), (BlobHeadRow{"inline", "plaintext", "federation", 3}));
    EXPECT_EQ(blob_head(db, hash(7)), std::nullopt);
    EXPECT_EQ(blob_cohort_scope(db, hash(2)), "community");
    EXPECT_EQ(blob_provenance(db, hash(1)),
              (BlobProvenanceRow{std::nullopt, "federation", std::nullopt}));
    EXPECT_EQ(blob_provenance(db, hash(2)),
              (BlobProvenanceRow{"author-1", "community", "community-1"}));
    EXPECT_EQ(blob_provenance(db, hash(7)), std::nullopt);
  });
  // An evicted binding still names the community.
  exec("UPDATE federation_community_blob_epoch SET evicted_at = '2026-07-01T00:00:00+00:00'");
  on_writer([&](Connection& db) {
    EXPECT_EQ(blob_provenance(db, hash(2))->community_key_id, "community-1");
  });
  // These checks come last so that they cover every head, scope and provenance read above. One
  // recorded access in any of them would make a count nonzero.
  EXPECT_EQ(swept(hash(1))->access_count, 0u);
  EXPECT_EQ(swept(hash(2))->access_count, 0u);
}

TEST_F(BlobsTest, ColumnOfTheWrongStorageClassFailsAndRollsTheAccessBack) {
  // Text where bytes are read: the schema only asks that inline bytes be present.
  exec(
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES "
      "(randomblob(32), 'inline', 'not a blob', 10)");
  // The insert used a random address, so the test has to read it back before it can ask for the
  // blob. The address is 32 bytes long, which is what lets the result of `hash_column` be
  // dereferenced without a check.
  const BlobHash stored = on_writer([](Connection& db) {
    Statement s = db.prepare_uncached("SELECT sha256 FROM federation_blobs");
    s.step();
    return *hash_column(s, 0);
  });
  EXPECT_THROW(on_writer([&](Connection& db) { get_blob(db, stored, base::Instant::now()); }),
               RowError);
  // The range read records the access before it slices: the failing slice takes it back.
  EXPECT_THROW(range(stored, 0, 1), RowError);
  // Queried after both failing reads, so an access kept by either the whole read or the range read
  // would show up here as a count above zero.
  EXPECT_EQ(count("SELECT access_count FROM federation_blob_access"), 0);
}

// ---- Range reads ----

TEST_F(BlobsTest, InlineRangesAreSlicedAndClampedAtTheEdges) {
  ASSERT_EQ(put(inline_blob(hash(1), "0123456789")), PutBlobOutcome::kStored);
  struct Case {
    std::uint64_t start;
    std::uint64_t end;
    BlobRangeOutcome expected;
  };
  // Ten bytes give valid offsets 0 to 9. An end past the last byte is pulled back to it, so
  // 7..1000 becomes 7..9 and yields "789". A start at or past the size cannot be met and reports
  // the requested start with the size. The cases with the largest 64-bit value guard the
  // arithmetic: for 0..max, a length computed as end - start + 1 before clamping would wrap to 0.
  const std::vector<Case> cases = {
      {0, 0, stored_range::RangeBytes{bytes_of("0")}},
      {2, 5, stored_range::RangeBytes{bytes_of("2345")}},
      {9, 9, stored_range::RangeBytes{bytes_of("9")}},
      {7, 1000, stored_range::RangeBytes{bytes_of("789")}},
      {0, std::numeric_limits<std::uint64_t>::max(),
       stored_range::RangeBytes{bytes_of("0123456789")}},
      {10, 10, stored_range::RangeNotSatisfiable{10, 10}},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
       stored_range::RangeNotSatisfiable{std::numeric_limits<std::uint64_t>::max(), 10}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(range(hash(1), c.start, c.end), c.expected) << c.start << ".." << c.end;
  }
  // Every read counted, the unsatisfiable ones included.
  EXPECT_EQ(swept(hash(1))->access_count, cases.size());
  EXPECT_EQ(swept(hash(1))->last_accessed_at, at("2026-06-01T00:00:00.5Z"));

  // A missing blob is its own outcome, distinct from a range that cannot be met, even for the
  // smallest request.
  EXPECT_EQ(range(hash(2), 0, 0), BlobRangeOutcome(stored_range::Absent{}));
}

TEST_F(BlobsTest, RangeOutcomeFollowsTheStorageKindAndTier) {
  // A plaintext DAG (chunk rows keep the plaintext tier), a sealed DAG and an external blob.
  chunks({{hash(1), "chunk_dag", bytes_of("manifest-bytes"), std::nullopt, 1000},
          {hash(3), "external_url", std::nullopt, "https://example.test/b", 50}});
  // A chunk row has no field for the media type, so it is set directly here to let the external
  // case below prove that the type is passed on.
  exec("UPDATE federation_blobs SET media_type = 'video/mp4' WHERE storage_kind = 'external_url'");
  adopt(sealed(hash(2), "sealed-envelope"));
  on_writer([&](Connection& db) {
    // No chunk rows exist for `no-stream`, so the expected count of 0 matches the number found and
    // the promotion goes through. This is the shortest way to a chunk DAG whose tier is not
    // plaintext.
    EXPECT_EQ(
        promote_adopted_manifest_to_dag(db, hash(2), "no-stream", 0, at("2026-05-04T00:00:00Z"))
            .kind,
        PromotionOutcome::Kind::kPromoted);
  });

  // The end is clamped against the recorded size of 1000, giving 999, and not against the 14 bytes
  // of the manifest itself. The manifest is returned whole, with the range left for the caller to
  // resolve.
  EXPECT_EQ(range(hash(1), 10, 5000),
            BlobRangeOutcome(stored_range::ManifestForRange{bytes_of("manifest-bytes"), 10, 999}));
  // A sealed DAG is sliced like inline bytes instead of being handed back as a manifest. Offset 7
  // skips "sealed-", and the end 100 is clamped to 14, the last byte of the 15-byte envelope.
  EXPECT_EQ(range(hash(2), 7, 100), BlobRangeOutcome(stored_range::RangeBytes{bytes_of("envelope")}));
  // The bytes of an external blob are not in the store, so the outcome carries its kind, size,
  // locator, type and tier with the clamped range: 5..80 of 50 bytes becomes 5..49.
  EXPECT_EQ(range(hash(3), 5, 80),
            BlobRangeOutcome(stored_range::HeadOnly{"external_url", 50, "https://example.test/b",
                                                  "video/mp4", "plaintext", 5, 49}));
}

TEST_F(BlobsTest, StoredNegativeSizeIsRefusedAsASchemaViolation) {
  // The schema's check rejects a negative size, so it is switched off for this one insert and
  // restored straight after. The address is 32 zero bytes, which equals the value-initialised
  // `BlobHash{}` used below.
  exec(
      "PRAGMA ignore_check_constraints = ON; INSERT INTO federation_blobs (sha256, storage_kind, "
      "bytes_inline, size_bytes) VALUES (zeroblob(32), 'inline', X'0102', -5); PRAGMA "
      "ignore_check_constraints = OFF");
  try {
    range(BlobHash{}, 0, 1);
    ADD_FAILURE() << "no refusal";
  } catch (const federation::BlobError& error) {
    EXPECT_STREQ(error.what(),
                 "backend: size_bytes column went negative \u2014 schema CHECK violated");
  }
  // The same stored -5 that makes the range read refuse is read as 0 by the sweep, so one damaged
  // row does not stop the candidate list.
  EXPECT_EQ(swept(BlobHash{})->size_bytes, 0u);
}

// ---- put_blob ----

TEST_F(BlobsTest, PutOfAnExistingHashKeepsTheRowAndAddsTheClaim) {
  ASSERT_EQ(put(inline_blob(hash(1), "first", "claim-1", "holder-a")), PutBlobOutcome::kStored);
  // Same address, but different bytes, media type, claim id and holder. The checks below can then
  // tell the kept blob row, which stays as first written, from the claim, which is added.
  PutBlobRequest again = inline_blob(hash(1), "other", "claim-2", "holder-b");
  again.media_type = "application/other";
  ASSERT_EQ(put(again), PutBlobOutcome::kStored);

  const std::optional<BlobRow> row =
      on_writer([&](Connection& db) { return get_blob(db, hash(1), base::Instant::now()); });
  EXPECT_EQ(row->bytes_inline, bytes_of("first"));
  EXPECT_EQ(row->media_type, "text/plain");
  EXPECT_EQ(holders(hash(1)), (std::vector<std::string>{"holder-a", "holder-b"}));
}

TEST_F(BlobsTest, FailingClaimInsertLeavesNoBlobBehind) {
  ASSERT_EQ(put(inline_blob(hash(1), "a", "claim-1")), PutBlobOutcome::kStored);
  struct Case {
    PutBlobRequest request;
    std::string_view fragment;
  };
  // Each case fails on the claim while its blob would be acceptable alone: the first reuses the id
  // `claim-1`, the second names a holder that was not seeded. The blob and its claim must stand or
  // fall together.
  const std::vector<Case> cases = {
      {inline_blob(hash(2), "b", "claim-1"), "UNIQUE constraint failed"},
      {inline_blob(hash(3), "c", "claim-3", "unregistered-key"), "FOREIGN KEY"},
  };
  for (const Case& c : cases) {
    try {
      put(c.request);
      ADD_FAILURE() << "the write succeeded";
    } catch (const SqliteError& error) {
      EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
    }
    EXPECT_FALSE(swept(c.request.sha256)) << c.fragment;
  }
  // The one attestation left is the `claim-1` written at the start, so neither failed put added a
  // claim or removed the existing one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_attestations"), 1);
}

TEST_F(BlobsTest, AnnounceOnlyNeedsTheHeldBytesAndWhenAskedALiveBinding) {
  ASSERT_EQ(put(inline_blob(hash(1), "plain")), PutBlobOutcome::kStored);  // no binding
  AdoptSealedBlobRequest live = sealed(hash(2), "live");
  live.binding = AdoptedBlobBindingRow{"c", "m", 1};
  adopt(live);
  AdoptSealedBlobRequest evicted = sealed(hash(3), "evicted");
  evicted.binding = AdoptedBlobBindingRow{"c", "m", 1};
  adopt(evicted);
  // The update has to name the address, because `hash(2)` and `hash(3)` are bound to the same
  // community, minter and epoch. Without the condition both bindings would be evicted and no live
  // case would remain.
  exec(
      "UPDATE federation_community_blob_epoch SET evicted_at = '2026-07-01T00:00:00+00:00' WHERE "
      "at_rest_sha256 = "
      "X'" +
      base::hex_encode(hash(3)) + "'");

  struct Case {
    BlobHash sha256;
    bool requires_live;
    PutBlobOutcome expected;
  };
  // Without the live requirement, holding the bytes is enough, even when the binding is evicted.
  // With it, a blob that has no binding and one whose binding is evicted are both answered
  // `kNotHeld`, the same answer as for a blob that is absent.
  const std::vector<Case> cases = {
      {hash(9), false, PutBlobOutcome::kNotHeld}, {hash(1), false, PutBlobOutcome::kStored},
      {hash(1), true, PutBlobOutcome::kNotHeld},  {hash(2), true, PutBlobOutcome::kStored},
      {hash(3), true, PutBlobOutcome::kNotHeld},  {hash(3), false, PutBlobOutcome::kStored},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The running number makes each claim id unique, from `announce-1` on, so no case can fail on
    // a duplicate id. The content is empty because an announcement relies on bytes already held.
    PutBlobRequest announce = inline_blob(c.sha256, "", "announce-" + std::to_string(++n));
    announce.announce_only = true;
    announce.requires_live_epoch_binding = c.requires_live;
    // Comparing the claim count before and after shows that a refused announcement leaves no
    // claim, and that an accepted one adds exactly one.
    const std::int64_t claims_before = count("SELECT COUNT(*) FROM federation_attestations");
    EXPECT_EQ(put(announce), c.expected) << n;
    EXPECT_EQ(count("SELECT COUNT(*) FROM federation_attestations") - claims_before,
              c.expected == PutBlobOutcome::kStored ? 1 : 0)
        << n;
  }
  // The refused announcement for `hash(9)` must not have left an empty blob row behind.
  EXPECT_FALSE(swept(hash(9)));
}

TEST_F(BlobsTest, AnnounceOnlySetsTheAuthorOnce) {
  ASSERT_EQ(put(inline_blob(hash(1), "x")), PutBlobOutcome::kStored);
  // The blob was first put with a claim by `holder-a`, which leaves the author unset. Announcing
  // as `holder-b` first and `holder-a` second makes the result telling: `holder-b` can come only
  // from the first announcement, not from the original put or the last write.
  for (const char* holder : {"holder-b", "holder-a"}) {
    PutBlobRequest announce = inline_blob(hash(1), "", std::string("by-") + holder, holder);
    announce.announce_only = true;
    ASSERT_EQ(put(announce), PutBlobOutcome::kStored);
  }
  EXPECT_EQ(on_writer([&](Connection& db) { return blob_provenance(db, hash(1)); })->author_key_id,
            "holder-b");
}

TEST_F(BlobsTest, ClaimAdmissionPositionsStrictlyIncrease) {
  // A stored position in the future: the next claims are placed after it, one microsecond apart.
  attestation("future", "holder-a", "other", "{}");
  // The helper writes a fixed admission time, so the position is moved to 2999 afterwards, ahead
  // of any clock the test will run under. The new claims must then take their positions from the
  // stored maximum and not from the current time.
  exec("UPDATE federation_attestations SET admitted_at = '2999-01-01T00:00:00.000001+00:00'");
  ASSERT_EQ(put(inline_blob(hash(1), "a", "claim-1")), PutBlobOutcome::kStored);
  // The second claim goes in through adoption and not through a put, so the two writers are shown
  // to share one sequence: .000001 is stored, the put takes .000002 and the adoption .000003.
  adopt([&] {
    AdoptSealedBlobRequest r = sealed(hash(2), "s");
    r.claim = claim("claim-2", "holder-b", hash(2));
    return r;
  }());
  // Reads the column as text, so the checks cover the stored form too, with its six fraction
  // digits. Positions one microsecond apart would collapse into one if fewer digits were kept.
  const auto admitted = [&](const std::string& id) {
    return on_writer([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "SELECT admitted_at FROM federation_attestations WHERE "
          "attestation_id = ?1");
      s.bind(1, id);
      s.step();
      return s.column_text(0);
    });
  };
  EXPECT_EQ(admitted("claim-1"), "2999-01-01T00:00:00.000002+00:00");
  EXPECT_EQ(admitted("claim-2"), "2999-01-01T00:00:00.000003+00:00");
}

// ---- Adoption, chunk batches, promotion ----

TEST_F(BlobsTest, AdoptionStoresTheEnvelopeItsBindingAndItsClaimOnce) {
  AdoptSealedBlobRequest request = sealed(hash(1), "envelope-bytes");
  request.media_type = "application/octet-stream";
  request.author_key_id = "minter-1";
  // The epoch is unsigned in the request, but SQLite integers are signed 64-bit. The largest
  // unsigned value is therefore expected back as the largest signed one, not as a wrapped -1.
  request.binding =
      AdoptedBlobBindingRow{"community-1", "minter-1", std::numeric_limits<std::uint64_t>::max()};
  request.claim = claim("claim-1", "holder-a", hash(1));
  adopt(request);

  // Adopting again with another binding keeps the first.
  AdoptSealedBlobRequest again = sealed(hash(1), "envelope-bytes");
  again.binding = AdoptedBlobBindingRow{"community-2", "minter-2", 3};
  adopt(again);

  on_writer([&](Connection& db) {
    // The request has no size field, so the 14 is the length of "envelope-bytes". The second
    // adoption set no media type, and the first one's type is still there.
    EXPECT_EQ(get_blob(db, hash(1), base::Instant::now()),
              (BlobRow{"inline", bytes_of("envelope-bytes"), std::nullopt, 14,
                       "application/octet-stream", "community_dek"}));
    EXPECT_EQ(
        community_dek_blob_epoch(db, hash(1)),
        (CommunityBlobKey{"community-1", "minter-1", std::numeric_limits<std::int64_t>::max()}));
  });
  EXPECT_EQ(holders(hash(1)), std::vector<std::string>{"holder-a"});
}

TEST_F(BlobsTest, ChunkBatchIsAllOrNothing) {
  // The bad row sits between two good ones, so the first has already been accepted when the batch
  // fails. An empty table afterwards shows that it was taken back and that the third was not
  // written.
  const std::vector<BlobChunkRow> failing = {
      {hash(1), "inline", bytes_of("one"), std::nullopt, 3},
      {hash(2), "inline", std::nullopt, std::nullopt, 3},  // inline without bytes: refused
      {hash(3), "inline", bytes_of("three"), std::nullopt, 5},
  };
  EXPECT_THROW(chunks(failing), SqliteError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_blobs"), 0);

  chunks({{hash(1), "inline", bytes_of("one"), std::nullopt, 3},
          {hash(3), "s3", std::nullopt, "s3://bucket/three", 5}});
  // Existing addresses are kept; the new row is added.
  chunks({{hash(1), "inline", bytes_of("changed"), std::nullopt, 7},
          {hash(4), "inline", BlobBytes{}, std::nullopt, 0}});
  on_writer([&](Connection& db) {
    EXPECT_EQ(get_blob(db, hash(1), base::Instant::now()),
              (BlobRow{"inline", bytes_of("one"), std::nullopt, 3, std::nullopt, "plaintext"}));
    EXPECT_EQ(blob_head(db, hash(3)), (BlobHeadRow{"s3", "plaintext", "federation", 5}));
    // Inline bytes of length zero are valid and come back as an empty value. Only missing bytes
    // are refused for an inline row, as in the failing batch above.
    EXPECT_EQ(get_blob(db, hash(4), base::Instant::now())->bytes_inline, BlobBytes{});
  });
}

TEST_F(BlobsTest, PromotionOutcomesAndOnlyPromotionChangesTheStore) {
  adopt(sealed(hash(1), "sealed-manifest"));
  ASSERT_EQ(put(inline_blob(hash(2), "plain-manifest")), PutBlobOutcome::kStored);
  chunks({{hash(3), "external_url", std::nullopt, "https://example.test", 1},
          {hash(4), "chunk_dag", bytes_of("m"), std::nullopt, 1}});
  // Gives `stream-1` two unsealed chunks, with seq 0 and 1. Two is thus the count that a promotion
  // has to expect.
  for (int seq = 0; seq < 2; ++seq) {
    exec(
        "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) "
        "VALUES ('stream-1', " +
        std::to_string(seq) + ", randomblob(32), " + std::to_string(seq) + ", 10)");
  }
  using Kind = PromotionOutcome::Kind;
  struct Case {
    BlobHash sha256;
    std::uint64_t expected_chunks;
    PromotionOutcome outcome;
  };
  // The first four cases pass the right count of 2, so each refusal must come from the blob
  // itself: absent, already a DAG, another kind, or plaintext. The last uses the blob that can be
  // promoted with a wrong count of 3, and its outcome reports the 2 chunks found.
  const std::vector<Case> refused = {
      {hash(9), 2, {Kind::kAbsent, 0, ""}},
      {hash(4), 2, {Kind::kAlreadyDag, 0, ""}},
      {hash(3), 2, {Kind::kOtherKind, 0, "external_url"}},
      {hash(2), 2, {Kind::kPlaintextTier, 0, ""}},
      {hash(1), 3, {Kind::kCountMismatch, 2, ""}},
  };
  const base::Instant sealed_at = at("2026-05-09T00:00:00.25Z");
  for (const Case& c : refused) {
    EXPECT_EQ(on_writer([&](Connection& db) {
                return promote_adopted_manifest_to_dag(db, c.sha256, "stream-1", c.expected_chunks,
                                                       sealed_at);
              }),
              c.outcome);
  }
  // Checked before the successful promotion, since that one seals the same two chunks and would
  // hide a refusal that had already stamped them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_stream_chunks WHERE sealed_at IS NOT NULL"), 0);
  EXPECT_EQ(on_writer([&](Connection& db) { return blob_head(db, hash(1)); })->storage_kind,
            "inline");

  EXPECT_EQ(on_writer([&](Connection& db) {
              return promote_adopted_manifest_to_dag(db, hash(1), "stream-1", 2, sealed_at);
            }).kind,
            Kind::kPromoted);
  EXPECT_EQ(on_writer([&](Connection& db) { return blob_head(db, hash(1)); })->storage_kind,
            "chunk_dag");
  // Promotion stamps every chunk of the stream with the instant passed in. The comparison is on
  // text, so the quarter second has to be stored with three fraction digits, as .250.
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_stream_chunks WHERE sealed_at = "
                  "'2026-05-09T00:00:00.250+00:00'"),
            2);
}

// ---- Deletion ----

TEST_F(BlobsTest, DeleteTakesTheManifestChildrenAndTheirBindings) {
  AdoptSealedBlobRequest root = sealed(hash(1), "root-manifest");
  root.binding = AdoptedBlobBindingRow{"c", "m", 0};
  adopt(root);
  for (std::uint8_t child = 2; child <= 4; ++child) {
    AdoptSealedBlobRequest r = sealed(hash(child), "child-" + std::to_string(child));
    // Child 4 is left without a binding, so the deletion is tested on children with and without
    // one. Together with the root that makes three bindings, which must all be gone at the end.
    if (child != 4) r.binding = AdoptedBlobBindingRow{"c", "m", 0};
    adopt(r);
    exec(
        "INSERT INTO federation_manifest_children (root_sha256, child_index, child_sha256) "
        "VALUES (X'" +
        base::hex_encode(hash(1)) + "', " + std::to_string(child - 2) + ", X'" +
        base::hex_encode(hash(child)) + "')");
  }
  adopt(sealed(hash(5), "unrelated"));

  // The result counts the root alone, although four blobs are removed. Five were stored, so one
  // remains: the unrelated blob that is in no child list.
  EXPECT_EQ(on_writer([&](Connection& db) { return delete_blob(db, hash(1)); }), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_blobs"), 1);
  EXPECT_TRUE(swept(hash(5)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_manifest_children"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_community_blob_epoch"), 0);

  // Deleting again finds no root and no child list, so it returns 0 and does not fail.
  EXPECT_EQ(on_writer([&](Connection& db) { return delete_blob(db, hash(1)); }), 0);
}

TEST_F(BlobsTest, DeleteOfAnAbsentRootStillTakesItsChildren) {
  adopt(sealed(hash(2), "orphan-child"));
  exec(
      "INSERT INTO federation_manifest_children (root_sha256, child_index, child_sha256) VALUES "
      "(X'" +
      base::hex_encode(hash(1)) + "', 0, X'" + base::hex_encode(hash(2)) + "')");
  // Returns 0 because no root row was deleted, yet the child goes, since the child list is looked
  // up by the root's address and not through its blob row. A caller cannot take 0 to mean that
  // nothing changed.
  EXPECT_EQ(on_writer([&](Connection& db) { return delete_blob(db, hash(1)); }), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_blobs"), 0);
}

// ---- Holders ----

TEST_F(BlobsTest, LocalHoldersAreTheStandingClaimsOfTheirOwnAttesters) {
  // `holder-a` gets two claims on the same blob and `holder-b` one. The list names each holder
  // once, so `holder-a` must not appear twice.
  ASSERT_EQ(put(inline_blob(hash(1, 1), "x", "a-1", "holder-a")), PutBlobOutcome::kStored);
  PutBlobRequest second = inline_blob(hash(1, 1), "", "a-2", "holder-a");
  second.announce_only = true;
  ASSERT_EQ(put(second), PutBlobOutcome::kStored);
  PutBlobRequest by_b = inline_blob(hash(1, 1), "", "b-1", "holder-b");
  by_b.announce_only = true;
  ASSERT_EQ(put(by_b), PutBlobOutcome::kStored);
  EXPECT_EQ(holders(hash(1, 1)), (std::vector<std::string>{"holder-a", "holder-b"}));

  // A claim on another blob sharing the first eight hex digits carries the same type.
  ASSERT_EQ(put(inline_blob(hash(1, 2), "y", "other-blob", "holder-b")), PutBlobOutcome::kStored);
  ASSERT_EQ(holders(hash(1, 2)), std::vector<std::string>{"holder-b"});

  // holder-b withdraws b-1; holder-a's withdrawal naming holder-b's other claim does not count;
  // holder-a recants only one of its two claims, then the other.
  attestation("w-1", "holder-b", "withdraws", R"({"references_attestation_id":"b-1"})");
  attestation("w-2", "holder-a", "withdraws", R"({"references_attestation_id":"other-blob"})");
  attestation("r-1", "holder-a", "recants", R"({"references_attestation_id":"a-1"})");
  // After `a-1` is recanted, `a-2` still stands and keeps `holder-a` in the list; `holder-b` had
  // only `b-1` here and drops out. On the other blob `holder-b` stays, because `w-2` was written
  // by someone other than the claim's attester.
  EXPECT_EQ(holders(hash(1, 1)), std::vector<std::string>{"holder-a"});
  EXPECT_EQ(holders(hash(1, 2)), std::vector<std::string>{"holder-b"});

  attestation("r-2", "holder-a", "recants", R"({"references_attestation_id":"a-2"})");
  EXPECT_EQ(holders(hash(1, 1)), std::vector<std::string>{});
}

TEST_F(BlobsTest, NoHoldersForABlobThatIsNotStored) {
  ASSERT_EQ(put(inline_blob(hash(1), "x", "a-1", "holder-a")), PutBlobOutcome::kStored);
  // Removes the blob row directly and leaves its claim in place, as the next line confirms. The
  // empty list then comes from the missing blob and not from a missing claim.
  exec("DELETE FROM federation_blobs");
  EXPECT_EQ(count("SELECT COUNT(*) FROM federation_attestations"), 1);
  EXPECT_EQ(holders(hash(1)), std::vector<std::string>{});
}

// ---- Sweep and pinned bytes ----

TEST_F(BlobsTest, SweepOrdersByAccessAndReadsLenientlyButSkipsBadAddresses) {
  exec(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
      "last_accessed_at, access_count, media_type, author_key_id) VALUES "
      "(X'" +
      base::hex_encode(hash(1)) +
      "', 'inline', X'00', 1, "
      "'2026-01-01T00:00:00+00:00', 5, 'image/png', 'author-1'),"
      "(X'" +
      base::hex_encode(hash(2)) +
      "', 'inline', X'00', -7, "
      "'2026-01-01T00:00:00+00:00', 2, NULL, NULL),"
      "(X'0102', 'inline', X'00', 1, '2025-01-01T00:00:00+00:00', 0, NULL, NULL),"
      "(X'" +
      base::hex_encode(hash(3)) +
      "', 'inline', X'00', 9, "
      "'2026-01-01 00:00:00.000', 0, NULL, NULL);"
      "PRAGMA ignore_check_constraints = OFF");
  // Taken before the sweep, so a time that the sweep fills in for itself cannot be earlier than
  // this one.
  const base::Instant before = base::Instant::now();
  const std::vector<BlobSweepCandidate> all =
      on_writer([](Connection& db) { return sweep_candidates(db, 10); });
  ASSERT_EQ(all.size(), 3u);  // the two-byte address is skipped
  // Text order puts the offset-less SQLite time first; it reads as the time of the sweep.
  EXPECT_EQ(all[0].sha256, hash(3));
  EXPECT_GE(all[0].last_accessed_at, before);
  // The rows for `hash(2)` and `hash(1)` have the same access time, so the lower access count, 2
  // against 5, comes first. The stored size of -7 is reported as 0.
  EXPECT_EQ(all[1], (BlobSweepCandidate{hash(2), 0, 2, at("2026-01-01T00:00:00Z"), std::nullopt,
                                        std::nullopt}));
  EXPECT_EQ(all[2], (BlobSweepCandidate{hash(1), 1, 5, at("2026-01-01T00:00:00Z"), "image/png",
                                        "author-1"}));

  EXPECT_EQ(on_writer([](Connection& db) { return sweep_candidates(db, 0); }).size(), 0u);
  // The limit counts rows read, a skipped one included.
  EXPECT_EQ(on_writer([](Connection& db) { return sweep_candidates(db, 2); }).size(), 1u);
}

TEST_F(BlobsTest, PinnedBytesSumTheListedMediaTypes) {
  chunks({{hash(1), "inline", bytes_of("aaaa"), std::nullopt, 4},
          {hash(2), "inline", bytes_of("bb"), std::nullopt, 2},
          {hash(3), "inline", bytes_of("c"), std::nullopt, 1}});
  // The three sizes differ, so each update reaches exactly one row. The one-byte blob keeps no
  // media type and must stay out of every sum below.
  exec(
      "UPDATE federation_blobs SET media_type = 'image/png' WHERE size_bytes = 4;"
      "UPDATE federation_blobs SET media_type = 'text/plain' WHERE size_bytes = 2");
  struct Case {
    std::vector<std::string> media_types;
    std::uint64_t expected;
  };
  // An empty list sums to 0 and does not mean all types. Types with no stored blob add nothing, so
  // the list of three gives 4 + 2 = 6.
  const std::vector<Case> cases = {
      {{}, 0},
      {{"audio/ogg"}, 0},
      {{"image/png"}, 4},
      {{"image/png", "text/plain", "audio/ogg"}, 6},
      {{"x') OR 1=1 OR ('"}, 0},  // bound, never part of the text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(on_writer([&](Connection& db) { return pinned_blob_bytes(db, c.media_types); }),
              c.expected);
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
