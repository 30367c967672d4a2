/*
 * Supplies the pieces a commons route strings together: refusals in one JSON shape, an owner gate,
 * checks on the request's members, and the building and signing of an attestation row. The gate
 * and the checks hand back either a finished response to send as it is or the value the next step
 * needs, while the row pipeline fails with a text that fits `sign_failed_refusal`. The checks do
 * not run the gate, so a route has to call it separately. No state is kept here; everything comes
 * in through the arguments.
 */
#include "routes/commons/commons_rows.hpp"

#include <exception>

#include "node/replies/reply.hpp"
#include "node/sign_in/gate.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "node/owner_gate.hpp"

namespace fenra::server::routes::commons {

namespace {

constexpr std::string_view kUnreadable = "The substrate could not be read: ";

http::Response store_unavailable(std::string_view error) {
  return commons_refusal(503, "store_unavailable", "commons_surface.refusal.store_unavailable",
                         std::string(kUnreadable) + std::string(error));
}

}  // namespace

// `reason_id` can be finer than `code`: the standing route answers an unparsable `now` with code
// `bad_request` but id `commons_surface.refusal.bad_now`.
http::Response commons_refusal(int status, std::string_view code, std::string_view reason_id,
                               std::string_view text) {
  // Three members, the kind in `refused`: a checked row's 409 verdict is the answer that carries
  // `refused` true beside its `refusal` token.
  base::json::Object object;
  object.push_back("refused", base::json::Value(code));
  object.push_back("source_locale", "en");
  object.push_back("message", routes::admin::message_object(reason_id, text));
  return routes::admin::sorted_json(status, base::json::Value(std::move(object)));
}

std::variant<http::Response, records::RosteredCohort> resolve_commons_cohort(
    std::string_view text) {
  // The trimmed word is both looked up and quoted back, so input of ` foo ` is reported as `foo`.
  const std::string word = routes::admin::trimmed(text);
  const std::optional<records::RosteredCohort> cohort = records::cohort_from_word(word);
  if (!cohort) {
    return commons_refusal(400, "cohort_unrecognized",
                           "commons_surface.refusal.cohort_unrecognized",
                           "`" + word + "` is not a rostered cohort.");
  }
  // `self` parses as a valid cohort word, so it needs its own refusal after the lookup. A cohort
  // returned from here is therefore never `self`.
  if (*cohort == records::RosteredCohort::self) {
    return commons_refusal(
        400, "cohort_not_a_commons", "commons_surface.refusal.cohort_not_a_commons",
        "The `self` cohort has no roster to be a quorum over \u2014 its members are one "
        "identity's own devices \u2014 so it has no commons to police.");
  }
  return *cohort;
}

std::variant<http::Response, node::sign_in::AuthenticatedCaller> commons_owner_gate(
    const http::Request& request, const CommonsNode& node, std::string_view verb) {
  // The owner first: an unowned node answers before it looks at any session.
  if (!node::sign_in::resolve_node_owner(node.directory, node.node_key_id)) {
    return commons_refusal(403, "node_unowned", "commons_surface.refusal.node_unowned",
                           "This node has no responsible party (owner-binding), so it neither "
                           "reads nor speaks in anyone's commons on their behalf. Claim "
                           "ownership first.");
  }
  // One entry for each way the shared gate can refuse. 401 means there is no usable session, 403 a
  // session without the owner role, and 503 that the store failed; whichever entry comes back is
  // rendered through `commons_refusal` below.
  node::OwnerGateRefusals refusals;
  refusals.no_bearer = {401, "session_absent", "commons_surface.refusal.session_absent",
                        "No session token was presented. The commons surface is owner-only."};
  refusals.store_failed = {503, "store_unavailable", "commons_surface.refusal.store_unavailable",
                           kUnreadable};
  refusals.invalid_session = {401, "session_invalid", "commons_surface.refusal.session_invalid",
                              "That session is invalid or expired."};
  refusals.not_owner = {403, "not_owner", "commons_surface.refusal.not_owner",
                        "The commons surface requires the owner (SYSTEM_ADMIN) role."};
  auto gated = node::owner_gate(request, node.certs.get(), refusals);
  if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
    return commons_refusal(refused->status, refused->error, refused->reason_id, refused->text);
  }
  // A reference into `gated`, so the caller can be moved out on success. The delegation check has
  // to come last because it needs the authenticated caller; its response is built by the admin
  // routes and returned unchanged.
  auto& caller = std::get<node::OwnerSession>(gated).caller;
  if (auto denied = routes::admin::delegation_denied_response(caller, verb)) return std::move(*denied);
  return std::move(caller);
}

std::optional<records::Attestation> lookup_commons_action(
    const fenra::federation::FederationDirectory& directory, std::string_view action_id) {
  // Exceptions pass straight through, since each user answers them in its own shape: the request
  // check with a `store_unavailable` refusal, the standing route with an `unreadable` view.
  return directory.get_attestation(action_id);
}

std::variant<http::Response, CommonsTarget> validate_commons_request(
    const CommonsNode& node, const CommonsRequest& request) {
  // The order decides which refusal is seen: a request with cohort `self` and blank grounds gets
  // `cohort_not_a_commons`. The checks that need only the request come before the directory is
  // touched.
  auto cohort = resolve_commons_cohort(request.cohort);
  if (auto* refused = std::get_if<http::Response>(&cohort)) return std::move(*refused);
  // Trimmed for the test only. Neither this member nor `grounds` is part of the returned target,
  // so a route that uses them reads its own untrimmed copy.
  if (routes::admin::trimmed(request.cohort_key_id).empty()) {
    return commons_refusal(400, "cohort_absent", "commons_surface.refusal.cohort_absent",
                           "cohort_key_id is required: it names whose roster and whose "
                           "declaration govern the count.");
  }
  const std::string action_id = routes::admin::trimmed(request.action_id);
  if (action_id.empty()) {
    return commons_refusal(400, "action_absent", "commons_surface.refusal.action_absent",
                           "action_id is required. An objection names a row in the commons; one "
                           "that names nothing can never be counted.");
  }
  if (routes::admin::trimmed(request.grounds).empty()) {
    return commons_refusal(
        400, "grounds_absent", "commons_surface.refusal.grounds_absent",
        "grounds is required. An objection raised for no recorded reason is indistinguishable "
        "from one raised for a bad one \u2014 and grounds are recorded, never interpreted.");
  }
  // Must stay ahead of the lookup, which dereferences the pointer.
  if (!node.directory) return store_unavailable("the engine has no directory");
  std::optional<records::Attestation> action;
  try {
    action = lookup_commons_action(*node.directory, action_id);
  } catch (const records::FederationError& error) {
    return store_unavailable(error.what());
  }
  if (!action) {
    return commons_refusal(404, "action_unknown", "commons_surface.refusal.action_unknown",
                           "This node holds no such action, so a row naming it would be filed "
                           "where no fold will ever count it. The substrate refuses the same "
                           "case at its own door.");
  }
  return CommonsTarget{std::move(*action), std::get<records::RosteredCohort>(cohort)};
}

std::variant<routes::self::identity::PreparedAttestationRow, std::string> stamp_commons_row(
    const engine::EngineServices& services, const base::json::Value& envelope,
    const std::string& actor_key_id, base::Instant now) {
  std::string acting;
  try {
    // Kept in its own try so that a signer that cannot yield a key id is reported under a
    // different prefix than a row that cannot be prepared.
    acting = records::federation_key_id_of(services.classical_signer);
  } catch (const std::exception& error) {
    return "derive acting key_id: " + std::string(error.what());
  }
  // Type and scope are fixed for every row stamped here. The row is about the actor,
  // `attested_key_id`, while `acting`, this node's own key id, is passed separately as the one who
  // speaks.
  records::EmitAttestationInput input;
  input.attestation_type = "scores";
  input.cohort_scope = "federation";
  input.attested_key_id = actor_key_id;
  try {
    // The inner try only changes the type of an envelope parsing error; the outer one turns
    // standard exceptions from parsing or preparing into the returned text.
    try {
      input.attestation_envelope = engine::parse_envelope_core(envelope);
    } catch (const records::FederationError& error) {
      throw routes::self::identity::AttestError(routes::self::identity::AttestError::Kind::Envelope, error.what());
    }
    return routes::self::identity::prepare_attestation_row(std::move(input), acting, now);
  } catch (const std::exception& error) {
    return "stamp commons row: " + std::string(error.what());
  }
}

std::variant<records::Attestation, std::string> sign_commons_row(
    const engine::EngineServices& services, const CommonsRowInput& input) {
  // An envelope already stamped and echoed back keeps the id and instant of its first stamp;
  // this node has no road that re-adopts a stamped mirror, so it says so rather than mint a
  // second row for the same envelope.
  if (input.envelope.is_object() && input.envelope.as_object().contains("row")) {
    return std::string(
        "assemble commons row: the envelope already carries a stamped `row` mirror, which this "
        "node does not re-adopt");
  }
  auto stamped = stamp_commons_row(services, input.envelope, input.actor_key_id, input.now);
  if (auto* failure = std::get_if<std::string>(&stamped)) return std::move(*failure);
  // The same prepared row must feed both signing and finishing: the signature covers its
  // `signing_bytes`, and stamping again would give a new attestation id that the signature does
  // not match.
  const auto& prepared = std::get<routes::self::identity::PreparedAttestationRow>(stamped);
  records::HybridSignature signature;
  try {
    signature = routes::self::identity::sign_with_signer(routes::self::identity::AttestContext{&services},
                                           routes::self::identity::EngineSigner{}, prepared.signing_bytes);
  } catch (const std::exception& error) {
    return "hybrid-sign commons row: " + std::string(error.what());
  }
  records::Attestation row;
  try {
    row = routes::self::identity::finish_attestation_row(prepared, signature);
  } catch (const std::exception& error) {
    return "adopt commons row: " + std::string(error.what());
  }
  // Attached after signing, so the co-signers' scrubs are not among the bytes this node signed.
  // The assignment replaces the whole list, and an empty `cosigners` leaves it empty.
  row.additional_scrubs = input.cosigners;
  return row;
}

http::Response sign_failed_refusal(std::string_view failure) {
  return commons_refusal(503, "sign_failed", "commons_surface.refusal.sign_failed", failure);
}

}  // namespace fenra::server::routes::commons
