// Quorum-gated family supersession on the SQLite and PostgreSQL backends with real
// Ed25519 + ML-DSA-65 members: the change envelope is built from the store's own view, cosigned
// and superseded; a short quorum, a plain dissolution and a stale proof are refused with nothing
// stored; and of eight concurrent quorum supersedes of one family exactly one is stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/signing_value.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using federation::membership::test::HybridMember;
using records::Cohort;
using records::FederationError;
using records::ThresholdSignature;

// Each test starts with family fam-q at version 1, held by the founders q-a, q-b and q-c under the
// majority protocol, so two of the three must sign a change. q-d has a registered key but no seat,
// which makes it the outsider in the tests.
template <typename Store>
class QuorumOnBackends : public DirectoryOnBackends<Store> {
 protected:
  static void SetUpTestSuite() {
    members_ = new std::vector<HybridMember>();
    for (const char* id : {"q-a", "q-b", "q-c", "q-d"}) {
      // The size is read before the element is added, so the four members get the distinct numbers
      // 40, 41, 42 and 43.
      members_->emplace_back(id, static_cast<std::uint8_t>(40 + members_->size()));
    }
  }
  static void TearDownTestSuite() { delete members_; }

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const HybridMember& m : *members_) {
      records::KeyRecord key = admissible(m.key_id());
      // The record carries the member's real public keys, so that signatures made with
      // HybridMember can be verified against the directory.
      key.pubkey_ed25519_base64 = m.ed25519_public_base64();
      key.pubkey_ml_dsa_65_base64 = m.mldsa65_public_base64();
      put(this->dir(), key);
    }
    records::Family held =
        family("fam-q", {member("q-a", "founder"), member("q-b", "founder"), member("q-c", "founder")});
    held.consensus_protocol = "majority";
    this->dir().put_family_local(held);
  }

  // Index 0 is q-a and index 3 is q-d. The index is not range-checked.
  static const HybridMember& key(std::size_t i) { return (*members_)[i]; }

  // The live row with `change` applied, chained to the live head and signed by q-a.
  records::SignedFamily next_row(void (*change)(records::Family&)) const {
    records::SignedFamily row;
    // Dereferenced without a check, so fam-q must already be stored, as SetUp ensures. The row is
    // read anew on each call and therefore follows whatever version is live.
    row.family = *this->dir().lookup_family("fam-q");
    // Links the new row to the live one by its hash. Once another version is stored, a row built
    // here names a head that is no longer live.
    row.family.prev_head_digest = row.family.persist_row_hash;
    // Applied before signing, so that the signature is made over the changed family. change is a
    // plain function pointer, so only lambdas without captures fit; a caller that needs a captured
    // value must edit the row afterwards and sign it again.
    change(row.family);
    return signed_by_a(std::move(row));
  }
  // `row` with q-a's hybrid signature over its family's signing value, as a version is
  // verified whichever door it takes.
  static records::SignedFamily signed_by_a(records::SignedFamily row) {
    // This signs the family row itself. The quorum's signatures are separate and are made over the
    // change envelope by cosign.
    const ThresholdSignature share = key(0).share(
        records::signing_preimage(records::signing_value(codecs::family_value(row.family))));
    row.authority_key_id = share.member_id;
    row.scrub_signature_classical = share.ed25519_signature_base64;
    row.scrub_signature_pqc = share.mldsa65_signature_base64;
    return row;
  }
  // The envelope the store builds for `row`'s roster, carrying its name and dissolution.
  json::Value envelope_for(const records::SignedFamily& row) const {
    std::vector<std::string> ids;
    for (const records::FamilyMember& m : row.family.members) ids.push_back(m.key_id);
    json::Value envelope = this->dir().build_membership_change_envelope(
        Cohort::family, "fam-q", ids, false, std::string_view(row.family.consensus_protocol));
    // The builder is given only the roster and the protocol, so the name and any dissolution are
    // added here. This must happen before cosign, which takes the finished envelope.
    envelope.as_object().set("family_name", row.family.family_name);
    if (row.family.dissolved_at) {
      envelope.as_object().set("dissolved_at", base::format_rfc3339(*row.family.dissolved_at));
    }
    return envelope;
  }
  std::vector<ThresholdSignature> cosign(const json::Value& envelope,
                                         std::initializer_list<std::size_t> signers) const {
    std::vector<ThresholdSignature> out;
    for (std::size_t i : signers) out.push_back(key(i).cosign(envelope));
    return out;
  }
  std::vector<std::uint32_t> versions() const {
    std::vector<std::uint32_t> out;
    for (const records::GroupVersion& v : this->dir().list_group_versions(Cohort::family, "fam-q")) {
      out.push_back(v.version);
    }
    return out;
  }

  // Static because GoogleTest builds a new fixture for each test while the members last for the
  // whole suite. Each Store type has its own copy.
  static std::vector<HybridMember>* members_;
};
template <typename Store>
std::vector<HybridMember>* QuorumOnBackends<Store>::members_ = nullptr;

TYPED_TEST_SUITE(QuorumOnBackends, AllBackends);

TYPED_TEST(QuorumOnBackends, CosignedChangeIsStoredWithItsAuthorization) {
  // A quorum seats nobody who has not accepted: q-d's own acceptance is missing.
  const records::SignedFamily widened = this->next_row([](records::Family& f) {
    // The new member borrows the joining time of the first one.
    f.members.push_back({"q-d", f.members[0].joined_at, std::string("founder")});
  });
  const json::Value widening = this->envelope_for(widened);
  const FederationError unaccepted = refusal_of([&] {
    // All three seated members sign, so the quorum is met and the refusal can only come from the
    // missing acceptance.
    this->dir().supersede_family_with_quorum(widened, widening, this->cosign(widening, {0, 1, 2}));
  });
  EXPECT_EQ(unaccepted.kind_token(), "federation_membership_acceptance_refused");
  EXPECT_THAT(unaccepted.what(), ::testing::HasSubstr("membership_supersede_cannot_add"));
  EXPECT_THAT(this->versions(), ::testing::ElementsAre(1u));

  const records::SignedFamily row = this->next_row([](records::Family& f) {
    f.family_name = "Quorum, narrowed";
    // Removes q-c, the last of the three founders.
    f.members.pop_back();
  });
  const json::Value envelope = this->envelope_for(row);
  // q-a and q-c sign. q-c is the member being removed but is still seated in the stored version,
  // so this is two of three and meets the majority.
  std::vector<ThresholdSignature> shares = this->cosign(envelope, {0, 2});
  ThresholdSignature half = this->key(1).cosign(envelope);
  // Leaves q-b's share with its Ed25519 half only. The quorum does not depend on it, but the
  // stored authorization must still list it, which makes the three signatures checked below.
  half.mldsa65_signature_base64.reset();
  shares.push_back(half);

  EXPECT_EQ(this->dir().supersede_family_with_quorum(row, envelope, shares), 2u);
  const records::Family live = *this->dir().lookup_family("fam-q");
  EXPECT_EQ(live.family_name, "Quorum, narrowed");
  EXPECT_EQ(live.members.size(), 2u);
  const std::vector<records::GroupVersion> chain =
      this->dir().list_group_versions(Cohort::family, "fam-q");
  ASSERT_EQ(chain.size(), 2u);
  // The list runs from the oldest version to the newest, so chain[0] is version 1. The
  // authorization is recorded on the version that was superseded, not on the new one.
  ASSERT_TRUE(chain[0].authorization.has_value());
  EXPECT_EQ(*chain[0].authorization->find("change_envelope"), envelope);
  EXPECT_EQ(chain[0].authorization->find("quorum_signatures")->as_array().size(), 3u);
  // The store reads the new roster: the next envelope binds it.
  EXPECT_EQ(this->dir()
                .membership_change_base(Cohort::family, "fam-q")
                .find("members")
                ->as_array()
                .size(),
            2u);
}

TYPED_TEST(QuorumOnBackends, RefusalsStoreNothingAndTheDirectoryGoesOn) {
  // Built once and used both by the refused attempts and by the final accepted one. That works
  // only because the refusals store nothing, so version 1 is still the head this row links to.
  const records::SignedFamily renamed =
      this->next_row([](records::Family& f) { f.family_name = "Quorum, renamed"; });
  const json::Value envelope = this->envelope_for(renamed);
  struct Case {
    const char* name;
    std::function<void()> attempt;
    const char* text;
  };
  const Case cases[] = {
      {"one valid share of three", [&] {
         // "%%%" is not base64, so this half cannot be decoded and q-b's share must not count.
         ThresholdSignature undecodable = this->key(1).cosign(envelope);
         undecodable.mldsa65_signature_base64 = "%%%";
         ThresholdSignature stranger = this->key(3).cosign(envelope);
         // Four signatures make one valid share: q-a's second one is a duplicate, q-b's is
         // undecodable and q-d has no seat. One of three is not more than half.
         this->dir().supersede_family_with_quorum(
             renamed, envelope,
             {this->key(0).cosign(envelope), this->key(0).cosign(envelope), undecodable, stranger});
       },
       "invalid argument: verify_membership_quorum: membership change not authorized: "
       "consensus_protocol not met (Add): majority: 1 of 3 signed, more than half needed"},
      {"a plain dissolution", [&] {
         records::SignedFamily dissolving = renamed;
         // Puts the live name back so that the dissolution is the only change, and the edited row
         // is then signed again.
         dissolving.family.family_name = this->dir().lookup_family("fam-q")->family_name;
         dissolving.family.dissolved_at = at("2026-03-01T12:00:00Z");
         this->dir().supersede_family(this->signed_by_a(dissolving), std::nullopt);
       },
       "invalid argument: family fam-q: a dissolution is only a quorum-verified amendment "
       "(supersede_family_with_quorum; FenraPersist#956)"},
      {"an envelope of another roster", [&] {
         // The row seats three members but the envelope names two. No signatures are passed, yet
         // the expected text is about the roster, so that check must answer before the quorum is
         // counted.
         this->dir().supersede_family_with_quorum(renamed,
                                                  this->envelope_for(this->next_row([](auto& f) {
                                                    f.members.pop_back();
                                                  })),
                                                  {});
       },
       "invalid argument: supersede: change_envelope roster does not match the superseding "
       "roster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of(c.attempt);
    EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
    // The whole text is compared, so rewording a message in the store also means changing it here.
    EXPECT_EQ(std::string(error.what()), c.text);
    EXPECT_THAT(this->versions(), ::testing::ElementsAre(1u));
  }
  // The same change with a met quorum is stored afterwards.
  EXPECT_EQ(this->dir().supersede_family_with_quorum(renamed, envelope,
                                                     this->cosign(envelope, {1, 2})),
            2u);

  // A dissolution goes only through the quorum, and is final.
  const records::SignedFamily dissolving =
      this->next_row([](records::Family& f) { f.dissolved_at = at("2026-03-01T12:00:00Z"); });
  // The live row is now version 2, so next_row has linked the dissolution to it and the store
  // answers 3.
  const json::Value dissolution = this->envelope_for(dissolving);
  EXPECT_EQ(this->dir().supersede_family_with_quorum(dissolving, dissolution,
                                                     this->cosign(dissolution, {0, 1})),
            3u);
  // Every seated member signs this time, so no lack of signatures can explain the refusal. The row
  // also links to version 2, which is no longer live, but the dissolved state is the reason that
  // must be reported.
  const FederationError after = refusal_of([&] {
    this->dir().supersede_family_with_quorum(dissolving, dissolution,
                                             this->cosign(dissolution, {0, 1, 2}));
  });
  EXPECT_EQ(after.kind_token(), "federation_group_dissolved");
  EXPECT_THAT(this->versions(), ::testing::ElementsAre(1u, 2u, 3u));
}

TYPED_TEST(QuorumOnBackends, EightConcurrentSupersedesOneWins) {
  constexpr int kRacers = 8;
  std::vector<records::SignedFamily> rows;
  std::vector<json::Value> envelopes;
  std::vector<std::vector<ThresholdSignature>> shares;
  // All rows are prepared before a thread starts, so each links to version 1 and claims to be
  // version 2. At most one of them can extend the chain.
  for (int i = 0; i < kRacers; ++i) {
    records::SignedFamily row =
        this->next_row([](records::Family& f) { f.family_name = "Quorum, racing"; });
    row.family.family_name += " " + std::to_string(i);
    // The name was changed after next_row signed the row, so that signature no longer fits and a
    // new one is made.
    row = this->signed_by_a(std::move(row));
    envelopes.push_back(this->envelope_for(row));
    shares.push_back(this->cosign(envelopes.back(), {0, 1}));
    rows.push_back(std::move(row));
  }
  std::atomic<int> stored{0};
  // Sized in advance so that each thread writes only its own slot and the vector never
  // reallocates. The slots are read after the joins, so no lock is needed.
  std::vector<std::optional<FederationError>> refused(kRacers);
  // Holds each thread until all eight have arrived, so that their calls overlap as much as
  // possible.
  std::latch start(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // i is captured by value because the loop moves on while the threads run. The vectors are
    // captured by reference and outlive the threads, which are joined below.
    racers.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        if (this->dir().supersede_family_with_quorum(rows[i], envelopes[i], shares[i]) == 2u) {
          ++stored;
        }
      } catch (const FederationError& error) {
        // Only FederationError is caught; another exception leaving the thread function would end
        // the whole test program.
        refused[i] = error;
      }
    });
  }
  for (std::thread& t : racers) t.join();
  EXPECT_EQ(stored.load(), 1);
  for (const auto& error : refused) {
    // The winner leaves its slot empty, so there is nothing to check for it.
    if (!error) continue;
    // A racer that read the held row before the winner wrote carries a proof the store no
    // longer holds; one that read it after names a head that is no longer live. Both are the
    // retryable conflict, and neither writes.
    EXPECT_EQ(error->kind_token(), "federation_conflict") << error->what();
    EXPECT_THAT(error->what(), ::testing::AnyOf(::testing::HasSubstr("stale supersede_proof"),
                                                ::testing::HasSubstr("lineage_prev_head_mismatch")));
  }
  EXPECT_THAT(this->versions(), ::testing::ElementsAre(1u, 2u));
  // Which racer wins is not fixed, so only the part of the name common to all eight is compared.
  EXPECT_THAT(this->dir().lookup_family("fam-q")->family_name,
              ::testing::StartsWith("Quorum, racing "));
}

}  // namespace
}  // namespace fenra::store::test
