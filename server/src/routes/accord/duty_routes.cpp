/*
 * Turns a request body into a conferral row, has the holder's token sign it, and answers with the
 * row so that the caller can carry it to the next holder. The proposal builds the envelope from
 * the request and signs the prepared bytes; the co-sign recomputes the canonical bytes from the
 * envelope it was handed, checks them against the row's hash, and signs those. Both handlers
 * finish their checks on the body before the token is opened, and both report scrubs against the
 * family's quorum. Only the co-sign writes to the directory, once the distinct scrubs reach that
 * quorum. The handlers share a DutyState they only read, so requests meet nowhere but in the
 * directory.
 */
#include "routes/accord/duty_routes.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "routes/accord/accord_object.hpp"
#include "routes/accord/duty_conferral.hpp"
#include "node/sign_in/text.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "node/identity/attest.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;

// The body of a proposal as sent, before trimming: the handler merges `duty` into `duties` and
// judges the values, while the reader checks only shape and presence.
struct ProposeRequest {
  HolderRef holder;
  std::string subject_key_id;
  std::vector<std::string> duties;
  // A single duty given by itself; it adds to the list and does not replace it.
  std::optional<std::string> duty;
  bool sub_delegation = false;
  // Absent and null both leave this empty, which is different from a depth of 0: an explicit 0 is
  // still a given depth and needs sub_delegation to be true.
  std::optional<std::uint32_t> sub_delegation_depth;
};

// The co-sign handler edits `partial` in place and sends it back, so this struct holds the working
// copy of the conferral for the length of the request.
struct CosignRequest {
  HolderRef holder;
  records::Attestation partial;
};

// Fails the read when a member the request names appears twice; others are skipped.
void note_member(json::Reader& reader, std::set<std::string, std::less<>>& seen,
                 const std::string& name) {
  // insert() reports false for a name already in the set. Callers run this before reading the
  // value, so a repeat fails the read before it can overwrite the first value.
  if (!seen.insert(name).second) throw reader.error("duplicate field `" + name + "`");
}

// Walks the object once, in whatever order the members come. Errors leave as exceptions, which the
// handler turns into a 400.
ProposeRequest read_propose_request(std::string_view body) {
  json::Reader reader(body, json::ReaderOptions{.check_utf8 = true});
  reader.begin_object("struct ProposeRequest");
  ProposeRequest request;
  std::set<std::string, std::less<>> seen;
  while (const std::optional<std::string_view> key = reader.next_key()) {
    const std::string name(*key);
    if (name == "holder") {
      note_member(reader, seen, name);
      request.holder = read_holder_ref(reader);
    } else if (name == "subject_key_id") {
      note_member(reader, seen, name);
      request.subject_key_id = reader.read_string();
    } else if (name == "duties") {
      note_member(reader, seen, name);
      // An empty array is accepted here and leaves `duties` empty; the handler decides whether
      // `duty` makes up for it.
      reader.begin_array();
      while (reader.next_element()) request.duties.push_back(reader.read_string());
    } else if (name == "duty") {
      note_member(reader, seen, name);
      // take_null tells a JSON null apart from a string, so a client may send null for a field it
      // does not use.
      if (!reader.take_null()) request.duty = reader.read_string();
    } else if (name == "sub_delegation") {
      note_member(reader, seen, name);
      request.sub_delegation = reader.read_bool();
    } else if (name == "sub_delegation_depth") {
      note_member(reader, seen, name);
      if (!reader.take_null()) request.sub_delegation_depth = reader.read_integer<std::uint32_t>();
    } else {
      // The value has to be consumed even though it is unwanted, or the next next_key would not
      // stand at a key. Such names are not noted, so their repeats do not fail.
      reader.skip_value();
    }
  }
  reader.finish();
  // Presence is judged by the names seen, not by the values: an empty subject_key_id passes here
  // and is refused later with accord.duty.no_subject.
  if (!seen.contains("holder")) throw reader.error("missing field `holder`");
  if (!seen.contains("subject_key_id")) throw reader.error("missing field `subject_key_id`");
  return request;
}

// The object form, or the array [holder, partial].
CosignRequest read_cosign_request(std::string_view body) {
  json::Reader reader(body, json::ReaderOptions{.check_utf8 = true});
  CosignRequest request;
  // Peeking leaves the value unread, so either branch can still open it from the start.
  if (reader.peek_value() == json::Token::Array) {
    reader.begin_array();
    // The number in the message is the count of elements found: `[]` reports length 0 here, and an
    // array with only a holder reports length 1 below.
    if (!reader.next_element()) throw reader.error("invalid length 0, expected struct CosignRequest with 2 elements");
    request.holder = read_holder_ref(reader);
    if (!reader.next_element()) throw reader.error("invalid length 1, expected struct CosignRequest with 2 elements");
    request.partial = codecs::read_attestation(reader);
    reader.end_array();
    reader.finish();
    return request;
  }
  // Whatever is not an array comes this way, so a bare string or number is left for begin_object
  // to reject.
  reader.begin_object("struct CosignRequest");
  std::set<std::string, std::less<>> seen;
  while (const std::optional<std::string_view> key = reader.next_key()) {
    const std::string name(*key);
    if (name == "holder") {
      note_member(reader, seen, name);
      request.holder = read_holder_ref(reader);
    } else if (name == "partial") {
      note_member(reader, seen, name);
      request.partial = codecs::read_attestation(reader);
    } else {
      reader.skip_value();
    }
  }
  reader.finish();
  if (!seen.contains("holder")) throw reader.error("missing field `holder`");
  if (!seen.contains("partial")) throw reader.error("missing field `partial`");
  return request;
}

// ["consent_revocation", "moderate", ...]
std::string conferrable_list() {
  std::string out = "[";
  for (std::string_view duty : kConferrableDuties) {
    // A length of 1 means only the opening bracket has been written, so the first duty gets no
    // comma before it.
    if (out.size() > 1) out += ", ";
    out += "\"" + std::string(duty) + "\"";
  }
  return out + "]";
}

// Compares whole names byte for byte, so "Moderate" or "moderate " does not match; the caller
// trims beforehand but does not change case.
bool conferrable(std::string_view duty) {
  return std::find(std::begin(kConferrableDuties), std::end(kConferrableDuties), duty) !=
         std::end(kConferrableDuties);
}

// The row's JSON form with its members in the order the holders' tools read them.
json::Value partial_value(const records::Attestation& row) {
  // This list also acts as a filter: a member of the row's JSON that is not named here is left out
  // of the reply. A new attestation field therefore has to be added here, or the next holder's
  // co-sign request will not carry it.
  static constexpr std::string_view kOrder[] = {
      "attestation_id",        "attesting_key_id",  "attested_key_id",
      "attestation_type",      "weight",            "asserted_at",
      "expires_at",            "attestation_envelope", "original_content_hash",
      "scrub_signature_classical", "scrub_signature_pqc", "scrub_key_id",
      "scrub_timestamp",       "pqc_completed_at",  "persist_row_hash",
      "additional_scrubs",     "withdraws_admission_rule", "cohort_scope",
      "tier",                  "promoted_at",       "subject_key_ids"};
  const json::Value value = codecs::attestation_value(row);
  json::Object out;
  for (std::string_view name : kOrder) {
    // A member the codec did not write is passed over, not written as null.
    if (const json::Value* member = value.find(name)) out.push_back(std::string(name), *member);
  }
  return json::Value(std::move(out));
}

// The success answer; `conferred` is written only when given (the co-sign leaves it out until
// adoption, the proposal writes it null).
http::Response outcome_reply(const records::Attestation& row, std::uint64_t scrubs,
                             std::uint64_t needed, bool adopted,
                             const std::optional<json::Value>& conferred) {
  json::Object body;
  body.push_back("partial", partial_value(row));
  // Both numbers come from the caller, so the reply shows the same figures the adoption decision
  // was made on and does not read the directory a second time.
  body.push_back("scrub_count", json::Value(scrubs));
  body.push_back("quorum_needed", json::Value(needed));
  body.push_back("adopted", json::Value(adopted));
  if (conferred) body.push_back("conferred", *conferred);
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

}  // namespace

// Refusals go from cheapest to dearest: body shape, duties, subject, depth, row building, then the
// token. A request that fails early costs the holder no touch and reads nothing from the
// directory.
http::Response propose_duty_conferral(const DutyState& state, const http::Request& request) {
  ProposeRequest body;
  try {
    body = read_propose_request(request.body);
  } catch (const std::exception& error) {
    return duty_refusal(400, "accord.duty.bad_request",
                        "bad request: " + std::string(error.what()));
  }

  // Both request forms end up in one list. For example, duties [" slash ", "grant", "slash", ""]
  // with duty "grant" gives slash, grant, slash, grant after trimming, and grant, slash after the
  // sort and unique below.
  std::vector<std::string> duties;
  for (const std::string& duty : body.duties) {
    const std::string_view trimmed = routes::auth::text::trim(duty);
    if (!trimmed.empty()) duties.emplace_back(trimmed);
  }
  if (body.duty) {
    const std::string_view trimmed = routes::auth::text::trim(*body.duty);
    if (!trimmed.empty()) duties.emplace_back(trimmed);
  }
  // unique drops only neighbouring equals, so the sort must come first. The sorted order also goes
  // into the envelope, so the order the client listed the duties in does not change what is
  // signed.
  std::sort(duties.begin(), duties.end());
  duties.erase(std::unique(duties.begin(), duties.end()), duties.end());
  // Tested after trimming, so a list of blank strings counts as no duty at all.
  if (duties.empty()) {
    return duty_refusal(400, "accord.duty.no_duty",
                        "a conferral needs at least one duty. The \u00a711.10 walk recognizes " +
                            conferrable_list() + ".");
  }
  for (const std::string& duty : duties) {
    // One unknown duty refuses the whole request; nothing is granted in part. The list is sorted
    // by now, so the refusal names the first unknown one in byte order, not in the order sent.
    if (conferrable(duty)) continue;
    return duty_refusal(400, "accord.duty.unknown_duty",
                        "`" + duty + "` is not a conferrable duty. The \u00a711.10 walk recognizes " +
                            conferrable_list() +
                            " \u2014 anything else would render as authority in the UI and admit "
                            "nothing at the gate.");
  }
  // This one trimmed copy feeds the envelope, the attested key and the subject list below, so the
  // three cannot differ by stray spaces.
  const std::string subject(routes::auth::text::trim(body.subject_key_id));
  if (subject.empty()) {
    return duty_refusal(400, "accord.duty.no_subject",
                        "a conferral needs a subject key_id \u2014 the identity the duty is "
                        "granted TO");
  }
  if (body.sub_delegation_depth) {
    // The rail itself is allowed: 5 passes and 6 is refused. This test precedes the sub_delegation
    // one, so a depth of 6 on a leaf grant is reported as over the rail.
    if (*body.sub_delegation_depth > kSubDelegationRail) {
      return duty_refusal(
          400, "accord.duty.depth_over_rail",
          "sub_delegation_depth " + std::to_string(*body.sub_delegation_depth) +
              " exceeds the global rail of " + std::to_string(kSubDelegationRail) +
              ". Depth can only ever TIGHTEN the rail, never widen it, so a larger number would "
              "promise reach the walk will not honour.");
    }
    if (!body.sub_delegation) {
      return duty_refusal(
          400, "accord.duty.depth_without_delegation",
          "sub_delegation_depth was given but sub_delegation is false. `false` is a LEAF grant "
          "\u2014 it may act and may not pass the duty on \u2014 so a depth on it would be a "
          "bound on a gate that is shut.");
    }
  }

  // Trimmed in the same way as holder_scrub trims the id it opens, so padding in the request
  // cannot cause an identity mismatch further down.
  const std::string holder_key(routes::auth::text::trim(body.holder.key_id));
  routes::self::identity::PreparedAttestationRow prepared;
  try {
    records::EmitAttestationInput input;
    input.attestation_type = "delegates_to";
    input.cohort_scope = "federation";
    input.attestation_envelope = codecs::read_envelope_core(build_duty_conferral_envelope(
        subject, duties, body.sub_delegation, body.sub_delegation_depth));
    input.attested_key_id = subject;
    input.subject_key_ids = {subject};
    input.weight = 1.0;
    // The attester is fixed here, before the token has shown whose key it holds, which is why the
    // custody's id must be compared with holder_key after signing. `prepared` outlives this block
    // because it supplies the bytes to sign and is later finished with the signatures.
    prepared = routes::self::identity::prepare_attestation_row(std::move(input), holder_key, base::Instant::now());
  } catch (const std::exception& error) {
    return duty_refusal(500, "accord.duty.canonicalize",
                        "build conferral: " + std::string(error.what()));
  }

  // holder_scrub needs the AdmittedModule this yields, so the owner's session and the module are
  // settled before the token is opened. A refusal is already a finished reply and is passed on
  // unchanged.
  auto admitted = admit_duty_token_work(state.token, request, body.holder);
  if (auto* refusal = std::get_if<http::Response>(&admitted)) return std::move(*refusal);
  auto scrubbed = holder_scrub(body.holder, std::get<AdmittedModule>(admitted),
                               prepared.signing_bytes, duty_holder_seats(*state.directory));
  if (auto* refusal = std::get_if<http::Response>(&scrubbed)) return std::move(*refusal);
  const HolderScrub& scrub = std::get<HolderScrub>(scrubbed);
  if (scrub.key_id != holder_key) {
    // The attester is inside the signed bytes: the signatures just made are dropped.
    return duty_refusal(409, "accord.duty.holder_identity_mismatch",
                        "the conferral was stamped for holder " + holder_key +
                            " but the custody opened as " + scrub.key_id +
                            ". The attester is inside the signed bytes (FENRAPersist#643), so "
                            "these cannot be reconciled after the fact.");
  }

  records::Attestation partial;
  try {
    // The signatures cover this `prepared` row's signing_bytes, so they must be joined to this
    // same object and not to a row prepared again.
    partial = routes::self::identity::finish_attestation_row_b64(prepared, records::HybridSignature{},
                                                   scrub.ed25519, scrub.ml_dsa_65);
  } catch (const std::exception& error) {
    return duty_refusal(500, "accord.duty.assemble",
                        "assemble conferral: " + std::string(error.what()));
  }

  // The quorum is only reported here. The reply says adopted false whatever the two numbers are,
  // and the directory is not written.
  const std::uint64_t needed = duty_quorum_needed(*state.directory);
  const std::uint64_t scrubs = count_distinct_scrubs(partial);
  const std::string duty_words = base::joined(duties, "+");
  base::log::info(kDutyLogTarget,
                  "duty conferral PROPOSED \u2014 inert until quorum; hand the partial to another "
                  "holder",
                  {{"subject", subject},
                   {"duties", duty_words},
                   {"holder", partial.scrub_key_id},
                   {"scrubs", scrubs},
                   {"needed", needed}});
  return outcome_reply(partial, scrubs, needed, false, json::Value(nullptr));
}

// Signs bytes recomputed from the partial's own envelope and never takes signing bytes from the
// request. Falling short of quorum is a 200 with adopted false, not an error.
http::Response post_duty_cosign(const DutyState& state, const http::Request& request) {
  CosignRequest body;
  try {
    body = read_cosign_request(request.body);
  } catch (const std::exception& error) {
    return duty_refusal(400, "accord.duty.bad_request",
                        "bad request: " + std::string(error.what()));
  }
  // Edits through this reference change the row that is counted, stored and returned.
  records::Attestation& partial = body.partial;

  // One string serves both the hash check and the signing, so what the holder signs is exactly
  // what was checked.
  std::string canonical;
  try {
    canonical = json::jcs_canonical_bytes(partial.attestation_envelope);
  } catch (const json::JcsError& error) {
    return duty_refusal(400, "accord.duty.canonicalize",
                        "the partial's envelope does not canonicalize: " + std::string(error.what()));
  }
  // Exact comparison: no holder signs a meaning other than the one the first holder signed.
  if (sha256_hex(canonical) != partial.original_content_hash) {
    return duty_refusal(400, "accord.duty.partial_tampered",
                        "the partial's content hash does not match its envelope \u2014 it was "
                        "altered after the first holder signed it. Signing it now would put two "
                        "signatures over two different meanings.");
  }

  auto admitted = admit_duty_token_work(state.token, request, body.holder);
  if (auto* refusal = std::get_if<http::Response>(&admitted)) return std::move(*refusal);
  auto scrubbed = holder_scrub(body.holder, std::get<AdmittedModule>(admitted), canonical,
                               duty_holder_seats(*state.directory));
  if (auto* refusal = std::get_if<http::Response>(&scrubbed)) return std::move(*refusal);
  HolderScrub& scrub = std::get<HolderScrub>(scrubbed);
  // This can run only after the token was opened, because the id that counts is the one the
  // custody opened as, not the one requested. It must also come before the push_back below, or the
  // new scrub would match itself.
  bool already = partial.scrub_key_id == scrub.key_id;
  for (const records::ScrubSig& earlier : partial.additional_scrubs) {
    already = already || earlier.scrub_key_id == scrub.key_id;
  }
  if (already) {
    return duty_refusal(409, "accord.duty.already_signed",
                        scrub.key_id +
                            " has already scrubbed this conferral. Quorum counts DISTINCT holders "
                            "\u2014 one seat signing twice is one seat.");
  }
  // The signatures are moved out, but the key id is copied because the log line below still reads
  // it.
  partial.additional_scrubs.push_back(records::ScrubSig{
      scrub.key_id, std::move(scrub.ed25519), std::move(scrub.ml_dsa_65),
      fenra::federation::format_rfc3339_millis(base::Instant::now())});

  const std::uint64_t needed = duty_quorum_needed(*state.directory);
  // Counted after the new scrub was added. With a quorum of 3, the proposal holds 1, the first
  // co-sign makes 2 and returns here, and the second makes 3 and goes on to adoption.
  const std::uint64_t scrubs = count_distinct_scrubs(partial);
  if (scrubs < needed) {
    base::log::info(kDutyLogTarget,
                    "duty conferral CO-SIGNED but still short of quorum \u2014 still inert",
                    {{"scrubs", scrubs}, {"needed", needed}, {"holder", scrub.key_id}});
    // The returned partial is what carries the new scrub forward: the next holder has to co-sign
    // this one, since co-signing the older copy would lose this signature.
    return outcome_reply(partial, scrubs, needed, false, std::nullopt);
  }

  // Built ahead of the write, so a failure to build the text cannot follow a conferral already
  // stored.
  const std::string conferred = conferred_text(partial);
  try {
    // Inserted, or already held because another copy of this conferral got there first: either
    // way the conferral now stands in the directory.
    (void)state.directory->put_attestation(records::SignedAttestation{partial});
  } catch (const std::exception& error) {
    base::log::warn(kDutyLogTarget, "duty conferral REFUSED by the substrate at quorum",
                    {{"error", std::string_view(error.what())}});
    // The reply carries only the error text, not the partial, so the scrub made in this request is
    // not handed back.
    return duty_refusal(422, "accord.duty.refused",
                        "the substrate refused the conferral: " + std::string(error.what()));
  }
  base::log::warn(kDutyLogTarget,
                  "DUTY CONFERRAL ADOPTED \u2014 federation-tier, replicates by anti-entropy",
                  {{"subject", partial.attested_key_id},
                   {"duty", conferral_scope_text(partial)},
                   {"scrubs", scrubs},
                   {"needed", needed}});
  return outcome_reply(partial, scrubs, needed, true, json::Value(conferred));
}

// Each handler captures the shared_ptr by value, so the state lives as long as the routes do.
http::Router duty_router(std::shared_ptr<const DutyState> state) {
  http::Router router;
  router.post(
      "/v1/accord/duty/propose",
      [state](const http::Request& request) { return propose_duty_conferral(*state, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/accord/duty/cosign",
      [state](const http::Request& request) { return post_duty_cosign(*state, request); },
      http::Run::kBlocking);
  // A request presents the PIN of a token plugged into this machine, with the holder's USB
  // key: never from the network.
  return http::with_loopback_guard(std::move(router));
}

http::Router duty_router(const node::NodeRouterParts& parts) {
  auto state = std::make_shared<DutyState>();
  state->directory = node::config_plane::config_plane_of(*parts.node.engine).services.directory;
  // The handlers dereference the directory without testing it, so this check is what keeps that
  // pointer non-null. Without a directory the router is empty and neither path exists on the node.
  if (!state->directory) return {};
  state->token = token_access_of(parts);
  return duty_router(std::move(state));
}

}  // namespace fenra::server::routes::accord
