/*
 * Turns a failure to open a file's bytes into a state word, and that word into an HTTP refusal. A
 * content store error is first mapped to a records code, whose word is then looked up in one
 * constant table for status, reason id and sentence. Words without a row share a generic 500
 * answer, so the lookups here have a result for any input. The functions hold no mutable state and
 * can be called in any order.
 */
#include "drive/readability.hpp"

#include "drive/read_headers.hpp"
#include "fenra/edge/files/content_store.hpp"

namespace fenra::server::drive {

namespace {

// `word` is both the lookup key and the tail of the reason id: "evicted" yields status 410 and
// "drive.evicted". Changing its spelling changes what clients receive and which states match.
struct StateRow {
  std::string_view word;
  int status;
  std::string_view sentence;
};

constexpr StateRow kStates[] = {
    {"seal_mismatch", 500,
     "the bytes did not open under this row — the row and the bytes disagree"},
    {"evicted", 410, "these bytes were swept from this node and cannot be read here again"},
    {"withdrawn", 410, "withdrawn by its author — the bytes are no longer served anywhere"},
    {"awaiting_key", 409,
     "the bytes are here, but this device's key for them has not arrived yet — it follows on "
     "its own; ask again shortly"},
    {"not_granted", 403, "this device's key does not open it — it holds no grant for these bytes"},
    {"not_fetched", 409, "on another device — the row is here, its bytes have not been pulled yet"},
};

constexpr std::string_view kUnopened = "the bytes could not be opened on this node";

// Matches the exact text. The pointer refers to the constant table, so it stays valid; null means
// the word has no row, and callers must handle that.
const StateRow* row_of(std::string_view state) {
  for (const auto& row : kStates) {
    if (row.word == state) return &row;
  }
  return nullptr;
}

records::UnreadableCode unreadable_code(const edge::files::GroupContentError& error) {
  using Kind = edge::files::GroupContentError::Kind;
  using Code = records::UnreadableCode;
  switch (error.kind()) {
    case Kind::NotGranted:
      return Code::NotGranted;
    case Kind::AwaitingKey:
      return Code::AwaitingKey;
    case Kind::NotHeld:
      return Code::NotFetched;
    case Kind::Evicted:
      return Code::Evicted;
    case Kind::SealDidNotOpen:
      return Code::SealMismatch;
    case Kind::Withdrawn:
      return Code::Withdrawn;
    // A kind not listed above ends up here without a compile error, and the table has no row for a
    // substrate word, so a new kind needs a case here and a row in kStates to get its own status.
    default:
      return Code::Substrate;
  }
}

}  // namespace

records::RoomContentUnreadable room_content_unreadable(const edge::files::GroupContentError& error) {
  // The detail is the error's own text, not the table's sentence.
  return {unreadable_code(error), error.what()};
}

std::string_view open_failure_state(const edge::files::GroupContentError& error) {
  return records::code_word(unreadable_code(error));
}

std::string readability_text(std::string_view state) {
  const StateRow* row = row_of(state);
  return std::string(row ? row->sentence : kUnopened);
}

DriveRefusal readability_refusal(std::string_view state, std::string message) {
  const StateRow* row = row_of(state);
  // The caller's message is kept even for an unknown word; just the status and reason id fall
  // back.
  if (!row) return drive_refusal(500, "drive.unopened", std::move(message));
  return drive_refusal(row->status, "drive." + std::string(row->word), std::move(message));
}

std::string open_failure_message(std::string_view state, std::string_view error_text) {
  // Tested before the table lookup because "withdrawn" has a row too, and the next line would
  // return its sentence without the error text.
  if (state == "withdrawn") return readability_text(state) + ": " + std::string(error_text);
  if (row_of(state) != nullptr) return readability_text(state);
  return std::string(kUnopened) + ": " + std::string(error_text);
}

DriveRefusal first_chunk_refusal(const DownloadFailure& failure) {
  // A failure without a state gets wording that names the step. Passing it on would give the same
  // status and reason id, but with the generic "could not be opened" sentence.
  if (failure.state.empty()) {
    return drive_refusal(500, "drive.unopened", "open the file's bytes: " + failure.text);
  }
  return readability_refusal(failure.state, open_failure_message(failure.state, failure.text));
}

DriveRefusal too_large_for_whole_read(std::uint64_t size) {
  // The size is not compared with the cap here; the caller decides that, and both numbers go into
  // the message.
  return drive_refusal(413, "drive.too_large_for_whole_read",
                       "this file is " + std::to_string(size) + " bytes, above the " +
                           std::to_string(WHOLE_READ_CAP) +
                           "-byte whole-read cap, and this read answers it as one JSON value — "
                           "read it with `?raw=1`, which streams it (and serves any HTTP "
                           "`Range`)");
}

}  // namespace fenra::server::drive
