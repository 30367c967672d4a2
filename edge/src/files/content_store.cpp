// The group content store over the engine's blob side: the scoped writes, the chunk appends
// and stream seal, the viewer reads and the descriptor seal under a blob's own key.

#include "fenra/edge/files/content_store.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <variant>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/engine/announcing_signer.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/at_rest/write_door.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob/blob_custody.hpp"
#include "fenra/federation/blob/scoped_append.hpp"
#include "fenra/federation/blob/stream_seal.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/minting.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/sealed_read/chunk_dag_read.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::edge::files {

namespace log = base::log;

namespace {

namespace json = base::json;
using federation::BlobError;
using federation::BlobHash;
using federation::CryptoTier;

constexpr std::string_view kStoreTarget = "fenra_edge::group_content::persist_store";
// The length is spelled out because a view built from the bare literal would stop at the zero
// byte: 22 characters plus that byte make 23. The label starts the associated data, so changing it
// stops content sealed earlier from opening.
constexpr std::string_view kAadLabel{"fenra.edge.blob.aad.v1\0", 23};

void put_length(std::vector<std::uint8_t>& out, std::size_t n) {
  // A length beyond 32 bits is pinned to the largest value instead of wrapping to a small one.
  const std::uint32_t v = n >= 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(n);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length prefix keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" would
// otherwise give the same bytes.
void put_field(std::vector<std::uint8_t>& out, std::string_view text) {
  put_length(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// RFC 3339 in UTC with exactly three fraction digits, the instant cut to milliseconds.
std::string millisecond_text(base::Instant at) {
  // The whole second is formatted alone, then its final Z is cut off and put back after the
  // fraction.
  const std::string whole = base::format_rfc3339(base::Instant{at.seconds, 0});
  const std::uint32_t millis = at.nanos / 1'000'000;
  // Adding 1000 and dropping the first digit keeps the leading zeros: 45,900,000 nanoseconds give
  // 45, then 1045, then "045".
  std::string fraction = std::to_string(1000 + millis).substr(1);
  return whole.substr(0, whole.size() - 1) + "." + fraction + "Z";
}

std::string hex32(const BlobHash& sha) { return base::hex_encode(sha); }

// `text` after `marker` up to `end` (or the end), empty when the marker is absent.
std::string between(std::string_view text, std::string_view marker, std::string_view end) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + marker.size();
  const std::size_t to = end.empty() ? std::string_view::npos : text.find(end, from);
  return std::string(
      text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

// The pointer's address, or Substrate with the checker's text.
BlobHash check_pointer_sha(const BlobPointer& pointer) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::hex_decode(pointer.content_sha256);
  } catch (const base::Error& error) {
    throw GroupContentError::substrate(std::string("pointer sha is not hex: ") + error.what());
  }
  // Checked before the copy, which would otherwise run past the fixed array or leave part of it
  // zero. The pointer therefore needs exactly 64 hex digits.
  if (bytes.size() != 32) throw GroupContentError::substrate("pointer sha is not 32 bytes");
  BlobHash sha{};
  std::copy(bytes.begin(), bytes.end(), sha.begin());
  return sha;
}

CryptoTier tier_of_pointer(const BlobPointer& pointer) {
  // A tier word the parser does not know counts as plaintext in this store.
  return federation::parse_crypto_tier(pointer.tier).value_or(CryptoTier::Plaintext);
}

std::optional<ContentField> field_of_pointer(const BlobPointer& pointer) {
  // Empty for an unknown word; the methods that rebuild associated data then use Body.
  return content_field_of_word(pointer.content_field);
}

// The store's viewer side over one set of parts, for one operation.
class SealedView {
 public:
  explicit SealedView(const ContentStoreParts& parts)
      : parts_(parts),
        audience_(*parts.directory),
        cascade_(*parts.storage, *parts.directory, audience_) {}
  // What this returns works over the view's own members, so the view has to stay alive for as long
  // as the result is in use.
  federation::sealed_read::SealedStore sealed() const {
    return {*parts_.storage, *parts_.directory, audience_, cascade_};
  }

 private:
  // Held by reference, so the parts must outlive the view.
  const ContentStoreParts& parts_;
  federation::audience::DirectoryAudience audience_;
  // Declared after audience_ because it is built from it, and members are constructed in
  // declaration order.
  federation::at_rest::StoreViewerCascade cascade_;
};

// Runs `step`, turning an engine error into the store's with `context`.
template <typename Step>
auto engine_step(std::string_view context, Step&& step) -> decltype(step()) {
  // The handlers are tried in order. An error that is already the store's own passes unchanged, so
  // nested steps do not wrap it twice; a BlobError keeps its kind through of_blob; another
  // base::Error becomes Substrate. The context is used for BlobErrors only, and exceptions outside
  // these types pass through.
  try {
    return step();
  } catch (const GroupContentError&) {
    throw;
  } catch (const BlobError& error) {
    throw GroupContentError::of_blob(error, context);
  } catch (const base::Error& error) {
    throw GroupContentError::substrate(error.what());
  }
}

// A pointer that names a chunk DAG reads only a row that is the DAG. A pull adopts the
// manifest before its chunks and promotes the row once every chunk is held; until then the
// row's bytes are the manifest's, never the file's, so it reads as not held yet (which a
// reader may wait on) rather than as a file of the manifest's bytes.
void require_dag_row(const ContentStoreParts& parts, const BlobPointer& pointer,
                     const BlobHash& sha) {
  if (!pointer.stream_id) return;
  const std::optional<federation::BlobHead> head = parts.storage->blob_head(sha);
  // A row with no head is let through here, and the read that follows has to answer for it. Only a
  // row that exists in another storage form is turned into "not held".
  if (head && head->storage_kind != "chunk_dag") throw BlobError::not_held(sha);
}

// Runs the optional hook and marks its failures with one fixed prefix, so a log reader can tell
// them from failures of the read or write that follows. Without a hook there is nothing to do.
void resolve_sentinel(const ContentStoreParts& parts) {
  if (!parts.resolve_minter_sentinel) return;
  try {
    parts.resolve_minter_sentinel();
  } catch (const BlobError& error) {
    // A failure that already carries the prefix is passed on as it is, or the prefix would appear
    // twice.
    if (error.kind() == BlobError::Kind::Backend &&
        error.detail().starts_with("V145 minter sentinel (#848): ")) {
      throw;
    }
    throw BlobError::backend(std::string("V145 minter sentinel (#848): ") + error.what());
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("V145 minter sentinel (#848): ") + error.what());
  }
}

void emit(const ContentStoreParts& parts, const federation::key_grants::KeyGrantAxis& axis) {
  if (parts.emit_key_grant_set) parts.emit_key_grant_set(axis);
}

// Gives nothing both when no source is set and when the source fails. Sealing can then go on with
// the requested keys; rename needs the node's key and asks the source itself, so that it can
// report the cause.
std::optional<std::string> derived_node_key_id(const ContentStoreParts& parts) {
  if (!parts.node_key_id) return std::nullopt;
  try {
    return parts.node_key_id();
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// Seals a description under the key of the blob it describes, obtained through key_id, and returns
// the envelope as base64. It throws when that key cannot be obtained, which is how
// seal_description finds out that a candidate does not work.
std::string seal_descriptor_envelope(const ContentStoreParts& parts, const BlobHash& sha,
                                     std::string_view key_id, std::string_view plaintext) {
  SealedView view(parts);
  const federation::at_rest::Dek dek =
      federation::at_rest::descriptor_dek_for_blob(view.sealed(), sha, key_id);
  // Built from the blob's address, so an envelope moved to another blob's pointer fails to open
  // there.
  const federation::BlobBytes aad = federation::at_rest::sealed_descriptor_aad(sha);
  // The limit on the plaintext is 36 bytes below the cap, since open_descriptor applies the full
  // cap to the decoded envelope, which is larger than its plaintext.
  if (plaintext.size() > kSealedDescriptorCap - 36) {
    throw BlobError::invalid_argument("descriptor plaintext is " +
                                      std::to_string(plaintext.size()) + " bytes, over the " +
                                      std::to_string(kSealedDescriptorCap - 36) + "-byte cap");
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  const federation::at_rest::AtRestEnvelope envelope = federation::at_rest::aes_gcm_seal(
      federation::at_rest::DekView(dek.data(), 32), federation::at_rest::ByteView(aad),
      federation::at_rest::ByteView(bytes, plaintext.size()));
  return base::base64_encode(federation::at_rest::encode_at_rest_envelope(envelope));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// Fills the descriptor members of `pointer` for content at `tier` addressed `sha`.
void seal_description(const ContentStoreParts& parts, const SealRequest& request, CryptoTier tier,
                      const std::array<std::uint8_t, 32>& plaintext_sha, const BlobHash& sha,
                      bool granted_any, BlobPointer& pointer) {
  // In the plaintext tier the format and codec go onto the pointer in clear. The description's
  // name is not copied, which is why rename has nothing to change there.
  if (tier == CryptoTier::Plaintext) {
    if (request.description) {
      pointer.media_type = request.description->format;
      pointer.codec = request.description->codec;
    }
    return;
  }
  // The pointer's address covers the stored bytes, which are encrypted in this tier, so the hash
  // of the plaintext is recorded separately. This happens even without a description or a grant.
  pointer.content_digest = base::hex_encode(plaintext_sha);
  if (!request.description) return;
  // Content granted to no one opens for no one, its descriptor included: the caller refuses it
  // as readable by nobody, which is the truth, rather than as a descriptor that found no key.
  if (!granted_any) return;
  const std::string plaintext = sealed_description_json(*request.description);
  std::vector<std::string> candidates;
  // The node's own key is tried first. Requested keys follow in their given order, with duplicates
  // dropped so that no key is tried twice.
  if (std::optional<std::string> own = derived_node_key_id(parts)) candidates.push_back(*own);
  for (const std::string& key_id : request.descriptor_key_ids) {
    if (std::find(candidates.begin(), candidates.end(), key_id) == candidates.end()) {
      candidates.push_back(key_id);
    }
  }
  std::string last = "no candidate";
  for (const std::string& key_id : candidates) {
    try {
      // The first candidate that works ends the search. A failure only moves on to the next, and
      // its text survives in "last" for the final message.
      pointer.sealed_descriptor = seal_descriptor_envelope(parts, sha, key_id, plaintext);
      return;
    } catch (const base::Error& error) {
      last = key_id + ": " + error.what();
      log::debug(kStoreTarget, "descriptor seal candidate refused",
                 {{"key_id", key_id}, {"error", error.what()}});
    }
  }
  // The content is already stored at this point, and the message says so first. The seal fails
  // rather than putting the description on the pointer in clear.
  throw GroupContentError::substrate(
      "sealed " + hex32(sha) +
      " but could not seal its descriptor: no key this node unwraps for opens the blob's DEK "
      "(tried " +
      quoted_list(candidates) + "; last: " + last +
      ") \u2014 VR 3.3.13 forbids the clear fallback");
}

// Reads until `out` is full or the stream ends; interrupted reads are retried.
std::size_t fill(ContentReader& reader, std::span<std::uint8_t> out, std::uint64_t done) {
  // A result shorter than the buffer means the stream has ended, even when the reader hands out
  // small pieces. seal_streamed relies on this for full chunks up to the last one.
  std::size_t filled = 0;
  while (filled < out.size()) {
    std::size_t n = 0;
    try {
      // The interrupted case has its own handler ahead of the general one, so it retries at the
      // same position and loses no bytes.
      n = reader.read(out.subspan(filled));
    } catch (const ReadInterrupted&) {
      continue;
    } catch (const std::exception& error) {
      // The count covers finished fills only: a failure ten bytes into the third chunk reports the
      // size of the first two.
      throw GroupContentError::read_failed(done, error.what());
    }
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

void evict_refused_chunks(const ContentStoreParts& parts, const std::vector<BlobHash>& written,
                          const std::string& stream_id, CryptoTier tier) {
  if (written.empty()) return;
  // A content-addressed chunk may be the same row that another file uses, since equal bytes give
  // an equal address. Deleting it here could take it away from that file, so plaintext chunks are
  // left in place.
  if (tier == CryptoTier::Plaintext) {
    log::info(kStoreTarget,
              "streamed seal refused at the plaintext tier: its chunks are content-addressed and "
              "stay (unreferenced, unannounced) \u2014 FenraEdge#744",
              {{"stream_id", stream_id}, {"chunks", std::to_string(written.size())}});
    return;
  }
  std::size_t evicted = 0;
  for (const BlobHash& chunk : written) {
    // Each deletion has its own handler, so one failure neither stops the rest nor replaces the
    // error that caused the refusal, which the caller rethrows afterwards.
    try {
      parts.storage->delete_blob(chunk);
      ++evicted;
    } catch (const std::exception& error) {
      log::warn(kStoreTarget, "streamed seal refused, and evicting one of its chunks failed too",
                {{"stream_id", stream_id}, {"chunk", hex32(chunk)}, {"error", error.what()}});
    }
  }
  log::info(kStoreTarget, "streamed seal refused: the chunks it wrote are evicted (FenraEdge#744)",
            {{"stream_id", stream_id},
             {"written", std::to_string(written.size())},
             {"evicted", std::to_string(evicted)}});
}

// Who of the audience can read the write, by member, as one JSON text for the log.
std::string key_grant_report_text(const federation::at_rest::GrantReport& report) {
  federation::community_dek::KeyGrantReport members;
  members.granted.reserve(report.roster_granted.size());
  for (const federation::at_rest::RosterGranted& member : report.roster_granted) {
    members.granted.push_back({member.member_key_id, member.occurrence_key_ids});
  }
  members.excluded = report.roster_excluded;
  members.absent = report.roster_absent;
  return base::json::write_compact(federation::community_dek::key_grant_report_value(members));
}

void take_report(const federation::at_rest::GrantReport& report, SealOutcome& outcome) {
  outcome.granted = report.granted;
  outcome.excluded = report.excluded;
  // Counts roster entries, so a member with several occurrence keys adds one.
  outcome.members_granted = report.roster_granted.size();
}

}  // namespace

// These words go into the associated data as well as onto the pointer. Changing one would stop
// content sealed under the old word from opening, and content_field_of_word has to stay the exact
// inverse.
std::string_view content_field_word(ContentField field) noexcept {
  switch (field) {
    case ContentField::Body:
      return "body";
    case ContentField::Attachment:
      return "attachment";
    case ContentField::Preview:
      return "preview";
  }
  return "body";
}

// The match is exact, case included.
std::optional<ContentField> content_field_of_word(std::string_view word) noexcept {
  if (word == "body") return ContentField::Body;
  if (word == "attachment") return ContentField::Attachment;
  if (word == "preview") return ContentField::Preview;
  return std::nullopt;
}

// Maps an engine error to the store's kind with a message that names the content through the
// context. The kind decides the case; details such as a chunk number or a size are cut out of the
// engine's sentence. If that wording changes, the kind still holds but the details come out empty.
GroupContentError GroupContentError::of_blob(const BlobError& error, std::string_view context) {
  const std::string what = error.what();
  const std::string ctx(context);
  switch (error.kind()) {
    case BlobError::Kind::NotGranted:
      return {Kind::NotGranted, "not granted: this viewer holds no key for " + ctx};
    case BlobError::Kind::ChunkKeyNotYetGranted: {
      // The engine's sentence: "... holds no key yet for its chunk seq {n} ({hex}): {need}".
      const std::string seq = between(what, "chunk seq ", " (");
      const std::string chunk = between(what, " (", "): ");
      const std::string need = between(what, "): ", "");
      return {Kind::AwaitingKey, "awaiting key: this viewer is authorized on " + ctx +
                                     " but holds no key yet for chunk seq " + seq + " = " + chunk +
                                     " (" + need + ")"};
    }
    case BlobError::Kind::NotHeld:
      return {Kind::NotHeld, "not held: " + ctx};
    case BlobError::Kind::Evicted:
      return {Kind::Evicted, "evicted: " + ctx + " was swept by a retention sweep"};
    case BlobError::Kind::SealDidNotOpen:
      return {Kind::SealDidNotOpen,
              "seal did not open for " + ctx +
                  " \u2014 the rebuilt AAD does not match what was sealed (author / asserted_at / "
                  "field), or the ciphertext was moved"};
    case BlobError::Kind::Withdrawn:
      return {Kind::Withdrawn, "withdrawn: " + ctx + " \u2014 its binding row " +
                                   between(what, "its binding row ", " was retired by ") +
                                   " was retired by " +
                                   between(what, " was retired by ", " (VR 2.3")};
    case BlobError::Kind::RangeNotSatisfiable:
      // An engine text with "range start 90 not satisfiable" and "blob of size 80" yields "start
      // 90 is at or past the 80-byte end".
      return {Kind::RangeNotSatisfiable, "range not satisfiable for " + ctx + ": start " +
                                             between(what, "range start ", " not satisfiable") +
                                             " is at or past the " +
                                             between(what, "blob of size ", "") + "-byte end"};
    // The remaining kinds, Backend and InvalidArgument among them, become Substrate with the
    // engine's full text; the context is not used.
    default:
      return {Kind::Substrate, "substrate: " + what};
  }
}

// When the reader yields too much, the total is what had been read when the limit was passed, not
// the full length of the stream.
GroupContentError GroupContentError::declared_size_mismatch(std::uint64_t declared,
                                                            std::uint64_t total) {
  return {Kind::DeclaredSizeMismatch, "declared " + std::to_string(declared) +
                                          " bytes but the reader yielded " + std::to_string(total) +
                                          ": nothing sealed, the chunks written so far are evicted "
                                          "(RUZ/CONTENT_TRANSFER.md \u00a76.7.4)"};
}

GroupContentError GroupContentError::read_failed(std::uint64_t read, std::string_view cause) {
  return {Kind::ReadFailed, "reading the content failed after " + std::to_string(read) +
                                " bytes: " + std::string(cause)};
}

GroupContentError GroupContentError::substrate(std::string_view text) {
  return {Kind::Substrate, "substrate: " + std::string(text)};
}

// Builds the bytes that tie sealed content to its author, time and field. They are not stored on
// the pointer as such: a reader has to pass the same author and time to rebuild them. The time
// counts to the millisecond, so two instants within one millisecond give the same result.
std::vector<std::uint8_t> blob_aad(std::string_view author_key_id, base::Instant asserted_at,
                                   ContentField field) {
  const std::string at = millisecond_text(asserted_at);
  const std::string_view word = content_field_word(field);
  std::vector<std::uint8_t> out(kAadLabel.begin(), kAadLabel.end());
  // 35 is the 23-byte label plus three 4-byte lengths. A 2-byte author, a 24-character time and
  // "body" make 65 bytes.
  out.reserve(35 + author_key_id.size() + at.size() + word.size());
  put_field(out, author_key_id);
  put_field(out, at);
  put_field(out, word);
  return out;
}

// Writes the canonical JSON that gets sealed. A missing codec or name is left out rather than
// written as null, while the format is always there, as in {"format":"text/plain","name":"a.txt"}.
// parse_sealed_description reads this form back.
std::string sealed_description_json(const SealedDescription& description) {
  json::Object object;
  if (description.codec) object.push_back("codec", *description.codec);
  object.push_back("format", description.format);
  if (description.name) object.push_back("name", *description.name);
  return json::jcs_canonicalize(json::Value(std::move(object)));
}

// Accepts one object of string members and nothing after it. Unknown and repeated members are
// refused, and the format is required.
SealedDescription parse_sealed_description(std::string_view text) {
  SealedDescription out;
  bool have_format = false, have_name = false, have_codec = false;
  try {
    json::Reader reader(text, json::ReaderOptions{true});
    reader.begin_object();
    while (std::optional<std::string_view> key = reader.next_key()) {
      // Copied because the name is still compared after read_string has moved the reader on.
      const std::string name(*key);
      // Points at the flag of the recognised member; null marks an unknown one.
      bool* seen = name == "format"  ? &have_format
                   : name == "name"  ? &have_name
                   : name == "codec" ? &have_codec
                                     : nullptr;
      if (!seen) throw GroupContentError::substrate("unknown field `" + name + "`");
      if (*seen) throw GroupContentError::substrate("duplicate field `" + name + "`");
      *seen = true;
      std::string value = reader.read_string();
      if (name == "format") out.format = std::move(value);
      if (name == "name") out.name = std::move(value);
      if (name == "codec") out.codec = std::move(value);
    }
    if (reader.peek() != json::Token::End) {
      throw GroupContentError::substrate("trailing characters");
    }
  } catch (const GroupContentError&) {
    // The refusals thrown above are already the store's own and would gain a second "substrate: "
    // prefix in the handler below.
    throw;
  } catch (const base::Error& error) {
    throw GroupContentError::substrate(error.what());
  }
  if (!have_format) throw GroupContentError::substrate("missing field `format`");
  return out;
}

// Stores the content as a single blob and returns the pointer to it with the grant report. The
// tier is worked out first because it decides what goes along with the write: a media type in
// clear, or associated data. The description is sealed last, as it needs the stored blob's address
// and key.
SealOutcome PersistGroupContentStore::seal(const SealRequest& request,
                                           std::span<const std::uint8_t> content) const {
  const std::vector<std::uint8_t> aad =
      blob_aad(request.author_key_id, request.asserted_at, request.content_field);
  // The context is empty because the content has no address yet that an error could name.
  return engine_step("", [&] {
    const CryptoTier tier = federation::at_rest::resolve_write_tier(
        *parts_.directory, request.cohort_scope, request.community_key_id);
    resolve_sentinel(parts_);
    const records::LocalSigner& signer = engine::announcing_signer(parts_.signer, {});
    federation::at_rest::ScopedWrite write;
    write.cohort_scope = request.cohort_scope;
    write.plaintext.assign(content.begin(), content.end());
    write.community_key_id = request.community_key_id;
    if (tier == CryptoTier::Plaintext) {
      if (request.description) write.media_type = request.description->format;
    } else {
      write.associated_data = aad;
    }
    const federation::at_rest::ScopedWriteOutcome written =
        federation::at_rest::put_blob_scoped(*parts_.storage, *parts_.directory, signer, write);
    // Follows the write, so a failed write announces no key grants.
    if (written.axis) emit(parts_, *written.axis);
    log::debug(kStoreTarget, "content sealed as one blob",
               {{"tier", federation::crypto_tier_label(written.tier)},
                {"granted", std::to_string(written.report.granted.size())},
                {"excluded", std::to_string(written.report.excluded.size())},
                {"key_grant_report", key_grant_report_text(written.report)}});

    SealOutcome outcome;
    // The pointer takes the tier the write reports, not the one resolved beforehand.
    outcome.tier = std::string(federation::crypto_tier_label(written.tier));
    take_report(written.report, outcome);
    BlobPointer& pointer = outcome.pointer;
    pointer.community_key_id = request.community_key_id.value_or("");
    pointer.tier = outcome.tier;
    // The address is the hash of the bytes at rest; the plaintext hash is computed separately
    // below.
    pointer.content_sha256 = hex32(written.at_rest_sha256);
    pointer.content_field = std::string(content_field_word(request.content_field));
    pointer.size = content.size();
    pointer.epoch = written.epoch;
    seal_description(parts_, request, written.tier, crypto::sha256(content), written.at_rest_sha256,
                     !written.report.granted.empty(), pointer);
    return outcome;
  });
}

SealOutcome PersistGroupContentStore::seal_chunked(const SealRequest& request,
                                                   std::span<const std::uint8_t> content) const {
  // Uses the streamed path with the span's own length as the declared size. Empty content is
  // therefore refused here, by the check for a seal without chunks.
  SpanReader reader(content);
  return seal_streamed(request, content.size(), reader);
}

// Seals content of a size declared in advance while holding one chunk of plaintext in the buffer
// at a time. Chunks are stored as they are read, then a manifest is sealed over them, and only
// then is a pointer built. A refusal from the reading or the manifest step passes the chunks
// written so far to evict_refused_chunks.
SealOutcome PersistGroupContentStore::seal_streamed(const SealRequest& request,
                                                    std::uint64_t declared_size,
                                                    ContentReader& reader) const {
  const std::vector<std::uint8_t> aad =
      blob_aad(request.author_key_id, request.asserted_at, request.content_field);
  const CryptoTier tier = engine_step("", [&] {
    return federation::at_rest::resolve_write_tier(*parts_.directory, request.cohort_scope,
                                                   request.community_key_id);
  });
  const bool sealed_tier = tier != CryptoTier::Plaintext;
  // A fresh id for each call, shared by the call's chunks, so a retry starts a new stream instead
  // of adding to a refused one.
  const std::string stream_id = "file-" + crypto::random_uuid_v4();

  std::vector<BlobHash> written;
  // Collected without duplicates and held back until the manifest is sealed, so a refused stream
  // announces no grants.
  std::vector<federation::key_grants::KeyGrantAxis> chunk_axes;
  std::vector<std::uint8_t> buffer(kSealChunkBytes);
  crypto::Sha256 digest;
  std::uint64_t total = 0;
  SealOutcome outcome;
  federation::blob::ScopedSealOutcome sealed;
  try {
    // The loop ends on an empty fill. Content of exactly two chunks uses sequence numbers 0 and 1,
    // and the third fill returns 0.
    for (std::uint64_t seq = 0;; ++seq) {
      const std::size_t n = fill(reader, buffer, total);
      if (n == 0) break;
      total += n;
      // Tested before the chunk is hashed or stored, so the chunk that exceeds the declared size
      // is never written.
      if (total > declared_size) {
        throw GroupContentError::declared_size_mismatch(declared_size, total);
      }
      const std::span<const std::uint8_t> chunk(buffer.data(), n);
      digest.update(chunk);
      engine_step("", [&] {
        const records::LocalSigner& chunk_signer = engine::announcing_signer(parts_.signer, {});
        federation::blob::ScopedChunk append;
        append.cohort_scope = request.cohort_scope;
        append.stream_id = stream_id;
        append.seq = seq;
        append.plaintext.assign(chunk.begin(), chunk.end());
        append.epoch = 0;
        append.community_key_id = request.community_key_id;
        // Each chunk carries the same associated data as the manifest, and readers rebuild it once
        // for the whole stream.
        if (sealed_tier) append.aad = aad;
        const federation::blob::ScopedChunkOutcome stored = federation::blob::put_blob_chunk_scoped(
            *parts_.storage, *parts_.directory, chunk_signer, append);
        // Recorded only after the chunk is stored, so the list names just what may need evicting.
        written.push_back(stored.chunk_sha256);
        if (stored.axis &&
            std::find(chunk_axes.begin(), chunk_axes.end(), *stored.axis) == chunk_axes.end()) {
          chunk_axes.push_back(*stored.axis);
        }
      });
    }
    // Catches a stream that ends early: 100 bytes declared and 90 read is a mismatch, even though
    // each chunk was stored without error.
    if (total != declared_size) {
      throw GroupContentError::declared_size_mismatch(declared_size, total);
    }
  } catch (const GroupContentError&) {
    evict_refused_chunks(parts_, written, stream_id, tier);
    throw;
  }
  // Reached when the declared size is 0 and the reader yields nothing, which passes both size
  // checks.
  if (written.empty()) {
    throw GroupContentError::substrate(
        "refusing to seal an empty chunk DAG: a manifest over no chunks is content that opens to "
        "nothing");
  }
  try {
    engine_step("", [&] {
      resolve_sentinel(parts_);
      const records::LocalSigner& signer = engine::announcing_signer(parts_.signer, {});
      federation::blob::StreamSealRequest seal;
      seal.cohort_scope = request.cohort_scope;
      seal.stream_id = stream_id;
      seal.community_key_id = request.community_key_id;
      if (!sealed_tier && request.description) seal.media_type = request.description->format;
      if (sealed_tier) seal.aad = aad;
      sealed =
          federation::blob::seal_stream_scoped(*parts_.storage, *parts_.directory, signer, seal);
      // Joins the axes of the chunks with those of the manifest, so one that occurs in both is
      // emitted once.
      std::vector<federation::key_grants::KeyGrantAxis> axes = chunk_axes;
      for (const auto& axis : sealed.axes) {
        if (std::find(axes.begin(), axes.end(), axis) == axes.end()) axes.push_back(axis);
      }
      for (const auto& axis : axes) emit(parts_, axis);
    });
  } catch (const GroupContentError&) {
    evict_refused_chunks(parts_, written, stream_id, tier);
    throw;
  }

  outcome.tier = std::string(federation::crypto_tier_label(sealed.tier));
  take_report(sealed.report, outcome);
  outcome.chunk_count = written.size();
  BlobPointer& pointer = outcome.pointer;
  pointer.community_key_id = request.community_key_id.value_or("");
  pointer.tier = outcome.tier;
  // The address is that of the manifest. Together with the stream id it marks the pointer as a
  // chunk DAG for require_dag_row and sealed_dag_layout.
  pointer.content_sha256 = hex32(sealed.manifest_sha256);
  pointer.content_field = std::string(content_field_word(request.content_field));
  pointer.stream_id = stream_id;
  pointer.size = total;
  pointer.epoch = sealed.epoch;
  // The digest was fed the chunks in order, so it equals the hash of the whole plaintext in one
  // piece, as seal() computes it.
  const std::array<std::uint8_t, 32> plaintext_sha = digest.finish();
  engine_step("", [&] {
    seal_description(parts_, request, sealed.tier, plaintext_sha, sealed.manifest_sha256,
                     !sealed.report.granted.empty(), pointer);
  });
  return outcome;
}

// Opens the whole content for a viewer. The author and time must be the ones used at sealing,
// because the associated data is rebuilt from them; a wrong value shows up as a seal that does not
// open.
std::vector<std::uint8_t> PersistGroupContentStore::read(const BlobPointer& pointer,
                                                         std::string_view author_key_id,
                                                         std::string_view viewer_key_id,
                                                         base::Instant asserted_at) const {
  const BlobHash sha = check_pointer_sha(pointer);
  const std::vector<std::uint8_t> aad =
      blob_aad(author_key_id, asserted_at, field_of_pointer(pointer).value_or(ContentField::Body));
  return engine_step(pointer.content_sha256, [&] {
    resolve_sentinel(parts_);
    require_dag_row(parts_, pointer, sha);
    SealedView view(parts_);
    // Only a view of the local bytes above, which stay alive until the engine's read returns.
    std::optional<federation::at_rest::ByteView> bound;
    if (tier_of_pointer(pointer) != CryptoTier::Plaintext)
      bound = federation::at_rest::ByteView(aad);
    return federation::at_rest::read_blob_as_viewer(view.sealed(), sha, viewer_key_id, bound);
  });
}

// Reads many pointers through one batch for the engine. The answers keep the order of the
// requests, and a read that fails holds its exception in its own slot, so one bad pointer does not
// cost the others their content.
std::vector<ContentReadAnswer> PersistGroupContentStore::read_many(
    std::span<const ContentRead> reads, std::string_view viewer_key_id) const {
  std::vector<ContentReadAnswer> answers(reads.size());
  // What read() does before the engine's read, per pointer; the survivors go to one batch.
  struct Pending {
    // The position in the request, needed because refused reads leave gaps: if read 1 of 0, 1 and
    // 2 is refused, batch entry 1 belongs to read 2.
    std::size_t index;
    std::vector<std::uint8_t> aad;
  };
  std::vector<Pending> pending;
  std::vector<federation::at_rest::ViewerRead> batch;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    // Dereferenced outside the try, so the pointer must not be null.
    const BlobPointer& pointer = *reads[i].pointer;
    try {
      const BlobHash sha = check_pointer_sha(pointer);
      std::vector<std::uint8_t> aad =
          blob_aad(reads[i].author_key_id, reads[i].asserted_at,
                   field_of_pointer(pointer).value_or(ContentField::Body));
      engine_step(pointer.content_sha256, [&] {
        resolve_sentinel(parts_);
        require_dag_row(parts_, pointer, sha);
      });
      // The two lists grow together, so entry k of one always belongs to entry k of the other.
      pending.push_back({i, std::move(aad)});
      batch.push_back({sha, std::nullopt});
    } catch (...) {
      answers[i] = std::current_exception();
    }
  }
  // The associated data is bound once `pending` no longer moves.
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (tier_of_pointer(*reads[pending[k].index].pointer) != CryptoTier::Plaintext) {
      batch[k].associated_data = federation::at_rest::ByteView(pending[k].aad);
    }
  }
  if (batch.empty()) return answers;
  std::vector<federation::at_rest::ViewerReadAnswer> read;
  try {
    SealedView view(parts_);
    read = federation::at_rest::read_blobs_as_viewer(view.sealed(), batch, viewer_key_id);
  } catch (...) {
    // When the batch fails as a whole, each pending read gets that error. Reads refused earlier
    // keep their own.
    read.assign(pending.size(), std::current_exception());
  }
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const std::size_t i = pending[k].index;
    if (auto* bytes = std::get_if<federation::BlobBytes>(&read[k])) {
      answers[i] = std::move(*bytes);
      continue;
    }
    // The engine's refusal, turned into the store's as read() turns it.
    try {
      // Rethrowing inside engine_step gives a batched refusal the same kind and context that a
      // single read would have.
      engine_step(reads[i].pointer->content_sha256,
                  [&] { std::rethrow_exception(std::get<std::exception_ptr>(read[k])); });
    } catch (...) {
      answers[i] = std::current_exception();
    }
  }
  return answers;
}

// Reads part of the content, with both ends included: 0 to 99 asks for 100 bytes. A start at or
// past the end of the content surfaces as RangeNotSatisfiable.
std::vector<std::uint8_t> PersistGroupContentStore::read_range(
    const BlobPointer& pointer, std::string_view author_key_id, std::string_view viewer_key_id,
    base::Instant asserted_at, std::uint64_t start, std::uint64_t end_inclusive) const {
  const BlobHash sha = check_pointer_sha(pointer);
  const std::vector<std::uint8_t> aad =
      blob_aad(author_key_id, asserted_at, field_of_pointer(pointer).value_or(ContentField::Body));
  return engine_step(pointer.content_sha256, [&] {
    resolve_sentinel(parts_);
    require_dag_row(parts_, pointer, sha);
    SealedView view(parts_);
    std::optional<federation::at_rest::ByteView> bound;
    if (tier_of_pointer(pointer) != CryptoTier::Plaintext)
      bound = federation::at_rest::ByteView(aad);
    return federation::sealed_read::read_blob_range_as(view.sealed(), sha, viewer_key_id, start,
                                                       end_inclusive, bound);
  });
}

namespace {

// Does the pointer checks and the opening once, then serves ranges from the same engine reader.
// This suits a caller that wants many ranges of one file.
class StoreRangeReader final : public PersistGroupContentStore::RangeReader {
 public:
  StoreRangeReader(const ContentStoreParts& parts, const BlobPointer& pointer,
                   std::string_view author_key_id, std::string_view viewer_key_id,
                   base::Instant asserted_at)
      : view_(parts), context_(pointer.content_sha256) {
    const BlobHash sha = check_pointer_sha(pointer);
    // Owned bytes rather than a view, because the engine's reader keeps using them after this
    // constructor has returned.
    std::optional<federation::BlobBytes> bound;
    if (tier_of_pointer(pointer) != CryptoTier::Plaintext) {
      bound = blob_aad(author_key_id, asserted_at,
                       field_of_pointer(pointer).value_or(ContentField::Body));
    }
    engine_step(context_, [&] {
      resolve_sentinel(parts);
      require_dag_row(parts, pointer, sha);
      // Stored as a member first, since the reader on the next line works over it.
      sealed_.emplace(view_.sealed());
      reader_.emplace(*sealed_, sha, std::string(viewer_key_id), std::move(bound));
    });
  }

  std::string read(std::uint64_t start, std::uint64_t end_inclusive) override {
    return engine_step(context_, [&] { return reader_->read_string(start, end_inclusive); });
  }

 private:
  // The member order matters: the engine reader rests on sealed_, which rests on view_, and
  // destruction in reverse order takes the reader down first.
  SealedView view_;
  std::optional<federation::sealed_read::SealedStore> sealed_;  // over view_
  // A copy of the address for error texts, since the caller's pointer may be gone by the time of a
  // later read.
  std::string context_;
  std::optional<federation::sealed_read::BlobRangeReader> reader_;  // over sealed_
};

}  // namespace

// A refused pointer throws here and not at the first range. The reader refers to this store's
// parts and must not outlive them.
std::unique_ptr<PersistGroupContentStore::RangeReader> PersistGroupContentStore::open_range_reader(
    const BlobPointer& pointer, std::string_view author_key_id, std::string_view viewer_key_id,
    base::Instant asserted_at) const {
  return std::make_unique<StoreRangeReader>(parts_, pointer, author_key_id, viewer_key_id,
                                            asserted_at);
}

// Opens the sealed manifest and returns where each chunk lies in the plaintext, without reading
// the chunks. The pointer must name a stream and be in a sealed tier, and the manifest has to
// agree with it on the stream and with itself on the size.
DagLayout PersistGroupContentStore::sealed_dag_layout(const BlobPointer& pointer,
                                                      std::string_view author_key_id,
                                                      std::string_view viewer_key_id,
                                                      base::Instant asserted_at) const {
  const BlobHash sha = check_pointer_sha(pointer);
  if (!pointer.stream_id) {
    throw GroupContentError::substrate("pointer " + pointer.content_sha256 +
                                       " names no stream_id: not a chunk DAG, nothing to lay out "
                                       "(FenraEdge#737)");
  }
  if (tier_of_pointer(pointer) == CryptoTier::Plaintext) {
    throw GroupContentError::substrate("pointer " + pointer.content_sha256 +
                                       " is a plaintext-tier DAG: no sealed manifest to open; "
                                       "read it by range (FenraEdge#737)");
  }
  const std::vector<std::uint8_t> aad =
      blob_aad(author_key_id, asserted_at, field_of_pointer(pointer).value_or(ContentField::Body));
  const federation::sealed_read::SealedManifest opened = engine_step(pointer.content_sha256, [&] {
    resolve_sentinel(parts_);
    SealedView view(parts_);
    return federation::sealed_read::open_sealed_manifest(view.sealed(), sha, viewer_key_id,
                                                         federation::at_rest::ByteView(aad));
  });
  const federation::blob::ParsedManifest& manifest = opened.manifest;
  // A manifest without a stream id counts as an empty name, which then fails against the pointer's
  // id.
  const std::string named = manifest.stream_id.value_or("");
  if (named != *pointer.stream_id) {
    throw GroupContentError::substrate("pointer " + pointer.content_sha256 + " names stream " +
                                       *pointer.stream_id + " but its manifest names " + named);
  }
  DagLayout layout;
  layout.stream_id = named;
  layout.total_size = manifest.total_size;
  // Running sum of the sizes so far: chunks of 100, 100 and 40 bytes start at 0, 100 and 200, and
  // the end value 240 must equal total_size.
  std::uint64_t offset = 0;
  for (const federation::ManifestChunk& chunk : manifest.chunks) {
    // The opening accepts a flat sealed manifest only when every chunk carries its seq.
    layout.chunks.push_back({chunk.seq.value_or(0), offset, chunk.size});
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The sum stops at the largest value instead of wrapping, since a wrapped sum could be small
    // enough to match total_size by chance.
    offset = chunk.size > kMax - offset ? kMax : offset + chunk.size;
  }
  if (offset != manifest.total_size) {
    throw GroupContentError::substrate(
        "manifest " + pointer.content_sha256 + ": chunk sizes sum to " + std::to_string(offset) +
        " but total_size says " + std::to_string(manifest.total_size));
  }
  return layout;
}

federation::blob::BlobCustodyView PersistGroupContentStore::custody(const BlobPointer& pointer,
                                                                    std::string_view viewer_key_id,
                                                                    base::Instant now) const {
  // No author or seal time is asked for, as no associated data is passed on; the moment to judge
  // by comes from the caller.
  const BlobHash sha = check_pointer_sha(pointer);
  return engine_step(pointer.content_sha256, [&] {
    SealedView view(parts_);
    return federation::blob::blob_custody_view(view.sealed(), sha, viewer_key_id, now);
  });
}

// Returns the plaintext of the pointer's sealed description. The envelope is opened with the
// blob's own key, but only after the blob itself has opened under the author and time given here.
std::string PersistGroupContentStore::open_descriptor(const BlobPointer& pointer,
                                                      std::string_view author_key_id,
                                                      std::string_view viewer_key_id,
                                                      base::Instant asserted_at) const {
  const BlobHash sha = check_pointer_sha(pointer);
  if (!pointer.sealed_descriptor) {
    throw GroupContentError::substrate("pointer " + pointer.content_sha256 +
                                       " carries no sealed descriptor to open");
  }
  std::vector<std::uint8_t> sealed;
  try {
    sealed = base::base64_decode(*pointer.sealed_descriptor);
  } catch (const base::Error& error) {
    throw GroupContentError::substrate(std::string("sealed descriptor is not base64: ") +
                                       error.what());
  }
  const std::vector<std::uint8_t> aad =
      blob_aad(author_key_id, asserted_at, field_of_pointer(pointer).value_or(ContentField::Body));
  return engine_step(pointer.content_sha256, [&] {
    resolve_sentinel(parts_);
    // Checked on the decoded bytes, before a key is looked up.
    if (sealed.size() > kSealedDescriptorCap) {
      throw BlobError::invalid_argument("sealed descriptor is " + std::to_string(sealed.size()) +
                                        " bytes, over the " + std::to_string(kSealedDescriptorCap) +
                                        "-byte cap");
    }
    SealedView view(parts_);
    const federation::at_rest::Dek dek =
        federation::at_rest::descriptor_dek_for_blob(view.sealed(), sha, viewer_key_id);
    // The blob must open under the row's associated data before its description is shown.
    std::optional<federation::at_rest::ByteView> bound;
    if (tier_of_pointer(pointer) != CryptoTier::Plaintext)
      bound = federation::at_rest::ByteView(aad);
    try {
      // Asks for the first byte only and drops it; what counts is that the read does not throw.
      // The descriptor's own associated data covers just the blob's address, so a wrong author or
      // time would go unnoticed without this step.
      federation::sealed_read::read_blob_range_as(view.sealed(), sha, viewer_key_id, 0, 0, bound);
    } catch (const BlobError& error) {
      // An empty blob has no first byte to read, so it is opened whole instead. Other errors mean
      // that the blob does not open for this viewer.
      if (error.kind() != BlobError::Kind::RangeNotSatisfiable) throw;
      federation::at_rest::read_blob_as_viewer(view.sealed(), sha, viewer_key_id, bound);
    }
    federation::at_rest::AtRestEnvelope envelope;
    try {
      envelope = federation::at_rest::parse_at_rest_envelope(sealed);
    } catch (const federation::at_rest::AtRestCryptoError& error) {
      throw BlobError::invalid_argument(
          std::string("sealed descriptor is not an at-rest envelope: ") + error.what());
    }
    const federation::BlobBytes descriptor_aad = federation::at_rest::sealed_descriptor_aad(sha);
    try {
      const federation::BlobBytes plain = federation::at_rest::aes_gcm_open(
          federation::at_rest::DekView(dek.data(), 32),
          federation::at_rest::ByteView(descriptor_aad), envelope);
      return std::string(plain.begin(), plain.end());
    } catch (const federation::at_rest::AtRestCryptoError& error) {
      // A descriptor that fails to open gets the same kind of error as content that fails to open;
      // other crypto errors go through the general conversion.
      if (error.kind() == federation::at_rest::AtRestCryptoError::Kind::SealDidNotOpen) {
        throw BlobError::seal_did_not_open(sha);
      }
      throw federation::at_rest::at_rest_crypto_error(error);
    }
  });
}

// Returns a copy of the pointer with a newly sealed description. The content and its address stay
// as they are, and format and codec carry over. The node's own key does the opening and the
// sealing, so the node needs access to the blob.
BlobPointer PersistGroupContentStore::rename(const BlobPointer& pointer,
                                             std::string_view author_key_id,
                                             const std::optional<std::string>& new_name,
                                             base::Instant asserted_at) const {
  BlobPointer copy = pointer;
  // A plaintext pointer carries no name, so it is returned unchanged.
  if (tier_of_pointer(pointer) == CryptoTier::Plaintext) return copy;
  const BlobHash sha = check_pointer_sha(pointer);
  std::string node;
  try {
    if (!parts_.node_key_id) throw base::Error("no node key id source");
    node = parts_.node_key_id();
  } catch (const base::Error& error) {
    throw GroupContentError::substrate(std::string("derive this engine's key id: ") + error.what());
  }
  SealedDescription description;
  if (pointer.sealed_descriptor) {
    const std::string plain = open_descriptor(pointer, author_key_id, node, asserted_at);
    try {
      description = parse_sealed_description(plain);
    } catch (const GroupContentError& error) {
      std::string reason = error.what();
      // Removes the 11 characters of the prefix, because substrate() puts it on again.
      if (reason.starts_with("substrate: ")) reason = reason.substr(11);
      throw GroupContentError::substrate(
          pointer.content_sha256 +
          ": the sealed descriptor is not {name?, format, codec?}: " + reason);
    }
  } else {
    // The content is thrown away. The read proves that the node can open the blob under this
    // author and time before a description that was never sealed is accepted in its place.
    read(pointer, author_key_id, node, asserted_at);
    if (!pointer.media_type) {
      throw GroupContentError::substrate(pointer.content_sha256 +
                                         ": neither a sealed nor a clear description to rename");
    }
    description.format = *pointer.media_type;
    description.codec = pointer.codec;
  }
  // Replaces the old name in either case, so an empty optional removes it.
  description.name = new_name;
  const std::string plaintext = sealed_description_json(description);
  copy.sealed_descriptor = engine_step(pointer.content_sha256, [&] {
    return seal_descriptor_envelope(parts_, sha, node, plaintext);
  });
  // The description now travels sealed, so the clear copies are taken off the pointer.
  copy.media_type.reset();
  copy.codec.reset();
  return copy;
}

}  // namespace fenra::edge::files
