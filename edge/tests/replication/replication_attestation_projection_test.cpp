// The pure functions under the bridge's attestation decisions: type classes by prefix, the
// advertise projection of a row, the cohort scope a projection or a fetched body declares, the
// key-id test, the live owner-binding delegators and the assembly of a chat message row.

#include <gtest/gtest.h>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/edge/replication/attestation_class.hpp"
#include "fenra/edge/replication/attestation_projection.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::replication {
namespace {

using base::json::parse;
using C = AttestationTypeClass;

// Each prefix counts only with at least one character after it: "trace:x" is a trace, while the
// bare "trace:" falls to other. Matching is case-sensitive, and a family can be narrower than its
// first segment, as "provenance:other" shows. The hash-continuity name has to match in full, since
// one extra character turns it from transport into other.
TEST(AttestationProjection, TypeClassesByPrefix) {
  const std::pair<std::string_view, C> cases[] = {
      {"trace:", C::other},
      {"trace:x", C::trace},
      {"Trace:x", C::other},
      {"", C::other},
      {"consent:replication:v1", C::consent},
      {"scores:a", C::scores},
      {"capacity:a", C::capacity},
      {"content_class:a", C::content_class},
      {"transport:a", C::transport},
      {"system:audit_chain:hash_continuity", C::transport},
      {"system:audit_chain:hash_continuityx", C::other},
      {"provenance:build_manifest:v1", C::build_manifest},
      {"provenance:other", C::other},
      {"accord:a", C::accord},
      {"moderation:a", C::moderation},
      {"chat:", C::other},
      {"chat:m", C::chat},
      {"session:a", C::session},
      {"duty:", C::other},
      {"duty:report", C::duty},
  };
  // Streaming the text names the failing entry, because every case shares this one assertion.
  for (const auto& [text, cls] : cases) EXPECT_EQ(attestation_type_class(text), cls) << text;
}

// Shared fixture in which only the envelope varies. The type stays "scores" throughout, so any
// trace or chat result in these tests has to come from the envelope's dimension. Attester,
// attested key and subjects are all different, so a mixed-up field shows in the expected values.
records::Attestation row(std::string envelope) {
  records::Attestation r;
  r.attestation_id = "att-1";
  r.attesting_key_id = "a";
  r.attested_key_id = "b";
  r.attestation_type = "scores";
  r.cohort_scope = "community";
  r.subject_key_ids = {"s1", "s2"};
  r.attestation_envelope = parse(envelope);
  return r;
}

TEST(AttestationProjection, TheAdvertiseProjectionKeepsOnlyWhatTheGatesRead) {
  // Comparing the compact text pins member order as well as values. The unknown member "x" is
  // dropped, community_id leaves the envelope to become cohort_target, and the two absent envelope
  // members are written as null instead of being left out.
  EXPECT_EQ(base::json::write_compact(advertise_projection(
                row(R"({"dimension":"trace:full:v1","community_id":"c1","x":1})"))),
            R"({"attestation_id":"att-1","attesting_key_id":"a","attested_key_id":"b",)"
            R"("attestation_type":"scores","cohort_scope":"community","cohort_target":"c1",)"
            R"("subject_key_ids":["s1","s2"],"attestation_envelope":{"dimension":"trace:full:v1",)"
            R"("references_attestation_id":null,"delegation_purpose":null}})");
  // No dimension: null, and not a trace.
  const auto plain = advertise_projection(row(R"({"references_attestation_id":"r"})"));
  // The lookup is dereferenced, so the member must be present and hold null; leaving it out of the
  // projection would break this line.
  EXPECT_TRUE(plain.find("attestation_envelope")->find("dimension")->is_null());
  EXPECT_TRUE(plain.find("cohort_target")->is_null());
  EXPECT_FALSE(is_trace_attestation(plain));
  // The row's own type is "scores", so the projected dimension alone makes this a trace. The next
  // check repeats the rule that a bare prefix is not enough.
  EXPECT_TRUE(is_trace_attestation(advertise_projection(row(R"({"dimension":"trace:x"})"))));
  EXPECT_FALSE(is_trace_attestation(advertise_projection(row(R"({"dimension":"trace:"})"))));
  // A non-object envelope projects three nulls.
  EXPECT_EQ(
      base::json::write_compact(*advertise_projection(row("[1]")).find("attestation_envelope")),
      R"({"dimension":null,"references_attestation_id":null,"delegation_purpose":null})");

  // Disagreeing aliases project {"malformed": …}; the projection's scope then fails.
  const auto split = advertise_projection(row(R"({"community_id":"c1","community_key_id":"c2"})"));
  // A readable target is a string and a missing one is null, so an object in this place can carry
  // the conflict to whoever reads the projection later.
  ASSERT_TRUE(split.find("cohort_target")->is_object());
  const auto scope = projection_cohort_scope(split);
  // The result holds either a placed scope or an error text. Stopping here keeps the std::get
  // below from throwing when the scope was unexpectedly accepted.
  ASSERT_TRUE(std::holds_alternative<std::string>(scope));
  EXPECT_TRUE(std::get<std::string>(scope).starts_with("cohort target malformed: {\"malformed\":"))
      << std::get<std::string>(scope);
}

TEST(AttestationProjection, DeclaredCohortScopes) {
  using records::PlacedCohortScope;
  // Results are compared as whole variants, so each case checks both which alternative was
  // returned and its contents.
  const auto scope_of = [](const char* json) { return projection_cohort_scope(parse(json)); };
  // With no scope declared the answer is federation without a target, and a value that is not an
  // object is treated the same way.
  EXPECT_EQ(scope_of("{}"), DeclaredCohortScope(PlacedCohortScope{"federation", std::nullopt}));
  EXPECT_EQ(scope_of("7"), DeclaredCohortScope(PlacedCohortScope{"federation", std::nullopt}));
  EXPECT_EQ(scope_of(R"({"cohort_scope":"family","cohort_target":"f1"})"),
            DeclaredCohortScope(PlacedCohortScope{"family", "f1"}));
  // A null target equals no target, which self accepts. Family, two checks below, is refused
  // without one.
  EXPECT_EQ(scope_of(R"({"cohort_scope":"self","cohort_target":null})"),
            DeclaredCohortScope(PlacedCohortScope{"self", std::nullopt}));
  EXPECT_EQ(scope_of(R"({"cohort_scope":"family"})"),
            DeclaredCohortScope("cohort_scope family needs a family_key_id to name its group"));
  // A number is the empty word, which no scope is.
  EXPECT_EQ(scope_of(R"({"cohort_scope":5})"),
            DeclaredCohortScope("cohort_scope  is not one of self, family, community, "
                                "affiliations, species, biosphere, federation"));
  // The target is checked even though no scope is given: the federation default does not hide an
  // unreadable target.
  EXPECT_EQ(scope_of(R"({"cohort_target":[1]})"),
            DeclaredCohortScope("cohort target malformed: [1]"));

  // A fetched body: the target comes from its envelope's aliases.
  const auto body_of = [](const char* json) { return attestation_cohort_scope(parse(json)); };
  // The target sits inside the envelope here, whereas a projection carries it as a top-level
  // cohort_target.
  EXPECT_EQ(
      body_of(R"({"cohort_scope":"community","attestation_envelope":{"community_key_id":"c"}})"),
      DeclaredCohortScope(PlacedCohortScope{"community", "c"}));
  EXPECT_EQ(body_of("null"), DeclaredCohortScope(PlacedCohortScope{"federation", std::nullopt}));
  // The aliases are compared across group kinds: a family key conflicts with a community id even
  // though the scope is community. The error speaks of disagreeing aliases because they are read
  // directly; a projection reports the same conflict as a malformed target.
  const auto split = body_of(
      R"({"cohort_scope":"community","attestation_envelope":{"community_id":"a","family_key_id":"b"}})");
  ASSERT_TRUE(std::holds_alternative<std::string>(split));
  EXPECT_TRUE(std::get<std::string>(split).starts_with("cohort target aliases disagree: "));
}

TEST(AttestationProjection, NamesKey) {
  // The number ahead of "s" shows that a non-string subject is skipped without ending the search.
  // It is not converted either, so "1" finds nothing.
  const auto v =
      parse(R"({"attesting_key_id":"a","attested_key_id":"b","subject_key_ids":[1,"s"]})");
  EXPECT_TRUE(attestation_names_key(v, "a"));
  EXPECT_TRUE(attestation_names_key(v, "b"));
  EXPECT_TRUE(attestation_names_key(v, "s"));
  EXPECT_FALSE(attestation_names_key(v, "1"));
  EXPECT_FALSE(attestation_names_key(parse(R"(["a"])"), "a"));
  // A plain string in place of the subject array matches nothing, even when its text equals the
  // key.
  EXPECT_FALSE(attestation_names_key(parse(R"({"subject_key_ids":"a"})"), "a"));
}

// Builds on row(), so the attested key stays "b" in every grant and withdrawal. Without an expiry
// argument, expires_at keeps the value row() left.
records::Attestation at(std::string id, std::string type, std::string attester,
                        std::string envelope, const char* asserted, const char* expires = nullptr) {
  records::Attestation r = row(std::move(envelope));
  r.attestation_id = std::move(id);
  r.attestation_type = std::move(type);
  r.attesting_key_id = std::move(attester);
  r.asserted_at = base::parse_rfc3339(asserted);
  if (expires) r.expires_at = base::parse_rfc3339(expires);
  return r;
}

TEST(AttestationProjection, LiveOwnerBindingDelegators) {
  // Two envelope forms count as an owner binding: the purpose member or the dimension. The rows
  // below use both.
  constexpr const char* kBinding = R"({"delegation_purpose":"owner_binding"})";
  constexpr const char* kByDimension = R"({"dimension":"ownership:responsible_party:node:v1"})";
  const std::vector<records::Attestation> rows = {
      // Withdrawn by reference at 11:00.
      at("d1", "delegates_to", "owner-a", kBinding, "2026-01-01T10:00:00Z"),
      at("w1", "withdraws", "someone", R"({"references_attestation_id":"d1"})",
         "2026-01-01T11:00:00Z"),
      // Expires at 10:45; its attester's bare withdrawal at 12:00 comes later.
      at("d2", "delegates_to", "owner-b", kByDimension, "2026-01-01T09:00:00Z",
         "2026-01-01T10:45:00Z"),
      at("w2", "withdraws", "owner-b", "{}", "2026-01-01T12:00:00Z"),
      // Not an owner binding, and not a delegation.
      at("d3", "delegates_to", "owner-c", R"({"delegation_purpose":"infra"})",
         "2026-01-01T09:00:00Z"),
      at("s1", "supersedes", "owner-d", kBinding, "2026-01-01T09:00:00Z"),
      // A withdrawal that names another row leaves this one live, even by the same attester.
      at("d4", "delegates_to", "owner-e", kBinding, "2026-01-01T10:30:00Z"),
      at("w4", "withdraws", "owner-e", R"({"references_attestation_id":"other"})",
         "2026-01-01T10:31:00Z"),
  };
  // Liveness is worked out from the rows for the instant passed in, so one fixed table can be
  // questioned at several times.
  const auto live_at = [&](const char* t) {
    return live_owner_binding_delegators(rows, base::parse_rfc3339(t));
  };
  using V = std::vector<std::string>;
  // One second before the earliest grant, nothing is live yet.
  EXPECT_EQ(live_at("2026-01-01T08:59:59Z"), V{});
  // A grant counts from its own asserted instant, here exactly 10:00. Although owner-b's grant is
  // an hour older, owner-a is listed first, so the result does not follow assertion time.
  EXPECT_EQ(live_at("2026-01-01T10:00:00Z"), (V{"owner-a", "owner-b"}));
  EXPECT_EQ(live_at("2026-01-01T10:30:00Z"), (V{"owner-a", "owner-b", "owner-e"}));
  // Expiry is exclusive: at exactly 10:45 the d2 grant is already gone. The 10:31 withdrawal has
  // passed as well, and owner-e remains because it names another row.
  EXPECT_EQ(live_at("2026-01-01T10:45:00Z"), (V{"owner-a", "owner-e"}));
  // A withdrawal takes effect at its own instant. This one was attested by "someone", so it is
  // matched to d1 by the reference and not by a shared attester.
  EXPECT_EQ(live_at("2026-01-01T11:00:00Z"), V{"owner-e"});
  // An attester that granted twice is listed twice.
  const std::vector<records::Attestation> twice = {
      at("x", "delegates_to", "o", kBinding, "2026-01-01T10:00:00Z"),
      at("y", "delegates_to", "o", kBinding, "2026-01-01T10:00:00Z")};
  // Callers that need distinct owners have to remove duplicates themselves.
  EXPECT_EQ(live_owner_binding_delegators(twice, base::parse_rfc3339("2026-01-02T00:00:00Z")),
            (V{"o", "o"}));
}

TEST(AttestationProjection, AssembledChatRow) {
  records::Attestation r = row("{}");
  r.asserted_at = base::parse_rfc3339("2026-01-01T10:00:00Z");
  const auto env = parse(R"({"on_behalf_of_key_id":"principal","references_attestation_id":7})");
  // The envelope is a separate argument, and the row's own is empty, so "principal" can only come
  // from env. The numeric reference is read as absent.
  const ChatMessageRow out = assemble_chat_row(r, env, ChatContent(std::string("no pointer")));
  // Both "a" values equal the attesting key. Acting on behalf of "principal" adds a field and does
  // not replace the sender.
  EXPECT_EQ(out, (ChatMessageRow{std::string("no pointer"), "att-1", "a", "a",
                                 std::string("principal"), std::nullopt, r.asserted_at}));
  const files::BlobPointer pointer{.community_key_id = "c", .tier = "plaintext",
                                   .content_sha256 = std::string(64, 'a')};
  // An envelope that is not an object leaves both optional members empty, while the content passes
  // through unchanged.
  const ChatMessageRow bare = assemble_chat_row(r, parse("[1]"), ChatContent(pointer));
  EXPECT_FALSE(bare.on_behalf_of_key_id);
  EXPECT_FALSE(bare.references_attestation_id);
  EXPECT_EQ(std::get<files::BlobPointer>(bare.content), pointer);
}

// A chat row of the room becomes a message whatever its pointer; one of another dimension or
// room, or whose target does not read, is no message of the room.
TEST(AttestationProjection, ChatMessageOfRow) {
  const std::string sha(64, 'c');
  const std::string good = R"({"community_key_id":"c","tier":"community_dek","content_sha256":")" +
                           sha + R"(","content_field":"body","sealed_descriptor":null})";
  constexpr std::string_view kMissing =
      "row carries no `content` pointer \u2014 chat content lives in the group's blob store "
      "(FenraEdge#586)";
  constexpr std::string_view kUnreadable = "row carries an unreadable `content` pointer: ";
  struct Case {
    const char* name;
    std::string envelope;
    std::optional<std::string> content_text;  // none: the pointer decoded; "-": no message
  };
  // The room may be named by community_id, community_key_id or family_key_id. The pointer's own
  // community "c" differs from "room-1" and is still accepted, so only the envelope decides the
  // room. Pointer errors become the message's content, whereas a wrong dimension or room yields no
  // message.
  const std::vector<Case> cases = {
      {"a pointer", R"({"dimension":"chat:message:v1","community_id":"room-1","content":)" + good +
                        "}",
       std::nullopt},
      {"no pointer", R"({"dimension":"chat:message:v1","community_key_id":"room-1"})",
       std::string(kMissing)},
      {"a number for a pointer",
       R"({"dimension":"chat:message:v1","community_key_id":"room-1","content":5})",
       std::string(kUnreadable) + "expected a blob pointer object, found a number"},
      {"a pointer missing its tier",
       R"({"dimension":"chat:message:v1","family_key_id":"room-1","content":{"community_key_id":"c"}})",
       std::string(kUnreadable) + "missing field `tier`"},
      {"a negative epoch",
       R"({"dimension":"chat:message:v1","community_key_id":"room-1","content":{"community_key_id":"c","tier":"t","content_sha256":"s","content_field":"body","epoch":-1}})",
       std::string(kUnreadable) + "field `epoch`: expected an unsigned 64-bit integer, found -1"},
      {"another room", R"({"dimension":"chat:message:v1","community_key_id":"room-2"})", "-"},
      {"no target", R"({"dimension":"chat:message:v1","content":5})", "-"},
      {"aliases that disagree",
       R"({"dimension":"chat:message:v1","community_id":"room-1","family_key_id":"room-9"})", "-"},
      {"a dimension one byte off", R"({"dimension":"chat:message:v2","community_key_id":"room-1"})",
       "-"},
      {"a dimension that is no text", R"({"dimension":["chat:message:v1"],"community_key_id":"room-1"})",
       "-"},
      {"an envelope that is no object", R"(["chat:message:v1"])", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ChatMessageRow> out = chat_message_of_row(row(c.envelope), "room-1");
    // An empty optional never equals "-", so the decoded-pointer case passes on to the checks
    // below.
    if (c.content_text == "-") {
      EXPECT_FALSE(out);
      continue;
    }
    // A failure here leaves the whole test, so later cases do not run; it protects the
    // dereferences that follow.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->attestation_id, "att-1");
    EXPECT_EQ(out->sender_key_id, "a");
    if (c.content_text) {
      EXPECT_EQ(std::get<std::string>(out->content), *c.content_text);
    } else {
      const auto& pointer = std::get<files::BlobPointer>(out->content);
      EXPECT_EQ(pointer.content_sha256, sha);
      EXPECT_FALSE(pointer.sealed_descriptor) << "a null descriptor is no descriptor";
    }
  }
  // Members of another type are absent, not errors.
  const auto typed = chat_message_of_row(
      row(R"({"dimension":"chat:message:v1","community_key_id":"room-1","on_behalf_of_key_id":7,)"
          R"("references_attestation_id":"att-0"})"),
      "room-1");
  // Each optional member is judged separately: the numeric on_behalf_of_key_id is dropped while
  // the valid reference beside it is kept, and the missing content pointer affects neither.
  ASSERT_TRUE(typed);
  EXPECT_FALSE(typed->on_behalf_of_key_id);
  EXPECT_EQ(typed->references_attestation_id, "att-0");
}

}  // namespace
}  // namespace fenra::edge::replication
