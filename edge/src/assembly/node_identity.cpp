// Opening the node's sealed identity and checking it against its registration.

#include "fenra/edge/assembly/node_identity.hpp"

#include <span>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/edge/assembly/init_options.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::edge::assembly {

namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "fenra_edge::ffi::node_identity";

// Turns each failed check below into a Runtime InitRefusal. Since it never returns, the code after
// a check may rely on what was checked, such as a record being present.
[[noreturn]] void refuse(std::string text) {
  throw InitRefusal(InitRefusal::Kind::Runtime, std::move(text));
}

// Wipes a seed buffer on every way out of its scope.
struct Wipe {
  // A reference, not a copy: the guard must wipe the caller's own buffer, and that buffer has to
  // outlive the guard.
  std::vector<std::uint8_t>& bytes;
  ~Wipe() { crypto::secure_wipe(bytes.data(), bytes.size()); }
};

bool ends_with_node(const std::string& alias) {
  constexpr std::string_view kSuffix = "-node";
  return alias.size() >= kSuffix.size() &&
         alias.compare(alias.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

}  // namespace

// An explicit alias wins and is used exactly as given, without a suffix. Otherwise "alice" becomes
// "alice-node", while "alice-node" stays as it is.
std::string node_keystore_alias(const std::string& keyring_alias,
                                const std::optional<std::string>& given) {
  if (given) return *given;
  // Never suffixed twice: an actor alias ending in "-node" names the actor's own entry, which
  // the registration check then refuses as not a node.
  if (ends_with_node(keyring_alias)) return keyring_alias;
  return keyring_alias + "-node";
}

// Opens both halves of the identity or refuses; a half-filled result never leaves it. The Ed25519
// seed comes from the blob storage, the ML-DSA-65 seed from a file in the same directory. Only a
// KeyringError is turned into a refusal, so an exception of another type passes through as it is.
// Nothing is compared with the directory yet: that is the work of check_node_registration.
SealedNodeKeys open_sealed_node_keys(const std::string& dir, const std::string& alias) {
  SealedNodeKeys keys;
  keys.alias = alias;
  try {
    const auto storage = keyring::create_secure_blob_storage(alias, dir);
    std::vector<std::uint8_t> seed = storage->load_blob("ed25519.seed");
    // Declared after the seed, so it is destroyed first and still finds the buffer alive. It also
    // runs when the length check below throws.
    Wipe wipe{seed};
    // The fixed-size span below needs exactly 32 bytes, and building it from any other length is
    // undefined. Throwing a KeyringError sends a wrong length through the handler below, so it
    // gets the same provisioning advice as a failed load.
    if (seed.size() != 32) {
      throw keyring::KeyringError::invalid_key("sealed Ed25519 seed is " +
                                               std::to_string(seed.size()) + " bytes, expected 32");
    }
    keys.ed25519 = std::make_shared<const keyring::Ed25519SoftwareSigner>(
        keyring::Ed25519SoftwareSigner::new_with_seed(
            std::span<const std::uint8_t, 32>(seed.data(), 32), alias));
  } catch (const keyring::KeyringError& e) {
    refuse("use_node_identity=True: could not open the sealed Ed25519 node identity " + alias +
           " under " + dir + ": " + e.what() +
           ". Edge OPENS this identity and never mints it \u2014 a minted key is registered by "
           "nobody and owner-bound by nobody. Provision it BEFORE this call: "
           "fenra_server.provision_node_identity(engine, keystore_alias, identity_dir), which "
           "mints both halves and registers the key as identity_type=node. Refusing rather than "
           "falling back to the engine's (agency-bearing) identity (FenraEdge#541).");
  }
  // Built ahead of the try block so that the refusal can name the file.
  const std::string path = (std::filesystem::path(dir) / "node_ml_dsa_65.seed").string();
  try {
    // The "-pqc" name must stay the same as the one node_identity_of gives the signer for this
    // half.
    keys.ml_dsa_65 = std::make_shared<const keyring::MlDsa65SoftwareSigner>(
        keyring::MlDsa65SoftwareSigner::from_file(path, alias + "-pqc"));
  } catch (const keyring::KeyringError& e) {
    refuse("use_node_identity=True: the node's ML-DSA-65 seed at " + path +
           " is missing or unusable: " + e.what() +
           ". The transport identity signs #393 item 2's SignedTransportDestination, so a "
           "classical-only node routes but can NEVER root (FenraEdge#458) \u2014 refused here "
           "rather than discovered as silent unattributed drops at every peer. Note this is "
           "`node_ml_dsa_65.seed`, DISTINCT from the actor's `ml_dsa_65.seed`: provision it "
           "with fenra_server.provision_node_identity.");
  }
  return keys;
}

// Derives the key id from the opened key and then compares it with the directory: the record must
// exist, be of type node, and hold both public halves equal to the opened ones. The id is returned
// only after all of these pass, ready to be handed to node_identity_of.
std::string check_node_registration(const SealedNodeKeys& keys,
                                    const federation::FederationDirectory& directory) {
  keyring::Bytes ed25519;
  try {
    ed25519 = keys.ed25519->public_key();
  } catch (const std::exception& e) {
    refuse(std::string("node transport identity pubkey read failed: ") + e.what());
  }
  // The id is formatted from a span of exactly 32 bytes, so the length has to be settled first.
  if (ed25519.size() != 32) {
    refuse("node transport identity pubkey is " + std::to_string(ed25519.size()) +
           " bytes, not Ed25519's 32");
  }
  // The id comes from the alias and the key that was really opened, not from a configured value,
  // so the lookup asks for this very key.
  const std::string key_id =
      records::format_key_id(keys.alias, std::span<const std::uint8_t, 32>(ed25519.data(), 32));
  // Kept outside the try block to tell two outcomes apart: a lookup that throws is a directory
  // failure, while an empty result means the key is not registered.
  std::optional<records::KeyRecord> record;
  try {
    record = directory.lookup_public_key(key_id);
  } catch (const std::exception& e) {
    refuse("directory lookup for node identity " + key_id + " failed: " + e.what());
  }
  if (!record) {
    refuse("use_node_identity=True: the sealed entry " + keys.alias +
           " opened, but its derived federation key_id " + key_id +
           " is NOT REGISTERED in the directory. Readable seed files do not mean provisioning "
           "completed \u2014 the key must exist with identity_type=node or no peer can root this "
           "node. Run fenra_server.provision_node_identity(engine, keystore_alias, identity_dir) "
           "(FenraEdge#541).");
  }
  // Comparing the keys cannot replace this test. An actor's alias that already ends in "-node"
  // opens the actor's own seed, which would match the actor's own record; the type is what gives
  // it away.
  if (record->identity_type != "node") {
    refuse("use_node_identity=True: " + key_id +
           " is registered as identity_type=" + record->identity_type +
           ", not `node`. This is the case a `-node`-suffixed ACTOR "
           "alias produces: the alias rule is idempotent, so " +
           keys.alias +
           " resolved to the actor's own sealed key and the node would have advertised an "
           "agency-bearing identity while this flag claimed the opposite. VR 3.4.7.3 makes "
           "`node` non-cohabitable with agent/user \u2014 provision a distinct node identity "
           "(FenraEdge#541).");
  }
  std::vector<std::uint8_t> registered;
  try {
    registered = base::base64_decode(record->pubkey_ed25519_base64);
  } catch (const std::exception& e) {
    refuse("registered Ed25519 pubkey for " + key_id + " is not base64: " + e.what());
  }
  // Whole byte strings are compared, so a registered key of another length is refused here too and
  // needs no length check of its own.
  if (registered != ed25519) {
    refuse("use_node_identity=True: the sealed Ed25519 key under " + keys.alias +
           " does NOT match the pubkey registered for " + key_id +
           ". The keystore and the directory disagree about this node's identity "
           "(FenraEdge#541).");
  }
  // Must come before the decode below, which dereferences this optional.
  if (!record->pubkey_ml_dsa_65_base64) {
    refuse("use_node_identity=True: " + key_id +
           " is registered with NO ML-DSA-65 half. The transport identity signs #393 item 2's "
           "SignedTransportDestination, so a classical-only registration routes but can never "
           "root (FenraEdge#458/#541).");
  }
  std::vector<std::uint8_t> registered_pqc;
  try {
    registered_pqc = base::base64_decode(*record->pubkey_ml_dsa_65_base64);
  } catch (const std::exception& e) {
    refuse("registered ML-DSA-65 pubkey for " + key_id + " is not base64: " + e.what());
  }
  keyring::Bytes pqc;
  try {
    pqc = keys.ml_dsa_65->public_key();
  } catch (const std::exception& e) {
    refuse(std::string("node ML-DSA-65 pubkey read failed: ") + e.what());
  }
  // Both sides are raw bytes by now, the registered one decoded and the local one taken from the
  // opened seed, so differences in base64 spelling play no part.
  if (pqc != registered_pqc) {
    refuse(
        "use_node_identity=True: `node_ml_dsa_65.seed` does not match the ML-DSA-65 half "
        "registered for " +
        key_id +
        ". This passes every local construction gate and then fails hybrid verification at "
        "EVERY peer \u2014 as unattributed drops in someone else's log, not an error here. "
        "Refused at init instead (FenraEdge#541).");
  }
  return key_id;
}

// Makes no check of its own and takes key_id as given, so the keys should have passed
// check_node_registration first, with the id it returned.
NodeIdentity node_identity_of(const SealedNodeKeys& keys, std::string key_id) {
  NodeIdentity identity;
  // The signer is built before key_id is moved into the identity; in the reverse order it would
  // receive a moved-from string.
  identity.signer = records::LocalSigner::from_hardware(key_id, keys.alias + "-pqc", keys.ed25519,
                                                        keys.ml_dsa_65);
  identity.key_id = std::move(key_id);
  // Drawn afresh on each call, as is the creation time: opening the same keys twice gives the same
  // key id but different instance ids.
  identity.instance_id = crypto::random_uuid_v4();
  identity.created_at = base::Instant::now();
  // Logs identity.key_id because the parameter has been moved from.
  log::info(kTarget,
            "Reticulum transport identity: NODE identity resolved from the sealed keystore "
            "(use_node_identity=True, FenraEdge#541)",
            {{"keystore_alias", keys.alias}, {"derived_key_id", identity.key_id}});
  return identity;
}

}  // namespace fenra::edge::assembly
