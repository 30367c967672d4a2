// Membership proposals, acceptances and declines written through put_attestation, one case
// table run on memory, SQLite and PostgreSQL: well-formed rows are stored, each malformed row is
// refused with its text and leaves nothing stored, a reply must answer a proposal held here and
// must not contradict the invitee's other answer to it, and a founder_only group held here takes
// proposals only from its founders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/membership/membership_rows.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/attestation.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using records::Attestation;
using records::AttestationOutcome;
using records::FederationError;

constexpr std::int64_t kThirtyDays = 2'592'000;

void set_member(Object& object, const char* name, Value value) {
  if (Value* held = object.find(name)) {
    *held = std::move(value);
  } else {
    object.push_back(name, std::move(value));
  }
}

template <typename Store>
class MembershipRowsOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  MembershipRowsOnEveryBackend() : alice_("alice-key", 1), bob_("bob-key", 2), carol_("carol-key", 3) {}

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* signer : {&alice_, &bob_, &carol_}) put(this->dir(), registered_key(*signer));
    now_ = microsecond_now();
  }

  // The group members of a row placed at the family "fam-1" (or `group`).
  static Object placed(std::string dimension, std::string group = "fam-1",
                       std::string group_kind = "family") {
    Object extra;
    extra.push_back("dimension", Value(std::move(dimension)));
    extra.push_back("group_kind", Value(std::move(group_kind)));
    extra.push_back("family_key_id", Value(std::move(group)));
    return extra;
  }

  // A proposal by `signer` (about itself, as a row placed at a group must be) inviting bob into
  // the family, live for `lifetime` seconds.
  Attestation proposal(const Signer& signer, std::string id, Object extra,
                       std::vector<std::string> invitees = {"bob-key"},
                       std::optional<std::int64_t> lifetime = 86'400,
                       std::string cohort = "family") const {
    Attestation row;
    row.attestation_id = std::move(id);
    row.attestation_type = "scores";
    row.attested_key_id = signer.key_id();
    row.asserted_at = now_;
    if (lifetime) {
      row.expires_at = now_;
      row.expires_at->seconds += *lifetime;
    }
    row.cohort_scope = std::move(cohort);
    row.subject_key_ids = std::move(invitees);
    return signed_as(signer, std::move(row), extra);
  }

  // The reply a node builds to `to`, signed by `signer`, with `change` applied to its envelope.
  Attestation reply(const Signer& signer, std::string id, const Attestation& to, bool accept,
                    const std::function<void(Object&)>& change = {}) const {
    const records::EmitAttestationInput built =
        federation::membership::build_membership_reply(to, accept);
    Object extra;
    extra.push_back("dimension", Value(*built.attestation_envelope.dimension));
    extra.push_back("references_attestation_id",
                    Value(*built.attestation_envelope.references_attestation_id));
    for (const auto& [name, value] : built.attestation_envelope.extra) extra.push_back(name, value);
    if (change) change(extra);
    Attestation row;
    row.attestation_id = std::move(id);
    row.attestation_type = built.attestation_type;
    row.attested_key_id = built.attested_key_id.value_or("");
    row.asserted_at = now_;
    row.cohort_scope = built.cohort_scope;
    return signed_as(signer, std::move(row), extra);
  }

  AttestationOutcome write(const Attestation& row) const {
    return this->dir().put_attestation(records::SignedAttestation{row});
  }

  // The refusal of `row`, which must leave nothing stored.
  FederationError refused(const Attestation& row) const {
    const FederationError error = refusal_of([&] { (void)write(row); });
    EXPECT_EQ(this->dir().get_attestation(row.attestation_id), std::nullopt);
    return error;
  }

  Signer alice_, bob_, carol_;
  base::Instant now_;
};

using Backends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(MembershipRowsOnEveryBackend, Backends);

TYPED_TEST(MembershipRowsOnEveryBackend, MalformedRowsAreRefusedWithTheirTexts) {
  const auto& a = this->alice_;
  const auto with = [&](Object extra, const char* name, Value value) {
    extra.push_back(name, std::move(value));
    return extra;
  };
  Object no_alias;
  no_alias.push_back("dimension", Value("membership:proposal:v1"));
  no_alias.push_back("group_kind", Value("family"));
  const Attestation held = this->proposal(a, "p-held", this->placed("membership:proposal:v1"));
  const struct {
    const char* name;
    Attestation row;
    const char* text;
  } cases[] = {
      {"placed at the federation",
       this->proposal(a, "m-1", this->placed("membership:proposal:v1"), {"bob-key"}, 86'400,
                      "federation"),
       "invalid argument: membership row at cohort_scope \"federation\": it is placed at the "
       "group (`family` or `community`)"},
      {"family kind at affiliations",
       this->proposal(a, "m-2", this->placed("membership:proposal:v1"), {"bob-key"}, 86'400,
                      "affiliations"),
       "invalid argument: membership row: envelope `group_kind` must be \"community\" at "
       "cohort_scope \"affiliations\""},
      {"aliases that disagree",
       this->proposal(a, "m-3",
                      with(this->placed("membership:proposal:v1", "b"), "community_id", Value("a"))),
       "invalid argument: cohort target aliases disagree: community_id=\"a\" but "
       "family_key_id=\"b\" \u2014 a row names ONE cohort; refusing the split-brain (membership "
       "would be proven for one id while consumers key on the other; PR #759 review)"},
      {"no group named", this->proposal(a, "m-4", no_alias),
       "invalid argument: membership row names no group (cohort target)"},
      {"a numeric role",
       this->proposal(a, "m-5", with(this->placed("membership:proposal:v1"), "role", Value(5))),
       "invalid argument: membership row `role` must be a string or null, got 5"},
      {"two invitees",
       this->proposal(a, "m-6", this->placed("membership:proposal:v1"), {"bob-key", "carol-key"}),
       "invalid argument: membership:proposal:v1: names exactly one invitee in subject_key_ids, "
       "got 2"},
      {"no invitee", this->proposal(a, "m-7", this->placed("membership:proposal:v1"), {}),
       "invalid argument: membership:proposal:v1: names exactly one invitee in subject_key_ids, "
       "got 0"},
      {"no expiry",
       this->proposal(a, "m-8", this->placed("membership:proposal:v1"), {"bob-key"}, std::nullopt),
       "invalid argument: membership:proposal:v1: expires_at is required"},
      {"expiring a second past thirty days",
       this->proposal(a, "m-9", this->placed("membership:proposal:v1"), {"bob-key"},
                      kThirtyDays + 1),
       "invalid argument: membership:proposal:v1: expires_at must be after asserted_at and at "
       "most 2592000s later"},
      {"expiring as asserted",
       this->proposal(a, "m-10", this->placed("membership:proposal:v1"), {"bob-key"}, 0),
       "invalid argument: membership:proposal:v1: expires_at must be after asserted_at and at "
       "most 2592000s later"},
      {"a reply naming no proposal",
       this->reply(this->bob_, "m-11", held, true,
                   [](Object& e) { set_member(e, "references_attestation_id", Value("")); }),
       "invalid argument: membership reply: envelope `references_attestation_id` is required"},
      {"a reply without the proposal's hash",
       this->reply(this->bob_, "m-12", held, false,
                   [](Object& e) { set_member(e, "proposal_hash", Value("")); }),
       "invalid argument: membership reply: envelope `proposal_hash` is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(this->refused(c.row).what(), c.text);
  }
}

// A reply to a proposal this directory does not hold at the federation tier is unresolved.
TYPED_TEST(MembershipRowsOnEveryBackend, AReplyToAProposalNotHeldIsUnresolved) {
  const Attestation offer = this->proposal(this->alice_, "p-1", this->placed("membership:proposal:v1"));
  const FederationError error = this->refused(this->reply(this->bob_, "r-1", offer, true));
  EXPECT_EQ(error.kind_token(), "federation_membership_acceptance_refused");
  EXPECT_STREQ(error.what(),
               "membership of \"bob-key\" in group \"fam-1\" refused "
               "(membership_proposal_unresolved): nobody joins a family or community without "
               "their own signed acceptance (FenraPersist#955)");
}

// The accepted paths: a proposal, the invitee's acceptance of it and a decline of another are
// stored; a decline of the proposal already accepted (and an acceptance of the one declined)
// contradicts the invitee's earlier answer and is refused with its code.
TYPED_TEST(MembershipRowsOnEveryBackend, ProposalsAndTheirAnswersAreStoredUntilTheyConflict) {
  const auto& a = this->alice_;
  const auto& b = this->bob_;
  const Attestation first = this->proposal(a, "p-1", this->placed("membership:proposal:v1"));
  const Attestation second = this->proposal(a, "p-2", this->placed("membership:proposal:v1"));
  const Attestation accepted = this->reply(b, "r-1", first, true);
  const Attestation declined = this->reply(b, "r-2", second, false);
  for (const Attestation* row : {&first, &second, &accepted, &declined}) {
    SCOPED_TRACE(row->attestation_id);
    EXPECT_EQ(this->write(*row), AttestationOutcome::Inserted);
    const std::optional<Attestation> stored = this->dir().get_attestation(row->attestation_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->attestation_envelope, row->attestation_envelope);
  }
  // The same acceptance offered again is held already, not a conflict with itself.
  EXPECT_EQ(this->write(accepted), AttestationOutcome::AlreadyHeld);

  const struct {
    const char* name;
    Attestation row;
  } conflicts[] = {
      {"declining the accepted proposal", this->reply(b, "r-3", first, false)},
      {"accepting the declined proposal", this->reply(b, "r-4", second, true)},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.name);
    const FederationError error = this->refused(c.row);
    EXPECT_EQ(error.kind_token(), "federation_membership_acceptance_refused");
    EXPECT_THAT(error.what(), ::testing::HasSubstr(
                                  "membership of \"bob-key\" in group \"fam-1\" refused "
                                  "(membership_reply_conflict)"));
  }
}

TYPED_TEST(MembershipRowsOnEveryBackend, AHeldFounderOnlyFamilyTakesProposalsFromFoundersOnly) {
  records::Family held = family("fam-f", {member("alice-key", "founder"), member("carol-key", "member")});
  held.consensus_protocol = "founder_only";
  this->dir().put_family_local(held);

  // The founder rule reads the group after the write-scope gate admitted the member.
  const Attestation by_member =
      this->proposal(this->carol_, "p-c", this->placed("membership:proposal:v1", "fam-f"));
  EXPECT_STREQ(this->refused(by_member).what(),
               "invalid argument: membership:proposal:v1: under founder_only only a founder of "
               "fam-f proposes");
}

}  // namespace
}  // namespace fenra::store::test
