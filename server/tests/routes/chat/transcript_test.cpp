// A room's transcript over a directory of plain rows: which rows become messages, in which
// order, with which status, author facts and unopened reason; what ends the assembly; the
// diagnosis it logs; and the system message of a room whose key is not ready.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/tests/auth_directory_double.hpp"
#include "routes/chat/transcript.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::server::routes::chat {
namespace {

namespace json = base::json;
// The one room these tests read. RoomRows throws for a different id, and message() puts this value
// in the envelope's `community_key_id` unless told otherwise.
constexpr const char* kRoom = "chat:room:v1:r1";

// Serves `rows`, inherited from the gate's double, through the directory reads overridden here,
// and turns the flags below into thrown errors. Tests change the fields between calls, and the
// next read sees the change because nothing is cached.
class RoomRows : public node::sign_in::test::GateDirectory {
 public:
  // Handed back as it stands, so a key left out of this list is an outsider even when `rows` holds
  // its messages.
  std::vector<records::CommunityMember> members;
  // Key id to identity type. A key without an entry has no key record at all, which is how bob
  // becomes an author of kind `unknown`.
  std::map<std::string, std::string> identity_types;
  std::optional<std::string> failing_member;  // its rows cannot be listed
  // Makes the roster read throw, which is a different case from a roster that is readable but
  // empty.
  bool roster_down = false;

  std::vector<records::CommunityMember> active_community_members(std::string_view id) const override {
    // A wrong room id throws as well, so a mistaken id shows up as an error and can't pass for a
    // room without members.
    if (roster_down || id != kRoom) throw std::runtime_error("roster unreadable");
    return members;
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    // An unset optional compares unequal to every key, so no listing fails until a test names a
    // member.
    if (failing_member == key) throw std::runtime_error("rows unreadable");
    return GateDirectory::list_attestations_by(key);
  }
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    // Searches by id alone, with no regard to author, room or scope, so rows the room must not
    // show are still found here. With a duplicated id the first copy wins.
    for (const auto& row : rows) {
      if (row.attestation_id == id) return row;
    }
    return std::nullopt;
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    // The map has no transparent comparator, so the view has to become a std::string for the
    // lookup.
    const auto found = identity_types.find(std::string(key_id));
    if (found == identity_types.end()) return std::nullopt;
    // Just the id and the identity type are filled in; the other fields keep their defaults.
    records::KeyRecord record;
    record.key_id = std::string(key_id);
    record.identity_type = found->second;
    return record;
  }
};

// Whole seconds since the Unix epoch: at(10) is 10'000'000'000 ns and prints as
// 1970-01-01T00:00:10+00:00. The product must fit the integer type, so keep the seconds small.
base::Instant at(std::int64_t seconds) { return base::Instant::from_unix_nanos(seconds * 1'000'000'000); }

// A well-formed blob pointer whose hash is 64 hex digits, the length of a SHA-256. It names kRoom
// even inside a message of another room, so such a message differs by its envelope's
// `community_key_id` and not by its content.
json::Value pointer() {
  edge::files::BlobPointer p;
  p.community_key_id = kRoom;
  p.tier = "community_dek";
  p.content_sha256 = std::string(64, 'a');
  return edge::files::blob_pointer_json(p);
}

// Builds a chat message row that its author makes about itself: the same key is attesting,
// attested and subject. That is why `author` is copied three times and not moved. The defaults
// give a message the room shows, and each test changes the one thing it is about.
records::Attestation message(std::string id, std::string author, std::int64_t when, std::string room = kRoom,
                             bool with_content = true) {
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attesting_key_id = author;
  row.attested_key_id = author;
  row.attestation_type = "scores";
  row.subject_key_ids = {author};
  row.asserted_at = at(when);
  row.cohort_scope = "community";
  json::Object envelope;
  envelope.push_back("dimension", json::Value("chat:message:v1"));
  envelope.push_back("community_key_id", json::Value(std::move(room)));
  // Without a pointer the member is left out, not set to null. Such a row stays in the transcript
  // and is reported as `malformed_row`.
  if (with_content) envelope.push_back("content", pointer());
  envelope.push_back("content_type", json::Value("text/plain"));
  row.attestation_envelope = json::Value(std::move(envelope));
  return row;
}

// Builds a row about another row, with `type` saying what it does to `target`. Its envelope has
// neither a dimension nor a `community_key_id`, so the assembly counts it under
// `skipped_other_room` even when it changes a message's status.
records::Attestation statement(std::string id, std::string by, std::string type, std::string target,
                               std::int64_t when, std::optional<std::string> widened = std::nullopt) {
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attesting_key_id = by;
  row.attested_key_id = by;
  row.attestation_type = std::move(type);
  row.asserted_at = at(when);
  row.cohort_scope = "community";
  json::Object envelope;
  envelope.push_back("references_attestation_id", json::Value(std::move(target)));
  // `widened_at` is what separates a widening from a plain `supersedes`; the attestation type is
  // the same for both.
  if (widened) envelope.push_back("widened_at", json::Value(*widened));
  row.attestation_envelope = json::Value(std::move(envelope));
  return row;
}

// Turns a member into comparable text: strings as they are, other values as compact JSON, so a
// table can expect "true" or "[]". A missing member reads `<absent>`, which keeps it apart from a
// null one, read as "null".
std::string text(const json::Value& message, std::string_view member) {
  const json::Value* v = message.as_object().find(member);
  if (v == nullptr) return "<absent>";
  return v->is_string() ? v->as_string() : json::write_compact(*v);
}

// Ends each captured line with a newline, so a phrase searched for in the result has to lie within
// a single log line.
std::string lines_of(const base::log::Capture& log) {
  std::string out;
  for (const auto& line : log.lines()) out += line + "\n";
  return out;
}

// A room with two members, read as ada on node-1. `sources` shares the `directory` pointer, so a
// test can edit rows, roster and failures after construction and the next assembly sees them.
struct Fixture {
  std::shared_ptr<RoomRows> directory = std::make_shared<RoomRows>();
  TranscriptSources sources;
  Fixture() {
    sources.directory = directory;
    sources.node_key_id = "node-1";
    // ada has a role and bob has none, which covers both a present and an absent `author_role`.
    directory->members = {{"ada", at(1), std::string("founder")}, {"bob", at(1), std::nullopt}};
    directory->identity_types = {{"ada", "user"}, {"agent-7", "agent,user"}};
  }
  // Assembles the room for ada and unwraps the result. The string alternative carries the reason
  // for a failure; tests that expect one call assemble_transcript directly.
  std::vector<TranscriptMessage> assemble(std::optional<std::string_view> open_only = std::nullopt) const {
    auto out = assemble_transcript(sources, kRoom, "ada", open_only);
    if (auto* error = std::get_if<std::string>(&out)) {
      // ASSERT macros need a function returning void, so the failure is recorded here and an empty
      // list returned; the test fails but keeps running.
      ADD_FAILURE() << *error;
      return {};
    }
    return std::get<std::vector<TranscriptMessage>>(out);
  }
};

TEST(ChatTranscript, MessagesOfTheRoomInTimeOrderWithStatusAndAuthor) {
  Fixture f;
  auto& rows = f.directory->rows;
  // Listed out of time order on purpose. m-a is the target of two statements, w-ada at 40 and
  // r-bob at 41, and the recantation is the one expected to show. m-b was written by bob but
  // superseded by ada, so a statement can count without coming from the message's author.
  rows = {
      message("m-b", "bob", 20), message("m-a", "bob", 20),  // same instant: id order
      message("m-first", "ada", 10), message("m-noptr", "ada", 30, kRoom, false),
      message("m-other", "bob", 15, "chat:room:v1:elsewhere"),
      // The same row listed twice (as a member's own and as a duplicate) counts once.
      message("m-first", "ada", 10),
      statement("w-ada", "ada", "withdraws", "m-a", 40), statement("r-bob", "bob", "recants", "m-a", 41),
      statement("s-ada", "ada", "supersedes", "m-b", 42),
      // A widening is never a retraction.
      statement("wide-1", "ada", "supersedes", "m-first", 43, "2026-01-01T00:00:00Z"),
  };
  // Right room, member author and valid content: the scope set on the next line is the one thing
  // that keeps this row out.
  records::Attestation self_row = message("m-self", "ada", 12);
  self_row.cohort_scope = "self";
  rows.push_back(self_row);

  // Has to exist before the assembly runs, or the lines checked at the end would not be captured.
  base::log::Capture log;
  const std::vector<TranscriptMessage> out = f.assemble();
  std::vector<std::string> ids;
  for (const auto& m : out) ids.push_back(text(m, "attestation_id"));
  // m-self at 12 and m-other at 15 would stand between m-first and m-a if they were let in. m-a
  // comes before m-b at the same second because of its id, although it was listed after it.
  EXPECT_EQ(ids, (std::vector<std::string>{"m-first", "m-a", "m-b", "m-noptr"}));

  // `index` is the position in the order checked above: 0 is m-first, 1 is m-a, 2 is m-b and 3 is
  // m-noptr.
  const struct {
    std::size_t index;
    std::string member;
    std::string want;
  } cases[] = {
      {0, "status", "live"},
      {0, "status_attestation_id", "<absent>"},
      {0, "author_kind", "person"},
      {0, "relation", "self"},
      {0, "mine", "true"},
      {0, "author_role", "founder"},
      {0, "unopened_reason", "not_fetched"},
      {0, "unopened_detail", "content is in the room's blob store and was not fetched by this read"},
      {0, "body", "<absent>"},
      {0, "asserted_at", "1970-01-01T00:00:10+00:00"},
      {1, "status", "recanted"},
      {1, "status_attestation_id", "r-bob"},
      {1, "author_kind", "unknown"},
      {1, "relation", "other"},
      {1, "mine", "false"},
      {1, "author_role", "<absent>"},
      {1, "author_duties", "[]"},
      {2, "status", "superseded"},
      {2, "status_attestation_id", "s-ada"},
      {3, "unopened_reason", "malformed_row"},
      {3, "kind", "message"},
      {3, "community_id", kRoom},
  };
  // Fatal, because the loop below indexes up to 3 and would read past the end of a shorter list.
  ASSERT_EQ(out.size(), 4u);
  for (const auto& c : cases) {
    EXPECT_EQ(text(out[c.index], c.member), c.want) << c.index << " " << c.member;
  }
  // Every body is unopened here (the reader has no occurrence on this node): the WARN names it.
  const std::string logged = lines_of(log);
  EXPECT_NE(logged.find("chat: the transcript is empty or partly unreadable \u2014 unopened>0"), std::string::npos)
      << logged;
  // The other room's message and the four statements are community rows of no message here.
  EXPECT_NE(logged.find("rows_by_members=10 skipped_not_community_scope=1 skipped_other_room=5 projected=4"),
            std::string::npos)
      << logged;
  // m-noptr is the malformed one; m-first, m-a and m-b have a pointer whose content was not
  // fetched.
  EXPECT_NE(logged.find("unopened_reasons=\"{malformed_row: 1, not_fetched: 3}\""), std::string::npos) << logged;
}

// A send answers its message from its own row: the same JSON the whole assembly shows for it,
// and nothing for a row the room does not show.
TEST(ChatTranscript, OneMessageFromItsRowIsTheAssembledEntry) {
  Fixture f;
  // Gives bob a key record here, so the two paths are also compared for an author whose identity
  // type is known.
  f.directory->identity_types["bob"] = "node";
  // carol is not on the roster. Her row can still be found by id, so the empty answer expected for
  // it below can't be explained by a missing row.
  f.directory->rows = {message("m-first", "ada", 10), message("m-bob", "bob", 20),
                       message("m-noptr", "ada", 30, kRoom, false),
                       message("m-other", "bob", 15, "chat:room:v1:elsewhere"),
                       message("m-outsider", "carol", 25)};
  records::Attestation self_row = message("m-self", "ada", 12);
  self_row.cohort_scope = "self";
  f.directory->rows.push_back(self_row);

  for (const std::string id : {"m-first", "m-bob", "m-noptr"}) {
    // Passes the same id as `open_only`, so the entry taken from the whole list and the single one
    // are asked for on equal terms.
    const std::vector<TranscriptMessage> whole = f.assemble(std::string_view(id));
    std::optional<std::string> want;
    for (const auto& m : whole) {
      if (text(m, "attestation_id") == id) want = json::write_compact(m);
    }
    // Proves that the whole assembly shows the message, and guards the dereference of `want`
    // further down.
    ASSERT_TRUE(want) << id;
    auto one = transcript_message_of(f.sources, kRoom, "ada", id);
    // The result has three outcomes: a string for a failed read, an empty optional for a row the
    // room does not show, and a message. Both layers are checked before `**got`.
    auto* got = std::get_if<std::optional<TranscriptMessage>>(&one);
    ASSERT_TRUE(got != nullptr && *got) << id;
    EXPECT_EQ(json::write_compact(**got), *want) << id;
  }
  // One id for each reason to show nothing: another room, an author off the roster, a scope other
  // than community, and no such row.
  for (const std::string id : {"m-other", "m-outsider", "m-self", "m-missing"}) {
    auto one = transcript_message_of(f.sources, kRoom, "ada", id);
    auto* got = std::get_if<std::optional<TranscriptMessage>>(&one);
    ASSERT_NE(got, nullptr) << id;
    EXPECT_FALSE(*got) << id;
  }
  // m-first was answered above, so a roster that can't be read must give an error and not the
  // empty optional that means "not shown".
  f.directory->roster_down = true;
  auto failed = transcript_message_of(f.sources, kRoom, "ada", "m-first");
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "active_community_members: roster unreadable");
}

TEST(ChatTranscript, WhatEndsTheAssemblyAndTheDiagnosisOfAnEmptyRoom) {
  Fixture f;
  {
    // The inner block ends this capture before the later steps, which take their own.
    base::log::Capture log;
    // Members without rows are a valid, empty transcript. The log line is what tells this case
    // from a room without members.
    EXPECT_TRUE(f.assemble().empty());
    EXPECT_NE(lines_of(log).find("rows_by_members=0: the members are known but none of their rows"),
              std::string::npos);
  }
  f.directory->rows = {message("m-1", "bob", 5)};
  // One member whose rows can't be listed ends the whole assembly; bob's messages are not silently
  // dropped.
  f.directory->failing_member = "bob";
  EXPECT_EQ(std::get<std::string>(assemble_transcript(f.sources, kRoom, "ada", std::nullopt)),
            "list_attestations_by(bob): rows unreadable");
  // `failing_member` is still set, so the roster error expected here also shows that the roster is
  // read before any member's rows.
  f.directory->roster_down = true;
  EXPECT_EQ(std::get<std::string>(assemble_transcript(f.sources, kRoom, "ada", std::nullopt)),
            "active_community_members: roster unreadable");
  f.directory->roster_down = false;
  // bob's failure and his row both remain in place, but with nobody on the roster no listing is
  // made, so the result is empty and not an error.
  f.directory->members.clear();
  base::log::Capture log;
  EXPECT_TRUE(f.assemble().empty());
  EXPECT_NE(lines_of(log).find("members=0: the community row never replicated here"), std::string::npos);
}

TEST(ChatTranscript, SystemMessagesNameTheState) {
  const struct {
    ChatRoomState state;
    const char* name;
    const char* body_start;
  } cases[] = {
      {ChatRoomState::Ready, "chat.state.ready", "End-to-end encrypted."},
      {ChatRoomState::AwaitingPeer, "chat.state.awaiting_peer", "Waiting for them to join this chat."},
      {ChatRoomState::JoinRequested, "chat.state.join_requested", "Request to join chat sent."},
      {ChatRoomState::NoAuthorSigner, "chat.state.no_author_signer", "This device cannot act as you yet"},
  };
  for (const auto& c : cases) {
    const TranscriptMessage m = system_message(kRoom, c.state);
    // The state's name is the bare message id, and with a `system:` prefix it is the attestation
    // id as well.
    EXPECT_EQ(text(m, "attestation_id"), std::string("system:") + c.name);
    EXPECT_EQ(text(m, "message_id"), c.name);
    // Compares the start of the body, so the wording after it may change without touching this
    // table.
    EXPECT_TRUE(text(m, "body").starts_with(c.body_start)) << text(m, "body");
    EXPECT_EQ(text(m, "kind"), "system");
    // Checks two members at once: both have to be "none", since a system message has no author.
    EXPECT_EQ(text(m, "author_kind") + text(m, "relation"), "nonenone");
    EXPECT_EQ(text(m, "community_id"), kRoom);
    EXPECT_EQ(text(m, "status_attestation_id"), "<absent>");
    // system_message takes no time argument, so the instant can't be predicted and the UTC offset
    // is checked in its place.
    EXPECT_TRUE(text(m, "asserted_at").ends_with("+00:00"));
  }
}

}  // namespace
}  // namespace fenra::server::routes::chat
