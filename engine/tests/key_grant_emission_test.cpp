// Key grant emission over a real SQLite blob store and a directory double that keeps the rows
// the node authors: the per-axis emission (watermark first, mark last), the no-moderator gate,
// failures that leave the axis dirty, the re-emission door's signer checks, and the pending pass
// with its order, count and stop at the first failing axis.

#include "fenra/engine/key_grant_emission.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/key_grants/assembly.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"
#include "engine/tests/test_signers.hpp"

namespace fenra::engine {
namespace {

namespace kg = federation::key_grants;
using federation::BlobError;
// Used for the member grants; the minter's own row in owed_epoch carries a different wrap
// algorithm.
constexpr const char* kV2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";

using test::Identity;
using test::make_identity;

// Keeps the rows the node authors; refuses the communities it is told have no moderator, and
// fails every write once told to.
class AuthoredRows : public fenra::testing::UnscriptedDirectory {
 public:
  // Mutable because the overridden put_attestation_authored is const but has to append here.
  mutable std::vector<records::Attestation> rows;
  // Refused with CommunityHasNoModerator, which emission turns into a skip instead of an error.
  std::set<std::string, std::less<>> unmoderated;
  std::set<std::string, std::less<>> failing;  // communities whose sets fail to store
  bool fail = false;
  // The checks run in a fixed order: fail, then failing, then unmoderated. A row is kept when none
  // of them applies, so rows.size() counts successful writes. The community comes from the
  // envelope's community_key_id, and a row without that string passes both set checks.
  records::AttestationOutcome put_attestation_authored(
      const records::SignedAttestation& signed_row) const override {
    const records::Attestation& row = signed_row.attestation;
    if (fail) throw records::FederationError::backend("put_attestation: disk gone");
    const base::json::Value* community = row.attestation_envelope.find("community_key_id");
    if (community && community->is_string() && failing.contains(community->as_string())) {
      throw records::FederationError::backend("put_attestation: row refused");
    }
    if (community && community->is_string() && unmoderated.contains(community->as_string())) {
      throw records::FederationError(
          records::federation_error::CommunityHasNoModerator{community->as_string()});
    }
    rows.push_back(row);
    return records::AttestationOutcome::Inserted;
  }
};

class KeyGrantEmission : public ::testing::Test {
 protected:
  // node_key_ is derived from services_, so the signers must be assigned first. The seeded rows,
  // the axes and dirty() all use this derived id as the minter; with any other id they would not
  // refer to the same epochs.
  KeyGrantEmission() {
    services_.directory = directory_;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    node_key_ = federation_key_id_of(services_);
  }

  // The hooks start out empty; a test that needs resolve_minter_sentinel or
  // rewrap_own_epochs_to_member_devices assigns it on the returned object.
  KeyGrantEmitter emitter() { return KeyGrantEmitter{services_, store_.storage(), {}, {}}; }

  // Inserts the epoch row and one grant to member-a. That is enough for the axis to be owed, so
  // dirty() lists it until an emission succeeds.
  void owed_epoch(const std::string& community, int epoch, const std::string& grant_time) {
    store_.exec("INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
                "wrap_algorithm, wrapped_dek) VALUES ('" + community + "', '" + node_key_ +
                "', " + std::to_string(epoch) + ", 'aes256_gcm_content_master', 'self-wrap')");
    grant(community, epoch, "member-a", grant_time);
  }
  // Can also add to an epoch that was already emitted; the pending pass test does this with later
  // times to make marked axes dirty again.
  void grant(const std::string& community, int epoch, const std::string& member,
             const std::string& time) {
    store_.exec("INSERT INTO federation_community_dek_member_grants (community_key_id, "
                "minter_key_id, epoch, member_key_id, wrap_algorithm, wrapped_dek, created_at) "
                "VALUES ('" + community + "', '" + node_key_ + "', " + std::to_string(epoch) +
                ", '" + member + "', '" + kV2 + "', 'dek-" + member + "', '" + time + "')");
  }
  kg::KeyGrantAxis epoch_axis(const std::string& community, int epoch) {
    return kg::key_grant_axis::Epoch{community, node_key_, static_cast<std::uint64_t>(epoch)};
  }
  // Lists the axes this node minted whose sets are still owed. Tests compare the whole vector, so
  // its order counts too.
  std::vector<kg::KeyGrantAxis> dirty() { return kg::list_key_grant_dirty(store_.storage(), node_key_); }

  Identity node_ = make_identity("node", 3);
  std::shared_ptr<AuthoredRows> directory_ = std::make_shared<AuthoredRows>();
  EngineServices services_;
  std::string node_key_;
  store::sqlite::blob_test::Store store_;
};

TEST_F(KeyGrantEmission, EmitsTheFullSetAsASignedAttestationAndMarksTheAxis) {
  owed_epoch("c1", 2, "2026-01-01 00:00:00.000");
  grant("c1", 2, "member-b", "2026-01-01 00:00:01.000");
  const std::optional<std::string> id = emit_key_grant_set(emitter(), epoch_axis("c1", 2));
  ASSERT_TRUE(id);
  ASSERT_EQ(directory_->rows.size(), 1u);
  const records::Attestation& row = directory_->rows[0];
  EXPECT_EQ(row.attestation_id, *id);
  EXPECT_EQ(row.attestation_type, "key_grant:epoch:v1");
  EXPECT_EQ(row.cohort_scope, "community");
  EXPECT_EQ(row.attesting_key_id, node_key_);
  EXPECT_TRUE(row.scrub_signature_pqc.has_value());
  // The carried set is what a receiver reads back.
  const kg::KeyGrant carried = kg::parse_key_grant_envelope(row);
  EXPECT_EQ(carried.axis, epoch_axis("c1", 2));
  // One row carries both grants: member-a from owed_epoch and member-b added after it, so index 1
  // is member-b.
  ASSERT_EQ(carried.wraps.size(), 2u);
  EXPECT_EQ(carried.wraps[1].recipient_occurrence_key_id, "member-b");
  EXPECT_TRUE(dirty().empty());

  // Nothing held for an axis: nothing signed, nothing marked.
  EXPECT_FALSE(emit_key_grant_set(emitter(), epoch_axis("c1", 9)));
  EXPECT_EQ(directory_->rows.size(), 1u);
}

TEST_F(KeyGrantEmission, ACommunityWithoutAModeratorIsSkippedAndStaysDirty) {
  owed_epoch("quiet", 0, "2026-01-01 00:00:00.000");
  directory_->unmoderated.insert("quiet");
  // The capture must be in place before the emission, because the warning is logged during that
  // call.
  base::log::Capture capture;
  // A missing moderator gives an empty result and no exception, which lets a pass over several
  // axes move on to the next one.
  EXPECT_FALSE(emit_key_grant_set(emitter(), epoch_axis("quiet", 0)));
  const std::vector<base::log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "fenra_persist::federation::key_grant");
  EXPECT_NE(events[0].message.find("has no live moderator"), std::string::npos);
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "community");
  EXPECT_EQ(events[0].fields[0].value, "quiet");
  // Still owed, so a later pass can emit it once the community has a moderator, as the pending
  // pass test does with c2.
  EXPECT_EQ(dirty(), std::vector<kg::KeyGrantAxis>{epoch_axis("quiet", 0)});
}

TEST_F(KeyGrantEmission, FailuresNameTheirStepAndLeaveTheAxisDirty) {
  owed_epoch("c1", 0, "2026-01-01 00:00:00.000");
  directory_->fail = true;
  try {
    // The directory already refuses writes, yet this call must not throw: the axis holds no
    // grants, so nothing reaches the directory. The digest is 64 hex digits and therefore well
    // formed.
    emit_key_grant_set(emitter(), kg::key_grant_axis::Content{std::string(64, 'a'), "self", "o\"n"});
  } catch (const BlobError& error) {
    ADD_FAILURE() << "a content axis without grants emits nothing: " << error.what();
  }
  try {
    emit_key_grant_set(emitter(), epoch_axis("c1", 0));
    ADD_FAILURE() << "emitted through a failing directory";
  } catch (const BlobError& error) {
    // The directory's backend error arrives wrapped in a BlobError that names the axis and keeps
    // the cause in parentheses at the end.
    EXPECT_EQ(error.kind(), BlobError::Kind::AttestationEmissionFailed);
    EXPECT_EQ(std::string(error.what()),
              "attestation emission failed: key_grant set for Epoch { community_key_id: \"c1\", "
              "minter_key_id: \"" + node_key_ +
                  "\", epoch: 0 } could not be emitted — the bytes are stored, the key cannot "
                  "follow them until this succeeds (backend: put_attestation: disk gone)");
  }
  // The axis is marked after the write, so a refused write leaves it owed and a retry can still
  // send the set. Marking first would lose it.
  EXPECT_EQ(dirty().size(), 1u);

  KeyGrantEmitter broken = emitter();
  // The directory is still failing too, so an error that names the sentinel shows that this step
  // runs before the attestation is written.
  broken.resolve_minter_sentinel = [] { throw base::Error("rows left"); };
  try {
    emit_key_grant_set(broken, epoch_axis("c1", 0));
    ADD_FAILURE() << "ran past a failed sentinel resolution";
  } catch (const BlobError& error) {
    EXPECT_EQ(std::string(error.what()), "backend: V145 minter sentinel (#848): rows left");
  }
}

TEST_F(KeyGrantEmission, TheDoorChecksItsSignerAndEmitsUnderIt) {
  owed_epoch("c1", 1, "2026-01-01 00:00:00.000");
  const Identity foreign = make_identity("foreign", 9);
  // Same name and seed as node_, so the missing ML-DSA-65 key is what gets this signer refused.
  const Identity classical_only = make_identity("node", 3, false);
  // Turns the outcome into text: "admitted" when require_attester_signer returns, otherwise the
  // message of its BlobError.
  const auto refusal = [&](const records::LocalSigner& signer) {
    try {
      require_attester_signer(signer, node_key_);
    } catch (const BlobError& error) {
      return std::string(error.what());
    }
    return std::string("admitted");
  };
  EXPECT_EQ(refusal(*node_.local), "admitted");
  // Another name and seed derive another key id, which does not match node_key_.
  EXPECT_NE(refusal(*foreign.local).find("is not its node identity (" + node_key_ + ")"),
            std::string::npos);
  EXPECT_NE(refusal(*classical_only.local).find("has no ML-DSA-65 key"), std::string::npos);

  const std::optional<std::string> id =
      emit_key_grant(services_, store_.storage(), *node_.local, epoch_axis("c1", 1));
  ASSERT_TRUE(id);
  EXPECT_EQ(directory_->rows.at(0).attesting_key_id, derive_key_id(*node_.local));
  EXPECT_TRUE(dirty().empty());
  // A bad digest is the door's federation error, not an emission.
  try {
    // The catch takes FederationError, while the emit_key_grant_set failures above are BlobError;
    // a BlobError here would escape and fail the test.
    emit_key_grant(services_, store_.storage(), *node_.local,
                   kg::key_grant_axis::Content{"zz", "self", "o"});
    ADD_FAILURE() << "bad digest emitted";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(std::string(error.what()),
              "backend: key_grant: invalid argument: key_grant axis names a non-hex "
              "at_rest_sha256 zz");
  }
}

TEST_F(KeyGrantEmission, ThePendingPassEmitsOwedSetsInOrderAndStopsAtTheFirstFailure) {
  EXPECT_EQ(emit_pending_key_grants(emitter()), 0u);  // owes nothing

  // Inserted as c3, c1, c2 with equal times, so the c1, c3 order checked below cannot come from
  // insertion order or from the timestamps.
  owed_epoch("c3", 0, "2026-01-01 00:00:00.000");
  owed_epoch("c1", 0, "2026-01-01 00:00:00.000");
  owed_epoch("c2", 0, "2026-01-01 00:00:00.000");
  directory_->unmoderated.insert("c2");
  {
    base::log::Capture quiet;
    // The count covers emitted sets: three axes are owed, c2 is skipped for want of a moderator,
    // and the result is 2.
    EXPECT_EQ(emit_pending_key_grants(emitter()), 2u);
  }
  ASSERT_EQ(directory_->rows.size(), 2u);
  EXPECT_EQ(kg::parse_key_grant_envelope(directory_->rows[0]).axis, epoch_axis("c1", 0));
  EXPECT_EQ(kg::parse_key_grant_envelope(directory_->rows[1]).axis, epoch_axis("c3", 0));
  EXPECT_EQ(dirty(), std::vector<kg::KeyGrantAxis>{epoch_axis("c2", 0)});

  // The re-wrap sweep's failure is logged and the pass goes on.
  directory_->unmoderated.clear();
  KeyGrantEmitter sweeping = emitter();
  sweeping.rewrap_own_epochs_to_member_devices = [](const base::Instant&) {
    throw base::Error("sweep broke");
  };
  {
    base::log::Capture capture;
    // Only c2 is still owed and it is no longer refused, so one set goes out even though the sweep
    // threw.
    EXPECT_EQ(emit_pending_key_grants(sweeping), 1u);
    bool warned = false;
    for (const std::string& line : capture.lines()) {
      // The fixed text and the cause must appear on the same line.
      warned = warned || (line.find("member-device re-wrap sweep failed (#916)") != std::string::npos &&
                          line.find("sweep broke") != std::string::npos);
    }
    EXPECT_TRUE(warned);
  }

  // A failing axis ends the pass; the axes before it stay marked, those after stay dirty.
  grant("c1", 0, "member-new", "2026-02-01 00:00:00.000");
  grant("c2", 0, "member-new", "2026-02-01 00:00:00.000");
  grant("c3", 0, "member-new", "2026-02-01 00:00:00.000");
  // A community in failing raises a backend error, which ends the pass; one in unmoderated would
  // merely be skipped.
  directory_->failing.insert("c2");
  // Three rows exist by now (c1, c3, then c2), so one more emission before the failure makes four.
  const std::size_t before = directory_->rows.size();
  try {
    emit_pending_key_grants(emitter());
    ADD_FAILURE() << "the pass ran past a failing axis";
  } catch (const BlobError& error) {
    EXPECT_EQ(error.kind(), BlobError::Kind::AttestationEmissionFailed);
    EXPECT_NE(std::string(error.what()).find("community_key_id: \"c2\""), std::string::npos);
  }
  EXPECT_EQ(directory_->rows.size(), before + 1);  // c1 went out
  // Nothing is wrong with c3; it stays owed because the pass ended at c2 before reaching it.
  EXPECT_EQ(dirty(), (std::vector<kg::KeyGrantAxis>{epoch_axis("c2", 0), epoch_axis("c3", 0)}));
}

}  // namespace
}  // namespace fenra::engine
