/*
 * Writes a genesis bundle's keys and attestations into the node's directory, then records signed
 * delegates_to rows labelled "trust:accepts:v1" that accept the bundle's root. The boot path
 * checks and installs the bundle, accepts the root as the node, and logs the verdict of
 * trust_root_valid. The owner's acceptance is a separate pass, signed with the owner's pen, over
 * roots the node's keys already trust, so a new root reaches it once the node's own step has
 * succeeded. The directory holds the lasting state: an acceptance is looked up there before it is
 * written, which lets an interrupted run be repeated.
 */
#include "node/trust_root/acceptance.hpp"

#include <algorithm>
#include <vector>

#include "node/consent/consent_stance.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/codecs/trust_root_verdict.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/lineage/lineage_head.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "node/owner/owner.hpp"

namespace fenra::server::routes::trust_root {

namespace {

namespace json = base::json;
constexpr std::string_view kTarget = "fenra_server::mesh_genesis";

// Both the type and the fixed id must match, so an ordinary grant to a serve node is not taken for
// the charter. The first match wins and null means there is none. The pointer refers into `bundle`
// and must not outlive it. charter_of in genesis_charter.cpp applies the same test; if the two
// drift apart, a bundle could pass the check and then offer no root to accept.
const records::Attestation* charter_in(const records::GenesisBundle& bundle) {
  for (const records::SignedAttestation& row : bundle.attestations) {
    if (row.attestation.attestation_type == "delegates_to" &&
        row.attestation.attestation_id == "genesis-charter") {
      return &row.attestation;
    }
  }
  return nullptr;
}

// Recognises the refusal by its text, in either spelling, since the callers catch a plain
// std::exception. If that wording changes, an acceptance that should wait for a later run becomes
// a thrown directory error instead.
bool head_unnamed(std::string_view text) {
  return text.find("trust_root_head_unnamed") != std::string_view::npos ||
         text.find("TrustRootHeadUnnamed") != std::string_view::npos;
}

json::Value string_list(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& item : items) out.push_back(json::Value(item));
  return json::Value(std::move(out));
}

std::string_view root_kind_word(records::RootKind kind) {
  switch (kind) {
    case records::RootKind::Key:
      return "Key";
    case records::RootKind::Family:
      return "Family";
    case records::RootKind::Community:
      return "Community";
  }
  // Reached only by a value outside the enumerators above; a new kind needs its own case or it is
  // logged as "Key".
  return "Key";
}

std::string_view drill_word(records::DrillFreshness band) {
  switch (band) {
    case records::DrillFreshness::Green:
      return "Green";
    case records::DrillFreshness::Yellow:
      return "Yellow";
    case records::DrillFreshness::Red:
      return "Red";
  }
  // A band with no case falls back to "Red", so an unknown value is not logged as fresh.
  return "Red";
}

}  // namespace

// Compares `root_key_id` exactly with each root the directory gives for the key at the current
// instant, so the answer belongs to the moment of the call and should not be kept for later.
bool trusts_root(const engine::EngineServices& services, std::string_view key_id,
                 std::string_view root_key_id) {
  try {
    for (const std::string& root : fenra::federation::trust_root::trusted_roots_of(
             *services.directory, key_id, base::Instant::now())) {
      if (root == root_key_id) return true;
    }
    return false;
  } catch (const std::exception& e) {
    // The text carries the failed call and the key it was asked about, because the caller may be
    // looping over several keys.
    throw GenesisBundleError::directory("trusted_roots_of(" + std::string(key_id) +
                                        "): " + e.what());
  }
}

// Needs two things: the directory must count the root as trusted now, and the accepter must have
// written a labelled delegates_to row for it. Trust that comes from an unlabelled row gives false,
// so the callers go on to write the labelled one.
bool accepts_root_labelled(const engine::EngineServices& services, std::string_view accepter,
                           std::string_view root_key_id) {
  if (!trusts_root(services, accepter, root_key_id)) return false;
  std::vector<records::Attestation> rows;
  try {
    rows = services.directory->list_attestations_by(accepter);
  } catch (const std::exception& e) {
    throw GenesisBundleError::directory("list_attestations_by(" + std::string(accepter) +
                                        "): " + e.what());
  }
  // Rows of another type or about another key are passed over first, so the envelope is read only
  // for delegations to this root.
  for (const records::Attestation& row : rows) {
    if (row.attestation_type != "delegates_to" || row.attested_key_id != root_key_id) continue;
    // An envelope that is not an object, or whose dimension is absent or not a string, counts as
    // unlabelled rather than as an error, so one odd row cannot stop the search.
    const json::Value* dimension =
        row.attestation_envelope.is_object() ? row.attestation_envelope.find("dimension") : nullptr;
    if (dimension && dimension->is_string() && dimension->as_string() == "trust:accepts:v1") {
      return true;
    }
  }
  return false;
}

// Builds the unsigned body shared by the node's and the owner's acceptance. It writes nothing: the
// callers turn it into an emit input, and set the attested key there. A failed head read throws,
// while a root with no known head still yields an envelope, only without the digest.
json::Value trust_acceptance_envelope(const engine::EngineServices& services,
                                      std::string_view accepter, std::string_view root_key_id) {
  json::Object out;
  out.push_back("dimension", json::Value("trust:accepts:v1"));
  out.push_back("scope",
                json::Value(json::Array{json::Value("infra:attest"), json::Value("infra:serve")}));
  std::optional<fenra::federation::lineage::LineageHeadView> head;
  try {
    head =
        fenra::federation::lineage::lineage_head(*services.directory, root_key_id, base::Instant::now());
  } catch (const std::exception& e) {
    throw GenesisBundleError::directory("acceptance envelope for " + std::string(root_key_id) +
                                        ": " + e.what());
  }
  if (head) {
    // A witnessed head is preferred and the held one is the fallback. With neither, the member is
    // left out instead of written empty, and the callers deal with an emit refused because the
    // head is unnamed.
    const auto& known = head->witnessed_head ? head->witnessed_head : head->held_head;
    if (known) out.push_back("attached_head_digest", json::Value(known->digest));
  }
  // The reference is built from both ids, so it is the same on each run: accepter "node-a" and
  // root "root-b" give "trust-edge:node-a:root-b".
  out.push_back("references_attestation_id", json::Value("trust-edge:" + std::string(accepter) +
                                                         ":" + std::string(root_key_id)));
  return json::Value(std::move(out));
}

// Takes the root from the charter's attested key, not from its signer. The checks run from cheap
// to costly: charter present, node is not the root, no labelled acceptance yet, and only then the
// signed write. A returned root means the acceptance is on record, whether written now or earlier;
// none is not a failure.
std::optional<std::string> accept_genesis_trust_root(const engine::EngineServices& services,
                                                     const records::GenesisBundle& bundle) {
  const records::Attestation* charter = charter_in(bundle);
  if (charter == nullptr) return std::nullopt;
  const std::string root = charter->attested_key_id;
  std::string self;
  try {
    self = engine::emitting_node_key_id(services);
  } catch (const std::exception& e) {
    throw GenesisBundleError::directory(std::string("resolve node identity: ") + e.what());
  }
  // The root's own node needs no edge to itself, so nothing is written and the caller gets none.
  if (self == root) return std::nullopt;
  // This lookup is what makes a repeated boot or import harmless: without it each run would emit
  // another acceptance row.
  if (accepts_root_labelled(services, self, root)) {
    base::log::debug(kTarget, "trust root already accepted (labelled) \u2014 no-op",
                     {{"root", root}});
    // The node key is this node's federation identity in this build: nothing more to accept.
    return root;
  }
  // Built outside the try block, so a failed head read keeps its own "acceptance envelope for"
  // text and is not wrapped again as a failed write.
  const json::Value envelope = trust_acceptance_envelope(services, self, root);
  try {
    records::EmitAttestationInput input =
        engine::emit_input("delegates_to", codecs::read_envelope_core(envelope), "federation");
    // The row's subject is set on the input, apart from the envelope; the accepting side comes
    // from whoever signs, the node here and the owner's pen in accept_trust_root.
    input.attested_key_id = root;
    (void)engine::emit_attestation_as_node(services, std::move(input), {});
  } catch (const std::exception& e) {
    // The one refusal that is not an error. Returning none leaves no row behind, so the next run
    // passes the lookup above and tries again.
    if (head_unnamed(e.what())) {
      base::log::warn(kTarget,
                      "trust root NOT YET ACCEPTED \u2014 this node does not hold the root's head "
                      "yet; the acceptance is retried at the next boot or import",
                      {{"trust_root", root}});
      return std::nullopt;
    }
    throw GenesisBundleError::directory(std::string("write trust:accepts: ") + e.what());
  }
  base::log::info(kTarget,
                  "trust root ACCEPTED \u2014 this node now accepts the root's authority. Delete "
                  "this attestation to un-trust (the capability cascade then fails closed on its "
                  "own).",
                  {{"node_key_id", self}, {"trust_root", root}});
  return root;
}

// Works in two passes: first it gathers candidate roots without repeats, then it writes one
// acceptance for each that the owner lacks. Gathering comes first so that a failed trust read
// throws before any row is signed.
std::vector<std::string> accept_trust_root(const engine::EngineServices& services,
                                           std::string_view owner_key_id,
                                           const records::LocalSigner& owner_pen) {
  std::string self;
  try {
    self = engine::emitting_node_key_id(services);
  } catch (const std::exception& e) {
    throw GenesisBundleError::directory(std::string("resolve node identity: ") + e.what());
  }
  std::vector<std::string> roots;
  // Keeps the first occurrence and the order found: roots A, B from one key and B, C from the next
  // give A, B, C. The linear search suits a short list.
  const auto collect = [&roots](const std::string& root) {
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  };
  // Asks for every key id the node counts as its own, not just the emitting one, since a root may
  // be trusted through another of them.
  for (const std::string& key_id : node::consent::self_key_ids(self)) {
    try {
      for (const std::string& root : fenra::federation::trust_root::trusted_roots_of(
               *services.directory, key_id, base::Instant::now())) {
        collect(root);
      }
    } catch (const std::exception& e) {
      throw GenesisBundleError::directory("trusted_roots_of(" + key_id + "): " + e.what());
    }
  }
  // Adds the compiled-in charter's root only when it is not listed yet and the emitting identity
  // trusts it. Being compiled in is not enough: the owner must not be made to accept a root the
  // node itself has not accepted.
  if (const auto baked = fenra::federation::genesis::canonical_seed()) {
    if (const records::Attestation* charter = charter_in(*baked);
        charter != nullptr &&
        std::find(roots.begin(), roots.end(), charter->attested_key_id) == roots.end() &&
        trusts_root(services, self, charter->attested_key_id)) {
      roots.push_back(charter->attested_key_id);
    }
  }
  std::vector<std::string> accepted;
  for (const std::string& root : roots) {
    // An owner key that is itself a root would otherwise sign a delegation to itself.
    if (root == owner_key_id) continue;
    // Checked root by root, so a run that failed after the first of three writes picks up at the
    // second next time.
    if (accepts_root_labelled(services, owner_key_id, root)) {
      base::log::debug(kTarget, "owner already accepts this root",
                       {{"owner", std::string(owner_key_id)}, {"root", root}});
      continue;
    }
    const json::Value envelope = trust_acceptance_envelope(services, owner_key_id, root);
    std::string attestation_id;
    try {
      records::EmitAttestationInput input =
          engine::emit_input("delegates_to", codecs::read_envelope_core(envelope), "federation");
      input.attested_key_id = root;
      attestation_id = engine::emit_attestation(services, owner_pen, std::move(input), {});
    } catch (const std::exception& e) {
      if (head_unnamed(e.what())) continue;  // retried once this node holds the root's head
      throw GenesisBundleError::directory(std::string("write the owner's trust:accepts: ") +
                                          e.what());
    }
    base::log::info(kTarget,
                    "trust root ACCEPTED BY THE OWNER \u2014 delegates_to(owner \u2192 root, "
                    "infra:*) at federation; this is the edge peers walk for Rooted "
                    "(FENRAEdge#659). Withdraw it to un-trust.",
                    {{"owner", std::string(owner_key_id)},
                     {"trust_root", root},
                     {"attestation_id", attestation_id}});
    // Added only after the emit returned, so the result lists rows written in this run and leaves
    // out those skipped or put off.
    accepted.push_back(root);
  }
  return accepted;
}

// Gets the signer, proves that it is the owner's, and hands over to accept_trust_root. None and an
// empty list differ: none means no pen, so nothing was tried, while empty means the pen was there
// and no new row was written.
std::optional<std::vector<std::string>> owner_root_acceptance(
    const engine::EngineServices& services, std::string_view owner_key_id, const OwnerPen& pen) {
  // An empty std::function is tested before the call, because calling one throws
  // std::bad_function_call. The shared pointer keeps the signer alive until the writes are done.
  const std::shared_ptr<const records::LocalSigner> signer = pen ? pen() : nullptr;
  if (!signer) {
    base::log::info(kTarget,
                    "owner resolved but no pen came with it \u2014 the owner's root acceptance is "
                    "skipped",
                    {{"owner", std::string(owner_key_id)}});
    return std::nullopt;
  }
  // A row is attributed to the key that signs it: another key's pen would write acceptances
  // that never count as the owner's, once per boot.
  const std::string derived = engine::derive_key_id(*signer);
  if (derived != owner_key_id) {
    throw GenesisBundleError::directory("the owner pen on this host derives " + derived +
                                        ", not the owner " + std::string(owner_key_id));
  }
  return accept_trust_root(services, owner_key_id, *signer);
}

// Wraps owner_root_acceptance for startup by turning each result into a log entry: no owner or no
// pen, failure, nothing new, or a count of roots accepted. The owner lookup sits inside the try
// block too, so a failed directory read is logged like a failed write.
void owner_root_acceptance_at_boot(const engine::EngineServices& services,
                                   const std::vector<std::string>& node_key_ids,
                                   const OwnerPen& pen) {
  constexpr std::string_view kBootTarget = "fenra_server::compose";
  const auto no_pen = [&] {
    base::log::info(kBootTarget,
                    "boot: no owner pen on this node (unowned, or no user seed registered) \u2014 "
                    "the owner's root acceptance waits for the claim; until then this node is "
                    "not Rooted by any peer (FenraEdge#659)");
  };
  std::optional<std::vector<std::string>> accepted;
  try {
    std::optional<std::string> owner;
    // Stops at the first key with an owner, so the order of `node_key_ids` decides which owner is
    // used. A null directory leaves `owner` empty and ends in the no-pen message.
    for (const std::string& key : node_key_ids) {
      if (services.directory && (owner = routes::setup::owner_of(*services.directory, key))) break;
    }
    if (!owner) return no_pen();
    accepted = owner_root_acceptance(services, *owner, pen);
  } catch (const std::exception& e) {
    base::log::warn(kBootTarget,
                    "boot: the owner's root acceptance FAILED (non-fatal) \u2014 this node stays "
                    "un-Rooted by every peer until it is written",
                    {{"error", e.what()}});
    return;
  }
  // The owner is known but the pen gave no signer; the outcome is the same as with no owner, so
  // the same message serves both.
  if (!accepted) return no_pen();
  if (accepted->empty()) {
    base::log::info(kBootTarget,
                    "boot: the owner's acceptance of every trust root this node accepted is "
                    "already on record (nothing written)");
    return;
  }
  base::log::info(kBootTarget,
                  "boot: the OWNER accepted this node's trust root(s) \u2014 delegates_to(owner "
                  "\u2192 root, infra:*) at federation; peers sharing a valid root now read this "
                  "node Rooted",
                  {{"roots", static_cast<std::uint64_t>(accepted->size())}});
}

// Writes row by row with no transaction around the whole. A conflict with a held row is collected
// and the loop goes on; another failure throws at once and leaves the earlier rows in place, to be
// found as already held when the install is repeated.
GenesisInstallReport install_genesis_bundle(const engine::EngineServices& services,
                                            const records::GenesisBundle& bundle) {
  // Runs before the first write, so a bundle that fails a check leaves the directory untouched.
  check_genesis_charter(bundle);
  const fenra::federation::FederationDirectory& directory = *services.directory;
  std::vector<std::string> key_conflicts;
  std::vector<std::string> forks;
  std::vector<std::string> present;
  auto write_key = [&](const records::SignedKeyRecord& record) {
    try {
      directory.put_public_key(record);
    } catch (const std::exception& e) {
      // Only a refusal that says the key is held with other content may be passed over. Anything
      // else, such as a failed store, has to stop the install, or the attestations below would be
      // written without their keys.
      if (!is_conflict_refusal(e.what())) throw GenesisBundleError::directory(e.what());
      key_conflicts.push_back(record.record.key_id);
    }
  };
  // Keys go in before the attestations that name them, and holders before serve nodes, since each
  // serve node's scrub key is one of these holders.
  for (const records::SignedKeyRecord& holder : bundle.holders) write_key(holder);
  for (const records::SignedKeyRecord& node : bundle.serve_nodes) write_key(node);
  if (!key_conflicts.empty()) {
    base::log::warn(kTarget,
                    "genesis install: these key records already exist with different content and "
                    "were NOT replaced (persist refuses to replace an anchored row). The "
                    "delegation plane below still installs. If this bundle re-blessed a "
                    "canonical, that node keeps its OLDER capability roles on the CO-SCRUB plane "
                    "until the new record is the baked one \u2014 the delegation plane carries the "
                    "new scopes either way.",
                    {{"records", json::write_compact(string_list(key_conflicts))}});
  }
  for (const records::SignedAttestation& row : bundle.attestations) {
    try {
      // Three outcomes are kept apart: a new row passes silently, an identical one is noted as
      // present, and one with the same id but other bytes is refused by exception and noted as a
      // fork.
      if (directory.put_attestation(row) == records::AttestationOutcome::AlreadyHeld) {
        present.push_back(row.attestation.attestation_id);
      }
    } catch (const std::exception& e) {
      if (!is_conflict_refusal(e.what())) throw GenesisBundleError::directory(e.what());
      forks.push_back(row.attestation.attestation_id);
    }
  }
  if (!forks.empty()) {
    base::log::warn(
        kTarget,
        "genesis install: this node holds rows with these attestation_ids but "
        "DIFFERENT bytes than the bundle. Not a re-apply \u2014 a fork. The stored rows "
        "win (persist refuses to overwrite); the bundle's version of these facts is "
        "NOT installed.",
        {{"attestations", json::write_compact(string_list(forks))}});
  }
  if (!present.empty()) {
    base::log::debug(kTarget,
                     "genesis install: already present (normal on any boot after the first "
                     "\u2014 genesis attestation ids are stable). Not replaced; persist refuses to "
                     "overwrite. If this bundle SUPERSEDES an older bake, the node keeps the older "
                     "rows until superseded.",
                     {{"attestations", json::write_compact(string_list(present))}});
  }
  if (charter_in(bundle) == nullptr) throw GenesisBundleError::no_charter();
  // These are the bundle's sizes, not the number of rows written by this run, so a second install
  // of the same bundle returns the same report.
  return {bundle.holders.size(), bundle.serve_nodes.size(), bundle.attestations.size()};
}

// The steps depend on each other: the rows must be installed before the root can be accepted, and
// the verdict is asked for only once there is an accepted root. An invalid verdict is logged, not
// thrown, while failures of the install or the acceptance go to the caller.
void install_trust_root_bundle(const engine::EngineServices& services,
                               const records::GenesisBundle& bundle) {
  // A missing charter is handled before the install, whose checks would throw for it. A node built
  // without a minted root can thus start with a warning.
  if (charter_in(bundle) == nullptr) {
    base::log::warn(kTarget,
                    "baked trust-root bundle carries NO charter \u2014 nothing to install. This "
                    "node has no trust root, so `capability_roots_to_trusted_root` cannot resolve "
                    "and it will withhold every trace:* row. Expected on an unminted mesh; run "
                    "the genesis ceremony (RUZ/GENESIS_TO_SCORE.md stage 0).",
                    {{"serve_nodes", static_cast<std::uint64_t>(bundle.serve_nodes.size())},
                     {"holders", static_cast<std::uint64_t>(bundle.holders.size())},
                     {"attestations", static_cast<std::uint64_t>(bundle.attestations.size())}});
    return;
  }
  const GenesisInstallReport report = install_genesis_bundle(services, bundle);
  const std::optional<std::string> root = accept_genesis_trust_root(services, bundle);
  std::optional<std::string> self;
  try {
    self = engine::emitting_node_key_id(services);
  } catch (const std::exception&) {
  }
  auto unevaluated = [&] {
    base::log::warn(kTarget,
                    "stage 1 ran but the trust root could not be evaluated \u2014 serve-gate state "
                    "unknown",
                    {{"accepted_root", root.value_or("none")}});
  };
  // No root means the acceptance was put off or the node is the root itself. Either way there is
  // no pair of node and root to judge, so the state is logged as unknown rather than invalid.
  if (!root || !self) return unevaluated();
  records::TrustRootVerdict verdict;
  try {
    verdict = fenra::federation::trust_root::trust_root_valid(*services.directory, *self, *root);
  } catch (const std::exception&) {
    return unevaluated();
  }
  if (verdict.valid) {
    base::log::info(kTarget,
                    "stage 1 complete \u2014 trust root installed, accepted, and VERIFIED valid",
                    {{"holders_seeded", report.holders},
                     {"serve_nodes_seeded", report.serve_nodes},
                     {"attestations_seeded", report.attestations},
                     {"accepted_root", *root},
                     {"root_kind", root_kind_word(verdict.root_kind)},
                     {"drill", drill_word(verdict.drill_freshness)}});
  } else {
    base::log::error(
        kTarget,
        "stage 1 ran but the trust root is NOT valid \u2014 this node WILL withhold "
        "every trace:* row. The verdict names which conjunct failed.",
        {{"accepted_root", *root}, {"verdict", codecs::write_trust_root_verdict(verdict)}});
  }
}

void install_baked_trust_root(const engine::EngineServices& services) {
  const std::shared_ptr<const records::GenesisBundle> bundle =
      fenra::federation::genesis::canonical_seed();
  // With no compiled-in bundle an empty one is passed on, so the no-charter warning is logged with
  // zero counts from the same place as for a bundle that lacks a charter.
  if (!bundle) {
    install_trust_root_bundle(services, records::GenesisBundle{});
    return;
  }
  install_trust_root_bundle(services, *bundle);
}

}  // namespace fenra::server::routes::trust_root
