// The JSON value forms that row hashes, standing digests and hard-case evidence take, byte for
// byte as compact text: members in name order whatever order they are built in, an absent text
// null and an empty list [] where the record always writes them, and the records of the record
// codecs leaving out exactly what their JSON forms leave out.

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/withdrawal.hpp"
#include "fenra/federation/founders/group_value_forms.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::founders {
namespace {

namespace json = base::json;

// Fractions of a second survive the parse: the 00:00:00.25Z given below comes out of the forms as
// 00:00:00.250Z.
base::Instant at(std::string_view text) { return base::parse_rfc3339(text); }

TEST(GroupValueForms, TheFormsByteForByte) {
  // Left as constructed, so the authority key id is absent and both lists are empty. The expected
  // text still has all three members, as null, [] and [].
  records::RosterSigners no_rows;
  records::RosterSigners rows;
  rows.record_authority_key_id = "auth";
  // The cosigners are given as c2 before c1 because a list must keep its given order; only member
  // names are sorted. The second row covers a fraction of a second, an absent authority and an
  // empty cosigner list at once.
  rows.widening_signers = {{"m1", at("2026-01-01T00:00:00Z"), "a1", {"c2", "c1"}},
                           {"m2", at("2026-01-02T00:00:00.25Z"), std::nullopt, {}}};
  rows.revocation_signers = {{"removed", at("2026-02-01T00:00:00Z"), "a2", {"c3"}}};

  records::RoleWithdrawal plain;
  plain.role = "infra:attest";
  plain.key_id = "k";
  plain.withdrawn_at = at("2026-03-01T10:00:00Z");
  plain.authority_decision_digest = "d";
  plain.persist_row_hash = "h";
  // Copied after every other field is set, so the two withdrawal cases differ in superseded_by
  // alone: null in one text, "k2" in the other.
  records::RoleWithdrawal superseding = plain;
  superseding.superseded_by = "k2";

  // Each value is built when the table is, and turned into text only in the loop below. The
  // expected text is compared as a whole string, so a changed member order, an added space or a
  // dropped null fails the case.
  struct Case {
    const char* name;
    json::Value value;
    std::string text;
  };
  const Case cases[] = {
      {"roster signers without rows", family_plane_signers_value(no_rows),
       R"({"record_authority_key_id":null,"revocation_signers":[],"widening_signers":[]})"},
      {"roster signers", family_plane_signers_value(rows),
       R"({"record_authority_key_id":"auth","revocation_signers":[{"authority_key_id":"a2",)"
       R"("cosigner_key_ids":["c3"],"effective_at":"2026-02-01T00:00:00Z",)"
       R"("member_key_id":"removed"}],"widening_signers":[{"authority_key_id":"a1",)"
       R"("cosigner_key_ids":["c2","c1"],"effective_at":"2026-01-01T00:00:00Z",)"
       R"("member_key_id":"m1"},{"authority_key_id":null,"cosigner_key_ids":[],)"
       R"("effective_at":"2026-01-02T00:00:00.250Z","member_key_id":"m2"}]})"},
      {"no roster signers at all", family_plane_signers_value(std::nullopt), "null"},
      {"a plain withdrawal", codecs::role_withdrawal_value(plain),
       R"({"authority_decision_digest":"d","key_id":"k","persist_row_hash":"h",)"
       R"("role":"infra:attest","superseded_by":null,"withdrawn_at":"2026-03-01T10:00:00Z"})"},
      {"a superseding withdrawal", codecs::role_withdrawal_value(superseding),
       R"({"authority_decision_digest":"d","key_id":"k","persist_row_hash":"h",)"
       R"("role":"infra:attest","superseded_by":"k2","withdrawn_at":"2026-03-01T10:00:00Z"})"},
      {"equivocation without competing witnesses",
       lineage_fork_evidence_value({"held", "competing", "fork", {"w2", "w1"}, {}}),
       R"({"competing_head_digest":"competing","competing_witnesses":[],"fork_digest":"fork",)"
       R"("held_head_digest":"held","held_witnesses":["w2","w1"]})"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what ties a failure to its
    // case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::write_compact(c.value), c.text);
  }

  // The tombstone's row hash covers its null successor: leaving the member out would change it.
  json::Value without = codecs::role_withdrawal_value(plain);
  // This erases from a separately built value, so the one hashed in full below still has its null
  // superseded_by. The two inputs to the hash then differ in that one member.
  without.as_object().erase("superseded_by");
  EXPECT_NE(records::compute_persist_row_hash(codecs::role_withdrawal_value(plain)),
            records::compute_persist_row_hash(without));
}

// Unlike the withdrawal form above, which writes null for an absent text, this form drops absent
// members and empty lists altogether. Both texts are checked whole, so a stray null or [] would
// show up as a mismatch.
TEST(GroupValueForms, ASignedCommunityLeavesOutWhatItsJsonFormLeavesOut) {
  records::SignedCommunity version;
  version.community.community_key_id = "c";
  version.community.community_name = "n";
  version.community.founded_at = at("2026-01-01T00:00:00Z");
  // The third field is absent, and the expected member object has just joined_at and key_id, with
  // no null in its place.
  version.community.members = {{"m", at("2026-01-01T00:00:00Z"), std::nullopt}};
  version.community.consensus_protocol = "majority";
  version.community.persist_row_hash = "h";
  version.authority_key_id = "a";
  version.scrub_signature_classical = "s";
  // Neither cosignatures nor lineage has been set yet, and neither name appears in the text. The
  // second half of the test fills both and expects them in their sorted places.
  EXPECT_EQ(json::write_compact(codecs::signed_community_value(version)),
            R"({"authority_key_id":"a","community":{"community_key_id":"c","community_name":"n",)"
            R"("consensus_protocol":"majority","founded_at":"2026-01-01T00:00:00Z",)"
            R"("members":[{"joined_at":"2026-01-01T00:00:00Z","key_id":"m"}],)"
            R"("persist_row_hash":"h"},"scrub_signature_classical":"s"})");

  // The cosignature's last field is absent and is left out as well, so its object holds only
  // authority_key_id and scrub_signature_classical.
  version.cosignatures = {{"co", "cs", std::nullopt}};
  // The braces copy the version before the assignment takes effect, so the entry's own lineage is
  // still empty and the nesting stops at one level.
  version.lineage = {version};
  // The copy was taken after the cosignature was added, so it carries one too. Clearing it makes
  // the entry equal to the version as first written, and its nested text repeats the first
  // expected text exactly.
  version.lineage[0].cosignatures.clear();
  EXPECT_EQ(json::write_compact(codecs::signed_community_value(version)),
            R"({"authority_key_id":"a","community":{"community_key_id":"c","community_name":"n",)"
            R"("consensus_protocol":"majority","founded_at":"2026-01-01T00:00:00Z",)"
            R"("members":[{"joined_at":"2026-01-01T00:00:00Z","key_id":"m"}],)"
            R"("persist_row_hash":"h"},"cosignatures":[{"authority_key_id":"co",)"
            R"("scrub_signature_classical":"cs"}],"lineage":[{"authority_key_id":"a",)"
            R"("community":{"community_key_id":"c","community_name":"n",)"
            R"("consensus_protocol":"majority","founded_at":"2026-01-01T00:00:00Z",)"
            R"("members":[{"joined_at":"2026-01-01T00:00:00Z","key_id":"m"}],)"
            R"("persist_row_hash":"h"},"scrub_signature_classical":"s"}],)"
            R"("scrub_signature_classical":"s"})");
}

}  // namespace
}  // namespace fenra::federation::founders
