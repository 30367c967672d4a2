/*
 * Writes chat records as signed attestation rows and reads them back from the federation
 * directory. On the way out, each kind of row fills a small envelope, the scope adds its room or
 * family, and author_chat_row derives the id, binds the envelope and signs it. On the way in,
 * list_live_chat_rows gathers the rows of the given authors, drops superseded ones and those of
 * other rooms, and sorts the rest oldest first; the lookups then scan that list, from the back
 * when they want the newest. Rows with unusable content are skipped, while a failed directory read
 * throws. The last functions sign a room's community, parse the start request and handle rosters
 * and pair room ids.
 */
#include "fenra/edge/chat/chat_rows.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/records/signing_value.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/cohort_target.hpp"
#include "fenra/records/local_signer.hpp"
#include "files/signed_row.hpp"

namespace fenra::edge::chat {
namespace {

namespace json = base::json;
using files::detail::bytes_of;
using files::detail::sha256_hex;

// RFC 3339's years 0000..9999 in Unix seconds.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kLastSecond = 253'402'300'799;

// A claim's moment as an instant; one outside the writable date range is the Unix epoch.
base::Instant instant_of_millis(std::int64_t at_ms) {
  std::int64_t seconds = at_ms / 1000;
  std::int64_t millis = at_ms % 1000;
  // Division truncates toward zero, so a moment before 1970 leaves a negative remainder, which the
  // unsigned nanos cannot hold. For -1500 ms the division gives -1 s and -500 ms, corrected here
  // to -2 s and 500 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  if (seconds < kFirstSecond || seconds > kLastSecond) return base::Instant{};
  base::Instant at;
  at.seconds = seconds;
  at.nanos = static_cast<std::uint32_t>(millis) * 1'000'000u;
  return at;
}

// The inverse of instant_of_millis for dates in range: -2 s with 500'000'000 ns gives -1500.
// Anything finer than a millisecond is dropped.
std::int64_t millis_of(base::Instant at) {
  return at.seconds * 1000 + static_cast<std::int64_t>(at.nanos / 1'000'000u);
}

// Null when the envelope is not an object, or the member is absent or not a string. The pointer
// reaches into the envelope, so it must not outlive it or be used after the envelope changes.
const std::string* text_member(const json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return nullptr;
  const json::Value* value = envelope.as_object().find(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

bool has_dimension(const records::Attestation& row, std::string_view dimension) {
  const std::string* d = text_member(row.attestation_envelope, "dimension");
  return d != nullptr && *d == dimension;
}

// Text that fails to decode is treated like a missing member, so one malformed row cannot abort a
// scan over the others.
std::optional<std::vector<std::uint8_t>> mls_bytes_of(const records::Attestation& row) {
  const std::string* text = text_member(row.attestation_envelope, "mls_bytes");
  if (text == nullptr) return std::nullopt;
  try {
    return base::base64_decode(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An unsigned decimal integer that fits 64 bits, a leading '+' allowed.
std::optional<std::uint64_t> mls_epoch_of(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const json::Value* value = row.attestation_envelope.as_object().find("mls_epoch");
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // The number is parsed from its text, not through a double, which would lose digits above 2^53.
  // Texts such as -1, 7.0 and 1e3 fail the digit check below, and 18446744073709551616, one past
  // the largest 64-bit value, fails in from_chars.
  std::string_view text = value->as_number().text;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  std::uint64_t epoch = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), epoch);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return epoch;
}

// A Welcome is usable only with both its bytes and its epoch; lacking either, the scans move on to
// an older row.
std::optional<ChatWelcome> read_welcome(const records::Attestation& row) {
  std::optional<std::vector<std::uint8_t>> bytes = mls_bytes_of(row);
  if (!bytes) return std::nullopt;
  const std::optional<std::uint64_t> epoch = mls_epoch_of(row);
  if (!epoch) return std::nullopt;
  return ChatWelcome{std::move(*bytes), *epoch};
}

}  // namespace

// All chat rows pass through here. The order of steps matters: the envelope must be complete
// before the id is hashed, the id must exist before binding, and the bound form must be final
// before it is signed.
records::Attestation author_chat_row(const records::LocalSigner& signer,
                                     std::string_view dimension, json::Object envelope,
                                     std::optional<std::string_view> room_key_id,
                                     const FurtherKeys& further, base::Instant now,
                                     std::optional<std::string_view> author_key_id) {
  // Cut to milliseconds once, at the start, so that the hashed text, the signed text and the row's
  // own time all agree.
  const base::Instant at = federation::truncate_to_millis(now);
  // Without an explicit author, the signer's own key is the author. The signature is made by the
  // signer in both cases.
  const std::string author(author_key_id.value_or(signer.key_id()));

  envelope.set("dimension", json::Value(dimension));
  envelope.set("score", json::Value(1.0));
  if (room_key_id) envelope.set("community_key_id", json::Value(*room_key_id));
  for (const auto& [key, value] : further) {
    // A value that reads as a blob pointer also has its content hash listed as evidence, so the
    // row refers to the blob outside the member that holds it.
    if (const std::optional<files::BlobPointer> pointer = files::read_blob_pointer(value)) {
      files::detail::add_evidence_ref(envelope, pointer->content_sha256);
    }
    envelope.set(key, value);
  }

  // The id covers the envelope as the kind wrote it; the signature covers it bound.
  json::Value bound(std::move(envelope));
  const std::string at_text = federation::format_rfc3339_millis(at);
  std::string identity(dimension);
  if (room_key_id) identity += *room_key_id;
  identity += author;
  identity += at_text;
  identity += files::detail::canonical<ChatRowError>(bound, "canonicalize: ");
  // The id is "chat-" and the first 32 hex digits of the hash, which is 128 bits. It depends only
  // on the content: the same author writing the same envelope in the same millisecond gets the
  // same id, and a change in any of these gives another.
  const std::string id = "chat-" + sha256_hex(identity).substr(0, 32);
  files::detail::bind_self_row(bound.as_object(), id, author, at_text);
  // Canonicalized a second time because binding has put the id, author and time into the envelope.
  // The bytes hashed above are no longer the ones to sign.
  const std::string payload = files::detail::canonical<ChatRowError>(bound, "canonicalize: ");

  const HybridSignatureTexts signature = hybrid_sign(dimension, signer, bytes_of(payload));

  // The payload travels with the row in exactly the form that both signatures cover; serializing
  // the envelope again by other means could give bytes that no longer verify.
  return files::detail::self_scores_row(id, author, at, std::move(bound), payload,
                                         signature.classical, signature.pqc);
}

// A family is named by family_key_id alone, with no community_key_id. Its id still affects the row
// id, because the hash covers the whole envelope. For other kinds the scope id becomes the
// community_key_id.
records::Attestation author_scoped_chat_row(const records::LocalSigner& signer,
                                            std::string_view dimension, json::Object envelope,
                                            const files::ScopeKey& scope,
                                            const FurtherKeys& further, base::Instant now,
                                            std::optional<std::string_view> author_key_id) {
  if (scope.kind == files::ScopeKey::Kind::Family) {
    envelope.set("family_key_id", json::Value(scope.id));
    return author_chat_row(signer, dimension, std::move(envelope), std::nullopt, further, now,
                           author_key_id);
  }
  return author_chat_row(signer, dimension, std::move(envelope), scope.id, further, now,
                         author_key_id);
}

// Carries no epoch and no addressee; newest_published_key_package needs only the bytes and the
// row's time.
records::Attestation author_key_package_row(const records::LocalSigner& signer,
                                            const files::ScopeKey& scope,
                                            std::span<const std::uint8_t> key_package,
                                            base::Instant now,
                                            std::optional<std::string_view> author_key_id) {
  json::Object envelope;
  envelope.push_back("mls_bytes", json::Value(base::base64_encode(key_package)));
  return author_scoped_chat_row(signer, kKeyPackageDimension, std::move(envelope), scope, {},
                                now, author_key_id);
}

// The epoch is required on reading, and mls_for_key_id is what lets welcome_for and
// welcome_placed_for tell members of one room apart.
records::Attestation author_welcome_row(const records::LocalSigner& signer,
                                        const files::ScopeKey& scope,
                                        std::span<const std::uint8_t> welcome,
                                        std::uint64_t epoch, std::string_view for_key_id,
                                        base::Instant now,
                                        std::optional<std::string_view> author_key_id) {
  json::Object envelope;
  envelope.push_back("mls_bytes", json::Value(base::base64_encode(welcome)));
  envelope.push_back("mls_epoch", json::Value(epoch));
  envelope.push_back("mls_for_key_id", json::Value(for_key_id));
  return author_scoped_chat_row(signer, kWelcomeDimension, std::move(envelope), scope, {}, now,
                                author_key_id);
}

// The row's time is the claim's time, not the current clock, because list_commit_claims rebuilds
// the claim from the row. A claim at 1'700'000'000'123 ms is stored as 1'700'000'000 s and
// 123'000'000 ns, and reads back as the same number. A claim outside the writable years is stored
// as the epoch and does not survive the round trip.
records::Attestation author_commit_row(const records::LocalSigner& signer,
                                       const files::ScopeKey& scope,
                                       std::string_view author_key_id,
                                       std::span<const std::uint8_t> commit, std::uint64_t epoch,
                                       const mls::CommitClaim& claim) {
  // The claim's committer is not stored separately: the reader takes it from the row's attesting
  // key. A mismatch would therefore come back as a different claim, so it is refused before
  // anything is signed.
  if (claim.committer_key_id != author_key_id) {
    throw ChatRowError("commit claimed by " + claim.committer_key_id + " cannot be carried by " +
                       std::string(author_key_id) +
                       ": the row's author IS the claim's committer, and a mislabelled claim "
                       "would fork the contest (FenraEdge#604)");
  }
  json::Object envelope;
  envelope.push_back("mls_bytes", json::Value(base::base64_encode(commit)));
  envelope.push_back("mls_epoch", json::Value(epoch));
  return author_scoped_chat_row(signer, kCommitDimension, std::move(envelope), scope, {},
                                instant_of_millis(claim.at_ms), author_key_id);
}

// Only rows by the listed authors are seen, so a replacement written by someone outside the list
// has no effect here. The result is ordered oldest first and the lookups below rely on that.
std::vector<records::Attestation> list_live_chat_rows(
    const federation::FederationDirectory& directory, const std::vector<std::string>& authors,
    std::string_view room_key_id) {
  std::vector<records::Attestation> collected;
  for (const std::string& author : authors) {
    try {
      std::vector<records::Attestation> rows = directory.list_attestations_by(author);
      collected.insert(collected.end(), std::make_move_iterator(rows.begin()),
                       std::make_move_iterator(rows.end()));
    } catch (const std::exception& e) {
      // A failure for one author fails the whole read. A partial list could lack the row that
      // supersedes another and so show a dead row as live.
      throw ChatRowError("list_attestations_by(" + author + "): " + e.what());
    }
  }
  // Gathered in a full pass before any filtering, since a replacement may stand before or after
  // its target and need not name the same room. Replacement chains work too: if B references A and
  // C references B, both A and B go and only C stays.
  std::set<std::string, std::less<>> superseded;
  for (const records::Attestation& row : collected) {
    if (const std::string* target = text_member(row.attestation_envelope,
                                                "references_attestation_id")) {
      // The id is copied into the set, so moving rows out in the next loop cannot disturb it.
      superseded.insert(*target);
    }
  }
  std::vector<records::Attestation> live;
  for (records::Attestation& row : collected) {
    if (superseded.contains(row.attestation_id)) continue;
    std::optional<std::string> target;
    try {
      target = records::cohort_target_of_payload(row.attestation_envelope);
    } catch (const std::exception&) {
      continue;  // disagreeing room aliases name no room
    }
    // Rows that name no room are dropped along with those of other rooms.
    if (!target || *target != room_key_id) continue;
    live.push_back(std::move(row));
  }
  std::sort(live.begin(), live.end(), [](const records::Attestation& a,
                                         const records::Attestation& b) {
    // The id breaks ties between rows of the same millisecond, so the order does not depend on how
    // the authors were listed or on what the directory returned first.
    if (a.asserted_at != b.asserted_at) return a.asserted_at < b.asserted_at;
    return a.attestation_id < b.attestation_id;
  });
  // An author listed twice brings in each row twice. The sort has put such copies side by side,
  // which is what unique needs.
  live.erase(std::unique(live.begin(), live.end(),
                         [](const records::Attestation& a, const records::Attestation& b) {
                           return a.attestation_id == b.attestation_id;
                         }),
             live.end());
  return live;
}

// Walks from the newest row back. A newest row whose bytes do not decode does not hide an older
// good one.
std::optional<PublishedKeyPackage> newest_published_key_package(
    const federation::FederationDirectory& directory, std::string_view author,
    std::string_view room_key_id) {
  const std::vector<records::Attestation> rows =
      list_live_chat_rows(directory, {std::string(author)}, room_key_id);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!has_dimension(*it, kKeyPackageDimension)) continue;
    if (std::optional<std::vector<std::uint8_t>> bytes = mls_bytes_of(*it))
      return PublishedKeyPackage{std::move(*bytes), it->asserted_at};
  }
  return std::nullopt;
}

// Makes the same choice as newest_published_key_package and gives up the publication time.
std::optional<std::vector<std::uint8_t>> newest_key_package(
    const federation::FederationDirectory& directory, std::string_view author,
    std::string_view room_key_id) {
  std::optional<PublishedKeyPackage> newest = newest_published_key_package(directory, author, room_key_id);
  if (!newest) return std::nullopt;
  return std::move(newest->key_package);
}

// Takes the author's newest readable Welcome whoever it is addressed to. Where a room can have
// several members, welcome_for is the lookup that checks the addressee.
std::optional<ChatWelcome> newest_welcome(const federation::FederationDirectory& directory,
                                          std::string_view author, std::string_view room_key_id) {
  const std::vector<records::Attestation> rows =
      list_live_chat_rows(directory, {std::string(author)}, room_key_id);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!has_dimension(*it, kWelcomeDimension)) continue;
    if (std::optional<ChatWelcome> welcome = read_welcome(*it)) return welcome;
  }
  return std::nullopt;
}

// Finds the newest readable Welcome by the peer that is meant for own_key_id; the peer's Welcomes
// for other members are passed over, even when newer.
std::optional<ChatWelcome> welcome_for(const federation::FederationDirectory& directory,
                                       std::string_view peer, std::string_view own_key_id,
                                       std::string_view room_id) {
  const std::vector<records::Attestation> rows =
      list_live_chat_rows(directory, {std::string(peer)}, room_id);
  // A pair room's id is derived from exactly these two keys, so a Welcome there without an
  // addressee can only be meant for the other party.
  const bool pair_room = room_id == pair_room_id(own_key_id, peer);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!has_dimension(*it, kWelcomeDimension)) continue;
    const std::string* addressee = text_member(it->attestation_envelope, "mls_for_key_id");
    // A named addressee must match in every room, pair rooms included. Only a missing name gets
    // the pair room exception.
    if (addressee != nullptr ? *addressee != own_key_id : !pair_room) continue;
    if (std::optional<ChatWelcome> welcome = read_welcome(*it)) return welcome;
  }
  return std::nullopt;
}

// Stricter than welcome_for: a Welcome without an addressee does not count, even in a pair room.
// With no join time given, any Welcome addressed to the member is enough.
bool welcome_placed_for(const federation::FederationDirectory& directory, const std::vector<std::string>& authors,
                        std::string_view room_key_id, std::string_view member,
                        const std::optional<base::Instant>& joined_at) {
  // Both sides are compared in whole milliseconds because authored rows are cut to that. A member
  // joining at 10.0005 s and a Welcome stamped 10.000 s both become 10000 and count as in time,
  // where a finer comparison would reject it.
  const std::optional<std::int64_t> joined_ms =
      joined_at ? std::optional<std::int64_t>(millis_of(*joined_at)) : std::nullopt;
  for (const records::Attestation& row : list_live_chat_rows(directory, authors, room_key_id)) {
    if (!has_dimension(row, kWelcomeDimension)) continue;
    const std::string* addressee = text_member(row.attestation_envelope, "mls_for_key_id");
    if (addressee == nullptr || *addressee != member) continue;
    // A Welcome older than the member's join was for an earlier add: it cannot have let the
    // member in at this one.
    if (!joined_ms || millis_of(row.asserted_at) >= *joined_ms) return true;
  }
  return false;
}

// Returns every live commit with readable bytes, oldest first, and leaves the choice between
// competing claims to the caller. The epoch member is not read here, so a commit without a usable
// one is still listed.
std::vector<CarriedCommit> list_commit_claims(const federation::FederationDirectory& directory,
                                              std::string_view author,
                                              std::string_view room_key_id) {
  std::vector<CarriedCommit> commits;
  for (const records::Attestation& row :
       list_live_chat_rows(directory, {std::string(author)}, room_key_id)) {
    if (!has_dimension(row, kCommitDimension)) continue;
    std::optional<std::vector<std::uint8_t>> bytes = mls_bytes_of(row);
    if (!bytes) continue;
    commits.push_back({std::move(*bytes), {row.attesting_key_id, millis_of(row.asserted_at)}});
  }
  return commits;
}

// The signatures cover the canonical form of the community's signing value, and the signer is
// recorded as the authority. The bytes are taken before the community is moved into the result,
// since afterwards there would be nothing left to serialize.
records::SignedCommunity sign_room_community(const records::LocalSigner& signer,
                                             records::Community community) {
  const std::string bytes = files::detail::canonical<ChatRowError>(
      records::signing_value(codecs::community_value(community)), "canonicalize room: ");
  const HybridSignatureTexts signature = hybrid_sign("community", signer, bytes_of(bytes));
  records::SignedCommunity signed_community;
  signed_community.community = std::move(community);
  signed_community.authority_key_id = signer.key_id();
  signed_community.scrub_signature_classical = signature.classical;
  signed_community.scrub_signature_pqc = signature.pqc;
  return signed_community;
}

// Accepts two shapes: an object such as {"key_id":"k1"} and a one-element array such as ["k1"].
// Parse errors leave as ChatRowError, so callers have one type to catch.
std::string read_start_chat_request(std::string_view body) {
  try {
    json::Reader reader(body);
    std::optional<std::string> key_id;
    if (reader.peek_value() == json::Token::Array) {
      reader.begin_array("struct StartChatRequest");
      if (!reader.next_element()) throw reader.error("missing field `key_id`");
      key_id = reader.read_string();
      reader.end_array();
    } else {
      reader.begin_object("struct StartChatRequest");
      while (const std::optional<std::string_view> key = reader.next_key()) {
        // Unknown members are skipped, value included, so a client may send more fields than this
        // reader knows.
        if (*key != "key_id") {
          reader.skip_value();
          continue;
        }
        // A repeated key_id is refused, so the request cannot name two peers and leave the choice
        // to parse order.
        if (key_id) throw reader.error("duplicate field `key_id`");
        key_id = reader.read_string();
      }
      if (!key_id) throw reader.error("missing field `key_id`");
    }
    reader.finish();
    return *key_id;
  } catch (const json::ParseError& e) {
    throw ChatRowError(e.message());
  }
}

// Looks for an entry that is exactly "chat:". An entry such as "chat" or "chat:pair" does not
// count.
bool grants_cover_chat(const std::vector<std::string>& prefixes) {
  return std::find(prefixes.begin(), prefixes.end(), "chat:") != prefixes.end();
}

// Only the roster is tested: for roster {a, c} and allowed {a, b}, c makes it true, while b being
// absent from the roster does not matter. An empty roster has no outsider.
bool roster_has_outsider(const std::vector<std::string>& roster,
                         const std::vector<std::string>& allowed) {
  return std::any_of(roster.begin(), roster.end(), [&](const std::string& key) {
    return std::find(allowed.begin(), allowed.end(), key) == allowed.end();
  });
}

// Keeps the order of the members and any duplicates.
std::vector<std::string> roster_key_ids(const std::vector<records::CommunityMember>& members) {
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (const records::CommunityMember& member : members) ids.push_back(member.key_id);
  return ids;
}

// Sorting the keys first gives both parties the same id whichever way round they pass them: (k2,
// k1) and (k1, k2) both hash "k1\nk2". The newline marks where one key ends, so that "ab" with "c"
// differs from "a" with "bc". Any change to the joined text or the prefix gives existing pairs a
// different room, and welcome_for would no longer recognize the old ones.
std::string pair_room_id(std::string_view a, std::string_view b) {
  const std::string_view low = std::min(a, b);
  const std::string_view high = std::max(a, b);
  std::string joined(low);
  joined += '\n';
  joined += high;
  return "chat:pair:v1:" + sha256_hex(joined);
}

}  // namespace fenra::edge::chat
