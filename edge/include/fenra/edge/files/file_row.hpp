#pragma once

// File rows: the signed federation row that declares a blob to be a file of a room. Authoring
// is a pure computation plus one hybrid signature; nothing here writes to a store, so a failure
// at any step leaves no row behind. Reading a row's fate asks the directory for the rows that
// reference it and blocks on it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::records {
class LocalSigner;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::files {

// Where and how a file's content is stored, as written inside the row that carries it.
struct BlobPointer {
  std::string community_key_id;
  std::string tier;  // "invisible_encrypted", "community_dek" or "plaintext"
  std::string content_sha256;
  std::string content_field = "body";  // "body", "attachment" or "preview"
  std::optional<std::string> media_type;
  std::optional<std::string> stream_id;
  std::optional<std::uint64_t> epoch;
  std::optional<std::string> codec;
  std::optional<std::string> sealed_descriptor;
  std::optional<std::uint64_t> size;
  std::optional<std::string> content_digest;
  std::optional<std::string> placeholder;
  bool operator==(const BlobPointer&) const = default;
};

// The four required members always; each optional one only when set, never as null.
base::json::Value blob_pointer_json(const BlobPointer& pointer);

// The room a file belongs to.
struct ScopeKey {
  enum class Kind : std::uint8_t { Cohort, Self, Family };
  Kind kind = Kind::Self;
  std::string id;

  static ScopeKey cohort(std::string community_key_id) { return {Kind::Cohort, std::move(community_key_id)}; }
  static ScopeKey self(std::string owner_key_id) { return {Kind::Self, std::move(owner_key_id)}; }
  static ScopeKey family(std::string family_key_id) { return {Kind::Family, std::move(family_key_id)}; }

  // "cohort:{id}", "self:{id}" or "family:{id}".
  std::string text() const;
  // The key file ids hash: "cohort:{id}" for a community room, the bare id otherwise.
  std::string room_key() const;
  // The cohort scope word rows of this room kind carry: "community", "self" or "family".
  std::string_view cohort_scope_word() const noexcept;
  // The envelope member naming the room, or none for a self room.
  std::optional<std::string_view> envelope_member() const noexcept;

  bool operator==(const ScopeKey&) const = default;
};

// Carries the fixed texts of file-row authoring and reading.
class FileRowError : public base::Error {
 public:
  using base::Error::Error;
};

struct FileRowInput {
  BlobPointer content;
  ScopeKey room;
  std::optional<std::string> filename;
  std::optional<base::Instant> renamed_at;
  std::optional<base::json::Value> stream_sth;  // the tree-head claim, when the publisher has one
  // The author's federation key id when the signer was loaded under a local alias of its own;
  // none: the signer's key id.
  std::optional<std::string> author_key_id;
};

// The signed, local-tier row of `input` authored by `signer` at `now` (cut to milliseconds).
// Throws FileRowError ("canonicalize: jcs (rfc 8785): {}") or the hybrid signer's error (a
// signer without its ML-DSA-65 half yields no row).
records::Attestation author_file_row(const FileRowInput& input, const records::LocalSigner& signer,
                                     base::Instant now);

// "file-" followed by the first 32 hex digits of the file id hash over the room key, the
// author, the authoring instant and the canonical pre-binding envelope.
std::string file_row_id(const ScopeKey& room, std::string_view author_key_id,
                        base::Instant asserted_at, const base::json::Value& unbound_envelope);

enum class FileFate : std::uint8_t { Stands, Withdrawn, Recanted, Superseded };
std::string_view file_fate_word(FileFate fate) noexcept;  // "stands", "withdrawn", ...

// Whether `row` still stands: withdraws outranks recants, which outranks supersedes. Only rows
// of the file's own author, or withdrawals that carry their admission rule, count. Throws
// FileRowError "composers of {id}: {directory error}".
FileFate file_row_fate(const federation::FederationDirectory& directory,
                       const records::Attestation& row);

// The pointer a JSON object describes, or the reader's message of why it is not one ("missing
// field `tier`", "field `epoch`: expected an unsigned 64-bit integer, found -1", ...): the four
// required members must be texts, each optional member of its type when present and not null.
std::variant<BlobPointer, std::string> decode_blob_pointer(const base::json::Value& value);
// decode_blob_pointer without the message.
std::optional<BlobPointer> read_blob_pointer(const base::json::Value& value);

// An attestation read as a file row.
struct FileRow {
  BlobPointer content;
  std::string attestation_id;
  std::string author_key_id;
  std::optional<std::string> filename;
  std::optional<std::string> format;  // the pointer's media type
  std::optional<std::string> codec;
  base::Instant asserted_at;
  // The envelope's members of these names when they are texts.
  std::optional<std::string> on_behalf_of_key_id;
  std::optional<std::string> references_attestation_id;
  bool operator==(const FileRow&) const = default;
};

// Who stands behind a file whose descriptor is in the clear.
struct FileRowAttribution {
  std::optional<std::string> references_attestation_id;
  std::optional<std::string> author_key_id;
  std::string on_behalf_of_key_id;
  bool operator==(const FileRowAttribution&) const = default;
};
// The row's reference, author and principal when its pointer carries no sealed descriptor and
// it names the principal a device wrote for; none otherwise.
std::optional<FileRowAttribution> file_row_attribution(const FileRow& file);

// The blob key of a file row, borrowed from its envelope: the pointer's `stream_id` when it is
// a text, else its `content_sha256` when that is 64 lower-case hex digits. None for a row that
// is not a "file:v1" row with an object `content`, or whose pointer names neither.
std::optional<std::string_view> file_blob_key(const records::Attestation& row);

// The row as a file row: a JSON-object envelope of dimension "file:v1" whose `content` is a
// pointer. None otherwise.
std::optional<FileRow> parse_file_row(const records::Attestation& row);

// The row as a file of `room`. The publish step authors every file row in its author's own
// cohort ("self") and names a family or community room only in the signed envelope, while a
// row widened into a room carries the room's own cohort: so a family or community file is a
// row of cohort "self" or of the room kind's word whose envelope member (family_key_id or
// community_key_id) is the room id, and a self-room file is a row of cohort "self" that names
// no family or community and whose pointer's community key id is the room id.
std::optional<FileRow> file_of_room(const records::Attestation& row, const ScopeKey& room);

struct RoomFile {
  FileRow file;
  FileFate fate = FileFate::Stands;
  bool operator==(const RoomFile&) const = default;
};

// The stored file row `attestation_id` with its fate, or none when the directory holds no such
// row or the row is not a file row. Throws FileRowError "file {id}: {cause}" for a failed read
// and the fate's errors.
std::optional<RoomFile> lookup_file_row(const federation::FederationDirectory& directory,
                                        std::string_view attestation_id);

// Up to `limit` files of `room` as `caller_key_id` may read them, each with its fate: every
// fate is listed, not only standing files. Pages of at most 256 rows, at most 64 pages. Blocks
// on the directory. Throws FileRowError "{room text}: {cause}" when a page or a fate fails.
std::vector<RoomFile> list_room_files(const federation::FederationDirectory& directory,
                                      const ScopeKey& room, std::string_view caller_key_id,
                                      std::size_t limit);

// Which files of a room a page answers: those not withdrawn, or only the withdrawn ones.
enum class RoomFileMode : std::uint8_t { Live, Withdrawn };

struct RoomFilePage {
  std::vector<RoomFile> files;  // newest first: asserted_at, then attestation id, descending
  // Where the next page starts; none when the directory reported no further rows.
  std::optional<records::AttestationCursor> next_cursor;
};

// Up to `limit` files of `room` in `mode`, strictly after `after`, as `caller_key_id` may read
// them. Reads batches of at most 256 rows, at most 64 per call, and asks each batch only for
// the rows still missing, so a page never stops inside a batch. Blocks on the directory.
// Throws FileRowError "{room text}: {cause}" when a batch or a fate fails.
RoomFilePage list_room_file_page(const federation::FederationDirectory& directory,
                                 const ScopeKey& room, std::string_view caller_key_id,
                                 const std::optional<records::AttestationCursor>& after,
                                 std::size_t limit, RoomFileMode mode);

}  // namespace fenra::edge::files
