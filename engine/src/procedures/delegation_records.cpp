// This node's delegation, withdrawal and moderation rows (see delegation_records.hpp).

#include "fenra/engine/delegation_records.hpp"

#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/federation/admission/withdraws_envelope.hpp"
#include "fenra/federation/namespaces/delegation_envelopes.hpp"

namespace fenra::engine {

namespace {

namespace json = base::json;
namespace namespaces = federation::namespaces;

// Signs and stores one engine-built envelope at cohort scope "federation". An engine-built
// envelope is always an object, so the core-field reading cannot refuse it. None of these rows
// is a replication consent grant, so no consent sweep follows the write.
std::string emit_row(const EngineServices& services, const records::LocalSigner& signer,
                     std::string attestation_type, json::Object envelope,
                     std::optional<std::string> attested_key_id) {
  // The row's type and the envelope are passed separately, so each caller must keep the two in
  // agreement.
  EmitAttestationInput input =
      emit_input(std::move(attestation_type), parse_envelope_core(json::Value(std::move(envelope))),
                 "federation");
  // Absent for rows about content instead of a key, as in file_moderation; the delegation rows
  // name the delegate or ward here.
  input.attested_key_id = std::move(attested_key_id);
  return emit_attestation(services, signer, std::move(input), {});
}

}  // namespace

std::string grant_delegation(const EngineServices& services, const records::LocalSigner& signer,
                             const std::string& delegate_key_id,
                             const std::vector<std::string>& scopes, bool sub_delegation,
                             const std::optional<std::string>& delegation_purpose) {
  // Only the exact text "responsible_for" selects the responsible-party envelope, and
  // `sub_delegation` plays no part in that branch. An absent purpose compares unequal and so gives
  // the self-delegation envelope.
  json::Object envelope =
      delegation_purpose == "responsible_for"
          ? namespaces::responsible_party_envelope(delegate_key_id, scopes)
          : namespaces::self_delegation_envelope(delegate_key_id, scopes, sub_delegation);
  // The delegate's key goes into the envelope and is also set as the attested key, so both must
  // come from the same argument.
  return emit_row(services, signer, "delegates_to", std::move(envelope), delegate_key_id);
}

// Adds a "withdraws" row that points at the earlier delegation by its attestation id; the earlier
// row is not deleted here. The caller supplies the delegate's key, which must be that of the
// targeted row because it is not looked up.
std::string withdraw_delegation(const EngineServices& services, const records::LocalSigner& signer,
                                const std::string& target_attestation_id,
                                const std::string& delegate_key_id) {
  return emit_row(services, signer, "withdraws",
                  federation::admission::withdraws_envelope(target_attestation_id, "delegates_to"),
                  delegate_key_id);
}

// A grant_delegation with sub-delegation fixed to false, so a self-delegation envelope built this
// way does not let the bound key pass its scopes on.
std::string steward_bind(const EngineServices& services, const records::LocalSigner& signer,
                         const std::string& node_or_agent_key_id,
                         const std::vector<std::string>& infra_scopes,
                         const std::optional<std::string>& delegation_purpose) {
  return grant_delegation(services, signer, node_or_agent_key_id, infra_scopes, false,
                          delegation_purpose);
}

// Extends a self-delegation envelope for the ward with the grounds and the end of the binding. It
// calls emit_row directly because grant_delegation has no way to take these extra fields.
std::string steward_bind_incapacity(const EngineServices& services,
                                    const records::LocalSigner& signer,
                                    const std::string& ward_key_id,
                                    const std::vector<std::string>& domains,
                                    const std::string& legitimacy_source,
                                    const std::string& valid_until,
                                    const std::optional<std::string>& binding_tier,
                                    const std::optional<std::string>& petitioner_key_id) {
  json::Object envelope = namespaces::self_delegation_envelope(ward_key_id, domains, false);
  envelope.push_back("delegation_purpose", json::Value("owner_binding"));
  envelope.push_back("binding_legitimacy_source", json::Value(legitimacy_source));
  // The end time is required and is written as the caller's text, without being parsed here.
  envelope.push_back("valid_until", json::Value(valid_until));
  // Optional fields are left out when absent, not written as null. With no tier and a petitioner
  // given, the envelope gains four keys in all: purpose, legitimacy source, end time and
  // petitioner.
  if (binding_tier) envelope.push_back("binding_tier", json::Value(*binding_tier));
  if (petitioner_key_id) envelope.push_back("petitioner_key_id", json::Value(*petitioner_key_id));
  return emit_row(services, signer, "delegates_to", std::move(envelope), ward_key_id);
}

// A moderator is a delegate whose single scope is the duty, so each duty takes its own row. Unlike
// steward_bind, this passes true for sub-delegation.
std::string add_moderator(const EngineServices& services, const records::LocalSigner& signer,
                          const std::string& /*community_id*/, const std::string& moderator_key_id,
                          const std::string& duty) {
  return grant_delegation(services, signer, moderator_key_id, {duty}, true, std::nullopt);
}

// Withdraws exactly the row named by its attestation id. A moderator added for two duties has two
// rows, and ending both takes two calls.
std::string remove_moderator(const EngineServices& services, const records::LocalSigner& signer,
                             const std::string& /*community_id*/,
                             const std::string& target_attestation_id,
                             const std::string& moderator_key_id, const std::string& /*duty*/) {
  return withdraw_delegation(services, signer, target_attestation_id, moderator_key_id);
}

// Files a score about a piece of content. The content is identified by its hash inside the
// envelope, so the row names no attested key.
std::string file_moderation(const EngineServices& services, const records::LocalSigner& signer,
                            const std::string& content_sha256, const std::string& community_id,
                            const std::string& /*duty*/, const std::string& allegation_type) {
  json::Object envelope;
  envelope.push_back("kind", json::Value("scores"));
  // The allegation type becomes the middle segment: "spam" gives "moderation:spam:v1". It is
  // inserted as given, so a colon in it would add a segment.
  envelope.push_back("dimension", json::Value("moderation:" + allegation_type + ":v1"));
  // Score and confidence are constants, so filings differ only in allegation type, content and
  // community.
  envelope.push_back("score", json::Value(json::Number{"1.0"}));
  envelope.push_back("confidence", json::Value(json::Number{"0.9"}));
  envelope.push_back("content_sha256", json::Value(content_sha256));
  envelope.push_back("community_id", json::Value(community_id));
  return emit_row(services, signer, "scores", std::move(envelope), std::nullopt);
}

}  // namespace fenra::engine
