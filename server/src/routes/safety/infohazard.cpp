/*
 * Lets moderators flag or clear a subject's content class, and decides whether a viewer may see
 * that subject. Flagging verifies the signed request, checks the moderation duty and emits a row
 * with the node's own signer. Revealing reads the rows about the subject, reduces them to the
 * latest state per class and asks for the viewer's consent if a flag is in effect. The two meet
 * only in the stored rows: the dimension text and the withdrawn member written by one are what the
 * other reads. The router supplies both with the same signer identity.
 */
#include "routes/safety/infohazard.hpp"

#include <map>
#include <optional>

#include "node/sign_in/gate.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/revocation.hpp"
#include "routes/safety/moderation.hpp"
#include "routes/safety/signed_request.hpp"

namespace fenra::server::routes::safety {

enum class FlagAction : std::uint8_t { Flag, Clear };

struct FlagRequest {
  std::string signer_key_id;
  std::string community_key_id;
  std::string subject_key_id;
  ContentClass content_class = ContentClass::Infohazard;
  FlagAction action = FlagAction::Flag;
};

// Without a content_class the reveal considers both classes; with one it considers that class
// alone.
struct RevealRequest {
  std::string subject_key_id;
  std::optional<ContentClass> content_class;
};

}  // namespace fenra::server::routes::safety

namespace fenra::codecs {

namespace ss = server::routes::safety;

template <>
inline constexpr auto enum_words<ss::ContentClass> = word_table<ss::ContentClass>(
    "ContentClass", EnumForm::external,
    {{ss::ContentClass::Infohazard, "infohazard"}, {ss::ContentClass::Reported, "reported"}});

template <>
inline constexpr auto enum_words<ss::FlagAction> = word_table<ss::FlagAction>(
    "FlagAction", EnumForm::external,
    {{ss::FlagAction::Flag, "flag"}, {ss::FlagAction::Clear, "clear"}});

template <>
inline constexpr auto fields<ss::FlagRequest> = table<ss::FlagRequest>(
    "FlagRequest", required("signer_key_id", &ss::FlagRequest::signer_key_id),
    required("community_key_id", &ss::FlagRequest::community_key_id),
    required("subject_key_id", &ss::FlagRequest::subject_key_id),
    required("content_class", &ss::FlagRequest::content_class),
    defaulted("action", &ss::FlagRequest::action));

template <>
inline constexpr auto fields<ss::RevealRequest> = table<ss::RevealRequest>(
    "RevealRequest", required("subject_key_id", &ss::RevealRequest::subject_key_id),
    optional_null("content_class", &ss::RevealRequest::content_class));

}  // namespace fenra::codecs

namespace fenra::server::routes::safety {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::safety::infohazard";

std::string_view class_word(ContentClass c) {
  return c == ContentClass::Infohazard ? "infohazard" : "reported";
}

// Shared by both handlers. They may read the verified key id out of the verdict only after this
// has returned nullopt.
std::optional<http::Response> signature_refusal(const SignedRequestVerdict& verdict) {
  if (const auto* missing = std::get_if<MissingHeader>(&verdict)) {
    return safety_refusal(401, "missing " + missing->name);
  }
  if (const auto* failure = std::get_if<SignatureFailure>(&verdict)) {
    return safety_refusal(401, "signature: " + failure->text);
  }
  return std::nullopt;
}

// The latest accepted row of one class: when it was asserted and whether it withdrew the flag. An
// empty optional slot means no row was accepted for that class.
struct Slot {
  base::Instant asserted_at;
  bool withdrawn = false;
};

}  // namespace

// Each check narrows the next: a verified key, a decodable body, a key entitled to act as
// signer_key_id, then the duty of that acting key in the named community. Only after these does a
// missing node signer matter, so an unauthorised caller gets 403 and not 503.
http::Response flag_content_class(const engine::EngineServices& services,
                                  const records::LocalSigner* substrate_signer,
                                  const http::Request& request) {
  const auto& directory = services.directory;
  const SignedRequestVerdict verdict = verify_signed_request_headers(*directory, request);
  if (auto refused = signature_refusal(verdict)) return std::move(*refused);
  FlagRequest flag;
  try {
    flag = codecs::detail::read_document(request.body, codecs::fields<FlagRequest>, true);
  } catch (const std::exception& e) {
    return safety_refusal(400, std::string("bad request: ") + e.what());
  }
  if (!node::sign_in::signer_is_identity_or_occurrence(directory, std::get<std::string>(verdict),
                                              flag.signer_key_id)) {
    return safety_refusal(403, "signer is neither the acting key nor an admitted occurrence of it");
  }
  const DutyVerdict duty = authorized_for_duty(*directory, flag.signer_key_id,
                                               flag.community_key_id, ModerationDuty::Moderate);
  // A string means the duty could not be evaluated and becomes a 500; a false bool is a real
  // denial and becomes a 403.
  if (const auto* error = std::get_if<std::string>(&duty)) return safety_refusal(500, *error);
  if (!std::get<bool>(duty)) {
    return safety_refusal(403,
                          "not authorized to flag: the moderate duty is held or delegated, never "
                          "assumed (MRG \u00a711.10 \u2014 no named-moderator authority and no "
                          "live delegated chain)");
  }
  if (substrate_signer == nullptr) {
    return safety_refusal(503,
                          "no substrate_persist signer wired on this node \u2014 cannot author the "
                          "reserved content_class flag (compose::substrate_persist_signer)");
  }
  const std::string word(class_word(flag.content_class));
  json::Object envelope;  // ascending member names
  envelope.push_back("content_class", json::Value(word));
  envelope.push_back("dimension", json::Value("content_class:" + word + ":v1"));
  // A clear is a new row with the same dimension plus this member, not a deletion of the earlier
  // flag. Appending it last keeps the member names ascending.
  if (flag.action == FlagAction::Clear) envelope.push_back("withdrawn", json::Value(true));
  records::EmitAttestationInput input;
  try {
    input.attestation_envelope = engine::parse_envelope_core(json::Value(std::move(envelope)));
  } catch (const std::exception& e) {
    return safety_refusal(500, e.what());
  }
  input.attestation_type = "scores";
  input.attested_key_id = flag.subject_key_id;
  input.subject_key_ids = {flag.subject_key_id};
  input.cohort_scope = "federation";
  std::string attestation_id;
  try {
    // Signing with the node's key rather than the moderator's is what lets a later clear pass the
    // emitter check in reveal_content_class. The answer reports that key as emitter_key_id.
    attestation_id = engine::emit_attestation(services, *substrate_signer, std::move(input), {});
  } catch (const std::exception& e) {
    return safety_refusal(500, "emit content_class:" + word + " flag (substrate-signed): " + e.what());
  }
  json::Object answer;
  answer.push_back("attestation_id", json::Value(attestation_id));
  answer.push_back("content_class", json::Value(word));
  answer.push_back("action", json::Value(flag.action == FlagAction::Clear ? "clear" : "flag"));
  answer.push_back("emitter_key_id", json::Value(engine::derive_key_id(*substrate_signer)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// The viewer is the key that signed the request, not a field of the body. Rows are folded into one
// slot per class, a class in effect is chosen, and consent is looked up only if there is one; with
// no active flag the answer is allow.
http::Response reveal_content_class(const engine::EngineServices& services,
                                    const std::set<std::string>& withdrawal_emitters,
                                    const http::Request& request) {
  const auto& directory = *services.directory;
  const SignedRequestVerdict verdict = verify_signed_request_headers(directory, request);
  if (auto refused = signature_refusal(verdict)) return std::move(*refused);
  const std::string& viewer = std::get<std::string>(verdict);
  RevealRequest reveal;
  try {
    reveal = codecs::detail::read_document(request.body, codecs::fields<RevealRequest>, true);
  } catch (const std::exception& e) {
    return safety_refusal(400, std::string("bad request: ") + e.what());
  }
  std::vector<records::Attestation> rows;
  try {
    rows = directory.list_attestations_for(reveal.subject_key_id);
  } catch (const std::exception& e) {
    return safety_refusal(500, std::string("list flags for subject: ") + e.what());
  }
  // One instant serves expiry, revocation and consent, so they are all judged at the same moment.
  const base::Instant now = base::Instant::now();
  // Indexed by the numeric value of ContentClass, Infohazard at 0 and Reported at 1. A further
  // enumerator needs a larger array as well as a branch in the dimension matching below.
  std::optional<Slot> slots[2];
  // Remembers the verdict per emitter, so several withdrawals by one key cost a single revocation
  // read in this request. The views point to string literals and stay valid.
  std::map<std::string, std::string_view> admission;  // emitter -> verdict name
  for (const records::Attestation& row : rows) {
    // A row whose expiry equals the current instant is already expired; one without an expiry is
    // not dropped here.
    if (row.expires_at && now >= *row.expires_at) continue;
    if (!row.attestation_envelope.is_object() || row.attestation_envelope.as_object().empty()) {
      continue;
    }
    const json::Value* dimension = row.attestation_envelope.find("dimension");
    if (dimension == nullptr || !dimension->is_string()) continue;
    const std::string& d = dimension->as_string();
    ContentClass cls;
    // Matching by prefix ignores the version suffix, so "content_class:infohazard:v1" and a later
    // version land in the same slot.
    if (d.starts_with("content_class:infohazard")) {
      cls = ContentClass::Infohazard;
    } else if (d.starts_with("content_class:reported")) {
      cls = ContentClass::Reported;
    } else {
      continue;
    }
    const json::Value* withdrawn_member = row.attestation_envelope.find("withdrawn");
    // Only a boolean true withdraws. A missing member, or a value of another type such as the
    // string "true", leaves the row counting as a flag.
    const bool withdrawn =
        withdrawn_member != nullptr && withdrawn_member->is_bool() && withdrawn_member->as_bool();
    // Emitters are vetted for withdrawals only, since a withdrawal can lift the interstitial while
    // a flag can only raise it.
    if (withdrawn) {
      auto known = admission.find(row.attesting_key_id);
      if (known == admission.end()) {
        std::string_view word = "Admitted";
        std::vector<records::Revocation> revocations;
        bool read = true;
        try {
          revocations = directory.revocations_for(row.attesting_key_id);
        } catch (const std::exception&) {
          read = false;
        }
        // Membership is tested before the read result, so an unlisted emitter is NotAuthorized
        // even if its revocations could not be read. A listed one whose read failed is
        // Unevaluable, which is refused too.
        if (!withdrawal_emitters.contains(row.attesting_key_id)) {
          word = "NotAuthorized";
        } else if (!read) {
          word = "Unevaluable";
        } else {
          for (const records::Revocation& r : revocations) {
            // A revocation counts from its effective time on; one dated in the future does not yet
            // disqualify the emitter.
            if (r.effective_at <= now) word = "NotAuthorized";
          }
        }
        known = admission.emplace(row.attesting_key_id, word).first;
      }
      if (known->second != "Admitted") {
        base::log::warn(kTarget,
                        "REFUSED a content_class withdrawal from an unauthorised or unevaluable "
                        "emitter \u2014 the subject stays flagged (FenraServer#363)",
                        {{"subject_key_id", reveal.subject_key_id},
                         {"attesting_key_id", row.attesting_key_id},
                         {"dimension", d},
                         {"verdict", known->second}});
        // Skipping the row before it reaches a slot leaves any earlier flag in force.
        continue;
      }
    }
    std::optional<Slot>& slot = slots[static_cast<int>(cls)];
    // The latest assertion wins whatever the list order; on equal times the row listed later wins.
    // A flag at 10:00 followed by an admitted clear at 10:05 ends withdrawn, and a new flag at
    // 10:10 makes the class active again.
    if (!slot || row.asserted_at >= slot->asserted_at) slot = Slot{row.asserted_at, withdrawn};
  }
  auto active = [&](ContentClass c) {
    const auto& slot = slots[static_cast<int>(c)];
    return slot && !slot->withdrawn;
  };
  // A class named in the request is checked alone. Otherwise Infohazard goes before Reported, so a
  // subject with both flags active is prompted for the infohazard first.
  std::optional<ContentClass> in_effect;
  if (reveal.content_class) {
    if (active(*reveal.content_class)) in_effect = reveal.content_class;
  } else if (active(ContentClass::Infohazard)) {
    in_effect = ContentClass::Infohazard;
  } else if (active(ContentClass::Reported)) {
    in_effect = ContentClass::Reported;
  }
  const auto allow = [] { return http::Response::json(200, R"({"decision":"allow"})"); };
  if (!in_effect) return allow();
  const std::string word(class_word(*in_effect));
  records::ConsentStance stance;
  try {
    // Consent is looked up for this subject, viewer and class word, so consent to "reported"
    // material is not asked about when an infohazard flag is in effect.
    stance = directory.resolve_scoped_consent(reveal.subject_key_id, viewer, "view", word, now);
  } catch (const std::exception& e) {
    return safety_refusal(500, std::string("resolve_scoped_consent: ") + e.what());
  }
  // Any stance other than Granted ends in the interstitial, whose body names the consent the
  // viewer lacks.
  if (stance == records::ConsentStance::Granted) return allow();
  json::Object required;
  required.push_back("content_class", json::Value(word));
  required.push_back("scope", json::Value("consent:scope:view"));
  required.push_back("state", json::Value("consent:state:granted"));
  json::Object answer;
  answer.push_back("decision", json::Value("interstitial"));
  answer.push_back("flag", json::Value(word));
  answer.push_back("prompt",
                   json::Value(*in_effect == ContentClass::Infohazard
                                   ? "I consent to view this material reported as a potential "
                                     "infohazard."
                                   : "I consent to view this material that has been reported."));
  answer.push_back("required", json::Value(std::move(required)));
  return http::Response::json(403, json::write_compact(json::Value(std::move(answer))));
}

// The node's own key is the sole admitted withdrawal emitter, derived once when the router is
// built. With no signer the set is empty: reveals still work but refuse every withdrawal, and an
// otherwise valid flag request gets a 503. The handlers capture the shared pointers by value,
// which keeps the services and signer alive as long as the routes.
http::Router infohazard_routes(std::shared_ptr<const engine::EngineServices> services,
                               std::shared_ptr<const records::LocalSigner> substrate_signer) {
  std::set<std::string> emitters;
  if (substrate_signer) emitters.insert(engine::derive_key_id(*substrate_signer));
  http::Router router;
  router.post(
      "/v1/safety/reveal",
      [services, emitters](const http::Request& request) {
        return reveal_content_class(*services, emitters, request);
      },
      http::Run::kBlocking);
  router.post(
      "/v1/safety/flag",
      [services, substrate_signer](const http::Request& request) {
        return flag_content_class(*services, substrate_signer.get(), request);
      },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::safety
