/*
 * Turns the signed chat rows of a room into the JSON messages its reader sees, and a keying state
 * into a system message. assemble_transcript gathers the rows of the room's active members,
 * indexes retractions, opens the bodies in one batch and then builds and sorts the messages;
 * transcript_message_of does the same for a single row. Both fill an Assembly, which carries the
 * reader, the caches and the counters from step to step, and both build through message_of. A
 * directory failure while listing members or rows ends the call with an error text, while a body
 * that does not open still yields a message, with a reason in place of the body.
 */
#include "routes/chat/transcript.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"
#include "fenra/federation/admission/moderation_duty.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_record.hpp"
#include "routes/families/view.hpp"

namespace fenra::server::routes::chat {

namespace json = base::json;

namespace {

constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";
// Detail text for a row whose body this read leaves alone: it is not the one row asked for, this
// node is not an active occurrence of the reader, or there is no content store.
constexpr std::string_view kNotFetched =
    "content is in the room's blob store and was not fetched by this read";

const json::Value* member(const json::Value& object, std::string_view name) {
  return object.is_object() ? object.as_object().find(name) : nullptr;
}
// A member of another JSON type counts as absent, so callers need no type check of their own, and
// comparing the result with an expected word is false for a missing member.
std::optional<std::string> text_member(const json::Value& object, std::string_view name) {
  const json::Value* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Orders the retraction types by strength, with 0 for a row that retracts nothing.
// assemble_transcript uses the 0 to keep ordinary rows out of the retraction index.
int retraction_rank(std::string_view type) {
  if (type == "recants") return 3;
  if (type == "withdraws") return 2;
  if (type == "supersedes") return 1;
  return 0;
}
// Expects a type that retraction_rank ranks above 0, since whatever is not "recants" or
// "withdraws" reads as "superseded". The index holds ranked types alone, so message_of meets this.
std::string_view status_of(std::string_view type) {
  if (type == "recants") return "recanted";
  if (type == "withdraws") return "withdrawn";
  return "superseded";
}
// Decides between two statements of one attester on the same row: rank first, then the later time,
// then the smaller id. A "withdraws" at time 5 beats a "supersedes" at time 9, because 2 > 1
// settles it before the times are compared. The id makes the result independent of the order in
// which rows are visited.
bool governs(const records::Attestation& a, const records::Attestation& b) {
  const int ra = retraction_rank(a.attestation_type);
  const int rb = retraction_rank(b.attestation_type);
  if (ra != rb) return ra > rb;
  if (a.asserted_at.unix_nanos() != b.asserted_at.unix_nanos())
    return a.asserted_at.unix_nanos() > b.asserted_at.unix_nanos();
  return a.attestation_id < b.attestation_id;
}

// Maps the store's refusal to the word shown as unopened_reason, which is also the key of the
// counts in the log. Kinds without a word of their own share "substrate" with exceptions of other
// types.
std::string_view reason_of(const edge::files::GroupContentError& error) {
  using Kind = edge::files::GroupContentError::Kind;
  switch (error.kind()) {
    case Kind::NotGranted:
      return "not_granted";
    case Kind::AwaitingKey:
      return "awaiting_key";
    case Kind::NotHeld:
      return "not_fetched";
    case Kind::Withdrawn:
      return "withdrawn";
    case Kind::Evicted:
      return "evicted";
    case Kind::SealDidNotOpen:
      return "seal_mismatch";
    default:
      return "substrate";
  }
}

// The first opening of an attestation id in this process is logged; the memory is emptied once
// it holds more than kChatOpenedMemoryLimit ids.
bool first_opening(const std::string& attestation_id) {
  // Shared by all threads of the process, hence the lock. The size is tested before the insert, so
  // the set can reach the limit plus one; the next new id then empties it and stays as its sole
  // entry. Ids forgotten that way are logged again at their next opening, which affects the log
  // and not the transcript.
  static std::mutex mutex;
  static std::unordered_set<std::string> opened;
  std::lock_guard lock(mutex);
  if (opened.contains(attestation_id)) return false;
  if (opened.size() > kChatOpenedMemoryLimit) opened.clear();
  opened.insert(attestation_id);
  return true;
}

struct AuthorFacts {
  std::string kind;
  std::string relation;
  std::vector<std::string> duties;
};

}  // namespace

// The name serves as message_id of the system message and, behind "system:", as its
// attestation_id, so changing a word here changes both ids.
std::string_view chat_state_name(ChatRoomState state) {
  switch (state) {
    case ChatRoomState::Ready:
      return "chat.state.ready";
    case ChatRoomState::AwaitingPeer:
      return "chat.state.awaiting_peer";
    case ChatRoomState::JoinRequested:
      return "chat.state.join_requested";
    case ChatRoomState::NoAuthorSigner:
      return "chat.state.no_author_signer";
  }
  return "chat.state.ready";
}

std::string_view chat_state_body(ChatRoomState state) {
  switch (state) {
    case ChatRoomState::Ready:
      return "End-to-end encrypted.";
    case ChatRoomState::AwaitingPeer:
      return "Waiting for them to join this chat. They will see your invitation when their device "
             "next syncs, "
             "and your messages will send once they do.";
    case ChatRoomState::JoinRequested:
      return "Request to join chat sent. Waiting for them to let you in \u2014 this completes on "
             "its own once "
             "their device answers.";
    case ChatRoomState::NoAuthorSigner:
      return "This device cannot act as you yet, so it cannot join the chat's key exchange. Create "
             "or unlock "
             "your federation ID to continue.";
  }
  return "";
}

// Builds a message that stands for no stored row. Its ids depend on the state alone, so two calls
// for the same state give the same ids but different asserted_at values. It has the shape of a
// row's message, with empty key ids and "none" for the author's kind and relation, and kind
// "system" tells the two apart.
TranscriptMessage system_message(std::string_view room_id, ChatRoomState state) {
  const std::string name(chat_state_name(state));
  json::Object m;
  m.push_back("attestation_id", json::Value("system:" + name));
  m.push_back("attesting_key_id", json::Value(""));
  m.push_back("attested_key_id", json::Value(""));
  m.push_back("attestation_type", json::Value("scores"));
  m.push_back("subject_key_ids", json::Value(json::Array{}));
  m.push_back("cohort_scope", json::Value("community"));
  m.push_back("community_id", json::Value(std::string(room_id)));
  m.push_back("status", json::Value("live"));
  m.push_back("body", json::Value(std::string(chat_state_body(state))));
  m.push_back("content_type", json::Value("text/plain"));
  m.push_back("asserted_at", json::Value(routes::families::timestamp_text(base::Instant::now())));
  m.push_back("author", json::Value(""));
  m.push_back("mine", json::Value(false));
  m.push_back("kind", json::Value("system"));
  m.push_back("author_kind", json::Value("none"));
  m.push_back("relation", json::Value("none"));
  m.push_back("author_duties", json::Value(json::Array{}));
  m.push_back("message_id", json::Value(name));
  return json::Value(std::move(m));
}

namespace {

// What one assembly knows about the room and the reader, shared by every row it builds.
struct Assembly {
  Assembly(const fenra::federation::FederationDirectory& directory_in,
           const std::shared_ptr<const edge::files::PersistGroupContentStore>& content_in,
           std::string_view room_in, std::string_view reader_in,
           std::optional<std::string_view> open_only_in)
      : directory(directory_in),
        content(content_in),
        room(room_in),
        reader_key_id(reader_in),
        open_only(open_only_in) {}
  // The directory and the content pointer are held by reference, and the reader and open_only as
  // views, so what the caller passed must outlive the assembly. The room id is copied.
  const fenra::federation::FederationDirectory& directory;
  const std::shared_ptr<const edge::files::PersistGroupContentStore>& content;
  std::string room;
  std::string_view reader_key_id;
  std::optional<std::string_view> open_only;
  // This node's key id if it is an active occurrence of the reader. While it is empty no body is
  // opened, and well-formed rows show "not_fetched".
  std::optional<std::string> occurrence;
  // Retraction statements by the id of the row they reference. The pointers lead into the row
  // vector of assemble_transcript, which must not be reordered or resized once this is filled.
  std::map<std::string, std::vector<const records::Attestation*>, std::less<>> retractions;
  std::map<std::string, std::optional<std::string>, std::less<>> roles;
  std::map<std::string, AuthorFacts, std::less<>> authors;
  // Empty means not read successfully yet, which differs from a set without holders: the first is
  // tried again at the next new author, the second is final for this assembly.
  std::optional<std::set<std::string>> duty_holders;
  // The bodies read together before the rows are built, by attestation id; a row without one
  // here is read alone.
  std::map<std::string, edge::files::ContentReadAnswer, std::less<>> bodies;
  // The two skip counts also take in the members' rows that have nothing to do with this chat, so
  // they can be above zero in a healthy room. They say something about a fault only when no
  // message was built.
  std::size_t skipped_scope = 0, skipped_room = 0, unopened = 0;
  std::map<std::string, std::uint64_t> reasons;
};

// Finds whether this node acts for the reader. A failed directory read gives the same answer as no
// match: the transcript is still built, without bodies.
std::optional<std::string> reader_occurrence(const fenra::federation::FederationDirectory& directory,
                                             std::string_view reader_key_id,
                                             const std::string& node_key_id) {
  std::optional<std::string> occurrence;
  try {
    for (const auto& held :
         fenra::federation::admission::list_identity_occurrences_active(directory, reader_key_id)) {
      if (held.occurrence_key_id == node_key_id) occurrence = held.occurrence_key_id;
    }
  } catch (const std::exception&) {
  }
  return occurrence;
}

// Whether the row is a chat message of the room.
bool shows_in_room(const records::Attestation& row, std::string_view room) {
  // Must agree with the two checks at the head of message_of, which repeats them to count the
  // reasons separately. If they drift apart, the batch opens bodies that are not shown or leaves
  // shown rows to be read one by one.
  return row.cohort_scope == "community" &&
         text_member(row.attestation_envelope, "dimension") == kMessageDimension &&
         text_member(row.attestation_envelope, "community_key_id") == room;
}

// The pointer of a row of the room whose body this assembly opens, or none.
std::optional<edge::files::BlobPointer> pointer_to_open(const Assembly& a,
                                                        const records::Attestation& row) {
  if ((a.open_only && *a.open_only != row.attestation_id) || !a.occurrence || !a.content)
    return std::nullopt;
  const json::Value* content = member(row.attestation_envelope, "content");
  return content == nullptr ? std::nullopt : edge::files::read_blob_pointer(*content);
}

// Reads the bodies of every row the assembly opens in one batch, into `a.bodies`.
void read_bodies(Assembly& a, const std::vector<records::Attestation>& rows) {
  // Parallel lists: pointers[i] belongs to the row owners[i]. The reads below store addresses of
  // elements of `pointers`, so that vector has to be complete before the first one is taken.
  std::vector<edge::files::BlobPointer> pointers;
  std::vector<const records::Attestation*> owners;
  for (const auto& row : rows) {
    if (!shows_in_room(row, a.room)) continue;
    if (auto pointer = pointer_to_open(a, row)) {
      pointers.push_back(std::move(*pointer));
      owners.push_back(&row);
    }
  }
  if (pointers.empty()) return;
  std::vector<edge::files::ContentRead> reads;
  reads.reserve(pointers.size());
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    reads.push_back({&pointers[i], owners[i]->attesting_key_id, owners[i]->asserted_at});
  }
  std::vector<edge::files::ContentReadAnswer> answers;
  try {
    answers = a.content->read_many(reads, *a.occurrence);
  } catch (const std::exception&) {
    return;  // each row is read alone, and shows its own refusal
  }
  // Answers are matched to rows by position. Each holds either the bytes or the exception of that
  // one read, so a refused body does not spoil the others. A row left without an answer is read
  // alone in message_of.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    a.bodies.insert_or_assign(owners[i]->attestation_id, std::move(answers[i]));
  }
}

// The message a row shows in the room, or none when the row is not a chat message of the room
// (counted in the assembly's skips).
std::optional<TranscriptMessage> message_of(Assembly& a, const records::Attestation& row) {
  const fenra::federation::FederationDirectory& directory = a.directory;
  const std::string& room = a.room;
  const std::string_view reader_key_id = a.reader_key_id;
  auto& authors = a.authors;
  auto& retractions = a.retractions;
  auto& roles = a.roles;
  {
    // The scope is tested first, so a row that fails both tests counts under the scope and not
    // under the room.
    if (row.cohort_scope != "community") {
      ++a.skipped_scope;
      return std::nullopt;
    }
    const json::Value& envelope = row.attestation_envelope;
    if (text_member(envelope, "dimension") != kMessageDimension ||
        text_member(envelope, "community_key_id") != room) {
      ++a.skipped_room;
      return std::nullopt;
    }
    // From here on either `body` is set or `reason` and `detail` are. An empty text is a body like
    // any other, since the optional is tested and not its length.
    std::optional<std::string> body;
    std::string reason, detail;
    const json::Value* content = member(envelope, "content");
    const std::optional<edge::files::BlobPointer> pointer =
        content == nullptr ? std::nullopt : edge::files::read_blob_pointer(*content);
    // Tested before the question of opening, so a row with a bad pointer reads "malformed_row"
    // even when its body would not have been fetched.
    if (!pointer) {
      reason = "malformed_row";
      detail = content == nullptr ? "the row carries no `content` pointer"
                                  : "the row's `content` is not a blob pointer";
    } else if ((a.open_only && *a.open_only != row.attestation_id) || !a.occurrence || !a.content) {
      // Reached under the same condition that makes pointer_to_open return none; the two have to
      // change together.
      reason = "not_fetched";
      detail = kNotFetched;
    } else {
      try {
        std::vector<std::uint8_t> bytes;
        // A refusal kept by the batch is thrown again inside this try, so batch and single reads
        // pass through the same handlers and yield the same reason words. The bytes are moved out
        // of the map, so an answer serves one build of its row.
        if (auto read = a.bodies.find(row.attestation_id); read != a.bodies.end()) {
          if (auto* refused = std::get_if<std::exception_ptr>(&read->second))
            std::rethrow_exception(*refused);
          bytes = std::move(std::get<std::vector<std::uint8_t>>(read->second));
        } else {
          // Taken when the batch failed as a whole, and for transcript_message_of, which runs no
          // batch.
          bytes = a.content->read(*pointer, row.attesting_key_id, *a.occurrence, row.asserted_at);
        }
        std::string text(bytes.begin(), bytes.end());
        // The body goes into a JSON string, which has to be valid UTF-8; other bytes are reported
        // as "not_text" and not shown.
        if (json::is_valid_utf8(text)) {
          body = std::move(text);
          if (first_opening(row.attestation_id)) {
            base::log::info(
                kLogTarget,
                "chat: body opened \u2014 the row's pointer resolved to bytes this node holds and "
                "the "
                "seal opened under this reader's grant; the message is readable here from now on",
                {{"room", room},
                 {"attestation_id", row.attestation_id},
                 {"author", row.attesting_key_id}});
          }
        } else {
          reason = "not_text";
          detail = "content is not UTF-8: invalid UTF-8 sequence";
        }
      } catch (const edge::files::GroupContentError& e) {
        reason = reason_of(e);
        detail = e.what();
      } catch (const std::exception& e) {
        reason = "substrate";
        detail = e.what();
      }
    }

    const std::string& author = row.attesting_key_id;
    auto facts = authors.find(author);
    // Facts are looked up once per author and assembly, so ten messages of one author cost one set
    // of directory reads. The outcome of failed reads is kept as well: such an author stays
    // "unknown" or "other" for the rest of this transcript.
    if (facts == authors.end()) {
      AuthorFacts f;
      f.kind = "unknown";
      try {
        // A type without a comma is taken whole, as find then gives npos. "user,x" gives "user"
        // and so "person"; a word not listed gives "other", while "unknown" is left for a missing
        // record or a failed lookup.
        if (const auto record = directory.lookup_public_key(author)) {
          // The record's first identity-type word names the kind.
          const std::string type = record->identity_type.substr(0, record->identity_type.find(','));
          f.kind = type == "user"    ? "person"
                   : type == "node"  ? "node"
                   : type == "agent" ? "agent"
                                     : "other";
        }
      } catch (const std::exception&) {
      }
      f.relation = "other";
      if (author == reader_key_id) {
        f.relation = "self";
      } else {
        try {
          // The author counts as the reader's own agent when the reader is among the author's
          // stewards. If the read fails the relation stays "other".
          const auto stewards = fenra::federation::admission::steward_bindings_of(directory, author);
          if (std::find(stewards.begin(), stewards.end(), reader_key_id) != stewards.end())
            f.relation = "own_agent";
        } catch (const std::exception&) {
        }
      }
      // The holders of every duty over a room are the same set (the duty word only scopes a
      // delegation): read once per assembly. A failed read gives this author no duty and is
      // tried again for the next.
      if (!a.duty_holders) {
        try {
          a.duty_holders =
              fenra::federation::admission::duty_holders_for_community(directory, room, "moderate");
        } catch (const std::exception&) {
        }
      }
      if (a.duty_holders && a.duty_holders->contains(author))
        f.duties = {"moderate", "takedown", "review"};
      facts = authors.emplace(author, std::move(f)).first;
    }

    // The strongest retraction: each attester's governing statement, then the highest rank.
    const records::Attestation* status = nullptr;
    if (const auto filed = retractions.find(row.attestation_id); filed != retractions.end()) {
      // Two steps, because rank alone must not mix one attester's statements with another's. If
      // one attester filed "supersedes" and another "withdraws", both govern for their attester,
      // and 2 > 1 makes the status "withdrawn". On equal rank the strict comparison keeps the
      // first, which is the attester with the smallest key id in map order.
      std::map<std::string, const records::Attestation*> governing;
      for (const records::Attestation* statement : filed->second) {
        auto& held = governing[statement->attesting_key_id];
        if (held == nullptr || governs(*statement, *held)) held = statement;
      }
      for (const auto& [attester, statement] : governing) {
        if (status == nullptr || retraction_rank(statement->attestation_type) >
                                     retraction_rank(status->attestation_type)) {
          status = statement;
        }
      }
    }

    json::Object m;
    m.push_back("attestation_id", json::Value(row.attestation_id));
    m.push_back("attesting_key_id", json::Value(row.attesting_key_id));
    m.push_back("attested_key_id", json::Value(row.attested_key_id));
    // A row with a non-empty widened_at is shown as "scores" whatever type it carries. The
    // retraction index leaves out the same rows, so the two tests belong together.
    const auto widened = text_member(envelope, "widened_at");
    m.push_back("attestation_type",
                json::Value(widened && !widened->empty() ? "scores" : row.attestation_type));
    json::Array subjects;
    for (const auto& s : row.subject_key_ids) subjects.push_back(json::Value(s));
    m.push_back("subject_key_ids", json::Value(std::move(subjects)));
    m.push_back("cohort_scope", json::Value(row.cohort_scope));
    m.push_back("community_id", json::Value(room));
    m.push_back("status",
                json::Value(std::string(status ? status_of(status->attestation_type) : "live")));
    if (status) m.push_back("status_attestation_id", json::Value(status->attestation_id));
    if (body) {
      m.push_back("body", json::Value(*body));
    } else {
      // A message without a body is still returned. These counts make assemble_transcript log a
      // warning and list the reasons.
      ++a.unopened;
      ++a.reasons[reason];
      m.push_back("unopened_reason", json::Value(reason));
      m.push_back("unopened_detail", json::Value(detail));
    }
    m.push_back("content_type", json::Value("text/plain"));
    m.push_back("asserted_at", json::Value(routes::families::timestamp_text(row.asserted_at)));
    m.push_back("author", json::Value(author));
    m.push_back("mine", json::Value(author == reader_key_id));
    m.push_back("kind", json::Value("message"));
    m.push_back("author_kind", json::Value(facts->second.kind));
    m.push_back("relation", json::Value(facts->second.relation));
    // The member is left out when the author has no role, so a client has to accept its absence.
    if (const auto role = roles.find(author); role != roles.end() && role->second) {
      m.push_back("author_role", json::Value(*role->second));
    }
    json::Array duties;
    for (const auto& d : facts->second.duties) duties.push_back(json::Value(d));
    m.push_back("author_duties", json::Value(std::move(duties)));
    return json::Value(std::move(m));
  }
}

}  // namespace

// Returns the messages in time order, or an error text naming the directory read that failed. An
// empty list is a valid result and its likely cause goes to the log. With open_only set, the other
// rows are still listed but show "not_fetched".
std::variant<std::vector<TranscriptMessage>, std::string> assemble_transcript(
    const TranscriptSources& sources, std::string_view room_id, std::string_view reader_key_id,
    std::optional<std::string_view> open_only) {
  const fenra::federation::FederationDirectory& directory = *sources.directory;
  Assembly a(directory, sources.content, room_id, reader_key_id, open_only);
  const std::string& room = a.room;
  std::vector<records::CommunityMember> members;
  try {
    members = directory.active_community_members(room_id);
  } catch (const std::exception& e) {
    return std::string("active_community_members: ") + e.what();
  }
  // Has to be set before read_bodies and message_of, as both open nothing without it.
  a.occurrence = reader_occurrence(directory, reader_key_id, sources.node_key_id);

  std::vector<records::Attestation> rows;
  for (const auto& m : members) {
    try {
      // One member's failed read ends the whole call, so a transcript with that member's messages
      // silently missing is not returned.
      for (auto& row : directory.list_attestations_by(m.key_id)) rows.push_back(std::move(row));
    } catch (const std::exception& e) {
      return "list_attestations_by(" + m.key_id + "): " + e.what();
    }
  }
  // Sorting by id puts equal ids side by side, which std::unique needs to drop the repeats. Both
  // steps must come before the retraction index and read_bodies, since these keep pointers to the
  // rows.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.attestation_id < b.attestation_id;
  });
  rows.erase(std::unique(
                 rows.begin(), rows.end(),
                 [](const auto& a, const auto& b) { return a.attestation_id == b.attestation_id; }),
             rows.end());

  for (const auto& row : rows) {
    if (retraction_rank(row.attestation_type) == 0 || !row.attestation_envelope.is_object())
      continue;
    const auto widened = text_member(row.attestation_envelope, "widened_at");
    // A widened row may carry a retraction type and a reference, but it is treated as a message
    // and must not mark the row it references as retracted.
    if (widened && !widened->empty()) continue;
    if (const auto target = text_member(row.attestation_envelope, "references_attestation_id")) {
      a.retractions[*target].push_back(&row);
    }
  }
  for (const auto& m : members) a.roles.emplace(m.key_id, m.role);

  // Runs before the loop below so that message_of finds the bodies ready; without it the result is
  // the same, but with one store read per row.
  read_bodies(a, rows);
  std::vector<std::pair<const records::Attestation*, json::Value>> built;
  for (const auto& row : rows) {
    if (auto m = message_of(a, row)) built.emplace_back(&row, std::move(*m));
  }
  const std::size_t skipped_scope = a.skipped_scope, skipped_room = a.skipped_room,
                    unopened = a.unopened;
  const auto& reasons = a.reasons;

  // Time order by the asserted_at text, then the id, as the messages show them.
  std::stable_sort(built.begin(), built.end(), [](const auto& a, const auto& b) {
    // The dereference relies on message_of, which puts asserted_at into each message it builds.
    // Two messages with the same time text are ordered by id, so repeated reads give the same
    // order.
    const std::string ta = a.second.as_object().find("asserted_at")->as_string();
    const std::string tb = b.second.as_object().find("asserted_at")->as_string();
    if (ta != tb) return ta < tb;
    return a.first->attestation_id < b.first->attestation_id;
  });
  std::vector<TranscriptMessage> out;
  for (auto& [row, message] : built) out.push_back(std::move(message));

  const auto n = [](std::size_t v) { return static_cast<std::uint64_t>(v); };
  // The quiet case: there are messages and all of them opened. Anything else is logged as a
  // warning with a diagnosis, and the messages built so far are returned all the same.
  if (!out.empty() && unopened == 0) {
    base::log::debug(
        kLogTarget, "chat: transcript assembled",
        {{"room", room}, {"members", n(members.size())}, {"projected", n(out.size())}});
    return out;
  }
  std::string diagnosis;
  // The tests follow the path of a message, from roster to rows to bodies, and the first that fits
  // names the cause. With 2 members, 5 rows, 3 skipped for scope, 2 for the room and none built,
  // the scope text is chosen; the logged counts still show both.
  if (members.empty()) {
    diagnosis =
        "members=0: the community row never replicated here, so nothing is anchored \u2014 check "
        "the roster "
        "plane, not the message";
  } else if (rows.empty()) {
    diagnosis =
        "rows_by_members=0: the members are known but none of their rows are on this node \u2014 a "
        "DELIVERY "
        "problem; read the sender's withholds and the round outcomes";
  } else if (!out.empty()) {
    diagnosis =
        "unopened>0: the rows arrived and belong here but the body did not open \u2014 "
        "`not_fetched` = the bytes are "
        "not here yet (the puller: NoHolders means no holds_bytes claim replicated, "
        "blob_holder_not_in_group means "
        "the room is not in this node's scope-address table, a fetch timeout means the holder did "
        "not serve); "
        "`not_granted` = no key_grant wrap for this occurrence; `swept` = the epoch was destroyed; "
        "`seal_mismatch` = "
        "row and bytes disagree";
  } else if (skipped_scope != 0) {
    diagnosis =
        "skipped_not_community_scope>0 with projected=0: the rows exist but sit at `self`, so "
        "`widen_audience` "
        "never placed them and only their author can see them";
  } else if (skipped_room != 0) {
    diagnosis =
        "skipped_other_room>0: the rows carry a different `community_key_id` than the one asked "
        "for \u2014 the "
        "two sides derived different room ids";
  } else {
    diagnosis =
        "no rows projected for a reason these counts do not name \u2014 read them left to right";
  }
  // Gives text such as "{awaiting_key: 2, not_fetched: 1}", in alphabetical order of the words. A
  // size above 1 means an entry already follows the brace, so a comma is due; the closing brace is
  // added in the log call.
  std::string reason_map = "{";
  for (const auto& [word, count] : reasons) {
    reason_map += (reason_map.size() > 1 ? ", " : "") + word + ": " + std::to_string(count);
  }
  base::log::warn(kLogTarget,
                  "chat: the transcript is empty or partly unreadable \u2014 " + diagnosis,
                  {{"room", room},
                   {"members", n(members.size())},
                   {"rows_by_members", n(rows.size())},
                   {"skipped_not_community_scope", n(skipped_scope)},
                   {"skipped_other_room", n(skipped_room)},
                   {"projected", n(out.size())},
                   {"unopened", n(unopened)},
                   {"unopened_reasons", reason_map + "}"}});
  return out;
}

// Builds the message of one known row without listing the whole room. An empty optional means the
// row is not held here, its author is not an active member, or it is no chat message of this room;
// an error text means a directory read failed.
std::variant<std::optional<TranscriptMessage>, std::string> transcript_message_of(
    const TranscriptSources& sources, std::string_view room_id, std::string_view reader_key_id,
    std::string_view attestation_id) {
  const fenra::federation::FederationDirectory& directory = *sources.directory;
  // The id is passed as open_only too, so the row's own body passes that test and is opened.
  Assembly a(directory, sources.content, room_id, reader_key_id, attestation_id);
  std::vector<records::CommunityMember> members;
  try {
    members = directory.active_community_members(room_id);
  } catch (const std::exception& e) {
    return std::string("active_community_members: ") + e.what();
  }
  std::optional<records::Attestation> row;
  try {
    row = directory.get_attestation(attestation_id);
  } catch (const std::exception& e) {
    return "get_attestation(" + std::string(attestation_id) + "): " + e.what();
  }
  if (!row) return std::optional<TranscriptMessage>{};
  // Members without a role are entered as well, with an empty value, because the next check uses
  // the keys of this map as the member list.
  for (const auto& m : members) a.roles.emplace(m.key_id, m.role);
  // The room shows only rows its active members authored.
  if (!a.roles.contains(row->attesting_key_id)) return std::optional<TranscriptMessage>{};
  a.occurrence = reader_occurrence(directory, reader_key_id, sources.node_key_id);
  // No retraction index: the id was placed just now, so no statement can reference it yet and the
  // message is "live", as the assembly would show it.
  return message_of(a, *row);
}

}  // namespace fenra::server::routes::chat
