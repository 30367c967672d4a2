// The drive routes' shared state: the request's query, the store's sides over the engine for
// one request, and the room a request names (with the membership it needs).

#include "routes/drive/drive_state.hpp"

#include <map>
#include <optional>
#include <string>

#include "node/content_occurrence.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/edge/files/content_store.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/edge/rooms/scope_address_table.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/minter_sentinel.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/replication/replication_kick.hpp"
#include "node/sign_in/store.hpp"
#include "routes/drive/caller.hpp"
#include "routes/drive/cohort.hpp"
#include "node/content_sides.hpp"
#include "routes/drive/custody_view.hpp"
#include "routes/drive/device_roster.hpp"
#include "routes/drive/download.hpp"
#include "routes/drive/file_error.hpp"
#include "routes/drive/read_headers.hpp"
#include "routes/drive/withdrawals.hpp"
#include "routes/families/caller.hpp"

namespace fenra::server::routes::drive {

namespace {

namespace log = base::log;

// Gives 0 to 15, or -1 for any other character, which percent_decoded uses to tell an escape from
// a plain percent sign. For example 'b' gives 1 + 10 = 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form style: a plus is a space and a complete %XX is one byte. A broken or cut-off escape
// is kept as it stands instead of being refused, so "a%2Fb+c" becomes "a/b c" while "100%" stays
// "100%". The result is raw bytes and is not checked to be UTF-8.
std::string percent_decoded(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hex_digit(in[i + 1]) >= 0 &&
               hex_digit(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2]));
      // Leaves i on the second hex digit; the loop's own increment then moves past it.
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The scheme is matched with its exact case. A header holding just "Bearer " gives an empty token,
// not an absent one; drive_author_signer treats the two alike.
std::optional<std::string> bearer_token(const http::Request& request) {
  const std::optional<std::string_view> value = request.header("authorization");
  if (!value || value->size() < 7 || !is_valid_header_value(*value) ||
      !value->starts_with("Bearer ")) {
    return std::nullopt;
  }
  std::string_view token = value->substr(7);
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  return std::string(token);
}

// The room id is quoted in debug form because it can come from the request, so control characters
// reach the message escaped.
DriveRefusal not_a_member(Cohort cohort, const std::string& room_id) {
  return drive_refusal(
      403, "drive.not_a_member",
      "this identity is not a member of " + std::string(cohort_word(cohort)) + " " +
          base::quoted_debug(room_id, base::DebugEscapes::kUnicodeControls) +
          " \u2014 owning the node that relays a cohort's rows is not membership in it, and the "
          "listing would disclose its filenames, authors and timestamps");
}

// An empty result means the owner may use the room; a refusal means stop. The self room passes
// without a directory lookup. For the other cohorts the owner has to be among the active members,
// compared by key id.
std::optional<DriveRefusal> require_room_membership(const DriveState& state, Cohort cohort,
                                                    const std::string& room_id,
                                                    const std::string& owner) {
  if (cohort == Cohort::kSelf) return std::nullopt;
  bool member = false;
  try {
    const fenra::federation::FederationDirectory& directory = *state.engine->parts().services.directory;
    if (cohort == Cohort::kFamily) {
      // An unknown family gets the same 403 as a known family the owner is not in, so the reply
      // does not tell the two apart. An unknown community ends the same way, with `member` still
      // false.
      if (!directory.lookup_family(room_id)) return not_a_member(cohort, room_id);
      for (const auto& entry : directory.active_family_members(room_id)) {
        member = member || entry.key_id == owner;
      }
    } else if (directory.lookup_community(room_id)) {
      for (const auto& entry : directory.active_community_members(room_id)) {
        member = member || entry.key_id == owner;
      }
    }
  } catch (const std::exception& error) {
    // A directory that throws leaves membership undecided, so the request is turned away with a
    // 503 and not taken for either answer.
    return drive_refusal(503, "drive.store_unavailable",
                         std::string("build_caller_admission: ") + error.what());
  }
  if (member) return std::nullopt;
  return not_a_member(cohort, room_id);
}

}  // namespace

// ---- the request's query --------------------------------------------------------------------

std::map<std::string, std::string, std::less<>> query_of(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The rest is advanced before the empty pair is skipped, so "a=1&&b=2" still makes progress
    // and the loop ends. An ampersand in last place leaves an empty rest.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped separator stays part of the text: "a=1%262"
    // gives the key "a" the value "1&2".
    std::string key = percent_decoded(pair.substr(0, eq));
    // A key without an equals sign is present with an empty value, which query_value reports
    // differently from an absent key. The first equals sign is the one that splits, so "a=b=c"
    // gives "b=c".
    std::string value = eq == std::string_view::npos ? "" : percent_decoded(pair.substr(eq + 1));
    // emplace leaves an existing entry alone, so "a=1&a=2" keeps "1"; assigning through operator[]
    // would let the last one win.
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

std::optional<std::string> query_value(const std::map<std::string, std::string, std::less<>>& q,
                                       std::string_view key) {
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

// ---- the store's sides over the engine ------------------------------------------------------

StoreSides store_sides(const DriveState& state) {
  // A missing engine is thrown, not returned as a DriveRefusal, and is checked before the pointer
  // is followed.
  if (state.engine == nullptr) throw std::runtime_error("this server has no Engine");
  const engine::EngineParts& parts = state.engine->parts();
  StoreSides sides;
  sides.storage = node::engine_blob_storage(*state.engine);
  sides.receipts = node::engine_receipt_store(*state.engine);
  sides.services = parts.services;
  // Replaces the signer in this request's copy of the services. The content store below is given
  // parts.services, which keeps the engine's own classical signer.
  if (state.node_classical) sides.services.classical_signer = state.node_classical;
  sides.store =
      node::engine_content_store(*state.engine, sides.storage, parts.services, state.drive.node_key_id);
  return sides;
}

void ensure_owner_content_kem_occurrence(const DriveState& state, const std::string& owner) {
  const auto provisioned = node::provision_owner_content_occurrence(
      *state.engine, owner, [](std::string_view reason) { node::replication::kick_replication(reason); });
  // The result holds a string when provisioning failed. That path logs and returns, so a caller
  // cannot learn of the failure from this function.
  if (const auto* error = std::get_if<std::string>(&provisioned)) {
    log::warn(kDriveTarget,
              "drive: could not provision this node as a content-KEM occurrence of its owner "
              "\u2014 a self or family write will refuse as readable-by-nobody",
              {{"owner", owner}, {"error", *error}});
    return;
  }
  const node::ProvisionedOccurrence& done = std::get<node::ProvisionedOccurrence>(provisioned);
  namespace outcome = records::content_occurrence_outcome;
  // Nothing changed in this case, so it stays out of the log; other outcomes are recorded below.
  if (std::holds_alternative<outcome::AlreadyCurrent>(done.outcome)) return;
  log::info(kDriveTarget,
            "drive: provisioned this node as a content-KEM occurrence of its owner so the write "
            "below has somebody to be wrapped to",
            {{"owner", owner},
             {"occurrence", done.occurrence},
             {"how", records::debug_text(done.outcome)}});
}

// A missing or malformed bearer header is passed on as an empty token, leaving the decision to
// session_owner_signer. Its failure text becomes the end of the 403 message.
std::variant<routes::families::AuthorSigner, DriveRefusal> drive_author_signer(
    const DriveState& state, const http::Request& request, const std::string& owner,
    const std::string& node_key_id) {
  const std::optional<std::string> token = bearer_token(request);
  auto signer =
      routes::families::session_owner_signer(state.household, token.value_or(""), owner, node_key_id);
  if (auto* failure = std::get_if<routes::families::OwnerSignerFailure>(&signer)) {
    return drive_refusal(403, "drive.author_signer_unavailable",
                         "a file is authored by the person, and this node cannot wield that "
                         "identity: " +
                             failure->text);
  }
  return std::move(std::get<routes::families::AuthorSigner>(signer));
}

// ---- rooms ----------------------------------------------------------------------------------

std::string_view cohort_word(Cohort cohort) {
  switch (cohort) {
    case Cohort::kSelf:
      return "self";
    case Cohort::kFamily:
      return "family";
    case Cohort::kCommunity:
      return "community";
  }
  // The switch has no default, so a compiler can warn when an enumerator is added without a word
  // here. This line covers a value that matches no case.
  return "self";
}

// A community room becomes a `cohort` key on the files side. The self case breaks out to the final
// return, which also takes a value that matches no case.
files::ScopeKey room_of(Cohort cohort, const std::string& id) {
  switch (cohort) {
    case Cohort::kFamily:
      return files::ScopeKey::family(id);
    case Cohort::kCommunity:
      return files::ScopeKey::cohort(id);
    case Cohort::kSelf:
      break;
  }
  return files::ScopeKey::self(id);
}

bool room_addressed(const edge::ScopeAddressTable* table, const files::ScopeKey& room) {
  if (room.kind == files::ScopeKey::Kind::Self) return true;
  // Without a table no group room can be addressed. This returns without the warning below, which
  // is kept for a table that lacks the room.
  if (table == nullptr) return false;
  // The family scope is built without an id, so the room key handed to holds_group is what tells
  // one family from another.
  const records::CohortScope scope = room.kind == files::ScopeKey::Kind::Cohort
                                         ? records::CohortScope::cohort(room.id)
                                         : records::CohortScope::family();
  if (table->holds_group(scope, room.room_key())) return true;
  base::log::warn(kDriveTarget,
                  "drive: this room has NO derived destination in the scope-address table, so the "
                  "file's bytes cannot be fetched by anyone even though the row crosses. The room "
                  "is addressed when it is keyed (the chat flow does it); a community reached "
                  "without that, or after a restart, seals bytes nobody can pull",
                  {{"room", room.text()}});
  return false;
}

// The steps run in a fixed order and stop at the first refusal: parse the cohort, settle the room
// id, check membership, then build the room key. A ResolvedRoom therefore stands for a room whose
// membership check has passed, and callers need not repeat it.
std::variant<ResolvedRoom, DriveRefusal> resolve_room(const DriveState& state,
                                                      const std::optional<std::string>& cohort_text,
                                                      const std::optional<std::string>& room_id,
                                                      const std::string& owner) {
  auto cohort = parse_cohort(cohort_text);
  if (auto* refusal = std::get_if<DriveRefusal>(&cohort)) return std::move(*refusal);
  const Cohort chosen = std::get<Cohort>(cohort);
  auto id = require_cohort_id(chosen, room_id, owner);
  if (auto* refusal = std::get_if<DriveRefusal>(&id)) return std::move(*refusal);
  // The membership check and the returned room both use the id that require_cohort_id settled on,
  // not the raw request value, so the room checked is the room handed back.
  const std::string& key = std::get<std::string>(id);
  if (auto refusal = require_room_membership(state, chosen, key, owner)) return std::move(*refusal);
  return ResolvedRoom{chosen, room_of(chosen, key)};
}

}  // namespace fenra::server::routes::drive
