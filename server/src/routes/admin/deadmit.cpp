/*
 * Turns one approved commit into a signed revocation for each selected key. Control runs through
 * the gate, three reads of the same body and the shared validation, and only then into a loop that
 * builds, stores and records one key at a time. A key that fails becomes a row in the results
 * instead of ending the request, so the keys after it are still handled. Everything the keys
 * share, from the clock reading to the history bound, travels in one context. Signing goes through
 * a pair of functions made ahead of the request, either of which may be empty.
 */
#include "routes/admin/deadmit.hpp"

#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "routes/admin/commit.hpp"
#include "routes/admin/gate.hpp"
#include "node/replies/reply.hpp"
#include "routes/admin/selection.hpp"
#include "node/signer.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/admission/revocation_admission.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/verify/canonical_json.hpp"

namespace fenra::server::routes::admin {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::admin_ops";
// Goes into each event's id and kind as well as the log and the reply, so changing this word
// changes the ids of new events.
constexpr std::string_view kOp = "de_admission";
// Reported in the log and the reply only; no decision in this code depends on it.
constexpr int kTier = 4;
// Compared with the kind token of a directory error, so it has to match that token exactly or the
// refusal falls through to the general failure text.
constexpr std::string_view kScopeUnauthorized = "federation_delegated_scope_unauthorized";
constexpr std::string_view kNodeIdentityUnset = "federation_node_identity_unset";

// A view without a copy: the text has to outlive the span, which is why callers pass strings that
// stay alive through the hash or the signature.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A stage of the per-key work that failed before anything reached the directory.
struct LocalFailure {
  // Points at the string literals in build_revocation, so it stays valid after that function
  // returns. The detail is an owned string because the exception it came from is gone by then.
  std::string_view stage;
  std::string detail;
};

// What every revocation of one request shares.
struct DeadmitContext {
  // The members held by reference belong to deadmit_act's locals and parameters, so a context must
  // not outlive that call. It is built once, before the loop, and each target reads it unchanged.
  const AdminNode& node;
  const DeadmitNode& signing;
  const std::string& delegation_id;
  const std::string& reason;
  const std::optional<base::Instant>& bound;
  base::Instant now;
  const json::Value& summary;
};

// The common shape of every row whose revocation was not stored. It carries no revocation_id or
// event_id, because both exist only after a successful write.
json::Object unwritten(const std::string& target, std::string_view outcome, std::string_view reason,
                       json::Value message, std::string error) {
  json::Object row;
  row.push_back("target_key_id", target);
  row.push_back("outcome", json::Value(outcome));
  row.push_back("reason", json::Value(reason));
  row.push_back("message", std::move(message));
  row.push_back("error", std::move(error));
  return row;
}

// Joins stage and detail into the error text: a failed id draw with detail "x" reads "draw
// revocation_id: x". The stage is the only thing that tells these failures apart, since they share
// one reason token.
json::Object local_failure_row(const std::string& target, const LocalFailure& failure) {
  return unwritten(target, "error", "deadmit_local_failure",
                   message_object("admin.deadmit.failed.local",
                                  "This node could not build the revocation. Nothing was changed, "
                                  "and this is not an authority refusal \u2014 the act was never "
                                  "put to the substrate. The stage that failed is in `error`."),
                   std::string(failure.stage) + ": " + failure.detail);
}

// Picks the operator's message by the error's kind, while the kind itself is passed on unchanged
// as the row's reason. Unknown kinds take the last branch, so a new token still yields a complete
// row.
json::Object directory_failure_row(const std::string& target, std::string_view kind,
                                   std::string error) {
  json::Value note;
  if (kind == kNodeIdentityUnset) {
    note = message_object(
        "admin.deadmit.refused.node_identity_unset",
        "This node has no federation identity yet, so it cannot sign a revocation or resolve "
        "whether it holds the authority to issue one. Complete node setup first.");
  } else if (kind == kScopeUnauthorized) {
    note = message_object(
        "admin.deadmit.refused.no_slash_grant",
        "This node is not authorised to de-admit someone else's key. Revoking a key that is not "
        "your own is a moderation act, and it needs the `slash` duty granted to this node by a "
        "trust root it accepts. Nothing was changed. Ask an accord holder to delegate `slash` "
        "for federation duties to this node, then run the same selection again \u2014 the "
        "preview hash still applies.");
  } else {
    note = message_object("admin.deadmit.failed.substrate",
                          "The revocation could not be written. This is not an authority refusal "
                          "\u2014 the substrate did not complete the act. The technical detail "
                          "is in `error`.");
  }
  // Only the missing scope counts as "refused". An unset node identity and every other kind are
  // reported as "error", even where a message of their own was chosen.
  return unwritten(target, kind == kScopeUnauthorized ? "refused" : "error", kind, std::move(note),
                   std::move(error));
}

// The signed, bound revocation of `target`, or the stage that could not build it.
std::variant<records::Revocation, LocalFailure> build_revocation(const DeadmitContext& context,
                                                                 const std::string& target) {
  using Built = std::variant<records::Revocation, LocalFailure>;
  // Every early exit goes through here, so a failure always names its stage. Index 1 is the
  // failure and index 0 the finished revocation, matching the order in the return type.
  const auto failed = [](std::string_view stage, std::string detail) {
    return Built(std::in_place_index<1>, LocalFailure{stage, std::move(detail)});
  };
  std::string revoker;
  try {
    // Tested by hand so that a node without a signer reports a readable sentence instead of the
    // standard library's text for calling an empty function. Since this stage comes first, such a
    // node fails before any directory lookup.
    if (!context.signing.federation_key_id) {
      throw std::runtime_error("this process holds no federation signer");
    }
    revoker = context.signing.federation_key_id();
  } catch (const std::exception& error) {
    return failed("derive acting key_id", error.what());
  }

  // This object is what gets signed. The bound is left out entirely when there is none, not
  // written as null, so an unbounded revocation has different signed bytes from a bounded one.
  json::Object envelope;
  envelope.push_back("reason", context.reason);
  envelope.push_back("delegation_id", context.delegation_id);
  if (context.bound) {
    // Cut with the same function as the record's own revoked_after below, so the signed text and
    // the column name the same instant. A bound ending in 12.345678 seconds becomes 12.345 in
    // both.
    envelope.push_back("revoked_after",
                       offset_rfc3339(fenra::federation::truncate_to_millis(*context.bound)));
  }

  std::optional<records::KeyRecord> held;
  try {
    // The stored record supplies the public key that the digest is made from. A throwing lookup
    // and a key that is simply not held are kept apart as two different stages.
    held = context.node.directory->lookup_public_key(target);
  } catch (const std::exception& error) {
    return failed("lookup the revoked key", error.what());
  }
  if (!held) {
    // Without the held key there is nothing to digest, so the act stops here instead of signing a
    // revocation with an empty subject digest.
    return failed("digest the revoked key",
                  target + " is not held here \u2014 its subject digest is unknown");
  }
  std::string digest;
  try {
    digest = base::hex_encode(records::ed25519_pubkey_sha256(held->pubkey_ed25519_base64));
  } catch (const std::exception& error) {
    return failed("digest the revoked key", error.what());
  }

  records::Revocation r;
  try {
    // Drawn anew for each target and each request, so repeating the same selection builds
    // revocations under new ids.
    r.revocation_id = crypto::random_uuid_v4();
  } catch (const std::exception& error) {
    return failed("draw revocation_id", error.what());
  }
  r.revoked_key_id = target;
  r.revoked_key_sha256_ed25519_raw = std::move(digest);
  // The revoker is also the scrub key below: one resolved identity fills both, and the signature
  // made further down comes from the same signing seam.
  r.revoking_key_id = revoker;
  r.reason = context.reason;
  r.revoked_at = context.now;
  // Equal to revoked_at, so the revocation takes effect at the request's own instant. A history
  // bound is carried separately in revoked_after and does not move this value.
  r.effective_at = context.now;
  if (context.bound) r.revoked_after = fenra::federation::truncate_to_millis(*context.bound);
  r.observed_region = "us";
  r.revocation_envelope = json::Value(std::move(envelope));
  r.scrub_key_id = revoker;
  r.scrub_timestamp = context.now;
  // Cut like the other instants: a finer one would not survive a microsecond column, and the
  // row hash the store computes covers it.
  r.pqc_completed_at = fenra::federation::truncate_to_millis(context.now);

  try {
    // Has to run before canonicalization: it changes the envelope, and a subject bound afterwards
    // would not be covered by the signature or the content hash.
    fenra::federation::admission::bind_revocation_subject(r);
  } catch (const std::exception& error) {
    return failed("bind the revocation subject into its envelope", error.what());
  }
  std::string canonical;
  try {
    // From here on the envelope must stay as it is. The signature and the hash are both taken over
    // this one string, so a later change to the envelope would leave them describing other bytes.
    canonical = verify::jcs_canonicalize(r.revocation_envelope);
  } catch (const std::exception& error) {
    return failed("canonicalize revocation", "jcs (rfc 8785): " + std::string(error.what()));
  }
  records::HybridSignature signature;
  try {
    if (!context.signing.sign_hybrid) {
      throw std::runtime_error("this process holds no federation signer");
    }
    signature = context.signing.sign_hybrid(canonical);
  } catch (const std::exception& error) {
    return failed("hybrid-sign revocation", error.what());
  }
  // Hashes exactly the bytes that were signed. SHA-256 gives 32 bytes, so the hex text has 64
  // characters.
  r.original_content_hash = base::hex_encode(crypto::sha256(bytes_of(canonical)));
  r.scrub_signature_classical = base::base64_encode(signature.classical.signature);
  r.scrub_signature_pqc = base::base64_encode(signature.pqc.signature);
  return Built(std::in_place_index<0>, std::move(r));
}

// Takes a callable that yields the engine services, and copies it into both functions. They
// therefore work independently of each other and of the returned struct, and the services are
// asked for again on every call.
template <typename Services>
DeadmitNode signing_over(Services services) {
  DeadmitNode node;
  node.federation_key_id = [services] { return engine::federation_key_id_of(services()); };
  node.sign_hybrid = [services](std::string_view bytes) {
    return engine::sign_hybrid(services(), bytes_of(bytes));
  };
  return node;
}

// Handles one key from start to finish: build, store, then record the event. The event comes last
// because it carries the revocation's id and must not attest to a write that failed. Each exit
// returns a row for the same target.
json::Object revoke(const DeadmitContext& context, const std::string& target) {
  auto built = build_revocation(context, target);
  if (auto* failure = std::get_if<LocalFailure>(&built)) {
    return local_failure_row(target, *failure);
  }
  const records::Revocation& revocation = std::get<records::Revocation>(built);
  try {
    context.node.directory->put_revocation(records::SignedRevocation{revocation});
  } catch (const records::FederationError& error) {
    // This handler comes first because only it has the kind token; the general one below has to
    // supply a fixed kind of its own.
    return directory_failure_row(target, error.kind_token(), error.what());
  } catch (const std::exception& error) {
    return directory_failure_row(target, "federation_backend", error.what());
  }
  // The revocation stands: a ledger failure only leaves the event id null.
  json::Value extra = context.summary;
  // Appended to this target's own copy of the summary, so one key's revocation id cannot leak into
  // the next key's event.
  extra.as_object().push_back("revocation_id", revocation.revocation_id);
  extra.as_object().push_back(
      "revoked_after", context.bound ? json::Value(offset_rfc3339(*context.bound)) : json::Value());
  const RecordOutcome recorded = record_admin_hard_case(
      *context.node.directory,
      with_detail(admin_action_hard_case(kOp, target, std::nullopt, context.delegation_id,
                                         context.reason, context.now),
                  extra));
  json::Object row;
  row.push_back("target_key_id", target);
  row.push_back("outcome", "revoked");
  row.push_back("revocation_id", revocation.revocation_id);
  row.push_back("event_id", recorded.event_id ? json::Value(*recorded.event_id) : json::Value());
  return row;
}

}  // namespace

// Reads only `after` and steps over every other member, leaving those to the commit reader.
// Finishing the reader after the loop makes the whole body part of the check, not just the object.
DeadmitRequestHead read_deadmit_request_head(std::string_view body) {
  json::Reader reader(body);
  DeadmitRequestHead head;
  bool seen = false;
  reader.begin_object("struct DeadmitRequest");
  while (const auto key = reader.next_key()) {
    if (*key != "after") {
      // The commit reader reads these from the same object afterwards.
      reader.skip_value();
      continue;
    }
    // A separate flag is needed because null leaves head.after empty. With
    // {"after":null,"after":"2024-05-01T00:00:00Z"} the second member is still refused, which a
    // test of head.after alone would miss.
    if (seen) throw reader.error("duplicate field `after`");
    seen = true;
    if (reader.take_null()) continue;
    const std::string text = reader.read_string();
    try {
      head.after = base::parse_rfc3339_strict(text);
    } catch (const base::InstantParseError& error) {
      throw reader.error("invalid RFC 3339 timestamp for `after`: " + std::string(error.what()));
    }
  }
  reader.finish();
  return head;
}

// The lambda holds its own copy of the services, so the caller's reference need not outlive the
// returned seam.
DeadmitNode deadmit_node_of(const engine::EngineServices& services) {
  return signing_over([services] { return services; });
}

DeadmitNode deadmit_node_of(const engine::EngineHandle* engine,
                            const node::FederationSigner* signer) {
  // Both functions stay empty, so a de-admission on such a node ends in a local failure row for
  // each target and not in a null dereference.
  if (engine == nullptr) return {};
  // Resolved per call, as the node's other acts do: the node's own Ed25519 half names and
  // signs, and the directory's door verifies it against the key record it holds for that key.
  return signing_over([engine, signer] {
    return node::config_plane::config_plane_of(*engine, signer != nullptr ? signer->ed25519 : nullptr)
        .services;
  });
}

http::Response deadmit_act(const http::Request& request, const AdminNode& node,
                           const DeadmitNode& signing) {
  // The gate runs before the body is looked at. On success it yields the acting key id, which the
  // reference below borrows from `gate`.
  auto gate = admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  const std::string& acting = std::get<std::string>(gate);

  DeadmitRequestHead head;
  Commit commit;
  try {
    // The same text is read three times, for the top-level bound, for repeated members and for the
    // commit. The order decides which complaint the caller sees when several apply.
    head = read_deadmit_request_head(request.body);
    refuse_repeated_members(request.body, true);
    commit = read_commit(json::parse(request.body));
  } catch (const std::exception& error) {
    return refusal_reply(400, "bad_request", "admin.refusal.bad_request",
                         "The request body could not be parsed: " + std::string(error.what()));
  }
  // One delegation is enough here, so no further ids are passed. This is the last point at which
  // the whole request can be refused; after it, failures are per key.
  auto validation = validate_commit(*node.directory, acting, commit, "slash", {}, 1);
  if (auto* refusal = std::get_if<http::Response>(&validation)) return std::move(*refusal);
  const ValidatedCommit& validated = std::get<ValidatedCommit>(validation);

  // One clock reading for the whole request: every revocation and event carries it.
  const base::Instant now = base::Instant::now();
  // The top-level `after` wins over the one inside the selection. With 1 May at the top and 1
  // April in the selection, the bound is 1 May; with no top-level value it is 1 April.
  const std::optional<base::Instant> bound = head.after ? head.after : commit.selection.after;
  const json::Value summary = selection_summary_json(validated, commit.selection.after);
  // Relies on a successful validation returning at least one delegation id. The reference stays
  // valid because `validation` lives to the end of the function.
  const std::string& delegation_id = validated.quorum_delegation_ids.front();
  const DeadmitContext context{node, signing, delegation_id, commit.reason, bound, now, summary};
  json::Array results;
  for (const std::string& target : validated.outcome.targets) {
    results.emplace_back(revoke(context, target));
  }
  // Written once, after the loop, whatever the single outcomes were: `targets` counts the keys
  // selected, not the keys revoked.
  base::log::warn(kTarget, "graded admin op committed",
                  {{"op", kOp},
                   {"tier", kTier},
                   {"bounded", bound.has_value()},
                   {"delegation_id", delegation_id},
                   {"reason", commit.reason},
                   {"selection_hash", validated.outcome.selection_hash},
                   {"targets", static_cast<std::uint64_t>(validated.outcome.targets.size())}});

  // Starts from a copy of the summary, so the reply repeats the selection facts that each event
  // carries and then adds the act's own members.
  json::Value reply = summary;
  json::Object& out = reply.as_object();
  out.push_back("op", json::Value(kOp));
  out.push_back("tier", kTier);
  out.push_back("source_locale", "en");
  out.push_back("required_scope", "slash");
  out.push_back("revoked_after", bound ? json::Value(offset_rfc3339(*bound)) : json::Value());
  out.push_back("results", json::Value(std::move(results)));
  out.push_back(
      "enforcement",
      message_object("admin.enforcement.deadmit",
                     "A signed revocation on the ordinary append-only plane. It is evidence a "
                     "reader folds, not a door that slams: signature verification, the "
                     "replication cursors and row ingest all deliberately keep working, because "
                     "refusing a compromised key's older rows would destroy the evidence needed "
                     "to adjudicate the compromise."));
  // The status is 200 even when every key failed, so a client has to read the outcome in each row.
  return sorted_json(200, reply);
}

}  // namespace fenra::server::routes::admin
