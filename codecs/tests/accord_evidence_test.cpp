/*
 * Fixes the JSON forms of accord proposals, participations and quorum evidence: which variants are
 * accepted, what is written back, and the exact error texts. Accepted proposals and evidence go
 * through both the byte reader and the reader of a parsed `json::Value`, which have to agree. The
 * two constants at the top are written in the codec's own member order, so they serve as input and
 * as expected output, and the evidence cases are built around them.
 */
#include "fenra/codecs/accord_evidence.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::AccordAction;
using records::AccordParticipation;
using records::AccordProposal;
using records::AccordQuorumEvidence;
using records::AccordVote;

const std::string kProposal =
    R"({"family_key_id":"f","action":"resume","nonce":"n","window_until":"2026-05-01T00:00:00Z",)"
    R"("prior_family_digest":"d","payload_sha256":"p"})";
const std::string kParticipation =
    R"({"family_key_id":"f","proposal_digest":"pd","member_id":"m","vote":"yes",)"
    R"("window_until":"tomorrow","signed_at":"2026-04-30T00:00:00Z",)"
    R"("signature":{"member_id":"m","ed25519_signature_base64":"e"}})";

// Takes the reader as a parameter so one helper serves several record types; an empty string means
// no ParseError was thrown.
template <typename Read>
std::string error_of(Read read, const std::string& text) {
  try {
    read(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(AccordProposalCodec, FormsReadToOneProposalWrittenInTableOrder) {
  const AccordProposal expected{"f", AccordAction::resume, "n", "2026-05-01T00:00:00Z", "d", "p"};
  // The second form reverses the members, spells the action as an object with a null payload and
  // adds an unknown `note`; the third gives the values by position.
  const std::string forms[] = {
      kProposal,
      R"({"payload_sha256":"p","prior_family_digest":"d","window_until":"2026-05-01T00:00:00Z",)"
      R"("nonce":"n","action":{"resume":null},"family_key_id":"f","note":[1,2]})",
      R"(["f","resume","n","2026-05-01T00:00:00Z","d","p"])",
  };
  for (const std::string& text : forms) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_accord_proposal_bytes(text), expected);
    EXPECT_EQ(read_accord_proposal(json::parse(text)), expected);
  }
  EXPECT_EQ(write_accord_proposal(expected), kProposal);
  // The window is text the codec does not parse.
  const AccordParticipation vote = read_accord_participation_bytes(kParticipation);
  EXPECT_EQ(vote.vote, AccordVote::yes);
  EXPECT_EQ(vote.window_until, "tomorrow");
  EXPECT_EQ(write_accord_participation(vote), kParticipation);
}

TEST(AccordProposalCodec, RefusalsKeepTheirTexts) {
  // Variant words are case-sensitive, and the bad word is reported at once, before the members
  // still missing are noticed.
  EXPECT_EQ(error_of(read_accord_proposal_bytes, R"({"family_key_id":"f","action":"Resume"})"),
            "unknown variant `Resume`, expected one of `fire`, `roster_change`, `resume` at line "
            "1 column 38");
  EXPECT_EQ(error_of(read_accord_proposal_bytes, R"(["f","fire","n","w","d","p","x"])"),
            "trailing characters at line 1 column 29");
  EXPECT_EQ(error_of(read_accord_proposal_bytes, R"({"nonce":"n","nonce":"n"})"),
            "duplicate field `nonce` at line 1 column 20");
  EXPECT_EQ(error_of(read_accord_participation_bytes, R"({"vote":"maybe"})"),
            "unknown variant `maybe`, expected one of `yes`, `no`, `abstain` at line 1 column 15");
  // `w` and `s` are no timestamps, yet the first complaint is the absent signature, found at the
  // closing brace in column 107.
  EXPECT_EQ(error_of(read_accord_participation_bytes,
                     R"({"family_key_id":"f","proposal_digest":"pd","member_id":"m","vote":"no",)"
                     R"("window_until":"w","signed_at":"s"})"),
            "missing field `signature` at line 1 column 107");
}

TEST(AccordQuorumEvidenceCodec, AuthoritySignatureIsLeftOutWhenNone) {
  const std::string bare = R"({"proposal":)" + kProposal +
                           R"(,"participations":[],"evidence_at":"2026-05-01T12:00:00Z"})";
  struct Case {
    std::string text;
    std::string written;
  };
  // The second and third cases reach the same `bare` text: 14:00+02:00 is 12:00Z, null counts as
  // no signature, and `effect` is skipped. In the last, the signature keeps its JSON `[1]` and the
  // fraction its three digits.
  const Case cases[] = {
      {bare, bare},
      {R"({"proposal":)" + kProposal +
           R"(,"authority_signature":null,"participations":[],)"
           R"("evidence_at":"2026-05-01T14:00:00+02:00","effect":{}})",
       bare},
      {"[" + kProposal + R"(,null,[],"2026-05-01T12:00:00Z"])", bare},
      {R"({"proposal":)" + kProposal + R"(,"authority_signature":[1],"participations":[)" +
           kParticipation + R"(],"evidence_at":"2026-05-01T12:00:03.250Z"})",
       R"({"proposal":)" + kProposal + R"(,"authority_signature":[1],"participations":[)" +
           kParticipation + R"(],"evidence_at":"2026-05-01T12:00:03.250Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const AccordQuorumEvidence evidence = read_accord_quorum_evidence_bytes(c.text);
    EXPECT_EQ(write_accord_quorum_evidence(evidence), c.written);
    EXPECT_EQ(read_accord_quorum_evidence(json::parse(c.text)), evidence);
  }

  struct Refusal {
    std::string text;
    const char* error;
  };
  // The proposal is 136 characters long, so the first array closes at column 138. Length 2 is
  // reported for one element because the optional signature at index 1 is passed over and the gap
  // is found at index 2.
  const Refusal refusals[] = {
      {"[" + kProposal + "]",
       "invalid length 2, expected struct AccordQuorumEvidence with 4 elements at line 1 column "
       "138"},
      {R"({"proposal":)" + kProposal + R"(,"evidence_at":"2026-05-01T12:00:00Z"})",
       "missing field `participations` at line 1 column 186"},
      {R"({"proposal":)" + kProposal + R"(,"participations":[],"evidence_at":"yesterday"})",
       "input contains invalid characters at line 1 column 194"},
      {R"({"proposal":)" + kProposal + R"(,"participations":null})",
       "invalid type: null, expected a sequence at line 1 column 170"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(read_accord_quorum_evidence_bytes, c.text), c.error);
  }
}

}  // namespace
}  // namespace fenra::codecs
