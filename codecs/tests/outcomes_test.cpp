/*
 * Checks the JSON forms of the outcomes reported when records are applied or admitted. Most are
 * externally tagged: a bare word, or an object whose single member names the outcome and holds its
 * reason. The lineage cosign outcome carries its tag as a member beside the reason, and the accord
 * evidence admission is a record with a tagged effect inside. For these forms the tests check the
 * written text, the other spellings accepted, and the error texts. The last test drives a word
 * reader directly on a JSON reader.
 */
#include "fenra/codecs/outcomes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using test_support::error_of;
using test_support::without_position;
using namespace records;

TEST(OutcomeCodecs, ExternallyTaggedFormsRoundTrip) {
  // Pairs the one text the writer gives with a looser spelling that must read to the same outcome.
  struct Case {
    const char* written;
    const char* also_read;  // another input giving the same outcome, or null
  };
  // A word without data may also be an object holding null, and a reason may be given by position,
  // after unknown members, or in that same null form.
  const Case keys[] = {
      {R"("inserted")", R"({"inserted":null})"},
      {R"("superseded")", R"( { "superseded" : null } )"},
      {R"({"refused":{"reason":"pubkey_swap"}})", R"({"refused":{"x":1,"reason":"pubkey_swap"}})"},
      {R"({"refused":{"reason":"re_scrub"}})", R"({"refused":["re_scrub"]})"},
      {R"({"refused":{"reason":"node_identity_changed"}})",
       R"({"refused":{"reason":{"node_identity_changed":null}}})"},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.written);
    ReplicatedKeyOutcome outcome = read_replicated_key_outcome_text(c.written);
    EXPECT_EQ(write_outcome(outcome), c.written);
    EXPECT_EQ(read_replicated_key_outcome_text(c.also_read), outcome);
  }
  // Compares with a record built by hand, since a round trip alone would not notice two reasons
  // swapped in both directions.
  EXPECT_EQ(read_replicated_key_outcome_text(R"({"refused":["re_scrub"]})"),
            ReplicatedKeyOutcome(Refused<KeyApplyRefusal>{KeyApplyRefusal::re_scrub}));

  // The same words stand at different places in different outcomes.
  EXPECT_EQ(read_transport_destination_apply_outcome_text(R"("superseded")").index(), 1u);
  // Here the word is the third alternative, where the transport outcome has it second. Code that
  // switches on the index must therefore know which outcome type it holds.
  EXPECT_EQ(read_replicated_community_outcome_text(R"("superseded")").index(), 2u);
  EXPECT_EQ(read_replicated_attestation_outcome_text(R"("deduplicated")"),
            ReplicatedAttestationOutcome(Deduplicated{}));
  EXPECT_EQ(write_outcome(ReplicatedCommunityOutcome(
                Refused<CommunityApplyRefusal>{CommunityApplyRefusal::degrades_conformance})),
            R"({"refused":{"reason":"degrades_conformance"}})");
  // A plain enum, written with its capitals intact, unlike the lower-case words of the other
  // outcomes; it also accepts the object form with null.
  EXPECT_EQ(write_outcome(AttestationOutcome::AlreadyHeld), R"("AlreadyHeld")");
  EXPECT_EQ(read_attestation_outcome_text(R"({"AlreadyHeld":null})"),
            AttestationOutcome::AlreadyHeld);
}

TEST(OutcomeCodecs, TransportDestinationReasonIsKeptByteForByte) {
  // This reason is free text, not one of a fixed set of words, so whatever it holds has to come
  // back unchanged.
  const TransportDestinationApplyOutcome refused =
      Refused<std::string>{"binding \"stale\" — ünverified\n"};
  const std::string written = write_outcome(refused);
  // In this raw string the backslashes are part of the JSON: quotes and the newline are escaped,
  // while the dash and the ü are written as themselves.
  EXPECT_EQ(written, R"({"refused":{"reason":"binding \"stale\" — ünverified\n"}})");
  EXPECT_EQ(read_transport_destination_apply_outcome_text(written), refused);
}

TEST(OutcomeCodecs, ExternallyTaggedRefusals) {
  struct Case {
    std::string error;
    // A plain function pointer, so the lambdas below may not capture anything; each takes its
    // input as an argument instead.
    std::string (*read)(const char*);
    const char* input;
  };
  auto key = [](const char* in) {
    return error_of<json::ParseError>([&] { read_replicated_key_outcome_text(in); });
  };
  auto attestation = [](const char* in) {
    return error_of<json::ParseError>([&] { read_replicated_attestation_outcome_text(in); });
  };
  auto plain = [](const char* in) {
    return error_of<json::ParseError>([&] { read_attestation_outcome_text(in); });
  };
  auto transport = [](const char* in) {
    return error_of<json::ParseError>([&] { read_transport_destination_apply_outcome_text(in); });
  };
  auto community = [](const char* in) {
    return error_of<json::ParseError>([&] { read_replicated_community_outcome_text(in); });
  };
  // An outcome with a reason is refused as a bare word, and one without is refused when it holds
  // an object. The repeated reason is caught at its second name, in column 40, before its value is
  // read. Two outcomes in one object are reported as a length of 2, at the second name. The
  // unknown-word messages list the accepted words in an order that differs between outcome types,
  // so each type needs its own expected list.
  const Case cases[] = {
      {"invalid type: unit variant, expected struct variant at line 1 column 9", key,
       R"("refused")"},
      {"missing field `reason` at line 1 column 13", key, R"({"refused":{}})"},
      {"duplicate field `reason` at line 1 column 40", key,
       R"({"refused":{"reason":"re_scrub","reason":"x"}})"},
      {"invalid type: map, expected unit variant at line 1 column 12", key, R"({"inserted":{}})"},
      {"unknown variant `Inserted`, expected one of `inserted`, `unchanged`, `deduplicated`, "
       "`refused` at line 1 column 10",
       attestation, R"("Inserted")"},
      {"unknown variant `inserted`, expected `Inserted` or `AlreadyHeld` at line 1 column 10",
       plain, R"("inserted")"},
      {"unknown variant `Superseded`, expected one of `inserted`, `superseded`, `unchanged`, "
       "`refused` at line 1 column 12",
       transport, R"("Superseded")"},
      {"unknown variant `x`, expected one of `inserted`, `unchanged`, `superseded`, `refused` at "
       "line 1 column 4",
       community, R"({"x":null})"},
      {"unknown variant `y`, expected `conflicting_record` or `degrades_conformance` at line 1 "
       "column 24",
       community, R"({"refused":{"reason":"y"}})"},
      {"invalid type: integer `3`, expected enum ReplicatedKeyOutcome at line 1 column 1", key,
       "3"},
      {"invalid length 2, expected map with a single key at line 1 column 26", key,
       R"({"inserted":null,"rebound":null})"},
      {"invalid length 0, expected struct variant ReplicatedKeyOutcome::refused with 1 element "
       "at line 1 column 13",
       key, R"({"refused":[]})"},
      {"trailing characters at line 1 column 12", key, R"("inserted" x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.read(c.input), c.error);
  }
}

// Both the order of members and unknown ones are free here, so the reason may arrive before the
// tag that decides whether it is needed.
TEST(LineageCosignOutcomeCodec, TagMayStandAnywhere) {
  struct Case {
    const char* input;
    LineageCosignOutcome outcome;
  };
  // An inserted outcome ignores the reason beside it, just as it would an unknown member. The last
  // row gives the reason as an object holding null.
  const Case cases[] = {
      {R"({"outcome":"held_for_unknown_head"})", HeldForUnknownHead{}},
      {R"({"reason":"skew","outcome":"refused"})",
       Refused<LineageCosignRefusal>{LineageCosignRefusal::skew}},
      {R"({"outcome":"inserted","reason":"skew"})", Inserted{}},
      {R"({"x":[{"y":1}],"outcome":"refused","reason":{"head_lags_roster":null}})",
       Refused<LineageCosignRefusal>{LineageCosignRefusal::head_lags_roster}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_lineage_cosign_outcome_text(c.input), c.outcome);
  }
  // The reason sits beside the tag in one flat object, not nested under the outcome's name as in
  // the externally tagged forms.
  EXPECT_EQ(write_outcome(
                LineageCosignOutcome(Refused<LineageCosignRefusal>{LineageCosignRefusal::skew})),
            R"({"outcome":"refused","reason":"skew"})");
  EXPECT_EQ(write_outcome(LineageCosignOutcome(Unchanged{})), R"({"outcome":"unchanged"})");

  struct Refusal {
    const char* input;
    const char* error;
  };
  // A repeated tag is refused at its second name, in column 31, but a repeated reason not until
  // the closing brace, in column 53. A missing reason matters for refused alone.
  const Refusal refusals[] = {
      {R"({"outcome":"refused"})", "missing field `reason` at line 1 column 21"},
      {R"({"reason":"skew"})", "missing field `outcome` at line 1 column 17"},
      {R"({"outcome":"inserted","outcome":"inserted"})",
       "duplicate field `outcome` at line 1 column 31"},
      {R"({"outcome":"refused","reason":"skew","reason":"skew"})",
       // Read once the object has closed, as the variant's fields are.
       "duplicate field `reason` at line 1 column 53"},
      {R"({"outcome":"Inserted"})",
       "unknown variant `Inserted`, expected one of `inserted`, `unchanged`, "
       "`held_for_unknown_head`, `refused` at line 1 column 21"},
      {R"("inserted")",
       "invalid type: string \"inserted\", expected internally tagged enum LineageCosignOutcome "
       "at line 1 column 10"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(error_of<json::ParseError>([&] { read_lineage_cosign_outcome_text(r.input); }),
              r.error);
  }
}

TEST(AccordEvidenceAdmissionCodec, SixMembersAlwaysWritten) {
  // The counts are yes votes, threshold and roster size, in that order; 3, 2 and 5 differ so that
  // a swap would show in the text.
  AccordEvidenceAdmission supplied{
      "d1", 3, 2, 5, AccordEffectSupplied{true, 2}, {{"infra:serve", "k1"}, {"steward", "k2"}}};
  const std::string written = write_outcome(supplied);
  EXPECT_EQ(written,
            R"({"proposal_digest":"d1","yes":3,"threshold":2,"roster_size":5,)"
            R"("effect":{"kind":"supplied","novel_proposal":true,"novel_participations":2},)"
            R"("withdrawals_projected":[["infra:serve","k1"],["steward","k2"]]})");
  EXPECT_EQ(read_accord_evidence_admission_text(written), supplied);

  // A duplicate effect writes nothing but its kind, and the empty list of withdrawals is still
  // written, because the reader refuses a record without it.
  AccordEvidenceAdmission replay{"d2", 1, 1, 1, AccordEffectDuplicate{}, {}};
  const std::string replay_text = write_outcome(replay);
  EXPECT_EQ(replay_text, R"({"proposal_digest":"d2","yes":1,"threshold":1,"roster_size":1,)"
                         R"("effect":{"kind":"duplicate"},"withdrawals_projected":[]})");
  EXPECT_EQ(read_accord_evidence_admission_text(replay_text), replay);
  // By position, with the effect's tag placed last; the participation count means nothing to a
  // duplicate and is dropped, so the result equals the replay above.
  EXPECT_EQ(read_accord_evidence_admission_text(
                R"(["d2",1,1,1,{"novel_participations":0,"kind":"duplicate"},[]])"),
            replay);
  // Members arrive out of order at both levels, with the tag between the two fields it governs.
  // Comparing just the effect keeps the check to that point.
  EXPECT_EQ(read_accord_evidence_admission_text(
                R"({"effect":{"novel_participations":4,"kind":"supplied","novel_proposal":false},)"
                R"("withdrawals_projected":[],"roster_size":0,"threshold":0,"yes":0,)"
                R"("proposal_digest":"d"})")
                .effect,
            AccordAdmissionEffect(AccordEffectSupplied{false, 4}));
  // Members a supplied effect does not know are dropped, a name differing only in case too.
  EXPECT_EQ(read_accord_evidence_admission_text(
                R"(["d",0,0,0,{"kind":"supplied","Novel_proposal":false,"novel_proposal":true,)"
                R"("extra":{"x":[1]},"novel_participations":2},[]])")
                .effect,
            AccordAdmissionEffect(AccordEffectSupplied{true, 2}));

  struct Refusal {
    const char* input;
    const char* error;
  };
  // A supplied effect needs both of its fields. Each withdrawal must be a pair: one element is
  // reported as a length of 1, while a third is leftover text, since the reader has stopped after
  // the second.
  const Refusal refusals[] = {
      {R"({"proposal_digest":"d","yes":0,"threshold":0,"roster_size":0,)"
       R"("effect":{"kind":"duplicate"}})",
       "missing field `withdrawals_projected`"},
      {R"(["d",0,0,0,{"kind":"duplicate"}])",
       "invalid length 5, expected struct AccordEvidenceAdmission with 6 elements"},
      {R"(["d",0,0,0,{"kind":"supplied","novel_proposal":true},[]])",
       "missing field `novel_participations`"},
      {R"(["d",0,0,0,{"kind":"duplicate","kind":"duplicate"},[]])", "duplicate field `kind`"},
      {R"(["d",0,0,0,{"kind":"duplicate"},[["r"]]])",
       "invalid length 1, expected a tuple of size 2"},
      {R"(["d",0,0,0,{"kind":"duplicate"},[["r","k","x"]]])", "trailing characters"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.input);
    // Positions are stripped here, so these rows can be edited without recounting columns.
    EXPECT_EQ(without_position(error_of<json::ParseError>(
                  [&] { read_accord_evidence_admission_text(r.input); })),
              r.error);
  }
}

TEST(BindingProvenanceWords, ReadAndWritten) {
  // Feeds three words to one reader in turn, which also shows that reading a word leaves the
  // reader ready for the next element.
  json::Reader reader(R"(["advisory",{"rooted":null},"Rooted"])");
  reader.begin_array();
  // Asserted, not merely expected, because reading a word makes sense only once the reader stands
  // on an element; a failure ends the test here.
  ASSERT_TRUE(reader.next_element());
  EXPECT_EQ(read_binding_provenance(reader), BindingProvenance::advisory);
  ASSERT_TRUE(reader.next_element());
  EXPECT_EQ(read_binding_provenance(reader), BindingProvenance::rooted);
  ASSERT_TRUE(reader.next_element());
  // Case counts, so the capital is refused. This word stands last because nothing more is read
  // from the reader after the error.
  EXPECT_EQ(without_position(error_of<json::ParseError>([&] { read_binding_provenance(reader); })),
            "unknown variant `Rooted`, expected `rooted` or `advisory`");
  EXPECT_EQ(binding_provenance_word(BindingProvenance::rooted), "rooted");
}

}  // namespace
}  // namespace fenra::codecs
