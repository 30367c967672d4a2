/*
 * Turns an attestation row into the small JSON projection that is advertised, and reads the
 * declared cohort scope back from either that projection or a full body. Both readings differ only
 * in where the target comes from and then share one parser; what cannot be read comes back as
 * text, not as an exception. The rest works on rows directly: it finds who holds live
 * owner-binding delegations at an instant, and turns chat rows into messages of one room.
 */
#include "fenra/edge/replication/attestation_projection.hpp"

#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/record_peek.hpp"

namespace fenra::edge::replication {

namespace {

using base::json::Value;

bool is_text(const Value* v, std::string_view key_id) {
  return v != nullptr && v->is_string() && v->as_string() == key_id;
}

// A member of the envelope, copied; null when the envelope is not an object or lacks it.
Value member_or_null(const Value& envelope, std::string_view name) {
  const Value* m = envelope.is_object() ? envelope.find(name) : nullptr;
  return m != nullptr ? *m : Value();
}

// A member that is absent and one that is not a string give the same nullopt, so a withdrawal
// whose reference is a number is treated as naming nothing.
std::optional<std::string> text_member(const Value& envelope, std::string_view name) {
  const Value* m = envelope.find(name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// Whether `w` takes back the delegation `r`: a withdrawal that names it, or, naming nothing,
// one by the same attester.
bool withdraws(const records::Attestation& w, const records::Attestation& r) {
  if (w.attestation_type != "withdraws") return false;
  // A named reference settles the answer by itself: a withdrawal naming r2 leaves r1 standing even
  // when one key attested all three rows.
  if (auto referenced = text_member(w.attestation_envelope, "references_attestation_id"))
    return *referenced == r.attestation_id;
  return w.attesting_key_id == r.attesting_key_id;
}

// Steps 3 and 4 of both readings: the scope word of `value` with `target`.
DeclaredCohortScope parse_declared(const Value& value, const std::optional<std::string>& target) {
  // Only an absent scope defaults to "federation". A scope that is present but not a string goes
  // to the parser as an empty word, so it does not take the default.
  std::string word = "federation";
  if (value.is_object()) {
    if (const Value* scope = value.find("cohort_scope"))
      word = scope->is_string() ? scope->as_string() : std::string();
  }
  try {
    return records::parse_cohort_scope_with_target(word, target);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

// Matches the key exactly against the attester, the attested key and then each subject. Subjects
// that are not strings are passed over, and a subject list that is not an array counts as naming
// nobody.
bool attestation_names_key(const Value& value, std::string_view key_id) noexcept {
  if (!value.is_object()) return false;
  if (is_text(value.find("attesting_key_id"), key_id)) return true;
  if (is_text(value.find("attested_key_id"), key_id)) return true;
  const Value* subjects = value.find("subject_key_ids");
  if (subjects == nullptr || !subjects->is_array()) return false;
  for (const Value& s : subjects->as_array())
    if (is_text(&s, key_id)) return true;
  return false;
}

Value advertise_projection(const records::Attestation& row) {
  Value target;
  try {
    if (auto id = records::cohort_target_of_payload(row.attestation_envelope))
      target = Value(std::move(*id));
  } catch (const std::exception& e) {
    // An unreadable target travels as an object holding the reason, which keeps it apart from null
    // (no target) and from a string (a target). The reader of the projection relies on these three
    // shapes.
    target = Value(base::json::Object{{"malformed", Value(std::string(e.what()))}});
  }
  base::json::Array subjects;
  subjects.reserve(row.subject_key_ids.size());
  for (const std::string& s : row.subject_key_ids) subjects.emplace_back(s);
  base::json::Object envelope;
  // A name the envelope lacks is written as null, so the projected envelope has the same three
  // members for any row.
  for (std::string_view name : {"dimension", "references_attestation_id", "delegation_purpose"})
    envelope.push_back(std::string(name), member_or_null(row.attestation_envelope, name));
  base::json::Object out;
  out.push_back("attestation_id", Value(row.attestation_id));
  out.push_back("attesting_key_id", Value(row.attesting_key_id));
  out.push_back("attested_key_id", Value(row.attested_key_id));
  out.push_back("attestation_type", Value(row.attestation_type));
  out.push_back("cohort_scope", Value(row.cohort_scope));
  out.push_back("cohort_target", std::move(target));
  out.push_back("subject_key_ids", Value(std::move(subjects)));
  out.push_back("attestation_envelope", Value(std::move(envelope)));
  return Value(std::move(out));
}

DeclaredCohortScope projection_cohort_scope(const Value& projection) {
  std::optional<std::string> target;
  // Null or absent means no target and a string is the target. Any other shape ends the reading
  // here, so {"malformed":"x"} comes back as an error text carrying that object and the scope word
  // is never looked at.
  if (const Value* t = projection.is_object() ? projection.find("cohort_target") : nullptr) {
    if (t->is_string()) {
      target = t->as_string();
    } else if (!t->is_null()) {
      return "cohort target malformed: " + base::json::write_compact(*t);
    }
  }
  return parse_declared(projection, target);
}

DeclaredCohortScope attestation_cohort_scope(const Value& body) {
  const Value* envelope = body.is_object() ? body.find("attestation_envelope") : nullptr;
  std::optional<std::string> target;
  try {
    // A body without an envelope is read as if its envelope were null. When the target cannot be
    // read, its error is returned before the scope word is parsed.
    target = records::cohort_target_of_payload(envelope != nullptr ? *envelope : Value());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return parse_declared(body, target);
}

// A delegation is live from its assertion up to, but not including, the earlier of its expiry and
// its first withdrawal. Asserted at 10, expiring at 50 and withdrawn at 30, it is live at 29 and
// gone at 30. Withdrawals count only if they are among the rows passed in, and a key with two live
// delegations is listed twice.
std::vector<std::string> live_owner_binding_delegators(std::span<const records::Attestation> rows,
                                                       const base::Instant& at) {
  std::vector<std::string> out;
  for (const records::Attestation& r : rows) {
    if (r.attestation_type != "delegates_to") continue;
    if (!records::is_owner_binding_envelope(r.attestation_envelope)) continue;
    if (at < r.asserted_at) continue;
    std::optional<base::Instant> end = r.expires_at;
    for (const records::Attestation& w : rows) {
      if (!withdraws(w, r)) continue;
      // Keeps the earliest end whatever the order of the rows; a delegation without expiry gets
      // its first end from a withdrawal.
      if (!end || w.asserted_at < *end) end = w.asserted_at;
    }
    if (!end || at < *end) out.push_back(r.attesting_key_id);
  }
  return out;
}

// The sender is the attesting key. A key named in on_behalf_of_key_id is carried beside it and
// does not replace it.
ChatMessageRow assemble_chat_row(const records::Attestation& row, const Value& envelope,
                                 ChatContent content) {
  return ChatMessageRow{
      .content = std::move(content),
      .attestation_id = row.attestation_id,
      .sender_key_id = row.attesting_key_id,
      .attesting_key_id = row.attesting_key_id,
      .on_behalf_of_key_id = text_member(envelope, "on_behalf_of_key_id"),
      .references_attestation_id = text_member(envelope, "references_attestation_id"),
      .asserted_at = row.asserted_at,
  };
}

// Returns nullopt for a row that is not a chat message of this room. Once dimension and room
// match, the row is kept even when its content is missing or unreadable, and the content then
// holds the reason as text.
std::optional<ChatMessageRow> chat_message_of_row(const records::Attestation& row,
                                                  std::string_view room) {
  const Value& envelope = row.attestation_envelope;
  if (!envelope.is_object()) return std::nullopt;
  const Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string() || dimension->as_string() != "chat:message:v1")
    return std::nullopt;
  std::optional<std::string> target;
  try {
    target = records::cohort_target_of_payload(envelope);
  } catch (const records::CohortTargetError&) {
    return std::nullopt;
  }
  // A row without a target belongs to no room, so it is dropped even if the room name passed in is
  // empty.
  if (!target || *target != room) return std::nullopt;
  ChatContent content;
  if (const Value* pointer = envelope.find("content"); pointer == nullptr) {
    content = std::string(
        "row carries no `content` pointer \u2014 chat content lives in the group's blob store "
        "(FenraEdge#586)");
  } else if (auto decoded = files::decode_blob_pointer(*pointer);
             auto* refusal = std::get_if<std::string>(&decoded)) {
    content = "row carries an unreadable `content` pointer: " + *refusal;
  } else {
    // Names declared in an if condition stay in scope in its else branches, which is why the
    // decoded value can still be moved out here.
    content = std::move(std::get<files::BlobPointer>(decoded));
  }
  return assemble_chat_row(row, envelope, std::move(content));
}

}  // namespace fenra::edge::replication
