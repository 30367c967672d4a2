#pragma once

// Chat rows: the MLS handshake messages of a room (key packages, welcomes, commits) carried as
// signed local rows of the directory, so that replication brings them to every member node.
// The MLS bytes are opaque here. Authoring is pure plus one hybrid signature and stores
// nothing; the readers block on the directory.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"

namespace fenra::records {
class LocalSigner;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::chat {

inline constexpr std::string_view kKeyPackageDimension = "chat:key_package:v1";
inline constexpr std::string_view kWelcomeDimension = "chat:welcome:v1";
inline constexpr std::string_view kCommitDimension = "chat:commit:v1";

class ChatRowError : public base::Error {
 public:
  using base::Error::Error;
};

// Further envelope members, set in this order after the row's own.
using FurtherKeys = std::vector<std::pair<std::string, base::json::Value>>;

// The signed row of `dimension` over `envelope` (the kind's members), in the room
// `room_key_id` when given, authored as `author_key_id` (default: the signer's own key id, for
// a signer loaded under a label other than the key id its keys derive). Its id depends only on dimension, room, author, the millisecond
// and the envelope. Throws ChatRowError ("canonicalize: jcs (rfc 8785): {}") or the hybrid
// signer's error, whose text begins with the dimension.
records::Attestation author_chat_row(const records::LocalSigner& signer,
                                     std::string_view dimension, base::json::Object envelope,
                                     std::optional<std::string_view> room_key_id,
                                     const FurtherKeys& further, base::Instant now,
                                     std::optional<std::string_view> author_key_id = std::nullopt);

// As author_chat_row; a family scope names its room under `family_key_id`, any other scope
// as the room key id.
records::Attestation author_scoped_chat_row(const records::LocalSigner& signer,
                                            std::string_view dimension,
                                            base::json::Object envelope,
                                            const files::ScopeKey& scope,
                                            const FurtherKeys& further, base::Instant now,
                                            std::optional<std::string_view> author_key_id = std::nullopt);

records::Attestation author_key_package_row(const records::LocalSigner& signer,
                                            const files::ScopeKey& scope,
                                            std::span<const std::uint8_t> key_package,
                                            base::Instant now,
                                            std::optional<std::string_view> author_key_id = std::nullopt);
records::Attestation author_welcome_row(const records::LocalSigner& signer,
                                        const files::ScopeKey& scope,
                                        std::span<const std::uint8_t> welcome,
                                        std::uint64_t epoch, std::string_view for_key_id,
                                        base::Instant now,
                                        std::optional<std::string_view> author_key_id = std::nullopt);
// The row carries the claim's moment, not the current time. Refuses a claim whose committer
// is not `author_key_id` before anything is signed.
records::Attestation author_commit_row(const records::LocalSigner& signer,
                                       const files::ScopeKey& scope,
                                       std::string_view author_key_id,
                                       std::span<const std::uint8_t> commit, std::uint64_t epoch,
                                       const mls::CommitClaim& claim);

// The live rows of `room_key_id` by the given authors, oldest first: rows another collected
// row references are left out. Throws ChatRowError "list_attestations_by({key}): {cause}".
std::vector<records::Attestation> list_live_chat_rows(
    const federation::FederationDirectory& directory, const std::vector<std::string>& authors,
    std::string_view room_key_id);

struct ChatWelcome {
  std::vector<std::uint8_t> welcome;
  std::uint64_t epoch = 0;
  bool operator==(const ChatWelcome&) const = default;
};

struct CarriedCommit {
  std::vector<std::uint8_t> commit;
  mls::CommitClaim claim;
  bool operator==(const CarriedCommit&) const = default;
};

// The newest well-formed key package / welcome of `author` in the room; malformed rows are
// passed over.
std::optional<std::vector<std::uint8_t>> newest_key_package(
    const federation::FederationDirectory& directory, std::string_view author,
    std::string_view room_key_id);
// The same, with the moment its row states.
struct PublishedKeyPackage {
  std::vector<std::uint8_t> key_package;
  base::Instant published_at;
};
std::optional<PublishedKeyPackage> newest_published_key_package(
    const federation::FederationDirectory& directory, std::string_view author,
    std::string_view room_key_id);
std::optional<ChatWelcome> newest_welcome(const federation::FederationDirectory& directory,
                                          std::string_view author, std::string_view room_key_id);
// The newest welcome from `peer` addressed to `own_key_id`; an unaddressed welcome counts in
// the pair room of the two only.
std::optional<ChatWelcome> welcome_for(const federation::FederationDirectory& directory,
                                       std::string_view peer, std::string_view own_key_id,
                                       std::string_view room_id);
// Whether one of `authors` placed a Welcome addressed to `member` in the room: at or after the
// member's join (to the millisecond) when its join time is known, any such Welcome otherwise.
// Throws as list_live_chat_rows.
bool welcome_placed_for(const federation::FederationDirectory& directory, const std::vector<std::string>& authors,
                        std::string_view room_key_id, std::string_view member,
                        const std::optional<base::Instant>& joined_at);
// Every readable commit of `author` in the room, oldest first, with the claim the row makes:
// the row's author is the committer and its time the claim's moment.
std::vector<CarriedCommit> list_commit_claims(const federation::FederationDirectory& directory,
                                              std::string_view author,
                                              std::string_view room_key_id);

// The room record signed under the label "community" by `signer`, which becomes its authority.
// Throws ChatRowError "canonicalize room: jcs (rfc 8785): {}" or the hybrid signer's error.
records::SignedCommunity sign_room_community(const records::LocalSigner& signer,
                                             records::Community community);

// The body of a start-chat request: an object whose `key_id` names the peer (other members
// ignored), or a one-element array holding it. Throws ChatRowError "missing field `key_id`",
// "duplicate field `key_id`", or the reader's text for a body that is not JSON.
std::string read_start_chat_request(std::string_view body);

// Whether the granted prefixes hold exactly "chat:".
bool grants_cover_chat(const std::vector<std::string>& prefixes);
// Whether any roster key lies outside `allowed`.
bool roster_has_outsider(const std::vector<std::string>& roster,
                         const std::vector<std::string>& allowed);
// The key ids of the roster members, in roster order.
std::vector<std::string> roster_key_ids(const std::vector<records::CommunityMember>& members);

// "chat:pair:v1:" + hex SHA-256 of the bytewise smaller key id, a line feed, the larger.
std::string pair_room_id(std::string_view a, std::string_view b);

}  // namespace fenra::edge::chat
