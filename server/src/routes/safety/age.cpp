/*
 * Stores age declarations as attestation rows whose dimension string encodes the band and level,
 * and reads them back. The write handler checks the signed request, builds a dimension from the
 * self-declared prefix and passes a SafetyRow to write_local_then_enter_mesh. Both read handlers
 * go through resolve_age_assurance, which parses the dimensions of the key's rows and keeps the
 * strongest result. Writer and parser must therefore agree on the prefix, the band words and the
 * version suffix.
 */
#include "routes/safety/age.hpp"

#include "node/sign_in/gate.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "routes/safety/authoring.hpp"
#include "routes/safety/signed_request.hpp"

namespace fenra::server::routes::safety {

// Completed before fenra::codecs is opened below, because its field table is a specialisation that
// has to sit in that namespace and takes pointers to these members. An empty level counts as
// self-declared in the handler.
struct SetAgeRequest {
  std::string subject_key_id;
  AgeBand band = AgeBand::Minor;
  std::optional<AgeLevel> level;
};

}  // namespace fenra::server::routes::safety

namespace fenra::codecs {

namespace ss = server::routes::safety;

template <>
inline constexpr auto enum_words<ss::AgeBand> = word_table<ss::AgeBand>(
    "AgeBand", EnumForm::external, {{ss::AgeBand::Minor, "minor"}, {ss::AgeBand::Adult, "adult"}});

template <>
inline constexpr auto enum_words<ss::AgeLevel> = word_table<ss::AgeLevel>(
    "AgeLevel", EnumForm::external,
    {{ss::AgeLevel::SelfDeclared, "self_declared"},
     {ss::AgeLevel::Provider, "provider"},
     {ss::AgeLevel::Government, "government"}});

template <>
inline constexpr auto fields<ss::SetAgeRequest> = table<ss::SetAgeRequest>(
    "SetAgeRequest", required("subject_key_id", &ss::SetAgeRequest::subject_key_id),
    required("band", &ss::SetAgeRequest::band),
    optional_null("level", &ss::SetAgeRequest::level));

}  // namespace fenra::codecs

namespace fenra::server::routes::safety {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::safety::age";
// Used both to build new dimensions and to recognise stored ones, so changing it would make rows
// already written unreadable to row_assurance.
constexpr std::string_view kSelfPrefix = "age_self_declared:";
// Rows with this prefix name their level inside the dimension, as in
// age_assurance:provider:adult:v1, whereas the self-declared prefix implies it.
constexpr std::string_view kAssurancePrefix = "age_assurance:";

// These words go into stored dimensions as well as answers, so they must match read_band and keep
// the five-letter length that row_assurance checks.
std::string_view band_word(AgeBand band) { return band == AgeBand::Minor ? "minor" : "adult"; }

std::string_view level_word(AgeLevel level) {
  switch (level) {
    case AgeLevel::SelfDeclared:
      return "self_declared";
    case AgeLevel::Provider:
      return "provider";
    case AgeLevel::Government:
      return "government";
  }
  // Reached only by a value outside the enumerators; it then reports the weakest level rather than
  // overstating the assurance.
  return "self_declared";
}

std::optional<AgeBand> read_band(std::string_view word) {
  if (word == "minor") return AgeBand::Minor;
  if (word == "adult") return AgeBand::Adult;
  return std::nullopt;
}

// Drops a trailing ":v" plus decimal digits so that versions of a dimension parse alike:
// "age_assurance:self:adult:v2" becomes "age_assurance:self:adult". With no digits after ":v", or
// with any other character there, the text comes back whole. The result views the caller's
// characters and must not outlive them.
std::string_view without_version(std::string_view dimension) {
  const std::size_t at = dimension.rfind(":v");
  if (at == std::string_view::npos) return dimension;
  const std::string_view digits = dimension.substr(at + 2);
  if (digits.empty()) return dimension;
  for (char c : digits) {
    if (c < '0' || c > '9') return dimension;
  }
  return dimension.substr(0, at);
}

// Parses either dimension form into a band and level, or gives none when a part is unknown. For
// "age_assurance:provider:adult:v2" the version goes first, then the colon splits "provider:adult"
// into level and band.
std::optional<AgeAssurance> row_assurance(std::string_view dimension) {
  dimension = without_version(dimension);
  if (dimension.size() >= 18 && dimension.starts_with(kSelfPrefix)) {
    std::string_view rest = dimension.substr(kSelfPrefix.size());
    // The "band:" part is optional, so "age_self_declared:minor" and
    // "age_self_declared:band:minor" both give Minor.
    if (rest.starts_with("band:")) rest.remove_prefix(5);
    // Both band words have five letters, so any other length can be rejected before the lookup.
    if (rest.size() != 5) return std::nullopt;
    const auto band = read_band(rest);
    if (!band) return std::nullopt;
    return AgeAssurance{*band, AgeLevel::SelfDeclared};
  }
  if (dimension.size() >= 14 && dimension.starts_with(kAssurancePrefix)) {
    const std::string_view rest = dimension.substr(kAssurancePrefix.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view level = rest.substr(0, colon);
    const auto band = read_band(rest.substr(colon + 1));
    if (!band) return std::nullopt;
    // The dimension spells this level "self", while requests and answers use "self_declared". An
    // unrecognised level word falls through to the final nullopt.
    if (level == "self") return AgeAssurance{*band, AgeLevel::SelfDeclared};
    if (level == "provider") return AgeAssurance{*band, AgeLevel::Provider};
    if (level == "government") return AgeAssurance{*band, AgeLevel::Government};
  }
  return std::nullopt;
}

json::Value assurance_value(const std::optional<AgeAssurance>& a) {
  if (!a) return json::Value(nullptr);
  json::Object out;
  out.push_back("band", json::Value(band_word(a->band)));
  out.push_back("level", json::Value(level_word(a->level)));
  return json::Value(std::move(out));
}

}  // namespace

std::optional<AgeAssurance> resolve_age_assurance(const fenra::federation::FederationDirectory& directory,
                                                  std::string_view key_id) {
  std::vector<records::Attestation> rows;
  try {
    rows = directory.list_attestations_by(key_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<AgeAssurance> result;
  for (const records::Attestation& row : rows) {
    // Envelopes come from stored rows of many kinds, so the type and shape are checked before the
    // dimension is looked up. Rows that don't fit are skipped, not treated as errors.
    if (row.attestation_type != "scores" || !row.attestation_envelope.is_object()) continue;
    // A row this key issued about another key says nothing of this key's own age.
    if (!row.attested_key_id.empty() && row.attested_key_id != key_id) continue;
    const json::Value* dimension = row.attestation_envelope.find("dimension");
    if (dimension == nullptr || !dimension->is_string()) continue;
    const std::optional<AgeAssurance> found = row_assurance(dimension->as_string());
    if (!found) continue;
    // The comparison relies on AgeLevel being declared from weakest to strongest. It is strict, so
    // among equal levels the first row listed wins: a newer self-declared minor does not displace
    // an older provider-level adult.
    if (!result || found->level > result->level) result = found;
  }
  return result;
}

// The signature is checked before the body is decoded, and the verified key is then compared with
// the subject the body names. Nothing is stored until each of these checks and the level check has
// passed.
http::Response set_age_assurance(const engine::EngineServices& services,
                                 const http::Request& request) {
  const auto& directory = services.directory;
  const SignedRequestVerdict verdict = verify_signed_request_headers(*directory, request);
  if (const auto* missing = std::get_if<MissingHeader>(&verdict)) {
    return safety_refusal(401, "missing " + missing->name);
  }
  if (const auto* failure = std::get_if<SignatureFailure>(&verdict)) {
    return safety_refusal(401, "signature: " + failure->text);
  }
  SetAgeRequest body;
  try {
    body = codecs::detail::read_document(request.body, codecs::fields<SetAgeRequest>, true);
  } catch (const std::exception& e) {
    return safety_refusal(400, std::string("bad request: ") + e.what());
  }
  if (!node::sign_in::signer_is_identity_or_occurrence(directory, std::get<std::string>(verdict),
                                              body.subject_key_id)) {
    return safety_refusal(403,
                          "age assurance must be signed by the subject or an admitted occurrence "
                          "of it");
  }
  if (body.level.value_or(AgeLevel::SelfDeclared) != AgeLevel::SelfDeclared) {
    return safety_refusal(400,
                          "only self-declared level is supported via this route; "
                          "provider/government levels require a verifier attestation (not yet "
                          "wired)");
  }
  // For Adult this gives "age_self_declared:band:adult:v1", which row_assurance turns back into
  // Adult at SelfDeclared.
  const std::string dimension =
      std::string(kSelfPrefix) + "band:" + std::string(band_word(body.band)) + ":v1";
  json::Object envelope;  // ascending member names
  envelope.push_back("band", json::Value(band_word(body.band)));
  envelope.push_back("dimension", json::Value(dimension));
  envelope.push_back("level", json::Value("self"));

  SafetyRow row;
  // The row is issued under the subject's key even when an occurrence of it signed the request,
  // because resolve_age_assurance lists rows by the subject's key. The default type "scores" is
  // kept, which that lookup also requires.
  row.acting_key = body.subject_key_id;
  row.attested_key_id = body.subject_key_id;
  row.subject_key_ids = {body.subject_key_id};
  row.envelope = json::Value(std::move(envelope));
  row.upsert_prefix = "upsert age_assurance: ";
  row.promote_prefix = "promote age_assurance: ";
  row.log_target = kTarget;
  row.pending_message =
      "age assurance row awaits its subject's signer before entering the mesh (v39.0.0: this "
      "node does not sign a subject's declaration for them)";
  row.acting_field = "subject_key_id";
  auto written = write_local_then_enter_mesh(services, row);
  if (auto* refused = std::get_if<http::Response>(&written)) return std::move(*refused);
  json::Object answer;
  answer.push_back("attestation_id", json::Value(std::get<std::string>(written)));
  answer.push_back("dimension", json::Value(dimension));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// Answers 200 with a null assurance when nothing resolves, so a failed directory read looks the
// same as a key with no declaration.
http::Response get_age_assurance(const engine::EngineServices& services, std::string_view key_id) {
  json::Object answer;
  answer.push_back("key_id", json::Value(key_id));
  answer.push_back("assurance", assurance_value(resolve_age_assurance(*services.directory, key_id)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// The honesty members are constants that do not depend on the key; only age_assurance is looked
// up.
http::Response get_safety_status(const engine::EngineServices& services, std::string_view key_id) {
  json::Object honesty;
  honesty.push_back("misdeclaration_routes_to_adjudication",
                    json::Value("age_assurance_misdeclaration"));
  honesty.push_back("self_level_unfalsifiable", json::Value(true));
  json::Object answer;
  answer.push_back("age_assurance",
                   assurance_value(resolve_age_assurance(*services.directory, key_id)));
  answer.push_back("honesty", json::Value(std::move(honesty)));
  answer.push_back("key_id", json::Value(key_id));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

}  // namespace fenra::server::routes::safety
