/*
 * Settles which two keys and which Engine a node runs on, then checks that they belong together.
 * The two seed functions have to run before an Engine is built, because the build is told not to
 * create a missing identity. When an Engine is already open in the process it is used instead, and
 * its keys were then chosen elsewhere, which is why the gate compares public keys on both halves
 * and throws when they differ. What the functions share is on disk: the identity directory, with
 * the configured key id as the alias in its key store.
 */
#include "compose/federation_signer.hpp"

#include <string_view>

#include "boot/hybrid_key.hpp"
#include "compose/home_store.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/live_dsn.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/key_file.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::compose {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "fenra_server::compose";
// The text is signed only to obtain a signature carrying the Engine's post-quantum public key; the
// signature itself is not kept or sent.
constexpr std::string_view kProbe = "fenra-server: hybrid identity boot probe";

std::string b64(std::span<const std::uint8_t> bytes) { return base::base64_encode(bytes); }

}  // namespace

std::shared_ptr<const keyring::HardwareSigner> migrate_legacy_seed(
    const config::ServerConfig& config) {
  const std::string& alias = config.key_id;
  keyring::SoftwareSecureBlobStorage storage(alias, config.identity_dir);
  const fs::path legacy = config.identity_dir / kClassicalSeedName;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as a seed
  // file and reaches the read below, instead of passing for a home without one.
  if (fs::exists(fs::symlink_status(legacy, ec))) {
    std::error_code read_ec;
    keyring::KeyFileContent content = keyring::read_key_file(legacy, 32, read_ec);
    if (read_ec) throw NodeError::context("read " + legacy.string(), std::system_error(read_ec));
    // Checked before anything is stored or renamed, so a file of the wrong length leaves both
    // itself and the key store as they were.
    if (content.bytes.size() != 32) {
      throw NodeError("read " + legacy.string(), {"legacy Ed25519 seed must be 32 bytes, got " +
                                                  std::to_string(content.length)});
    }
    // A seed already in the store wins and the file is only archived. This also lets an
    // interrupted run be repeated: if the process stopped after storing but before the rename, the
    // next run finds the blob, skips the store and finishes with the rename.
    if (!storage.blob_exists(kClassicalSeedName)) {
      storage.store_blob(kClassicalSeedName, content.bytes);
      base::log::info(
          kTarget, "adopted existing federation seed into the sealed keystore (key_id preserved)",
          {{"alias", alias}});
    }
    // Done before the rename, because a failed rename throws and would otherwise leave the plain
    // seed in memory.
    crypto::secure_wipe(content.bytes.data(), content.bytes.size());
    const fs::path archived = config.identity_dir / "ed25519.seed.migrated";
    std::error_code mv_ec;
    // The archive lies in the same directory, and an earlier file of that name is replaced. A
    // failure is fatal, so no signer is returned while the legacy file still stands under its old
    // name.
    fs::rename(legacy, archived, mv_ec);
    if (mv_ec) {
      throw NodeError::context("archive " + legacy.string() + " -> " + archived.string(),
                               std::system_error(mv_ec));
    }
  }
  // Reached with or without a legacy file. The signer is made from the alias and the directory,
  // not from the bytes read above.
  return boot::store_ed25519_seed(alias, config.identity_dir);
}

std::shared_ptr<const keyring::MlDsa65SoftwareSigner> ensure_ml_dsa_seed(
    const config::ServerConfig& config) {
  const fs::path path = config.identity_dir / kPqcSeedName;
  // The id is made from the configured one: a key id of node gives node-pqc.
  const std::string key_id = config.key_id + "-pqc";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    auto signer = engine::load_pqc_seed_signer(path.string(), key_id).signer;
    base::log::info(kTarget, "adopted existing ML-DSA-65 federation seed (hybrid PQC)",
                    {{"path", path.string()}});
    return signer;
  }
  // Runs ahead of the draw, so a throw here leaves no seed file behind.
  keyring::ensure_rng_healthy();
  crypto::SecretBytes<32> seed;
  crypto::fill_random(seed.mutable_bytes());
  const std::error_code write_ec = keyring::create_key_file(path, seed.bytes());
  // file_exists is accepted because another process may have created the seed since the check
  // above. Its file then stands, and the seed drawn here is dropped.
  if (write_ec && write_ec != std::errc::file_exists) {
    throw NodeError::context("write " + path.string(), std::system_error(write_ec));
  }
  // Loaded from the file rather than built from the seed in memory, so two processes starting
  // together both end up signing with the one seed that reached the disk.
  auto signer = engine::load_pqc_seed_signer(path.string(), key_id).signer;
  base::log::info(kTarget, "minted ML-DSA-65 federation seed (hybrid PQC; software-at-rest)",
                  {{"path", path.string()}});
  return signer;
}

engine::EngineHandle fold_or_build_engine(const config::ServerConfig& config) {
  // An open Engine is returned as it is and none of the settings below apply to it, so its signer
  // may not be this node's; identity_gate is what finds that out.
  if (auto current = engine::EngineHandle::current()) {
    // The home is checked against the live store when that store's DSN is known. A refusal leaves
    // this function as an exception, before the Engine is handed back.
    if (const std::optional<std::string> dsn = engine::live_engine_dsn()) {
      check_home_store(config, *dsn);
    }
    base::log::info(
        kTarget,
        "serve_with_adapter: folding onto the in-process embedded Engine (FenraServer#221) "
        "\u2014 one pool, one sweeper, no second writer");
    return std::move(*current);
  }
  const HomeStore store = home_store(config);
  if (store.recorded) {
    base::log::info(kTarget, "opening the store this home was first served on",
                    {{"store", store.dsn}});
  }
  engine::EngineConfig engine_config;
  engine_config.dsn = store.dsn;
  engine_config.signing_key_id = config.key_id;
  engine_config.identity_dir = config.identity_dir.string();
  // The same alias under which migrate_legacy_seed opens the key store. Another one would send the
  // Engine to look for a key it may not create.
  engine_config.keystore_alias = config.key_id;
  // The node's key store is its own: in its home, never in a per-user directory that every
  // node of the account would share.
  engine_config.key_dir = config.identity_dir.string();
  // Both halves exist by now (minted above when this is the first boot).
  engine_config.create_identity_if_missing = false;
  engine_config.node_server_boot = true;
  try {
    return engine::EngineHandle::open(engine_config);
  } catch (const std::exception& e) {
    throw NodeError::context(open_failure_context(store, config), e);
  }
}

// Returns normally only when both public keys agree. The refusals go from the broadest to the
// narrowest: no local signer, no hybrid signing, another Ed25519 key, then another or an absent
// ML-DSA-65 key.
void identity_gate(const engine::EngineHandle& engine, const node::FederationSigner& signer,
                   const config::ServerConfig& config) {
  const std::string classical_seed = (config.identity_dir / kClassicalSeedName).string();
  const std::string pqc_seed = (config.identity_dir / kPqcSeedName).string();
  const std::shared_ptr<const records::LocalSigner>& local = engine.parts().local_signer;
  // Built up front because three of the refusals below end with it. It names the key id and the
  // paths of the seeds, never their bytes.
  const std::string fix =
      "THE FIX \u2014 point the Engine at the node's ONE identity:\n"
      "    Engine(dsn, signing_key_id, local_key_id=\"" +
      signer.key_id + "\", local_key_path=\"" + classical_seed + "\", local_pqc_key_id=\"" +
      signer.key_id + "\", local_pqc_key_path=\"" + pqc_seed +
      "\")\n"
      "and delete any locally minted pair (local_signing.seed and local_pqc_signing.seed under " +
      config.data_dir.string() +
      "). The derived key id is derive_key_id(alias, ed25519_pubkey), a pure function of the seed.";
  if (!local) {
    throw NodeError(
        "the Engine cannot sign hybrid at all (FenraServer#380). Every federation-tier "
        "surface this node authors needs a hybrid signature; hybrid-mandatory admission "
        "refuses the rest. Build the Engine with BOTH halves of the one federation "
        "identity: " +
        classical_seed + " and " + pqc_seed);
  }
  const auto& engine_pub = local->public_key();
  const std::vector<std::uint8_t> engine_ed(engine_pub.begin(), engine_pub.end());
  keyring::Bytes compose_ed;
  try {
    compose_ed = signer.ed25519->public_key();
  } catch (const std::exception& e) {
    throw NodeError::context(
        "read the compose federation signer's Ed25519 public key (FenraServer#380)", e);
  }
  std::optional<records::HybridSignature> probe;
  bool classical_only = false;
  try {
    // The Engine's ML-DSA-65 public key is taken from a real signature, so this one call shows
    // both that hybrid signing works and which key does it.
    probe = local->sign_hybrid(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(kProbe.data()), kProbe.size()));
  } catch (const records::LocalSignerError& e) {
    if (e.kind() != records::LocalSignerError::Kind::PqcNotConfigured) {
      throw NodeError(
          "the Engine cannot sign hybrid at all (FenraServer#380). Every federation-tier "
          "surface this node authors needs a hybrid signature; hybrid-mandatory "
          "admission refuses the rest. Build the Engine with BOTH halves of the one "
          "federation identity: " +
              classical_seed + " and " + pqc_seed,
          {e.what()});
    }
    // Only remembered here, not refused yet, so that an Engine with a foreign Ed25519 key and no
    // post-quantum half is reported as a second identity first.
    classical_only = true;
  }
  keyring::Bytes compose_pqc;
  try {
    compose_pqc = signer.ml_dsa_65->public_key();
  } catch (const std::exception& e) {
    throw NodeError::context("read the compose federation PQC public key (FenraServer#380)", e);
  }
  // The public keys are compared, not the key ids: an id also depends on the alias, so it could
  // differ for one and the same key.
  if (engine_ed != std::vector<std::uint8_t>(compose_ed.begin(), compose_ed.end())) {
    throw NodeError(
        "TWO FEDERATION IDENTITIES IN ONE NODE \u2014 refusing to start (FenraServer#380). The "
        "Engine signs with Ed25519 public key " +
        b64(engine_ed) +
        " while the composition signs "
        "with " +
        b64(compose_ed) + "; the node would derive its key id " + engine::derive_key_id(*local) +
        " from the Engine. Its self identity-occurrence would fail its own signature, never "
        "publish, and no peer could seal to this node.\n" +
        fix);
  }
  // A signature with an empty post-quantum key is treated like PqcNotConfigured and falls to the
  // else branch, so a missing half is reported as classical-only and not as a different key.
  if (!classical_only && probe && !probe->pqc.public_key.empty()) {
    if (probe->pqc.public_key !=
        std::vector<std::uint8_t>(compose_pqc.begin(), compose_pqc.end())) {
      throw NodeError(
          "TWO POST-QUANTUM IDENTITIES IN ONE NODE \u2014 refusing to start (FenraServer#380). The "
          "Engine's ML-DSA-65 public key is " +
          b64(probe->pqc.public_key) + " while the composition's is " + b64(compose_pqc) + ".\n" +
          fix);
    }
  } else {
    throw NodeError(
        "ENGINE SIGNS CLASSICAL-ONLY \u2014 refusing to start (FenraServer#380). `sign_hybrid` "
        "produced no ML-DSA-65 half, so this node cannot author a federation-tier row any peer "
        "will admit. Signing is hybrid end to end or it is not federation signing.\n" +
        fix);
  }
  base::log::info(
      kTarget,
      "identity gate: ONE federation identity, hybrid on both halves \u2014 these are "
      "the two seeds any embedding host must build its Engine against (FenraServer#380)",
      {{"key_id", signer.key_id}, {"classical_seed", classical_seed}, {"pqc_seed", pqc_seed}});
}

}  // namespace fenra::server::compose
