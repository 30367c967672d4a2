/*
 * Converts the wire hash, the hash eviction and the signed replicated record between JSON and C++,
 * and maps replicated record kinds to words and back. Each record is read and written through one
 * `fields` table, so a change to that table moves reading and writing together. The reader
 * overloads work on a reader the caller is already using, while the `_text` ones take a whole
 * document.
 */
#include "fenra/codecs/wire_hash.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::KnownHashEviction;
using records::KnownWireHash;
using records::ReplicatedRecordKind;
using records::SignedReplicatedRecord;

std::string_view replicated_record_kind_word(ReplicatedRecordKind kind) {
  return detail::word_of(kind);
}

// Compares the word exactly, case included, against the `enum_words` table in its order; a word
// found nowhere gives nullopt rather than an exception, so the caller has to handle it.
std::optional<ReplicatedRecordKind> replicated_record_kind_from_word(std::string_view word) {
  for (const auto& w : enum_words<ReplicatedRecordKind>.words)
    if (w.word == word) return w.value;
  return std::nullopt;
}

KnownWireHash read_known_wire_hash(json::Reader& reader) {
  return detail::read_record(reader, fields<KnownWireHash>);
}
KnownWireHash read_known_wire_hash_text(std::string_view text) {
  return detail::read_document(text, fields<KnownWireHash>, false);
}
void write_known_wire_hash(const KnownWireHash& hash, std::string& out) {
  detail::write_record(fields<KnownWireHash>, hash, out);
}
// Delegates to the overload above on a fresh string, so both forms yield the same text.
std::string write_known_wire_hash(const KnownWireHash& hash) {
  std::string out;
  write_known_wire_hash(hash, out);
  return out;
}

KnownHashEviction read_known_hash_eviction(json::Reader& reader) {
  return detail::read_record(reader, fields<KnownHashEviction>);
}
KnownHashEviction read_known_hash_eviction_text(std::string_view text) {
  return detail::read_document(text, fields<KnownHashEviction>, false);
}
void write_known_hash_eviction(const KnownHashEviction& eviction, std::string& out) {
  detail::write_record(fields<KnownHashEviction>, eviction, out);
}
std::string write_known_hash_eviction(const KnownHashEviction& eviction) {
  std::string out;
  write_known_hash_eviction(eviction, out);
  return out;
}

SignedReplicatedRecord read_signed_replicated_record(json::Reader& reader) {
  return detail::read_record(reader, fields<SignedReplicatedRecord>);
}
SignedReplicatedRecord read_signed_replicated_record_text(std::string_view text) {
  return detail::read_document(text, fields<SignedReplicatedRecord>, false);
}
void write_signed_replicated_record(const SignedReplicatedRecord& record, std::string& out) {
  detail::write_record(fields<SignedReplicatedRecord>, record, out);
}
std::string write_signed_replicated_record(const SignedReplicatedRecord& record) {
  std::string out;
  write_signed_replicated_record(record, out);
  return out;
}

}  // namespace fenra::codecs
