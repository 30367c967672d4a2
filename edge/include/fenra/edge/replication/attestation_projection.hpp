#pragma once

// The small pure functions the bridge's attestation decisions rest on (the type classes are in
// attestation_class.hpp): the JSON projection of an attestation row that the advertise set
// works on, the cohort scope such a projection (or a fetched attestation body) declares, the
// key-id test of the trace and first-party gates, the live owner-binding delegators among a
// subject's rows, and the assembly of a chat message row. None reads the directory or waits;
// any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/records/cohort_target.hpp"

namespace fenra::records {
struct Attestation;
}

namespace fenra::edge::replication {

// The value is an object whose "attesting_key_id" or "attested_key_id" is `key_id`, or whose
// "subject_key_ids" array holds it. A non-object names nobody.
bool attestation_names_key(const base::json::Value& value, std::string_view key_id) noexcept;

// The row's ids, type, cohort scope column, cohort target (its id, null when the envelope
// names none, {"malformed": text} when the aliases disagree), subject key ids, and of the
// envelope exactly "dimension", "references_attestation_id" and "delegation_purpose" (each
// null when the envelope is not an object or lacks it). Never fails.
base::json::Value advertise_projection(const records::Attestation& row);

// The cohort scope a projection declares, or the text of why it declares none: a non-object
// is federation-wide; a "cohort_target" that is neither absent, null nor a text is
// "cohort target malformed: {its compact JSON}"; a non-text "cohort_scope" reads as the empty
// word, an absent one as "federation".
using DeclaredCohortScope = std::variant<records::PlacedCohortScope, std::string>;
DeclaredCohortScope projection_cohort_scope(const base::json::Value& projection);
// The same for an attestation body as fetched: the target is read from its envelope's
// aliases, whose disagreement is the error text.
DeclaredCohortScope attestation_cohort_scope(const base::json::Value& body);

// The attesting key ids of the rows that are live owner-binding delegations at `at`, in row
// order (a key that granted two is listed twice): a "delegates_to" row whose envelope binds an
// owner, asserted at or before `at`, and ending after it. A row ends at the earliest of its
// expiry and the assertions of the "withdraws" rows among `rows` that take it back: those that
// reference its attestation id, and those of the same attester that reference nothing.
// Withdrawals outside `rows` are not seen, so the caller passes every row it holds about the
// subject.
std::vector<std::string> live_owner_binding_delegators(std::span<const records::Attestation> rows,
                                                       const base::Instant& at);

// What the chat projection reads of a message's envelope: its "content" pointer, or the text of
// why the row carries none (no pointer, or one that does not read).
using ChatContent = std::variant<files::BlobPointer, std::string>;

// One chat message as the room reads it: the prepared content and who wrote it when. The
// attester is both the row's signer and the message's sender; `on_behalf_of_key_id` names the
// principal a device wrote for, `references_attestation_id` the message replied to or edited.
struct ChatMessageRow {
  ChatContent content;
  std::string attestation_id;
  std::string sender_key_id;
  std::string attesting_key_id;
  std::optional<std::string> on_behalf_of_key_id;
  std::optional<std::string> references_attestation_id;
  base::Instant asserted_at;
  bool operator==(const ChatMessageRow&) const = default;
};

// The row's ids and assertion time with `content`. The two optional members are the envelope's
// when they are texts; a non-object envelope has neither.
ChatMessageRow assemble_chat_row(const records::Attestation& row, const base::json::Value& envelope,
                                 ChatContent content);

// The row as a message of `room`: a "chat:message:v1" envelope whose cohort target is `room`.
// None for another dimension, another room, no target or aliases that disagree. A missing
// pointer is the content text "row carries no `content` pointer — chat content lives in the
// group's blob store (FenraEdge#586)", one that does not decode "row carries an unreadable
// `content` pointer: {reader message}". The row's own cohort scope is the caller's to check.
std::optional<ChatMessageRow> chat_message_of_row(const records::Attestation& row,
                                                  std::string_view room);

}  // namespace fenra::edge::replication
