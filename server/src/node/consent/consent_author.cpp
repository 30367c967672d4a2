/*
 * Settles whose key authors a consent grant, and with which signer. `resolve_consent_author`
 * either checks a signer handed to it or asks `steward_consent_signer` for the owner's, then uses
 * `own_key_stewarded_by` to find the node key the grant is made for. The seed folder, the node
 * signer and the wire identity come from process-wide registrations, which must be in place before
 * a grant is resolved: without a seed folder an owned node is handled like an unowned one.
 * `owner_node_keys` stands apart and lists the nodes an owner stewards.
 */
#include "node/consent/consent_author.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "node/identity/owner_signer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"
#include "node/identity/user_identity.hpp"

namespace fenra::server::node::consent {

namespace {

// The custody marker of `alias` in the seed folder, trimmed; empty when there is none.
std::string backend_of(const std::filesystem::path& dir, const std::string& alias) {
  // A missing file leaves the stream unopened, so the iterators yield nothing and the result is
  // empty.
  std::ifstream in(dir / (alias + ".backend"), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return std::string(base::trim_unicode_white(text));
}

struct SeedLocation {
  std::filesystem::path dir;
  std::string default_alias;
};

// The getters below copy a member out under the lock, so no caller holds the mutex during
// directory or file work, and a signer already handed out outlives a later re-pin or clear.
struct Registrations {
  std::mutex mutex;  // guards every member
  std::optional<SeedLocation> seeds;
  std::shared_ptr<const records::LocalSigner> node_signer;
  std::optional<std::string> wire_identity;
};

Registrations& registrations() {
  static Registrations r;
  return r;
}

std::optional<SeedLocation> seed_location() {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  return r.seeds;
}
std::shared_ptr<const records::LocalSigner> node_signer() {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  return r.node_signer;
}
std::optional<std::string> wire_identity() {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  return r.wire_identity;
}

// Being noreturn, it can end a catch block in a function that must return a value.
[[noreturn]] void fail(std::string text) { throw NodeError(std::move(text)); }

std::string federation_key(const engine::EngineServices& services) {
  try {
    return engine::emitting_node_key_id(services);
  } catch (const std::exception& error) {
    fail("resolve the engine's derived key_id: " + std::string(error.what()));
  }
}

// E: the pinned node signer's derived key id, else F.
std::string engine_key(const std::string& federation) {
  if (const auto signer = node_signer()) {
    // A signer whose id cannot be derived counts as none pinned, so the engine key then equals the
    // federation key and the two ids fall together in `resolve_consent_author`.
    try {
      return engine::derive_key_id(*signer);
    } catch (const std::exception&) {
    }
  }
  return federation;
}

// A signer answers to two names, the id it carries and the id derived from its key; either one is
// enough.
bool signer_holds(const records::LocalSigner& signer, const std::string& key_id) {
  return signer.key_id() == key_id || engine::derive_key_id(signer) == key_id;
}

// The order is a preference, as `own_key_stewarded_by` returns the first match: the named key, the
// wire identity, the pinned signer's derived id, then the federation key. Repeated ids only repeat
// a lookup.
std::vector<std::string> own_candidates(const std::string& named, const std::string& federation) {
  std::vector<std::string> out{named};
  if (auto wire = wire_identity()) out.push_back(*wire);
  if (auto signer = node_signer()) out.push_back(engine::derive_key_id(*signer));
  out.push_back(federation);
  return out;
}

}  // namespace

void register_user_seed_location(std::filesystem::path dir, std::string default_alias) {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  r.seeds = SeedLocation{std::move(dir), std::move(default_alias)};
}

std::optional<std::pair<std::filesystem::path, std::string>> registered_user_seed_location() {
  const auto seeds = seed_location();
  if (!seeds) return std::nullopt;
  return std::make_pair(seeds->dir, seeds->default_alias);
}

// Pinning a null signer has the effect of pinning none.
void pin_node_signer(std::shared_ptr<const records::LocalSigner> signer) {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  r.node_signer = std::move(signer);
}

std::shared_ptr<const records::LocalSigner> pinned_node_pen() { return node_signer(); }

void pin_wire_identity_key_id(std::string key_id) {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  r.wire_identity = std::move(key_id);
}

void clear_consent_process_registrations() {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  r.seeds.reset();
  r.node_signer.reset();
  r.wire_identity.reset();
}

// Returns the first candidate whose steward bindings include the steward. Blank candidates and the
// steward itself are passed over, so a key is not reported as its own. With steward U and
// candidates U, W, F, where W cannot be read and F is bound to U, the answer is F.
std::optional<std::string> own_key_stewarded_by(const engine::EngineServices& services,
                                                const std::string& steward_key_id,
                                                const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || candidate == steward_key_id) continue;
    std::vector<std::string> bindings;
    try {
      bindings = federation::admission::steward_bindings_of(*services.directory, candidate);
    } catch (const std::exception&) {
      continue;  // one unreadable candidate does not decide for the others
    }
    if (std::find(bindings.begin(), bindings.end(), steward_key_id) != bindings.end()) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Has three outcomes. A pair means the owner's signer was loaded and checked; none means there is
// no owner, or the owner's key is not kept here, and the caller may go on provisionally; a throw
// means the owner could not be looked up, or a key is kept here but cannot be used or belongs to
// someone else.
std::optional<std::pair<std::string, std::shared_ptr<const records::LocalSigner>>>
steward_consent_signer(const engine::EngineServices& services, const std::string& node_key_id) {
  std::optional<std::string> owner;
  try {
    owner = federation::admission::owner_of(*services.directory, node_key_id);
  } catch (const std::exception& error) {
    fail("resolve the steward (owner_of) of " + node_key_id + ": " + error.what());
  }
  if (!owner) return std::nullopt;
  const auto seeds = seed_location();
  if (!seeds) {
    base::log::warn(kPeerTarget,
                    "node is owned but this process registered no user seed dir \u2014 the "
                    "owner's pen cannot be resolved here (compose registers it at boot; a bare "
                    "harness engine does not), so consent falls to the provisional machine path",
                    {{"node_key_id", node_key_id}, {"owner_key_id", *owner}});
    return std::nullopt;
  }
  // The alias is asked for on each call and not kept, so a change of active user counts from the
  // next grant on.
  const std::string alias = routes::auth::read_active_user_alias(seeds->dir, seeds->default_alias);
  const auto ed = seeds->dir / (alias + ".ed25519.seed");
  const auto pq = seeds->dir / (alias + ".mldsa65.seed");
  // Selects the non-throwing filesystem overloads; a path that cannot be examined then counts as
  // absent.
  std::error_code ec;
  // The identity minted on this node keeps its ML-DSA-65 half sealed in the keys folder beside
  // the seed folder, and under the platform-sealed rung its Ed25519 half too: the user-identity
  // loader opens both.
  const bool platform_sealed = backend_of(seeds->dir, alias) == "platform-sealed";
  // A plain ML-DSA-65 seed file takes precedence over the sealed blob. The keys folder is the seed
  // folder's sibling: for /srv/seeds and alias ann the blob is /srv/keys/ann.mldsa65.seed.blob.
  // The registered folder must not end in a separator, since parent_path would then give the seed
  // folder itself.
  const bool sealed_pq =
      !std::filesystem::is_regular_file(pq, ec) &&
      std::filesystem::exists(seeds->dir.parent_path() / "keys" / (alias + ".mldsa65.seed.blob"),
                              ec);
  if (!std::filesystem::is_regular_file(ed, ec) && !platform_sealed) {
    // No identity of any custody kept at this alias: the owner holds the pen on another device
    // (a node claimed from a client), so this process cannot resolve the owner's signer and the
    // node authors provisionally until the owner re-signs. A custody marker at the alias means
    // the owner's key is kept here but not as a software seed: that is refused, not bypassed.
    if (!std::filesystem::exists(seeds->dir / (alias + ".backend"), ec)) {
      base::log::warn(kPeerTarget,
                      "node is owned but the owner's seed is not on this node (no identity at the "
                      "active alias under the user seed dir), so consent falls to the provisional "
                      "machine path",
                      {{"node_key_id", node_key_id},
                       {"owner_key_id", *owner},
                       {"seed_dir", seeds->dir.string()},
                       {"alias", alias}});
      return std::nullopt;
    }
    fail("consent refused: node " + node_key_id + " is owned by " + *owner +
         ", but no software seed for that key is under " + seeds->dir.string() + " (alias " +
         alias +
         "). A hardware-custodied owner must sign consent on the client (2-phase, like the "
         "owner-binding claim) \u2014 that door is not wired yet (FenraServer#599); the node will "
         "not sign consent as itself");
  }
  std::shared_ptr<const records::LocalSigner> signer;
  try {
    if (platform_sealed || sealed_pq) {
      signer = routes::setup::load_user_identity(seeds->dir, alias).signer;
    } else {
      // Without the second seed file both optionals are none, and the signer is loaded from the
      // Ed25519 seed alone.
      const bool with_pq = std::filesystem::is_regular_file(pq, ec);
      signer = records::LocalSigner::load(
          alias, ed, with_pq ? std::optional<std::string>(alias + "-pqc") : std::nullopt,
          with_pq ? std::optional<std::filesystem::path>(pq) : std::nullopt);
    }
  } catch (const std::exception& error) {
    fail("resolve the owner's (" + *owner + ") signer at alias " + alias + ": " + error.what());
  }
  // The alias only picks files and proves nothing about whose key they hold, so the loaded key is
  // compared with the directory's owner before it is handed out.
  if (!signer_holds(*signer, *owner)) {
    fail("consent refused: node " + node_key_id + " is owned by " + *owner +
         ", but the user seed at alias " + alias + " derives " + engine::derive_key_id(*signer) +
         " \u2014 a different person; not signing consent as anyone but the owner "
         "(FenraServer#599)");
  }
  return std::make_pair(*owner, std::move(signer));
}

// An explicit signer decides alone and must hold the named key. Otherwise the owner signs whenever
// the owner's signer resolves, even if the node's own id was named. With owner O, engine key E and
// federation key F, naming O, E or F makes O the author, and naming any other key throws.
ConsentAuthor resolve_consent_author(const engine::EngineServices& services,
                                     const std::string& named_key_id,
                                     std::shared_ptr<const records::LocalSigner> explicit_signer) {
  // Needed by both branches, so a failure to resolve it stops a grant with an explicit signer too.
  const std::string federation = federation_key(services);
  if (explicit_signer) {
    if (!signer_holds(*explicit_signer, named_key_id)) {
      fail("refusing to emit a consent grant naming " + named_key_id +
           ": the explicit signer holds " + explicit_signer->key_id() + "/" +
           engine::derive_key_id(*explicit_signer) +
           ", not that key \u2014 a consent grant is self-attested (MRG 1.0-RC29 \u00a75.6.8.15) "
           "and nobody signs as anyone else");
    }
    ConsentAuthor author;
    author.key_id = named_key_id;
    // Stays none when no key of this node is stewarded by the named one. The named key is itself a
    // candidate but is skipped as the steward.
    author.for_key_id =
        own_key_stewarded_by(services, named_key_id, own_candidates(named_key_id, federation));
    author.signer = std::move(explicit_signer);
    return author;
  }
  const std::string engine = engine_key(federation);
  // Ownership is looked up under the engine key, which differs from the federation key when a
  // pinned signer derives another id.
  const auto owner = steward_consent_signer(services, engine);
  // A name that is not one of this node's ids is accepted only if it is the owner's, so an
  // unresolved owner makes it a refusal and not a provisional grant.
  if (named_key_id != federation && named_key_id != engine) {
    if (!owner || owner->first != named_key_id) {
      fail("refusing to emit a consent grant naming " + named_key_id + ": this process is node " +
           federation + " (engine " + engine +
           "); a consent grant is self-attested (MRG 1.0-RC29 \u00a75.6.8.15) and authored by "
           "that node's OWNER, and nobody here holds " +
           named_key_id + " (FenraServer#312 / #599)");
    }
  } else if (!owner) {
    base::log::warn(kPeerTarget,
                    "consent authored by INFRASTRUCTURE: this node has no owner binding yet, so "
                    "the grant is PROVISIONAL and will be re-signed by the owner once the node is "
                    "claimed (FenraServer#599). If this node IS claimed, the owner's seed is not "
                    "where compose registered it \u2014 check active_user_alias under the user "
                    "seed dir",
                    {{"requested", named_key_id}, {"node_key_id", federation}});
    ConsentAuthor author;
    const auto pinned = node_signer();
    // The pinned signer is used only when its own id was named and differs from the federation
    // key. In the other cases the grant goes under the federation key and no signer is set here.
    if (named_key_id == engine && engine != federation && pinned) {
      author.key_id = engine;
      author.signer = pinned;
    } else {
      author.key_id = federation;
    }
    return author;
  }
  // The owner is set from here on: a foreign name without an owner has thrown, and a node id
  // without one has returned.
  ConsentAuthor author;
  author.key_id = owner->first;
  // The fallback to the federation key guarantees a value, which the log call below relies on when
  // it dereferences `for_key_id`.
  author.for_key_id =
      own_key_stewarded_by(services, owner->first, own_candidates(named_key_id, federation))
          .value_or(federation);
  author.signer = owner->second;
  base::log::info(kPeerTarget,
                  "consent authored by the node's OWNER, for this agent \u2014 the human consents, "
                  "the node holds topology (FenraServer#599 / #601)",
                  {{"requested", named_key_id},
                   {"node_key_id", federation},
                   {"owner_key_id", author.key_id},
                   {"for_key_id", *author.for_key_id}});
  return author;
}

// Keeps the stewarded keys whose record carries the role "node". A failed lookup abandons the
// whole list, unlike in `own_key_stewarded_by`, so a caller does not take a partial list for a
// complete one.
std::vector<std::string> owner_node_keys(const engine::EngineServices& services,
                                         const std::string& owner_key_id) {
  std::vector<std::string> candidates;
  try {
    candidates = federation::admission::nodes_stewarded_by(*services.directory, owner_key_id);
  } catch (const std::exception& error) {
    fail("nodes_stewarded_by(" + owner_key_id + "): " + error.what());
  }
  std::vector<std::string> kept;
  for (const std::string& candidate : candidates) {
    if (candidate == owner_key_id) continue;
    std::optional<records::KeyRecord> record;
    try {
      record = services.directory->lookup_public_key(candidate);
    } catch (const std::exception& error) {
      fail("lookup_public_key(" + candidate + "): " + error.what());
    }
    // A stewarded key with no record has no roles to judge by and is left out.
    if (!record) continue;
    // A role entry may itself carry a comma-separated list; each piece must be "node" exactly.
    bool node = false;
    for (const std::string& roles : record->roles) {
      std::size_t start = 0;
      while (start <= roles.size()) {
        // The min turns npos into the string's length, so the last piece ends there and `start`
        // moves past the end. For "agent,node" the pieces are 0 to 5 and 6 to 10, then `start` is
        // 11 and the loop stops. Pieces are not trimmed, so " node" does not match.
        const std::size_t end = std::min(roles.find(',', start), roles.size());
        if (roles.compare(start, end - start, "node") == 0) node = true;
        start = end + 1;
      }
    }
    if (node) kept.push_back(candidate);
  }
  // Gives callers an order that does not depend on the directory's; duplicates are kept.
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace fenra::server::node::consent
