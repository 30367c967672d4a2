/*
 * Adds a person as a contact of this node and answers with the pair room and the consent grant.
 * add_contact passes the owner gate, resolves the posted text to a Subject, checks a subject known
 * only from a pasted code against that code's key commitment, and then has ensure_consent write
 * the grant. The checks come before that write, so a request they refuse leaves no grant behind.
 * Resolution sets either a subject or a stall, and a stall must be answered or replaced by a
 * subject before the later steps, which read the subject without testing it.
 */
#include "routes/chat/contacts.hpp"

#include <exception>
#include <optional>

#include "node/replies/loopback.hpp"
#include "node/sign_in/refusal.hpp"
#include "node/replication/replication_kick.hpp"
#include "routes/chat/owner_gate.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/consent/consent_grants.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/edge/rooms/contacts.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_policy.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/verify/fedcode.hpp"

namespace fenra::server::routes::chat {

namespace json = base::json;
using edge::rooms::ContactRung;
using edge::rooms::LadderFailure;

namespace {

// The same target as in messages.cpp, so adding contacts and chatting are logged under one name.
constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";

// What a contact is granted to receive from this node.
const std::vector<std::string> kContactPrefixes = {"capacity:", "chat:", "ownership:",
                                                   "self:delegates_to:", "trace:"};

http::Response refused(int status, std::string_view reason_id, std::string_view message) {
  return node::sign_in::auth_refused_response(status, reason_id, message);
}

// rung and prior keep their defaults here, so this helper suits only the kinds whose message does
// not name a rung.
LadderFailure failure_of(LadderFailure::Kind kind, std::string first, std::string second = {}) {
  LadderFailure failure;
  failure.kind = kind;
  failure.first = std::move(first);
  failure.second = std::move(second);
  return failure;
}

// Maps a failure to a status. 202 marks states that wait on someone else (nodes that do not
// answer, consent not yet given), 409 what this node has to sort out first, 404 an id the
// directory lacks, and 400 a code that does not decode. Kinds without a case, such as
// NotContactable and BodyFetchQueued, fall to the general 400 with the debug text.
http::Response ladder_refusal(const LadderFailure& f) {
  using Kind = LadderFailure::Kind;
  switch (f.kind) {
    case Kind::NotYetDiscovered:
      return refused(
          404, "contacts.unknown_fed_id",
          f.first +
              " is not in this node's federation directory. If they are real and this is simply "
              "early, the rung before this one is `announce`: they announce, this node admits "
              "it, and the key body is fetched on the next round. If they handed you a CODE, "
              "paste that instead \u2014 a v3 code names their nodes directly and needs no "
              "directory convergence at all");
    case Kind::Unreachable:
      return refused(202, "contacts.unreachable",
                     f.first +
                         " is known but nothing answered \u2014 ownership is not reachability. "
                         "Their nodes may be offline; Reticulum routes to them when they return, "
                         "however many hops away they are");
    case Kind::AwaitingConsent:
      return refused(202, "contacts.awaiting_consent",
                     f.first +
                         " has not consented yet. The ladder is waiting on a PERSON, and retrying "
                         "changes nothing");
    case Kind::ConsentNotGranted:
      return refused(409, "contacts.consent_not_granted",
                     "this node has not consented to " + f.first +
                         " \u2014 the reciprocal of awaiting their consent, and this half is ours "
                         "to fix");
    case Kind::PriorRungIncomplete:
      return refused(409, "contacts.prior_rung_incomplete",
                     "`" + std::string(edge::rooms::contact_rung_word(f.rung)) +
                         "` cannot complete because `" +
                         std::string(edge::rooms::contact_rung_word(f.prior)) +
                         "` has not \u2014 look there, not here");
    case Kind::MalformedCode:
      return refused(400, "contacts.malformed_code",
                     "that looks like a FENRA code but does not decode (" + f.first +
                         "). TERMINAL \u2014 a truncated or corrupted paste does not repair "
                         "itself, so ask for the code again rather than retrying this one");
    default:
      break;
  }
  return refused(400, "contacts.unresolvable",
                 "that identifier does not resolve to a contact: " + f.debug());
}

// Whether this node's owner binding is held beyond its own `self` scope, so that other nodes
// can walk from this node to its owner.
struct Subject {
  // The person's federation key id; the room id and the grant are both made from it.
  std::string key_id;
  std::string source;  // "federation" or "direct"
  // Filled from the directory or from the nodes a code lists; empty when the stall fallback
  // supplied only a key.
  std::vector<std::string> nodes;
  bool probe = false;  // whether node discovery ran
};

}  // namespace

// The callbacks hold the raw engine and signer pointers from parts, so both must outlive the
// context and its copies. A null engine is allowed: ensure_consent then returns an error text, and
// add_contact ends in a 500.
ContactsContext ContactsContext::of(const node::NodeRouterParts& parts) {
  ContactsContext context;
  context.node = routes::families::HouseholdContext::of(parts);
  const engine::EngineHandle* engine = parts.node.engine;
  const node::FederationSigner* signer = parts.node.signer;
  context.ensure_consent = [engine, signer](const std::string& self, const std::string& peer,
                                            const std::vector<std::string>& prefixes)
      -> std::variant<Coverage, std::string> {
    if (engine == nullptr) return std::string("no engine on this node");
    // Exceptions from here on become the error text of the variant, so a caller tests for the
    // string and needs no try block.
    try {
      const auto plane =
          node::config_plane::config_plane_of(*engine, signer != nullptr ? signer->ed25519 : nullptr);
      const auto outcome = node::consent::ensure_consent_coverage(plane.services, self, peer, prefixes);
      Coverage coverage{outcome.attestation_id, outcome.freshly_created, outcome.superseded, {}};
      // Reads the grant back instead of echoing the request, since the one in force may cover more
      // than was asked. When the row is not found or names no prefix, the normalised request
      // stands in.
      if (auto row = plane.services.directory->get_attestation(outcome.attestation_id)) {
        coverage.prefixes = records::consent_attestation_prefixes(row->attestation_envelope);
      }
      if (coverage.prefixes.empty()) coverage.prefixes = node::consent::normalize_string_set(prefixes);
      return coverage;
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  };
  context.replication_running = [] { return node::replication::held_replication_runtime() != nullptr; };
  context.kick = [](std::string_view reason) { return node::replication::kick_replication(reason); };
  return context;
}

// Answers 200 with the grant, 202 while the key named by a code is still being fetched, or a
// refusal. This handler keeps nothing after a 202, so the client has to send the same code again.
http::Response add_contact(const ContactsContext& context, const http::Request& request) {
  auto gate = contacts_owner_gate(context.node, request);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  const OwnerContext& owner = std::get<OwnerContext>(gate);

  // Only a delegated caller needs the "peer" permission; a session without a delegation goes
  // straight on.
  if (owner.caller.delegation) {
    if (auto denial = routes::auth::delegation_permits(owner.caller.delegation, "peer")) {
      return refused(403, "contacts.delegation_denied", *denial);
    }
  }

  std::string text;
  try {
    text = edge::chat::read_start_chat_request(request.body);
  } catch (const std::exception& e) {
    return refused(400, "contacts.malformed_body",
                   std::string("expected {\"key_id\": \"\u2026\"}: ") + e.what());
  }
  // Trimmed before the tests below, so blank text counts as empty, and the node's or the owner's
  // id is still recognised with spaces around it.
  text = std::string(base::trim_unicode_white(text));
  if (text.empty()) {
    return refused(400, "contacts.malformed_body", "key_id must be a non-empty federation key id");
  }
  if (text == owner.owner_key_id || text == owner.self_key_id) {
    return refused(400, "contacts.self_contact",
                   "refusing to add this node's own identity as a contact");
  }
  if (!context.node.directory) {
    return refused(503, "contacts.store_unavailable",
                   "look up " + text + ": this node has no federation directory");
  }
  const fenra::federation::FederationDirectory& directory = *context.node.directory;
  const edge::rooms::DirectoryContacts contacts(directory);

  // After the resolution block exactly one of subject and stall is set, and code is set only
  // together with a "direct" subject. The dereferences further down rely on both rules.
  std::optional<Subject> subject;
  std::optional<LadderFailure> stall;
  std::optional<verify::Fedcode> code;

  auto input = edge::rooms::parse_contact_input(text);
  if (auto* failed = std::get_if<LadderFailure>(&input)) {
    stall = *failed;
  } else {
    const auto& parsed = std::get<edge::rooms::ContactInput>(input);
    // A missing type becomes an empty string, which matches none of the kinds tested below. A code
    // without a type therefore ends as NotContactable when the directory does not know its key.
    const std::string kind = parsed.identity_type.value_or("");
    // A code for a family or community names a group, and a contact is one person, so the
    // directory is not even asked.
    if (parsed.from_code && (kind == "family" || kind == "community")) {
      stall = failure_of(LadderFailure::Kind::NotContactable, parsed.key_id, kind);
    } else {
      auto resolved =
          edge::rooms::resolve_contact_subject(contacts, parsed.key_id, parsed.from_code);
      if (auto* found = std::get_if<edge::rooms::ContactSubject>(&resolved)) {
        subject = Subject{found->person_key_id, "federation", found->node_key_ids, true};
      } else {
        const auto& missed = std::get<LadderFailure>(resolved);
        // Only these two kinds mean that the directory lacks the person, which a code can make up
        // for. Other failures are kept as the stall, code or not.
        const bool unknown = missed.kind == LadderFailure::Kind::NotYetDiscovered ||
                             missed.kind == LadderFailure::Kind::BodyFetchQueued;
        if (unknown && parsed.from_code && kind == "user") {
          base::log::info(kLogTarget,
                          "contact: stranger from a code \u2014 the directory does not know "
                          "them, which is expected; the code carries what it cannot (FenraEdge#526)",
                          {{"key_id", parsed.key_id},
                           {"identity_type", kind},
                           {"has_transport_hint", parsed.hint.has_value()}});
          try {
            // Decodes the same text a second time to get the full Fedcode: the steps below need
            // its list of nodes and its digest of the ML-DSA-65 key.
            code = verify::parse_fedcode(text);
          } catch (const std::exception& e) {
            return refused(400, "contacts.malformed_code",
                           std::string("the code decoded for resolution but not for "
                                       "verification: ") + e.what());
          }
          // The source "direct" sends this subject through the commitment check below; without
          // that check the grant would rest on the code's word alone.
          subject = Subject{parsed.key_id, "direct", {}, false};
          for (const auto& node : code->owned_nodes) subject->nodes.push_back(node.key_id);
        } else if (unknown && parsed.from_code) {
          stall = failure_of(LadderFailure::Kind::NotContactable, parsed.key_id, kind);
        } else {
          stall = missed;
        }
      }
    }
  }

  // A stall falls back to a person the directory holds a key for, with no node yet.
  if (stall) {
    edge::rooms::contact_ladder_status(ContactRung::Discover, text, stall);
    std::optional<records::KeyRecord> record;
    try {
      // A failed lookup counts as no record, so the caller gets the stall's own reason and not a
      // store error.
      record = directory.lookup_public_key(text);
    } catch (const std::exception&) {
    }
    if (!record) return ladder_refusal(*stall);
    base::log::info(kLogTarget,
                    "contacts: adding a known person with no reachable node yet \u2014 the grant "
                    "records intent against the person and begins routing when they claim one",
                    {{"key_id", text}, {"stall", stall->debug()}});
    subject = Subject{text, "federation", {}, false};
  }

  // A directory subject skips this block. Here the person is known from the code alone, so the
  // code must commit to a post-quantum key, the directory must hold that key, and the two must
  // agree before the contact is accepted.
  if (subject->source == "direct") {
    const std::string& fed_id = subject->key_id;
    if (!code->ml_dsa_65_pubkey_sha256) {
      return refused(
          400, "contacts.code_without_pqc_commitment",
          "this code names " + fed_id +
              " but carries no ML-DSA-65 commitment (a v1/v2 code, or a v3 code minted before "
              "FenraVerify#272). The federation directory holds hybrid keys only, and a pulled "
              "post-quantum key with nothing to bind it to must not be admitted \u2014 ask them "
              "for a code minted by fenra-server 0.5.198 or later, or add them through peering");
    }
    const std::string& digest = *code->ml_dsa_65_pubkey_sha256;
    std::optional<records::KeyRecord> record;
    try {
      record = directory.lookup_public_key(code->key_id);
    } catch (const std::exception& e) {
      return refused(503, "contacts.store_unavailable",
                     "look up " + code->key_id + ": " + e.what());
    }
    // A record without its ML-DSA-65 half is treated like no record: there is nothing to compare
    // with the digest yet, so the key is requested.
    if (!record || !record->pubkey_ml_dsa_65_base64) {
      // Tested before the kick, so that the two 503 answers tell a process without a replication
      // runtime from a runtime that turned the request down. An unset callback counts as no in
      // both tests.
      if (!context.replication_running || !context.replication_running()) {
        return refused(
            503, "contacts.key_pull_unavailable",
            "this code names " + code->key_id +
                " and this node does not hold their key yet; fetching it needs the replication "
                "runtime, which this process is not running (no Reticulum transport). Add them "
                "from a node that is on the mesh, or through peering");
      }
      // The key record crosses with the next replication round toward this node's peers.
      if (!context.kick || !context.kick("key body requested for a pasted contact code")) {
        return refused(503, "contacts.key_pull_unavailable",
                       "this node could not queue a Key Pull for " + code->key_id +
                           " \u2014 the replication runtime refused the request; see the node log");
      }
      base::log::info(kLogTarget,
                      "contacts: fedcode v3 \u2014 key body requested from the mesh; the contact "
                      "completes when the record arrives and matches the commitment. Paste the "
                      "code again (or retry) after the next anti-entropy round",
                      {{"key_id", code->key_id}, {"fed_id", fed_id}, {"digest", digest}});
      // Members go in by byte order of their names, here and in the final answer; put a new one in
      // its sorted place.
      json::Object extra;
      extra.push_back("converges_on_its_own", true);
      extra.push_back("fed_id", fed_id);
      extra.push_back("key_id", code->key_id);
      extra.push_back("ml_dsa_65_pubkey_sha256", digest);
      extra.push_back("source", "direct");
      return node::sign_in::auth_refused_response(
          202, "contacts.awaiting_key_body",
          "the key this code names is being fetched from the mesh; retry once it has arrived and "
          "the contact will be verified against the code's commitment",
          json::Value(std::move(extra)));
    }
    std::vector<std::uint8_t> pq;
    try {
      pq = base::base64_decode(*record->pubkey_ml_dsa_65_base64);
    } catch (const std::exception&) {
      pq.clear();  // an undecodable key is an empty key: it cannot match a commitment
    }
    try {
      // Throws when the key does not match the code. The empty key left by a failed decode is
      // passed on too, and ends in the same 409.
      verify::admit_pulled_pqc_key(*code, pq);
    } catch (const std::exception& e) {
      const std::string error = e.what();
      base::log::warn(kLogTarget,
                      "contacts: the ML-DSA-65 key the directory holds for this code's subject "
                      "does NOT match the code's commitment \u2014 refusing the contact. Either "
                      "the code was minted for a different PQC half or the record that arrived "
                      "was substituted; in neither case is this the person the code names",
                      {{"key_id", code->key_id}, {"fed_id", fed_id}, {"error", error}});
      return refused(409, "contacts.code_commitment_mismatch",
                     "the post-quantum key held for " + code->key_id +
                         " does not match the commitment in this code, so the key and the code "
                         "do not name the same identity: " + error);
    }
    base::log::info(kLogTarget,
                    "contacts: fedcode v3 admitted \u2014 the pulled ML-DSA-65 key matches the "
                    "code's commitment; both halves are present and bound (FenraVerify#272)",
                    {{"key_id", code->key_id},
                     {"fed_id", fed_id},
                     {"owned_nodes", static_cast<std::uint64_t>(code->owned_nodes.size())},
                     {"digest", digest}});
  }

  const std::string& contact = subject->key_id;
  // Made from the two key ids alone, so adding the same person again names the same room. No room
  // is created here.
  const std::string room = edge::chat::pair_room_id(owner.owner_key_id, contact);

  // No node of the contact is probed from here: reachability is reported only when a probe
  // answered, so the answer stays "not reachable" with the hint that says why.
  const std::size_t reachable_nodes = 0;
  const LadderFailure unreachable = failure_of(LadderFailure::Kind::Unreachable, contact);
  edge::rooms::contact_ladder_status(ContactRung::Discover, contact, unreachable);
  base::log::info(kLogTarget,
                  "contacts: added, but nothing answers for them yet \u2014 ownership is not "
                  "reachability. Their nodes may simply be offline; Reticulum routes to them when "
                  "they return",
                  {{"key_id", contact}, {"stall", unreachable.debug()}});
  // Feeds only the log and the hint: a missing part of the handshake does not stop the contact
  // from being added.
  const PairReachability reach =
      pair_reachability(directory, owner.self_key_id, owner.owner_key_id, contact);
  note_handshake_readiness(reach, "contact", room);
  const std::string hint = handshake_problem(reach);

  std::vector<std::string> devices;
  try {
    for (const auto& occurrence :
         fenra::federation::admission::list_identity_occurrences_active(directory, contact)) {
      devices.push_back(occurrence.occurrence_key_id);
    }
  } catch (const std::exception&) {
    // Drops a partly read list, so the answer shows the whole list or an empty one; the contact is
    // added either way.
    devices.clear();
  }

  if (!context.ensure_consent) {
    return refused(500, "contacts.consent_emit_failed",
                   "ensure consent:replication:v1 grant covers " + contact +
                       ": this node has no consent writer");
  }
  // The one grant write of the request. The grant runs from the node's key, not the owner's,
  // toward the person, and freshly_emitted tells the client whether this call authored it.
  auto coverage = context.ensure_consent(owner.self_key_id, contact, kContactPrefixes);
  if (auto* error = std::get_if<std::string>(&coverage)) {
    return refused(500, "contacts.consent_emit_failed",
                   "ensure consent:replication:v1 grant covers " + contact + ": " + *error);
  }
  const auto& grant = std::get<ContactsContext::Coverage>(coverage);

  json::Object out;
  out.push_back("chat_community_id", room);
  out.push_back("consent_attestation_id", grant.attestation_id);
  json::Array prefixes;
  for (const auto& p : grant.prefixes) prefixes.push_back(p);
  out.push_back("consent_prefixes", std::move(prefixes));
  out.push_back("freshly_emitted", grant.freshly_emitted);
  // Left out, not null, when the handshake has no known problem; superseded_attestation_id below
  // follows the same rule.
  if (!hint.empty()) out.push_back("hint", hint);
  out.push_back("key_id", contact);
  json::Array occurrences;
  for (const auto& d : devices) occurrences.push_back(d);
  out.push_back("occurrence_key_ids", std::move(occurrences));
  // reachable_nodes is the fixed 0 from above, so this reads false whichever contact was added.
  out.push_back("reachable", reachable_nodes > 0);
  out.push_back("reachable_nodes", static_cast<std::uint64_t>(reachable_nodes));
  out.push_back("source", subject->source);
  if (grant.superseded) out.push_back("superseded_attestation_id", *grant.superseded);
  return http::Response::json(200, json::write_compact(json::Value(std::move(out))));
}

}  // namespace fenra::server::routes::chat
