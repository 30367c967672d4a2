// The owner's mesh-configuration writes: POST /v1/mesh-config/relief and /v1/mesh-config/durable.
// Each turns the request into the row envelope, has the node's own signer author the row and
// hands it to the admission gate, whose verdict the answer relays.

#include "routes/mesh_config/mesh_config_writes.hpp"

#include <limits>

#include "node/config_plane/config_plane.hpp"
#include "node/config_plane/mesh_config.hpp"
#include "node/config_plane/mesh_config_admission.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "routes/mesh_config/request_body.hpp"

namespace fenra::server::routes::mesh_config {

namespace {

namespace json = base::json;
namespace cp = node::config_plane;

// Both bounds are inclusive and count seconds from 1970; relief_valid_until holds its sum between
// them, so a closing instant keeps a four-digit year.
constexpr std::int64_t kLatestSecond = 253'402'300'799;    // 9999-12-31T23:59:59Z
constexpr std::int64_t kEarliestSecond = -62'135'596'800;  // 0001-01-01T00:00:00Z

// The message id is derived from the token, so the two cannot drift apart: "bad_ttl" gives
// "mesh_config.refusal.bad_ttl".
http::Response refuse(int status, std::string_view token, std::string_view text) {
  return cp::mesh_config_refusal(status, token, "mesh_config.refusal." + std::string(token), text);
}

json::Value text_object(std::string_view id, std::string_view text) {
  json::Object out;
  out.push_back("id", std::string(id));
  out.push_back("text", std::string(text));
  return json::Value(std::move(out));
}

// Text of nothing but ASCII white space yields an empty string, which the callers treat as absent.
// The npos test has to come first, since substr from npos would throw. For "  ab " the ends are 2
// and 3, so two characters are kept.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// The optional must hold a value: it is dereferenced unchecked. Callers guarantee that by listing
// the member as required or by testing it first. A JSON null is not a string and is refused here.
std::string body_string(const std::optional<json::Value>& value, std::string_view name) {
  if (!value->is_string()) {
    throw base::Error("invalid type for `" + std::string(name) + "`: expected a string");
  }
  return value->as_string();
}

// Has the same precondition as body_string. mesh_config_integer decides what counts as an integer,
// and its empty result becomes the error text.
std::int64_t body_integer(const std::optional<json::Value>& value, std::string_view name) {
  const std::optional<std::int64_t> out = cp::mesh_config_integer(&*value);
  if (!out) {
    throw base::Error("invalid type for `" + std::string(name) +
                      "`: expected a signed 64-bit integer");
  }
  return *out;
}

// Reads the co-signatures of a durable row. One bad item throws and so fails the whole request.
std::vector<records::ScrubSig> body_scrubs(const json::Value& value) {
  if (!value.is_array()) throw base::Error("invalid type for `additional_scrubs`: expected a sequence");
  std::vector<records::ScrubSig> out;
  for (const json::Value& item : value.as_array()) {
    std::array<BodyMember, 4> m{{{"scrub_key_id", {}},
                                 {"scrub_signature_classical", {}},
                                 {"scrub_signature_pqc", {}},
                                 {"cosigned_at", {}}}};
    // The item is written back to text because read_body_members parses text; a scrub may
    // therefore also come in the array form. The first two members are required, the last two
    // optional.
    read_body_members(json::write_compact(item), m, 2, "struct ScrubSig");
    records::ScrubSig scrub;
    scrub.scrub_key_id = body_string(m[0].value, "scrub_key_id");
    scrub.scrub_signature_classical = body_string(m[1].value, "scrub_signature_classical");
    // An explicit null counts as an omitted member; without the null test body_string would refuse
    // it.
    if (m[2].value && !m[2].value->is_null()) {
      scrub.scrub_signature_pqc = body_string(m[2].value, "scrub_signature_pqc");
    }
    if (m[3].value && !m[3].value->is_null()) scrub.cosigned_at = body_string(m[3].value, "cosigned_at");
    out.push_back(std::move(scrub));
  }
  return out;
}

// The common members, read from the first five of `m`; throws base::Error with the reader's text.
MeshConfigWrite common_write(std::span<BodyMember> m) {
  // Members are taken by position, so both handlers must list key, value, root_ref, delegation_id
  // and grounds first and in this order, and must require all five.
  MeshConfigWrite write;
  const std::string key = body_string(m[0].value, "key");
  // The name is resolved to its registry index here, and later steps carry the index. An unknown
  // name throws, which the handlers answer as a 400 bad_request.
  const std::optional<std::size_t> index = cp::mesh_config_key_index(key);
  if (!index) {
    throw base::Error(key +
                      " is not a registered mesh_config key (VR 4.2.1 rule 2: the registry is "
                      "closed \u2014 a key naming no consumer processor is refused)");
  }
  write.key = *index;
  write.value = body_integer(m[1].value, "value");
  write.root_ref = body_string(m[2].value, "root_ref");
  write.delegation_id = body_string(m[3].value, "delegation_id");
  write.grounds = body_string(m[4].value, "grounds");
  return write;
}

http::Response bad_request(const std::exception& e) {
  return refuse(400, "bad_request",
                "The request body could not be parsed: " + std::string(e.what()));
}

http::Response json_in_order(int status, json::Object body) {
  return http::Response::json(status, json::write_compact(json::Value(std::move(body))));
}

}  // namespace

// Turns hours into seconds, then adds them to `now`, checking each step before its result is used.
// With ttl_hours 2 and now.seconds 1000 the result is 1000 + 7200 = 8200. On failure `refusal` is
// filled and nothing is returned; on success it is left untouched.
std::optional<base::Instant> relief_valid_until(std::int64_t ttl_hours, base::Instant now,
                                                std::string& refusal) {
  constexpr std::int64_t kMaxMillis = std::numeric_limits<std::int64_t>::max();
  std::int64_t seconds = 0;
  // The overflow test must come first, because a wrapped product could pass the range tests. Those
  // keep the duration expressible in signed 64-bit milliseconds: 2562047788015 hours passes, one
  // hour more is refused.
  if (__builtin_mul_overflow(ttl_hours, std::int64_t{3600}, &seconds) ||
      seconds > kMaxMillis / 1000 || seconds < -(kMaxMillis / 1000)) {
    refusal = "ttl_hours " + std::to_string(ttl_hours) + " does not express a duration.";
    return std::nullopt;
  }
  std::int64_t until = 0;
  // Zero and negative hours are not refused here: -1 gives an instant 3600 seconds before `now`.
  // Only sums that overflow or leave the two year bounds are.
  if (__builtin_add_overflow(now.seconds, seconds, &until) || until > kLatestSecond ||
      until < kEarliestSecond) {
    refusal = "ttl_hours " + std::to_string(ttl_hours) + " does not land on a representable instant.";
    return std::nullopt;
  }
  // Whole seconds: the window is measured from the row's signing instant, which follows `now`,
  // so a window of zero hours is never read as a sliver of a second.
  return base::Instant{until, 0};
}

// The path both forms share once their body is parsed: blank checks, delegation lookup, baseline,
// envelope and digest, signing, admission. Each step returns its own refusal, and the checks that
// need no store come first. A relief passes valid_until; a durable row passes none but may bring a
// ratified row id and co-signatures.
http::Response submit_mesh_config_row(const MeshConfigSurfaceState& state,
                                      const MeshConfigWrite& write, cp::MeshConfigForm form,
                                      const std::optional<base::Instant>& valid_until,
                                      const std::optional<std::string>& ratifies_row_id,
                                      const std::vector<records::ScrubSig>& scrubs,
                                      base::Instant now) {
  // From here on the trimmed copies are used, not the members of `write`, so the text that was
  // checked is also the text looked up, put in the envelope and logged.
  const std::string root_ref = trimmed(write.root_ref);
  const std::string delegation_id = trimmed(write.delegation_id);
  const std::string grounds = trimmed(write.grounds);
  if (root_ref.empty()) {
    return refuse(400, "root_absent",
                  "root_ref is required: a mesh-config row is issued under a trust root, and a "
                  "row that names none is filed where no fold will ever count it.");
  }
  if (delegation_id.empty()) {
    return refuse(400, "attribution_absent",
                  "delegation_id is required. An act that does not carry its own authority "
                  "cannot be told from an unauthorized one once the actor is gone.");
  }
  if (grounds.empty()) {
    return refuse(400, "grounds_absent",
                  "grounds is required. A knob turned for no recorded reason is "
                  "indistinguishable from one turned for a bad one.");
  }
  const fenra::federation::FederationDirectory& directory = *state.plane->services.directory;
  std::optional<records::Attestation> delegation;
  try {
    // A throwing read and a missing row are kept apart: the first is a 503 about the store, the
    // second a 403 about the request.
    delegation = directory.get_attestation(delegation_id);
  } catch (const std::exception& e) {
    return refuse(503, "store_unavailable",
                  "The substrate could not be read: " + std::string(e.what()));
  }
  if (!delegation) {
    return refuse(403, "authority_unresolved",
                  "The named delegation is not a row this node holds, so the authority it "
                  "records would name nothing. Whether it actually authorizes this act is the "
                  "substrate's ruling, made at its own door.");
  }
  // Only the row's type is tested at this point. Whether the delegation covers the act is not
  // decided by this check.
  if (delegation->attestation_type != "delegates_to") {
    return refuse(403, "authority_not_a_delegation",
                  "The named delegation id is not a delegates_to row.");
  }
  // The baseline is read before anything is signed, so a failure ends the request without a row
  // having been authored. It is passed on to the admission gate below.
  cp::ConsentBaseline baseline;
  try {
    baseline = cp::read_mesh_config_baseline(*state.plane);
  } catch (const std::exception& e) {
    return refuse(503, "baseline_unreadable",
                  "This node's own consent baseline could not be read, so there is no ceiling to "
                  "judge this row against and it is refused rather than judged against a "
                  "default: " +
                      std::string(e.what()));
  }
  // This one value feeds the digest, the typed core and the answer's envelope, so the three
  // describe the same content. It must stay unchanged until it is moved into the body.
  json::Value envelope = cp::build_mesh_config_envelope(write.key, write.value, root_ref, form,
                                                        delegation_id, grounds, valid_until,
                                                        ratifies_row_id);
  std::string payload_sha256;
  try {
    payload_sha256 = cp::mesh_config_payload_sha256(envelope);
  } catch (const std::exception& e) {
    return refuse(500, "canonicalize_failed", e.what());
  }
  records::EnvelopeCore core;
  try {
    core = engine::parse_envelope_core(envelope);
  } catch (const std::exception& e) {
    return refuse(503, "sign_failed", "type the mesh-config envelope: " + std::string(e.what()));
  }
  records::Attestation row;
  try {
    // The node key id is settled before assembly, which works on the same services. The call sits
    // inside the try so that its failure is also answered as sign_failed; a plane without the
    // setter skips it.
    if (state.plane->set_node_key_id) {
      engine::ensure_node_key_id(state.plane->services, state.plane->set_node_key_id);
    }
    records::EmitAttestationInput input = engine::emit_input("scores", std::move(core), "federation");
    // The row is attested to the trust root the owner named, matching the root_ref inside the
    // envelope.
    input.attested_key_id = root_ref;
    row = engine::assemble_attestation_self(state.plane->services, std::move(input));
    // Co-signatures are attached after the node's own signing but before admission, so the gate
    // sees them. A relief passes an empty list.
    row.additional_scrubs = scrubs;
  } catch (const std::exception& e) {
    return refuse(503, "sign_failed", "assemble mesh-config row: " + std::string(e.what()));
  }
  // `now` is the instant the handler took, from which a relief's closing time was also computed,
  // so window and verdict rest on one clock reading.
  const cp::AdmissionVerdict verdict = cp::admit_mesh_config_row(row, baseline, directory, now);
  // Being unable to judge is not a refusal: it returns a 503 with the gate's error and leaves
  // before the log call and the token lookup.
  if (verdict.kind == cp::AdmissionVerdict::Kind::CouldNotJudge) {
    return refuse(503, "store_unavailable",
                  "The substrate could not judge this row: " + verdict.error);
  }
  const bool admitted = verdict.kind == cp::AdmissionVerdict::Kind::Admitted;
  // The number is converted for either verdict but means something only for a refusal. A number
  // without a name becomes "-".
  const auto token_number = static_cast<std::size_t>(verdict.refusal);
  const std::string token =
      admitted ? std::string() : std::string(cp::mesh_config_refusal_token_name(token_number).value_or("-"));
  // Admitted and refused rows are both logged; an admitted one carries no refusal number.
  cp::log_mesh_config_row_submitted(form, write.key, write.value, root_ref, delegation_id,
                                    payload_sha256,
                                    admitted ? std::nullopt : std::optional<std::size_t>(token_number));
  // Both outcomes share these members, so a 409 also shows the envelope, digest and attestation id
  // of the row that was turned down.
  json::Object body;
  body.push_back("source_locale", "en");
  body.push_back("form", std::string(cp::form_word(form)));
  body.push_back("key", std::string(cp::mesh_config_key_name(write.key)));
  body.push_back("value", write.value);
  body.push_back("root_ref", root_ref);
  body.push_back("attestation_id", row.attestation_id);
  body.push_back("payload_sha256", payload_sha256);
  body.push_back("envelope", std::move(envelope));
  body.push_back("ttl", cp::ttl_object(valid_until, now));
  if (admitted) {
    body.push_back("admitted", true);
    body.push_back("message",
                   text_object("mesh_config.outcome.admitted",
                               "The substrate admitted this row. It is a MARKER, not a command: "
                               "nothing was changed by its arrival, and its effect is entirely the "
                               "read-time fold a consumer may honour."));
    return json_in_order(200, std::move(body));
  }
  body.push_back("refused", true);
  body.push_back("refusal", token);
  body.push_back("message",
                 text_object("mesh_config.refusal." + token,
                             "The substrate refused this mesh-config row at the " + token +
                                 " gate. The refusal token names which rule; the substrate owns "
                                 "that vocabulary."));
  return json_in_order(409, std::move(body));
}

http::Response post_mesh_config_relief(const http::Request& request,
                                       const MeshConfigSurfaceState& state) {
  // The gate runs before the body is parsed, so a caller it refuses gets its answer whatever the
  // body holds. The key id it yields on a pass is not needed here.
  auto gated = mesh_config_owner_gate(state, request, node::conformance::DelegatedAction::Wipe);
  if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
  MeshConfigWrite write;
  std::int64_t ttl_hours = 0;
  try {
    // The order is also the order of the array form, and index 5 below depends on it. All six
    // members are required, so a relief cannot be sent without ttl_hours.
    std::array<BodyMember, 6> m{{{"key", {}},
                                 {"value", {}},
                                 {"root_ref", {}},
                                 {"delegation_id", {}},
                                 {"grounds", {}},
                                 {"ttl_hours", {}}}};
    read_body_members(request.body, m, 6, "struct ReliefRequest");
    write = common_write(m);
    ttl_hours = body_integer(m[5].value, "ttl_hours");
  } catch (const std::exception& e) {
    return bad_request(e);
  }
  // The clock is read once and used for both the closing instant and the admission.
  const base::Instant now = base::Instant::now();
  std::string refusal;
  const std::optional<base::Instant> valid_until = relief_valid_until(ttl_hours, now, refusal);
  if (!valid_until) return refuse(400, "bad_ttl", refusal);
  return submit_mesh_config_row(state, write, cp::MeshConfigForm::Emergency, valid_until,
                                std::nullopt, {}, now);
}

http::Response post_mesh_config_durable(const http::Request& request,
                                        const MeshConfigSurfaceState& state) {
  auto gated = mesh_config_owner_gate(state, request, node::conformance::DelegatedAction::Wipe);
  if (auto* refused = std::get_if<http::Response>(&gated)) return std::move(*refused);
  MeshConfigWrite write;
  bool dry_run = false;
  std::optional<std::string> ratifies;
  std::vector<records::ScrubSig> scrubs;
  try {
    // The first five members are required; the other three may be missing or null. New optional
    // members belong at the end, or the array form and the indexes below would shift.
    std::array<BodyMember, 8> m{{{"key", {}},
                                 {"value", {}},
                                 {"root_ref", {}},
                                 {"delegation_id", {}},
                                 {"grounds", {}},
                                 {"dry_run", {}},
                                 {"ratifies_row_id", {}},
                                 {"additional_scrubs", {}}}};
    read_body_members(request.body, m, 5, "struct DurableRequest");
    write = common_write(m);
    if (m[5].value && !m[5].value->is_null()) {
      // The string "true" or the number 1 is refused rather than converted, so a mistyped flag
      // cannot turn a dry run into a real submission.
      if (!m[5].value->is_bool()) throw base::Error("invalid type for `dry_run`: expected a boolean");
      dry_run = m[5].value->as_bool();
    }
    if (m[6].value && !m[6].value->is_null()) ratifies = body_string(m[6].value, "ratifies_row_id");
    if (m[7].value && !m[7].value->is_null()) scrubs = body_scrubs(*m[7].value);
  } catch (const std::exception& e) {
    return bad_request(e);
  }
  const base::Instant now = base::Instant::now();
  // A blank ratifies_row_id counts as none, so no empty id reaches the envelope.
  if (ratifies) {
    ratifies = trimmed(*ratifies);
    if (ratifies->empty()) ratifies.reset();
  }
  // dry_run starts as false, so a body that omits it is submitted for real.
  if (!dry_run) {
    return submit_mesh_config_row(state, write, cp::MeshConfigForm::Durable, std::nullopt,
                                  ratifies, scrubs, now);
  }
  // Nothing is checked, signed or stored: the envelope co-signers must sign, and its digest.
  json::Value envelope = cp::build_mesh_config_envelope(
      write.key, write.value, trimmed(write.root_ref), cp::MeshConfigForm::Durable,
      trimmed(write.delegation_id), trimmed(write.grounds), std::nullopt, ratifies);
  // The dry run uses the same builder, trimming and digest function as submit_mesh_config_row. A
  // change to one path must be made in the other too, or co-signatures collected from a dry run
  // would no longer match the row submitted later.
  std::string payload_sha256;
  try {
    payload_sha256 = cp::mesh_config_payload_sha256(envelope);
  } catch (const std::exception& e) {
    return refuse(500, "canonicalize_failed", e.what());
  }
  json::Object body;
  body.push_back("source_locale", "en");
  body.push_back("dry_run", true);
  body.push_back("form", "durable");
  body.push_back("payload_sha256", payload_sha256);
  body.push_back("envelope", std::move(envelope));
  body.push_back("message",
                 text_object("mesh_config.dry_run",
                             "Nothing was signed and nothing was submitted. These are the exact "
                             "canonical bytes a co-signer must sign for their scrub to count on "
                             "the real submission."));
  return json_in_order(200, std::move(body));
}

// Each handler captures its own shared pointer, which keeps the state alive as long as the routes
// exist.
void mount_mesh_config_writes(http::Router& router,
                              const std::shared_ptr<const MeshConfigSurfaceState>& state) {
  router.route(
      "/v1/mesh-config/relief", "POST",
      [state](const http::Request& request) { return post_mesh_config_relief(request, *state); },
      http::Run::kBlocking);
  router.route(
      "/v1/mesh-config/durable", "POST",
      [state](const http::Request& request) { return post_mesh_config_durable(request, *state); },
      http::Run::kBlocking);
}

}  // namespace fenra::server::routes::mesh_config
