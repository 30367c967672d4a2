/*
 * Checks the path from what a user typed as a contact to the nodes that reach that person. Text is
 * first told apart as a code or a bare key id, then parsed into a key id that must match the key
 * it came with, then resolved through a directory to a user and their nodes. Each step reports
 * trouble as a LadderFailure value rather than an exception, so whole results can be compared. The
 * last tests cover how such a failure is worded, classed as waiting or not, and logged.
 */
#include "fenra/edge/rooms/contacts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/verify/fedcode.hpp"

namespace fenra::edge::rooms {
namespace {

using Kind = LadderFailure::Kind;

// Derives the key from a seed of one repeated byte, so the same fill gives the same key on each
// run and different fills give the unrelated keys a mismatch needs.
crypto::Ed25519PublicKey public_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::ed25519_keypair_from_seed(seed).public_key();
}

// Puts the id and the key together without checking that one derives from the other, which lets a
// test build a code with a false name.
verify::Fedcode code_for(const std::string& key_id, const crypto::Ed25519PublicKey& key) {
  verify::Fedcode code;
  code.key_id = key_id;
  code.pubkey = base::base64_encode(key);
  code.kind = verify::FedcodeKind::User;
  code.hint = "hello";
  return code;
}

TEST(ContactInputs, CodesAndKeyIdsAreToldApart) {
  struct Case {
    const char* text;
    bool code;
  };
  // Blanks and letter case do not matter, but a number must follow the V. The last three cases
  // turn on the final segment: "abcdefgh23" can be a key fingerprint, so the text is a key id,
  // while "abcdefgh01" and "ABCDEFGH9Z" cannot and leave it a code.
  for (const Case& c : std::vector<Case>{
           {"FENRA-V2-ABCD", true},
           {"  fenra-v3-abcd  ", true},
           {"FENRA-Vx-ABCD", false},
           {"FENRA-V-ABCD", false},
           {"alice-abcdefghij", false},
           // A key id whose label begins like a code: its fingerprint ends it.
           {"FENRA-V2-abcdefgh23", false},
           {"FENRA-V2-abcdefgh01", true},
           {"FENRA-V2-ABCDEFGH9Z", true},
       }) {
    EXPECT_EQ(looks_like_fedcode(c.text), c.code) << c.text;
  }
}

TEST(ContactInputs, ParseBindsTheNameToTheKey) {
  const crypto::Ed25519PublicKey alice = public_key(5);
  const std::string alice_id = records::format_key_id("alice", alice);

  // A bare key id, trimmed.
  const auto bare = parse_contact_input("  " + alice_id + "\n");
  ASSERT_TRUE(std::holds_alternative<ContactInput>(bare));
  // Comparing with an input built from the id alone also shows that the code-only fields keep
  // their defaults.
  EXPECT_EQ(std::get<ContactInput>(bare), (ContactInput{alice_id}));

  // A good code, blanks around it.
  const auto good = parse_contact_input(" " + verify::encode_fedcode(code_for(alice_id, alice)) + " ");
  // The streamed remedy is evaluated only when the assertion fails. On success the variant holds
  // no LadderFailure and std::get would throw.
  ASSERT_TRUE(std::holds_alternative<ContactInput>(good)) << std::get<LadderFailure>(good).remedy();
  const ContactInput& input = std::get<ContactInput>(good);
  EXPECT_EQ(input.key_id, alice_id);
  EXPECT_TRUE(input.from_code);
  // The word comes from the kind in the code, FedcodeKind::User, since no directory is consulted
  // while parsing.
  EXPECT_EQ(input.identity_type, "user");
  EXPECT_EQ(input.hint, "hello");

  // A code claiming a name its key does not derive.
  const std::string claimed = records::format_key_id("alice", public_key(6));
  // The claimed id has the label "alice" but the fingerprint of key 6, while the code carries key
  // 5.
  const auto forged = parse_contact_input(verify::encode_fedcode(code_for(claimed, alice)));
  ASSERT_TRUE(std::holds_alternative<LadderFailure>(forged));
  // The failure holds the claimed id first and then the id derived from the carried key under the
  // same label, which here is the real alice_id.
  EXPECT_EQ(std::get<LadderFailure>(forged),
            (LadderFailure{Kind::CodeIdentityMismatch, claimed, alice_id}));

  // A truncated code does not decode.
  const std::string full = verify::encode_fedcode_compact(code_for(alice_id, alice));
  // Losing three characters may upset the checksum or the structure, depending on where the
  // decoder notices first, so either of the two texts below is accepted.
  const auto cut = parse_contact_input(full.substr(0, full.size() - 3));
  ASSERT_TRUE(std::holds_alternative<LadderFailure>(cut));
  EXPECT_EQ(std::get<LadderFailure>(cut).kind, Kind::MalformedCode);
  EXPECT_TRUE(std::get<LadderFailure>(cut).remedy().starts_with(
      "that looks like a FENRA code but does not decode (fedcode checksum mismatch: declared 0x") ||
      std::get<LadderFailure>(cut).remedy().starts_with(
      "that looks like a FENRA code but does not decode (malformed fedcode: "))
      << std::get<LadderFailure>(cut).remedy();
}

// Scripted answers; records what was asked.
class ScriptedContacts final : public ContactDirectory {
 public:
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> owners;
  std::map<std::string, std::vector<std::string>> nodes;
  // While false, resolution must report the directory as unreadable instead of treating the key as
  // unknown.
  bool can_read = true;
  // The answer given to a request for a key's body: true means that a fetch was queued.
  bool queues = false;
  // Mutable because the interface makes the request a const call; the count shows whether
  // resolution asked at all.
  mutable int pulls = 0;
  std::optional<std::string> identity_type(std::string_view key) const override {
    const auto it = types.find(std::string(key));
    return it == types.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> owner_of(std::string_view key) const override {
    const auto it = owners.find(std::string(key));
    return it == owners.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::vector<std::string> nodes_owned_by(std::string_view user) const override {
    const auto it = nodes.find(std::string(user));
    return it == nodes.end() ? std::vector<std::string>{} : it->second;
  }
  bool request_key_body(std::string_view) const override {
    ++pulls;
    return queues;
  }
  bool readable() const override { return can_read; }
};

TEST(ContactResolution, LadderOfAnswers) {
  ScriptedContacts known;
  known.types = {{"u", "user"}, {"a", "agent"}, {"orphan", "agent"}, {"s", "steward"},
                 {"lonely", "user"}};
  known.owners = {{"a", "u"}};
  known.nodes = {{"u", {"n1", "n2"}}};
  using Result = std::variant<ContactSubject, LadderFailure>;
  EXPECT_EQ(resolve_contact_subject(known, "u", false), Result(ContactSubject{"u", {"n1", "n2"}}));
  // An agent is followed to its owner, so the result names "u" and u's nodes, the same as asking
  // for "u" directly.
  EXPECT_EQ(resolve_contact_subject(known, "a", false), Result(ContactSubject{"u", {"n1", "n2"}}));
  // An agent with no known owner is a wait, not a refusal, because the owner may still turn up.
  EXPECT_EQ(resolve_contact_subject(known, "orphan", false),
            Result(LadderFailure{Kind::NotYetDiscovered, "orphan"}));
  // A known key of a type that is neither a user nor an owned agent is refused, and the failure
  // carries that type for the message.
  EXPECT_EQ(resolve_contact_subject(known, "s", false),
            Result(LadderFailure{Kind::NotContactable, "s", "steward"}));
  // A user without nodes is a failure, never a subject with an empty node list, so a resolved
  // subject here has somewhere to send to.
  EXPECT_EQ(resolve_contact_subject(known, "lonely", false),
            Result(LadderFailure{Kind::NotYetDiscovered, "lonely"}));

  // Unknown keys: a hash-first body is pulled, except for a contact from a code.
  ScriptedContacts unknown;
  unknown.queues = true;
  EXPECT_EQ(resolve_contact_subject(unknown, "x", false),
            Result(LadderFailure{Kind::BodyFetchQueued, "x"}));
  EXPECT_EQ(unknown.pulls, 1);
  // The last argument marks the contact as coming from a code. The pull count stays at 1, which
  // shows that no body was requested this time.
  EXPECT_EQ(resolve_contact_subject(unknown, "x", true),
            Result(LadderFailure{Kind::NotYetDiscovered, "x"}));
  EXPECT_EQ(unknown.pulls, 1);
  unknown.can_read = false;
  // The double would still queue a fetch, yet the unreadable directory is what gets reported, so
  // that check takes precedence.
  EXPECT_EQ(resolve_contact_subject(unknown, "x", false),
            Result(LadderFailure{Kind::DirectoryUnreadable, "x"}));
}

TEST(ContactResolution, WaitingClassesAndRemedies) {
  // These three kinds can clear without anybody acting. The seven in the next loop cannot, and a
  // new kind has to be put in one group or the other.
  for (Kind kind : {Kind::NotYetDiscovered, Kind::Unreachable, Kind::BodyFetchQueued}) {
    EXPECT_TRUE((LadderFailure{kind, "k"}).waiting());
  }
  for (Kind kind : {Kind::AwaitingConsent, Kind::ConsentNotGranted, Kind::PriorRungIncomplete,
                    Kind::MalformedCode, Kind::CodeIdentityMismatch, Kind::DirectoryUnreadable,
                    Kind::NotContactable}) {
    EXPECT_FALSE((LadderFailure{kind, "k"}).waiting());
  }
  LadderFailure prior{Kind::PriorRungIncomplete};
  // The remedy is worded from these two rungs: the one that was tried and the earlier one that has
  // not completed.
  prior.rung = ContactRung::OpenChat;
  prior.prior = ContactRung::Consent;
  EXPECT_EQ(prior.remedy(),
            "open_chat cannot proceed because consent has not completed. Look at the consent "
            "rung on this node first — a ladder failure is nearly always the rung before it.");
  EXPECT_EQ(contact_rung_word(ContactRung::RequestContact), "request_contact");
}

TEST(ContactRung, DisplaysOneWordPerRungInLadderOrder) {
  const std::vector<std::pair<ContactRung, std::string_view>> cases = {
      {ContactRung::Announce, "announce"},         {ContactRung::Discover, "discover"},
      {ContactRung::RequestContact, "request_contact"}, {ContactRung::Consent, "consent"},
      {ContactRung::OpenChat, "open_chat"},         {ContactRung::SendMessage, "send_message"},
  };
  for (const auto& [rung, word] : cases) EXPECT_EQ(contact_rung_word(rung), word);
}

TEST(ContactLadderStatus, OneLinePerOutcomeAndWaitingLinesThrottled) {
  base::log::Capture capture;
  contact_ladder_status(ContactRung::Discover, "fed-ok", std::nullopt);
  contact_ladder_status(ContactRung::Consent, "fed-st", LadderFailure{Kind::AwaitingConsent, "fed-st"});
  // An exact repeat of the stalled line above. Both must appear, since a stall that needs a person
  // is not throttled.
  contact_ladder_status(ContactRung::Consent, "fed-st", LadderFailure{Kind::AwaitingConsent, "fed-st"});
  // Three equal waiting reports in a row must leave a single line.
  for (int i = 0; i < 3; ++i) {
    contact_ladder_status(ContactRung::Announce, "fed-wait",
                          LadderFailure{Kind::NotYetDiscovered, "fed-wait"});
  }
  std::vector<std::string> messages;
  for (const base::log::Event& e : capture.events()) {
    if (e.target == "fenra_edge::contact") messages.push_back(e.message);
  }
  // Seven events at most could come from the six calls' target, but four are expected: one
  // completion, two stalls and the first of the three waits.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "contact ladder: discover completed for fed-ok",
                          "contact ladder: consent stalled and needs someone to act",
                          "contact ladder: consent stalled and needs someone to act",
                          "contact ladder: announce is waiting — this resolves itself",
                      }));
  for (const base::log::Event& e : capture.events()) {
    // Narrows the check to the waiting line; the completed and stalled lines may use other levels
    // and fields.
    if (e.message.find("waiting") == std::string::npos || e.target != "fenra_edge::contact") continue;
    EXPECT_EQ(e.level, base::log::Level::kInfo);
    // This is the first waiting line for its key, so no earlier one had been held back and the
    // count is 0.
    EXPECT_EQ(e.fields.back(), (base::log::EventField{"suppressed_prev", "0"}));
  }
}

}  // namespace
}  // namespace fenra::edge::rooms
