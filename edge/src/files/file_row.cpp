/*
 * Builds, signs, reads and lists file rows: attestations whose envelope points at a stored blob
 * and places it in a room. Authoring goes from a FileRowInput to an envelope, then to an id hashed
 * from that envelope, and last to a hybrid signature over the bound form. Reading runs the other
 * way: parse_file_row decodes the envelope, file_of_room decides whether the row belongs to a
 * given room, and file_row_fate asks the directory which later rows retire it. ScopeKey ties both
 * sides together, since the envelope member it names when writing is the one checked when listing.
 * Directory failures surface as FileRowError, while rows that are not files are dropped quietly.
 */
#include "fenra/edge/files/file_row.hpp"

#include "files/signed_row.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/scores.hpp"

namespace fenra::edge::files {
namespace {

namespace json = base::json;
using detail::add_evidence_ref;
using detail::bytes_of;
using detail::sha256_hex;

// Serves as the envelope's dimension, the start of the id preimage, the first argument to
// hybrid_sign and the listing filter. Changing it gives new rows different ids and makes the
// readers below refuse rows that carry the old value.
constexpr std::string_view kDimension = "file:v1";

std::string canonical(const json::Value& value) {
  return detail::canonical<FileRowError>(value, "canonicalize: ");
}

}  // namespace

// Unset optional members are left out rather than written as null. The result becomes part of the
// bytes hashed by file_row_id, so writing a null, or renaming a member, would change the id of an
// otherwise identical file.
json::Value blob_pointer_json(const BlobPointer& p) {
  json::Object out;
  out.push_back("community_key_id", json::Value(p.community_key_id));
  out.push_back("tier", json::Value(p.tier));
  out.push_back("content_sha256", json::Value(p.content_sha256));
  out.push_back("content_field", json::Value(p.content_field));
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (v) out.push_back(name, json::Value(*v));
  };
  auto count = [&](const char* name, const std::optional<std::uint64_t>& v) {
    if (v) out.push_back(name, json::Value(*v));
  };
  text("media_type", p.media_type);
  text("stream_id", p.stream_id);
  count("epoch", p.epoch);
  text("codec", p.codec);
  text("sealed_descriptor", p.sealed_descriptor);
  count("size", p.size);
  text("content_digest", p.content_digest);
  text("placeholder", p.placeholder);
  return json::Value(std::move(out));
}

// Prefixes every kind, unlike room_key, and is used in this code to label errors.
std::string ScopeKey::text() const {
  switch (kind) {
    case Kind::Cohort: return "cohort:" + id;
    case Kind::Self: return "self:" + id;
    case Kind::Family: return "family:" + id;
  }
  return id;
}

// Only a cohort gets a prefix: id "abc" gives "cohort:abc" for a cohort but plain "abc" for a self
// or family room. The result goes into the file id, so it cannot be swapped for text() without
// changing ids. A family and a self room sharing an id still hash differently, because the family
// envelope also carries family_key_id.
std::string ScopeKey::room_key() const { return kind == Kind::Cohort ? "cohort:" + id : id; }

// The word compared with a row's cohort_scope. A cohort is spelled "community" here, not "cohort"
// as in text().
std::string_view ScopeKey::cohort_scope_word() const noexcept {
  switch (kind) {
    case Kind::Cohort: return "community";
    case Kind::Self: return "self";
    case Kind::Family: return "family";
  }
  return "self";
}

// Names the envelope member that holds the room's id. An empty result marks a self room, and
// author_file_row, file_of_room and room_page all branch on that.
std::optional<std::string_view> ScopeKey::envelope_member() const noexcept {
  switch (kind) {
    case Kind::Cohort: return "community_key_id";
    case Kind::Family: return "family_key_id";
    case Kind::Self: return std::nullopt;
  }
  return std::nullopt;
}

// Hashes dimension, room key, author, millisecond time and canonical envelope, joined in that
// order without separators, and keeps the first 32 hex digits after "file-", 37 characters in all.
// The envelope must be the one from before bind_self_row, because that step takes this id as
// input. Equal inputs give the same id again.
std::string file_row_id(const ScopeKey& room, std::string_view author_key_id,
                        base::Instant asserted_at, const json::Value& unbound_envelope) {
  std::string preimage(kDimension);
  preimage += room.room_key();
  preimage += author_key_id;
  preimage += federation::format_rfc3339_millis(asserted_at);
  preimage += canonical(unbound_envelope);
  return "file-" + sha256_hex(preimage).substr(0, 32);
}

records::Attestation author_file_row(const FileRowInput& input, const records::LocalSigner& signer,
                                     base::Instant now) {
  // Truncated once, up front, so the hashed time, the bound time and the row's own time are the
  // same instant.
  const base::Instant at = federation::truncate_to_millis(now);
  // An explicit author replaces only the key id recorded in the row and hashed into its id; the
  // signature below is still made with the given signer.
  const std::string author = input.author_key_id.value_or(signer.key_id());

  json::Object envelope;
  envelope.push_back("dimension", json::Value(kDimension));
  envelope.push_back("content", blob_pointer_json(input.content));
  // A self room adds no member of its own. file_of_room then compares the room id with
  // content.community_key_id, so a self file is listed only when its pointer carries that id.
  if (const auto member = input.room.envelope_member()) {
    envelope.push_back(std::string(*member), json::Value(input.room.id));
  }
  // A sealed file keeps its name only inside its sealed descriptor.
  if (input.filename && !input.content.sealed_descriptor) {
    envelope.push_back("filename", json::Value(*input.filename));
  }
  if (input.renamed_at) {
    envelope.push_back("renamed_at", json::Value(federation::format_rfc3339_millis(
                                         federation::truncate_to_millis(*input.renamed_at))));
  }
  if (input.stream_sth) envelope.push_back("stream_sth", *input.stream_sth);
  add_evidence_ref(envelope, input.content.content_sha256);

  json::Value unbound(envelope);
  // Must run before bind_self_row, which changes this same envelope in place.
  const std::string id = file_row_id(input.room, author, at, unbound);

  // From here on the variable named unbound holds the bound envelope.
  detail::bind_self_row(unbound.as_object(), id, author, federation::format_rfc3339_millis(at));

  // Canonicalized again after binding, so the signed bytes match the envelope stored in the row
  // rather than the earlier form hashed for the id.
  const std::string payload = canonical(unbound);
  const HybridSignatureTexts signature = hybrid_sign(kDimension, signer, bytes_of(payload));

  return detail::self_scores_row(id, author, at, std::move(unbound), payload,
                                  signature.classical, signature.pqc);
}

std::string_view file_fate_word(FileFate fate) noexcept {
  switch (fate) {
    case FileFate::Stands: return "stands";
    case FileFate::Withdrawn: return "withdrawn";
    case FileFate::Recanted: return "recanted";
    case FileFate::Superseded: return "superseded";
  }
  return "stands";
}

// Derives the fate from the rows that point at this one; nothing on the row itself is changed or
// consulted for a status. A directory failure throws instead of counting as no references, so a
// file is not reported as standing when the lookup failed.
FileFate file_row_fate(const federation::FederationDirectory& directory,
                       const records::Attestation& row) {
  std::vector<records::Attestation> referencing;
  try {
    referencing = directory.list_attestations_referencing(row.attestation_id);
  } catch (const std::exception& e) {
    throw FileRowError("composers of " + row.attestation_id + ": " + e.what());
  }
  bool withdrawn = false;
  bool recanted = false;
  bool superseded = false;
  for (const records::Attestation& other : referencing) {
    const json::Value& envelope = other.attestation_envelope;
    if (!envelope.is_object()) continue;
    // The directory's answer is checked against each envelope, so a row counts only if its own
    // references_attestation_id is exactly this id.
    const json::Value* reference = envelope.as_object().find("references_attestation_id");
    if (reference == nullptr || !reference->is_string() ||
        reference->as_string() != row.attestation_id) {
      continue;
    }
    // Another key may only retire the file through an admitted withdrawal.
    if (other.attesting_key_id != row.attesting_key_id && !other.withdraws_admission_rule) {
      continue;
    }
    // The flags accumulate over all referencing rows with no early exit, which makes the outcome
    // independent of the order the directory returns them in.
    withdrawn = withdrawn || other.attestation_type == "withdraws";
    recanted = recanted || other.attestation_type == "recants";
    superseded = superseded || other.attestation_type == "supersedes";
  }
  // Withdrawal outranks recanting, which outranks superseding. A file with both a "supersedes" and
  // a "withdraws" row is therefore Withdrawn.
  if (withdrawn) return FileFate::Withdrawn;
  if (recanted) return FileFate::Recanted;
  if (superseded) return FileFate::Superseded;
  return FileFate::Stands;
}

namespace {

// Treats a missing member and one of another type alike, returning null for both. The pointer
// refers into the object, so it must not outlive it.
const std::string* text_member(const json::Object& object, std::string_view name) {
  const json::Value* value = object.find(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

std::string_view json_kind(const json::Value& value) {
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  if (value.is_string()) return "a string";
  if (value.is_number()) return "a number";
  if (value.is_bool()) return "a boolean";
  return "null";
}

std::string wrong_type(std::string_view name, std::string_view expected, std::string_view found) {
  return "field `" + std::string(name) + "`: expected " + std::string(expected) + ", found " +
         std::string(found);
}

// Each reader answers why the member does not read, or nothing when it does. An optional member
// that is absent or null stays unset.
std::optional<std::string> read_text(const json::Object& object, std::string_view name,
                                     std::string& out) {
  const json::Value* value = object.find(name);
  if (value == nullptr) return "missing field `" + std::string(name) + "`";
  if (!value->is_string()) return wrong_type(name, "a string", json_kind(*value));
  out = value->as_string();
  return std::nullopt;
}

// Unlike read_text, absence and null are accepted, but a value of another type is still refused
// rather than treated as unset.
std::optional<std::string> read_optional_text(const json::Object& object, std::string_view name,
                                              std::optional<std::string>& out) {
  const json::Value* value = object.find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return wrong_type(name, "a string", json_kind(*value));
  out = value->as_string();
  return std::nullopt;
}

std::optional<std::string> read_optional_count(const json::Object& object, std::string_view name,
                                               std::optional<std::uint64_t>& out) {
  const json::Value* value = object.find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  constexpr std::string_view kExpected = "an unsigned 64-bit integer";
  if (!value->is_number()) return wrong_type(name, kExpected, json_kind(*value));
  // Parses the number's own text, with no detour through floating point, so large values keep
  // every digit.
  const std::string& text = value->as_number().text;
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // Both checks are needed. "18446744073709551616" is one past the 64-bit maximum and sets the
  // error, as does "-1", while "1.5" and "1e3" parse a leading 1 and are caught only because text
  // is left over.
  if (error != std::errc() || end != text.data() + text.size())
    return wrong_type(name, kExpected, text);
  out = count;
  return std::nullopt;
}

// Uppercase digits are refused, so one hash has a single accepted spelling and can be compared as
// plain text.
bool is_lower_hex_sha256(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Returns either the pointer or the reason it does not read. Members not listed here are ignored,
// and content_sha256 is only required to be a string; its form is checked in file_blob_key.
std::variant<BlobPointer, std::string> decode_blob_pointer(const json::Value& value) {
  if (!value.is_object())
    return "expected a blob pointer object, found " + std::string(json_kind(value));
  const json::Object& object = value.as_object();
  BlobPointer p;
  // A braced list is evaluated left to right, so every reader has run before the loop starts and
  // the first refusal in list order is reported. An object with a numeric tier and no
  // community_key_id answers that community_key_id is missing. The partly filled pointer is then
  // discarded.
  for (const std::optional<std::string>& refusal :
       {read_text(object, "community_key_id", p.community_key_id),
        read_text(object, "tier", p.tier), read_text(object, "content_sha256", p.content_sha256),
        read_text(object, "content_field", p.content_field),
        read_optional_text(object, "media_type", p.media_type),
        read_optional_text(object, "stream_id", p.stream_id),
        read_optional_count(object, "epoch", p.epoch),
        read_optional_text(object, "codec", p.codec),
        read_optional_text(object, "sealed_descriptor", p.sealed_descriptor),
        read_optional_count(object, "size", p.size),
        read_optional_text(object, "content_digest", p.content_digest),
        read_optional_text(object, "placeholder", p.placeholder)}) {
    if (refusal) return *refusal;
  }
  return p;
}

// For callers that need only success or failure; the reason for a refusal is dropped.
std::optional<BlobPointer> read_blob_pointer(const json::Value& value) {
  std::variant<BlobPointer, std::string> decoded = decode_blob_pointer(value);
  if (auto* pointer = std::get_if<BlobPointer>(&decoded)) return std::move(*pointer);
  return std::nullopt;
}

// A sealed file yields no attribution even when a principal is named, and an unsealed one yields
// it only when a principal is present.
std::optional<FileRowAttribution> file_row_attribution(const FileRow& file) {
  if (file.content.sealed_descriptor || !file.on_behalf_of_key_id) return std::nullopt;
  return FileRowAttribution{file.references_attestation_id, file.author_key_id,
                            *file.on_behalf_of_key_id};
}

// A stream id wins over the content hash, and the hash counts only in lowercase hex form. The
// pointer is not fully decoded, so a row that parse_file_row refuses can still yield a key. The
// returned view refers into the row's envelope, so the row must outlive it.
std::optional<std::string_view> file_blob_key(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const json::Object& envelope = row.attestation_envelope.as_object();
  const std::string* dimension = text_member(envelope, "dimension");
  if (dimension == nullptr || *dimension != kDimension) return std::nullopt;
  const json::Value* content = envelope.find("content");
  if (content == nullptr || !content->is_object()) return std::nullopt;
  const json::Object& pointer = content->as_object();
  if (const std::string* stream = text_member(pointer, "stream_id")) return *stream;
  const std::string* sha = text_member(pointer, "content_sha256");
  if (sha != nullptr && is_lower_hex_sha256(*sha)) return *sha;
  return std::nullopt;
}

// The dimension and a readable pointer are mandatory, whereas a filename, principal or reference
// of the wrong type is simply left unset. The author comes from the row's attesting key, not from
// the envelope.
std::optional<FileRow> parse_file_row(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const json::Object& envelope = row.attestation_envelope.as_object();
  const std::string* dimension = text_member(envelope, "dimension");
  if (dimension == nullptr || *dimension != kDimension) return std::nullopt;
  const json::Value* content = envelope.find("content");
  if (content == nullptr) return std::nullopt;
  std::optional<BlobPointer> pointer = read_blob_pointer(*content);
  if (!pointer) return std::nullopt;
  FileRow file;
  file.content = std::move(*pointer);
  file.attestation_id = row.attestation_id;
  file.author_key_id = row.attesting_key_id;
  if (const std::string* name = text_member(envelope, "filename")) file.filename = *name;
  if (const std::string* principal = text_member(envelope, "on_behalf_of_key_id"))
    file.on_behalf_of_key_id = *principal;
  if (const std::string* reference = text_member(envelope, "references_attestation_id"))
    file.references_attestation_id = *reference;
  file.format = file.content.media_type;
  file.codec = file.content.codec;
  file.asserted_at = row.asserted_at;
  return file;
}

std::optional<FileRow> file_of_room(const records::Attestation& row, const ScopeKey& room) {
  const std::optional<std::string_view> member = room.envelope_member();
  // A family room accepts the scopes "family" and "self", a community room "community" and "self",
  // and a self room only "self".
  if (row.cohort_scope != room.cohort_scope_word() && (!member || row.cohort_scope != "self")) {
    return std::nullopt;
  }
  std::optional<FileRow> file = parse_file_row(row);
  if (!file) return std::nullopt;
  // No object check is needed here, since parse_file_row has already refused any other envelope.
  const json::Object& envelope = row.attestation_envelope.as_object();
  if (!member) {
    // A self-room file names no other room: a family or community file never lists as self.
    for (const ScopeKey other : {ScopeKey::family({}), ScopeKey::cohort({})}) {
      // Presence alone disqualifies the row, whatever the member's value or type, null included.
      if (envelope.find(*other.envelope_member()) != nullptr) return std::nullopt;
    }
  }
  const std::string* id = member ? text_member(envelope, *member) : &file->content.community_key_id;
  if (id == nullptr || *id != room.id) return std::nullopt;
  return file;
}

// An empty result means there is no such row or it is not a file; a failed read throws. The fate
// is reported rather than filtered on, and no room is checked, so a caller that cares about either
// must test it.
std::optional<RoomFile> lookup_file_row(const federation::FederationDirectory& directory,
                                        std::string_view attestation_id) {
  std::optional<records::Attestation> row;
  try {
    row = directory.get_attestation(attestation_id);
  } catch (const std::exception& e) {
    throw FileRowError("file " + std::string(attestation_id) + ": " + e.what());
  }
  if (!row) return std::nullopt;
  std::optional<FileRow> file = parse_file_row(*row);
  if (!file) return std::nullopt;
  return RoomFile{std::move(*file), file_row_fate(directory, *row)};
}

namespace {

// One page of `room`'s files strictly after `after`: of `mode`, or of every fate when none.
RoomFilePage room_page(const federation::FederationDirectory& directory, const ScopeKey& room,
                       std::string_view caller_key_id,
                       const std::optional<records::AttestationCursor>& after, std::size_t limit,
                       std::optional<RoomFileMode> mode) {
  constexpr std::size_t kPageRows = 256;
  // Caps one call at 64 batches of up to 256 rows, 16384 in total, so a room whose files are
  // sparse among the rows read cannot keep the loop running indefinitely.
  constexpr int kMaxPages = 64;
  records::AttestationFilter filter;
  filter.dimension_exact = std::string(kDimension);
  // A self room reads its own cohort; a family or community room reads every cohort, as its
  // files may carry the author's "self" or the room's word (file_of_room decides).
  if (!room.envelope_member()) filter.cohort_scope = std::string(room.cohort_scope_word());
  // The directory's own read leaves withdrawn rows out; the withdrawn mode asks for them.
  if (mode == RoomFileMode::Withdrawn)
    filter.lifecycle = records::LifecycleFilter::IncludeWithdrawn;

  RoomFilePage page;
  std::optional<records::AttestationCursor> cursor = after;
  for (int batch = 0; batch < kMaxPages && page.files.size() < limit; ++batch) {
    // Only the rows still missing are asked for, so the page never ends inside a batch and
    // the directory's cursor is where the next page starts.
    const std::size_t ask = std::min(limit - page.files.size(), kPageRows);
    records::ScoresPage rows;
    try {
      rows = directory.list_scores(filter, cursor, static_cast<std::int64_t>(ask), caller_key_id);
    } catch (const std::exception& e) {
      throw FileRowError(room.text() + ": " + e.what());
    }
    for (const records::Attestation& row : rows.items) {
      std::optional<FileRow> file = file_of_room(row, room);
      if (!file) continue;
      FileFate fate{};
      try {
        fate = file_row_fate(directory, row);
      } catch (const FileRowError& e) {
        // Adds the room in front of the message, which already names the file whose references
        // could not be read.
        throw FileRowError(room.text() + ": " + e.what());
      }
      // Withdrawn mode keeps only withdrawn files, and any other mode keeps the rest, recanted and
      // superseded ones included. Without a mode nothing is skipped here.
      if (mode && (fate == FileFate::Withdrawn) != (*mode == RoomFileMode::Withdrawn)) continue;
      page.files.push_back({std::move(*file), fate});
    }
    cursor = std::move(rows.next_cursor);
    if (!cursor) break;
  }
  // Still set when the limit was reached or the batch cap ran out with rows remaining, so a short
  // or even empty page can have a successor. Callers should continue until the cursor is absent,
  // not until a page comes back short. A limit of zero reads nothing and hands back the cursor it
  // was given.
  page.next_cursor = std::move(cursor);
  return page;
}

}  // namespace

RoomFilePage list_room_file_page(const federation::FederationDirectory& directory,
                                 const ScopeKey& room, std::string_view caller_key_id,
                                 const std::optional<records::AttestationCursor>& after,
                                 std::size_t limit, RoomFileMode mode) {
  return room_page(directory, room, caller_key_id, after, limit, mode);
}

// Starts from the beginning and drops the cursor, so it yields at most one page;
// list_room_file_page is the way to continue further.
std::vector<RoomFile> list_room_files(const federation::FederationDirectory& directory,
                                      const ScopeKey& room, std::string_view caller_key_id,
                                      std::size_t limit) {
  return room_page(directory, room, caller_key_id, std::nullopt, limit, std::nullopt).files;
}

}  // namespace fenra::edge::files
