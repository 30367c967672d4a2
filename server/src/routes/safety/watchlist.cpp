/*
 * Turns a group's watchlists on and off through signed attestation rows, and reads the enabled
 * ones back from those rows. write_watchlist checks the signature, the acting key and the duties,
 * then files an enable or a withdrawal through write_local_then_enter_mesh. No separate settings
 * record is kept here: fold_watchlists rebuilds the settings from the group's rows, and
 * read_watchlists returns them as JSON. The envelope a write builds and the codec table a read
 * uses therefore have to agree on names and words.
 */
#include "routes/safety/watchlist.hpp"

#include <map>
#include <set>

#include "node/sign_in/gate.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "routes/safety/authoring.hpp"
#include "routes/safety/moderation.hpp"
#include "routes/safety/signed_request.hpp"

namespace fenra::server::routes::safety {

// The write body: the acting key beside the six members of the setting.
struct WatchlistWrite {
  // A claim until write_watchlist has matched it with the key that signed the request.
  std::string signer_key_id;
  WatchlistEnable setting;
};

}  // namespace fenra::server::routes::safety

namespace fenra::codecs {

namespace ss = server::routes::safety;

// class_word writes these same words into the envelope, and fold_watchlists reads them back
// through this table. A word changed on one side only would make stored rows unreadable. The mode
// table and mode_word are tied in the same way.
template <>
inline constexpr auto enum_words<ss::WatchlistClass> = word_table<ss::WatchlistClass>(
    "WatchlistClass", EnumForm::bare,
    {{ss::WatchlistClass::Csam, "csam"}, {ss::WatchlistClass::OtherContent, "other_content"}});

template <>
inline constexpr auto enum_words<ss::WatchlistMode> = word_table<ss::WatchlistMode>(
    "WatchlistMode", EnumForm::bare,
    {{ss::WatchlistMode::AlertOnly, "alert_only"}, {ss::WatchlistMode::Enforce, "enforce"}});

// Serves both the request body and the stored envelope. Renaming a required member would make
// fold_watchlists skip the rows already stored under the old name.
template <>
inline constexpr auto fields<ss::WatchlistEnable> = table<ss::WatchlistEnable>(
    "WatchlistEnable", required("group_key_id", &ss::WatchlistEnable::group_key_id),
    required("watchlist_id", &ss::WatchlistEnable::watchlist_id),
    required("class", &ss::WatchlistEnable::watchlist_class),
    required("enabled", &ss::WatchlistEnable::enabled),
    required("mode", &ss::WatchlistEnable::mode),
    optional_omitted("route_to_moderator", &ss::WatchlistEnable::route_to_moderator));

}  // namespace fenra::codecs

namespace fenra::server::routes::safety {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::safety::watchlist";
constexpr std::string_view kNotAuthorized =
    "not authorized to manage a watchlist for this group: requires `moderate` (CSAM also "
    "`takedown`) over the group \u2014 per-group, never global";

// A two-way test, as in mode_word: a third enumerator would come out as the second word unless the
// function is extended with the codec table.
std::string_view class_word(WatchlistClass c) {
  return c == WatchlistClass::Csam ? "csam" : "other_content";
}
std::string_view mode_word(WatchlistMode m) {
  return m == WatchlistMode::AlertOnly ? "alert_only" : "enforce";
}

json::Value setting_value(const WatchlistEnable& s) {
  json::Object out;  // ascending member names
  out.push_back("class", json::Value(class_word(s.watchlist_class)));
  out.push_back("enabled", json::Value(s.enabled));
  out.push_back("group_key_id", json::Value(s.group_key_id));
  out.push_back("mode", json::Value(mode_word(s.mode)));
  // An unset route is left out of the answer, whereas the stored envelope carries it as null.
  if (s.route_to_moderator) out.push_back("route_to_moderator", json::Value(*s.route_to_moderator));
  out.push_back("watchlist_id", json::Value(s.watchlist_id));
  return json::Value(std::move(out));
}

// The body: an object holding signer_key_id and the setting's members, read twice over one
// parse (the setting's own reader ignores signer_key_id). Repeated members are the text reader's
// refusal.
WatchlistWrite read_write_body(std::string_view body) {
  // A local type with its own table lets the first read pick out just the signer. A body without
  // signer_key_id fails there, before the setting is read, and a throw from either read becomes
  // the 400 in write_watchlist.
  struct Signer {
    std::string signer_key_id;
  };
  static constexpr auto kSigner =
      codecs::table<Signer>("WatchlistWrite", codecs::required("signer_key_id", &Signer::signer_key_id));
  WatchlistWrite out;
  out.signer_key_id = codecs::detail::read_document(body, kSigner, true).signer_key_id;
  out.setting = codecs::detail::read_document(body, codecs::fields<WatchlistEnable>, true);
  return out;
}

}  // namespace

// Gathers enabled settings by watchlist id and withdrawn ids separately in one pass, then returns
// the settings whose id was not withdrawn. Given, newest first, an "enforce" enable of w1, an
// older "alert_only" enable of w1, a withdrawal of w2 and an enable of w2, the result is w1 with
// "enforce". The map makes the result come in id order.
std::vector<WatchlistEnable> fold_watchlists(const fenra::federation::FederationDirectory& directory,
                                             std::string_view group_key_id) {
  std::vector<records::Attestation> rows;
  try {
    rows = directory.list_attestations_for(group_key_id);
  } catch (const std::exception&) {
    rows.clear();
  }
  std::map<std::string, WatchlistEnable> on;
  std::set<std::string> withdrawn;
  for (const records::Attestation& row : rows) {
    if (!row.attestation_envelope.is_object()) continue;
    const json::Value* id = row.attestation_envelope.find("watchlist_id");
    if (id == nullptr || !id->is_string()) continue;
    // Tested ahead of the filters below, which would drop a withdrawal: its type is not one of the
    // two accepted there, and its envelope says enabled false.
    if (row.attestation_type == "withdraws") {
      withdrawn.insert(id->as_string());
      continue;
    }
    if (row.attestation_type != "scores" && row.attestation_type != "watchlist_config") continue;
    const json::Value* dimension = row.attestation_envelope.find("dimension");
    if (dimension == nullptr || !dimension->is_string() ||
        !dimension->as_string().starts_with("watchlist:")) {
      continue;
    }
    const json::Value* enabled = row.attestation_envelope.find("enabled");
    // Only a true boolean counts; a missing member, or one of another type, makes the row
    // contribute nothing.
    if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) continue;
    try {
      // A row that lacks a required member such as "mode" throws and is skipped alone, so an older
      // readable row for the same id can still supply the setting.
      WatchlistEnable setting =
          codecs::detail::read_tree(row.attestation_envelope, codecs::fields<WatchlistEnable>);
      // try_emplace leaves an entry that is already there, so the first row read for an id wins.
      // Overwriting instead would end on the oldest setting.
      on.try_emplace(id->as_string(), std::move(setting));  // rows come newest first
    } catch (const std::exception&) {
      continue;
    }
  }
  std::vector<WatchlistEnable> out;
  for (auto& [id, setting] : on) {
    if (!withdrawn.contains(id)) out.push_back(std::move(setting));
  }
  return out;
}

// Refuses with 401 for the signature, 400 for the body, 403 for a foreign signer or a missing
// duty, and 500 when the duty check itself fails. Enabling and disabling pass through the same
// checks, and the two paths part only when the envelope is built.
http::Response write_watchlist(const engine::EngineServices& services,
                               const http::Request& request) {
  const auto& directory = services.directory;
  const SignedRequestVerdict verdict = verify_signed_request_headers(*directory, request);
  if (const auto* missing = std::get_if<MissingHeader>(&verdict)) {
    return safety_refusal(401, "missing " + missing->name);
  }
  if (const auto* failure = std::get_if<SignatureFailure>(&verdict)) {
    return safety_refusal(401, "signature: " + failure->text);
  }
  WatchlistWrite write;
  try {
    write = read_write_body(request.body);
  } catch (const std::exception& e) {
    return safety_refusal(400, std::string("bad request: ") + e.what());
  }
  const WatchlistEnable& s = write.setting;
  // The signature proves only which key signed. This ties that key to the acting key in the body,
  // whose duties are checked next and which the row then names.
  if (!node::sign_in::signer_is_identity_or_occurrence(directory, std::get<std::string>(verdict),
                                              write.signer_key_id)) {
    return safety_refusal(403, "signer is neither the acting key nor an admitted occurrence of it");
  }
  // The class decides how many duties are needed: "other_content" asks for moderate alone, "csam"
  // for moderate and takedown. The loop demands each of them and stops at the first that is
  // missing or cannot be checked.
  std::vector<ModerationDuty> duties{ModerationDuty::Moderate};
  if (s.watchlist_class == WatchlistClass::Csam) duties.push_back(ModerationDuty::Takedown);
  for (ModerationDuty duty : duties) {
    const DutyVerdict held = authorized_for_duty(*directory, write.signer_key_id, s.group_key_id, duty);
    if (const auto* error = std::get_if<std::string>(&held)) return safety_refusal(500, *error);
    if (!std::get<bool>(held)) return safety_refusal(403, kNotAuthorized);
  }
  // An id of "w1" gives "watchlist:w1:v1"; fold_watchlists accepts an enable by the "watchlist:"
  // prefix.
  const std::string dimension = "watchlist:" + s.watchlist_id + ":v1";
  json::Object envelope;  // ascending member names
  SafetyRow row;
  row.acting_key = write.signer_key_id;
  // The read side asks the directory for rows by the group's key id, so the row names the group as
  // its attested key.
  row.attested_key_id = s.group_key_id;
  row.subject_key_ids = {s.group_key_id};
  row.log_target = kTarget;
  // An enable carries the whole setting, since the fold has only the envelope to rebuild it from.
  if (s.enabled) {
    envelope.push_back("class", json::Value(class_word(s.watchlist_class)));
    envelope.push_back("dimension", json::Value(dimension));
    envelope.push_back("enabled", json::Value(true));
    envelope.push_back("group_key_id", json::Value(s.group_key_id));
    envelope.push_back("mode", json::Value(mode_word(s.mode)));
    envelope.push_back("route_to_moderator", s.route_to_moderator
                                                 ? json::Value(*s.route_to_moderator)
                                                 : json::Value(nullptr));
    envelope.push_back("watchlist_id", json::Value(s.watchlist_id));
    row.upsert_prefix = "upsert watchlist_config: ";
    row.promote_prefix = "promote watchlist_config: ";
    row.pending_message = "watchlist enable awaits its enabling authority's signer before entering the mesh";
  } else {
    envelope.push_back("dimension", json::Value("watchlist:" + s.watchlist_id));
    envelope.push_back("enabled", json::Value(false));
    envelope.push_back("group_key_id", json::Value(s.group_key_id));
    // The fold matches a withdrawal to its enable by this member alone; a withdrawal without it
    // would be passed over.
    envelope.push_back("watchlist_id", json::Value(s.watchlist_id));
    // Replaces the row's default type, which the enable path keeps. The fold recognises a
    // withdrawal by this exact word.
    row.attestation_type = "withdraws";
    row.upsert_prefix = "withdraw watchlist_config: ";
    row.promote_prefix = "promote watchlist withdraw: ";
    row.pending_message =
        "watchlist WITHDRAW awaits its signer before entering the mesh \u2014 the disable is "
        "recorded locally but peers still read the enable until it crosses";
    row.pending_at_warn = true;
  }
  row.envelope = json::Value(std::move(envelope));
  // Yields either the new attestation id or a finished refusal, which is passed on unchanged.
  auto written = write_local_then_enter_mesh(services, row);
  if (auto* refused = std::get_if<http::Response>(&written)) return std::move(*refused);
  json::Object answer;
  answer.push_back("attestation_id", json::Value(std::get<std::string>(written)));
  answer.push_back("enabled", json::Value(s.enabled));
  answer.push_back("dimension", json::Value(dimension));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// A group with nothing enabled gets status 200 and an empty "enables" array.
http::Response read_watchlists(const engine::EngineServices& services,
                               std::string_view group_key_id) {
  json::Array enables;
  for (const WatchlistEnable& s : fold_watchlists(*services.directory, group_key_id)) {
    enables.push_back(setting_value(s));
  }
  // Fixed statements, the same in every answer; none is worked out from the group or its rows.
  json::Object honesty;
  honesty.push_back("cannot_reach_self_family_private_content", json::Value(true));
  honesty.push_back("hashes_operator_provisioned", json::Value(true));
  honesty.push_back("ncmec_report_is_operator_duty", json::Value(true));
  honesty.push_back("per_group_never_global", json::Value(true));
  json::Object answer;
  answer.push_back("enables", json::Value(std::move(enables)));
  answer.push_back("group_key_id", json::Value(group_key_id));
  answer.push_back("honesty", json::Value(std::move(honesty)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

}  // namespace fenra::server::routes::safety
