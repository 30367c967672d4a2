/*
 * Takes a signed moderation report from request to stored row, and decides whether a key holds a
 * duty in a community. file_moderation_report verifies the signature headers, reads the body
 * through the codec tables, ties the signing key to the acting key, asks authorized_for_duty, and
 * then hands a row to write_local_then_enter_mesh. A step that fails returns its own refusal, so
 * nothing is written before the checks have passed. Watchlist writes use the same duty check.
 */
#include "routes/safety/moderation.hpp"

#include "node/sign_in/gate.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/admission/moderation_duty.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "routes/safety/authoring.hpp"
#include "routes/safety/signed_request.hpp"

namespace fenra::codecs {

namespace ss = server::routes::safety;

// These words are what a request body may carry; duty_word spells the same three for the admission
// check and the answer. A new duty has to be added in both places.
template <>
inline constexpr auto enum_words<ss::ModerationDuty> = word_table<ss::ModerationDuty>(
    "ModerationDuty", EnumForm::external,
    {{ss::ModerationDuty::Moderate, "moderate"},
     {ss::ModerationDuty::Takedown, "takedown"},
     {ss::ModerationDuty::Review, "review"}});

// The order of the entries is also the order of the positional form. Four required members and two
// defaulted ones give its four to six values: ["k1","c1","review","spam"] leaves the targets and
// the payload at their defaults.
template <>
inline constexpr auto fields<ss::ModerationRequest> = table<ss::ModerationRequest>(
    "ModerationRequest", required("signer_key_id", &ss::ModerationRequest::signer_key_id),
    required("community_key_id", &ss::ModerationRequest::community_key_id),
    required("duty", &ss::ModerationRequest::duty),
    required("allegation_type", &ss::ModerationRequest::allegation_type),
    defaulted("target_key_ids", &ss::ModerationRequest::target_key_ids),
    defaulted("payload", &ss::ModerationRequest::payload));

}  // namespace fenra::codecs

namespace fenra::server::routes::safety {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::safety::moderation";
constexpr std::string_view kNotSigner =
    "signer is neither the acting key nor an admitted occurrence of it";
constexpr std::string_view kNotAuthorized =
    "not authorized for this duty: the duty is held or delegated, never assumed (MRG \u00a711.10 "
    "\u2014 no named-moderator authority and no live delegated chain)";

}  // namespace

std::string_view duty_word(ModerationDuty duty) noexcept {
  switch (duty) {
    case ModerationDuty::Moderate:
      return "moderate";
    case ModerationDuty::Takedown:
      return "takedown";
    case ModerationDuty::Review:
      return "review";
  }
  return "moderate";
}

ModerationRequest read_moderation_request(std::string_view body) {
  return codecs::detail::read_document(body, codecs::fields<ModerationRequest>, true);
}

// Works in two stages: collect the community's holders of the duty, then let the admission check
// weigh the acting key against them. A caller must rule out the string before std::get<bool>,
// which throws on an error text.
DutyVerdict authorized_for_duty(const fenra::federation::FederationDirectory& directory,
                                std::string_view acting_key_id, std::string_view community_key_id,
                                ModerationDuty duty) {
  const std::string_view word = duty_word(duty);
  std::set<std::string> holders;
  try {
    holders = fenra::federation::admission::duty_holders_for_community(directory, community_key_id, word);
  } catch (const std::exception& e) {
    // A failed lookup comes back as text, not as false, so that a directory fault is not reported
    // as a missing duty.
    return std::string("duty_holders_for_community: ") + e.what();
  }
  try {
    // The check admits by returning and refuses by throwing, so reaching the next line means the
    // duty is held.
    fenra::federation::admission::check_moderation_admission(directory, acting_key_id, holders, word,
                                                      community_key_id);
    return true;
  } catch (const records::FederationError& e) {
    // A refusal and a fault arrive as the same exception type, and only the start of the message
    // tells them apart. If that wording changes, a plain refusal turns from a 403 into a 500 in
    // the callers.
    if (std::string_view(e.what()).starts_with("moderation emission by signer")) return false;
    return std::string("check_moderation_admission: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("check_moderation_admission: ") + e.what();
  }
}

http::Response file_moderation_report(const engine::EngineServices& services,
                                      const http::Request& request) {
  const auto& directory = services.directory;
  // The signature covers the raw body bytes, so it is checked before anything in the body is
  // parsed.
  const SignedRequestVerdict verdict = verify_signed_request_headers(*directory, request);
  if (const auto* missing = std::get_if<MissingHeader>(&verdict)) {
    return safety_refusal(401, "missing " + missing->name);
  }
  if (const auto* failure = std::get_if<SignatureFailure>(&verdict)) {
    return safety_refusal(401, "signature: " + failure->text);
  }
  const std::string& signing_key_id = std::get<std::string>(verdict);

  ModerationRequest report;
  try {
    report = read_moderation_request(request.body);
  } catch (const std::exception& e) {
    return safety_refusal(400, std::string("bad request: ") + e.what());
  }
  // The key that signed may differ from the key the body names: "phone1" may sign for "alice" only
  // as an admitted occurrence of her. From here on the duty and the row concern the named key.
  if (!node::sign_in::signer_is_identity_or_occurrence(directory, signing_key_id, report.signer_key_id)) {
    return safety_refusal(403, kNotSigner);
  }
  const DutyVerdict duty =
      authorized_for_duty(*directory, report.signer_key_id, report.community_key_id, report.duty);
  if (const auto* error = std::get_if<std::string>(&duty)) return safety_refusal(500, *error);
  if (!std::get<bool>(duty)) return safety_refusal(403, kNotAuthorized);

  json::Object envelope;  // members in ascending name order
  envelope.push_back("allegation_type", json::Value(report.allegation_type));
  envelope.push_back("community_id", json::Value(report.community_key_id));
  // An allegation type of "spam" gives "moderation:spam:v1". moderation_merit counts rows by the
  // "moderation:" prefix and by community_id, so a change to either member would drop reports from
  // their author's merit.
  envelope.push_back("dimension", json::Value("moderation:" + report.allegation_type + ":v1"));
  envelope.push_back("payload", report.payload);

  SafetyRow row;
  row.acting_key = report.signer_key_id;
  // Targets ["a","b"] attest "a" and list both as subjects; with no targets the attested key stays
  // unset.
  if (!report.target_key_ids.empty()) row.attested_key_id = report.target_key_ids.front();
  row.subject_key_ids = report.target_key_ids;
  row.envelope = json::Value(std::move(envelope));
  row.upsert_prefix = "upsert moderation event: ";
  row.promote_prefix = "promote moderation event: ";
  row.log_target = kTarget;
  row.pending_message = "moderation event awaits its signer before entering the mesh";
  auto written = write_local_then_enter_mesh(services, row);
  if (auto* refused = std::get_if<http::Response>(&written)) return std::move(*refused);

  json::Object answer;
  answer.push_back("attestation_id", json::Value(std::get<std::string>(written)));
  answer.push_back("duty", json::Value(duty_word(report.duty)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

}  // namespace fenra::server::routes::safety
