/*
 * Mints the owner's "user" federation identity on request and answers with its public half. A
 * request passes the owner gate (or the first-run exception), is parsed, and becomes a list of
 * custody rungs and one alias; the rungs are then tried in order through mint_fed_id until one
 * succeeds. The alias ties the parts together: it names the signing key, the sealed ML-DSA-65 seed
 * in the keys directory, the backend marker and the active-alias pointer, so it has to be the same
 * string in each. State is built once with the router and only read afterwards; what lasts between
 * requests lies in files and key stores.
 */
#include "routes/self/identity/self_identity.hpp"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "node/sign_in/refusal.hpp"
#include "node/sign_in/store.hpp"
#include "node/context.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/keyring/user_seed.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/server/config.hpp"
#include "fenra/verify/error.hpp"
#include "fenra/verify/federation_identity.hpp"
#include "fenra/verify/federation_self_record.hpp"
#include "node/owner_gate.hpp"
#include "node/identity/sealed_user_key.hpp"
#include "node/sign_in/claim_pin.hpp"

namespace fenra::server::routes::self::identity {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::identity";

std::shared_ptr<const keyring::HardwareSigner> open_platform_sealed(const std::string& alias,
                                                                    const fs::path& keys_dir) {
  return sealed_ed25519(alias, keys_dir, true);
}

// Each rung looks for its key in another place: Software in seed_dir, PlatformSealed in keys_dir,
// HardwareToken on the token, whose slot and PIN come from the settings. A failure is thrown again
// as runtime_error with the rung's name in front, so the text still tells which rung it was once
// mint_fed_id has turned it into a string.
std::shared_ptr<const keyring::HardwareSigner> open_rung_signer(CustodyRung rung,
                                                                const std::string& alias,
                                                                const fs::path& seed_dir,
                                                                const fs::path& keys_dir,
                                                                const PivSettings& token) {
  const std::string prefix =
      "open the user-identity signing key (" + std::string(rung_name(rung)) + "): ";
  try {
    switch (rung) {
      case CustodyRung::Software:
        return keyring::load_user_ed25519_signer(alias, seed_dir);
      case CustodyRung::PlatformSealed:
        return open_platform_sealed(alias, keys_dir);
      case CustodyRung::HardwareToken:
        // The last argument permits generating a key, but open_piv_signer also wants
        // token.provision; without it an empty slot is an error.
        return open_piv_signer(token, alias, true);
    }
  } catch (const std::exception& error) {
    throw std::runtime_error(prefix + error.what());
  }
  // Each case above returns or throws, so this is reached only by a value outside the enumerators.
  throw std::runtime_error(prefix + "unknown custody rung");
}

// The reason keys_dir cannot hold sealed blobs, or none.
std::optional<std::string> keys_dir_problem(const fs::path& keys_dir) {
  std::error_code ec;
  // Tested before creating, so that a plain file in the way gets its own message. If the test
  // itself fails, the error code is overwritten by create_directories, which then reports the
  // problem.
  if (fs::exists(keys_dir, ec) && !fs::is_directory(keys_dir, ec)) {
    return "exists but is not a directory";
  }
  // Missing parents are created too, and a directory that exists already is not an error.
  fs::create_directories(keys_dir, ec);
  if (ec) return "cannot create: " + ec.message();
  // Permission bits alone don't show that a file can be created, for instance on a read-only
  // mount, so one is really created. The process id keeps two processes from using the same probe
  // name.
  const fs::path probe = keys_dir / (".fenra-keys-dir-probe-" + std::to_string(::getpid()));
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return "not writable: " + std::error_code(errno, std::generic_category()).message();
  }
  fs::remove(probe, ec);  // a leftover probe is harmless
  return std::nullopt;
}

// Replaces the whole content of the file and adds no line break, so a reader gets exactly the
// text. On failure it returns false and fills error; on success error is left as it was.
bool write_text(const fs::path& path, std::string_view text, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open leaves the stream in its failed state, so the write above is skipped and this
  // test reports it.
  if (!out) {
    error =
        "write " + path.string() + ": " + std::error_code(errno, std::generic_category()).message();
    return false;
  }
  return true;
}

// Goes through the JSON writer so that quotes and control characters in the client's text come out
// escaped inside the error message.
std::string quoted_text(std::string_view text) {
  return json::write_compact(json::Value(std::string(text)));
}

// Makes an explicit null the same as an absent member. In the array form null is therefore a
// placeholder: [null, "Ann"] sets only the label.
std::optional<std::string> read_optional_string(json::Reader& reader, std::string_view expected) {
  if (reader.take_null()) return std::nullopt;
  return reader.read_string(expected);
}

// The order is part of the wire format: an index here is both the case number in read_member and
// the position in the array form. Adding or moving a name means changing the switch with it.
constexpr std::string_view kMembers[] = {"backend", "label", "key_id", "provision", "piv_slot"};

void read_member(json::Reader& reader, std::size_t index, SelfIdentityRequest& request) {
  switch (index) {
    case 0:
      request.backend = read_optional_string(reader, "a string");
      break;
    case 1:
      request.label = read_optional_string(reader, "a string");
      break;
    case 2:
      request.key_id = read_optional_string(reader, "a string");
      break;
    case 3:
      // Unlike the strings, this one has no null branch; leaving the member out is the way to get
      // the default false.
      request.provision = reader.read_bool("a boolean");
      break;
    case 4:
      request.piv_slot = read_optional_string(reader, "a string");
      break;
  }
}

}  // namespace

// mint_fed_id writes these names to the backend marker file, so changing one changes what is
// stored on disk. They are not the names a request may use: custody_ladder takes "pkcs11" or
// "yubikey", but not "pkcs11-yubikey".
std::string_view rung_name(CustodyRung rung) noexcept {
  switch (rung) {
    case CustodyRung::HardwareToken:
      return "pkcs11-yubikey";
    case CustodyRung::PlatformSealed:
      return "platform-sealed";
    case CustodyRung::Software:
      return "software";
  }
  return "software";
}

SelfIdentityRequest read_self_identity_request(std::string_view body) {
  SelfIdentityRequest request;
  json::Reader reader(body, json::ReaderOptions{.check_utf8 = true});
  if (reader.peek() == json::Token::End) return request;
  if (reader.peek() == json::Token::Array) {
    reader.begin_array("struct SelfIdentityRequest");
    std::size_t index = 0;
    // The bound is tested first, so next_element is not asked for a sixth element. Missing
    // trailing elements keep their defaults: ["software"] sets the backend and leaves the loop
    // with index 1.
    for (; index < std::size(kMembers) && reader.next_element(); ++index) {
      read_member(reader, index, request);
    }
    // A shorter array was ended by next_element answering false. Only after five elements is the
    // closing bracket still unread, and anything else in its place is an error.
    if (index == std::size(kMembers)) reader.end_array();
  } else {
    reader.begin_object("struct SelfIdentityRequest");
    bool seen[std::size(kMembers)] = {};
    while (const auto key = reader.next_key()) {
      // The array size stands for "not found", as it is one past the last valid index. Names are
      // compared exactly, including case.
      std::size_t index = std::size(kMembers);
      for (std::size_t i = 0; i < std::size(kMembers); ++i) {
        if (*key == kMembers[i]) index = i;
      }
      if (index == std::size(kMembers)) {
        // The value has to be consumed even though it is ignored, or the next next_key call would
        // start in the middle of it.
        reader.skip_value();
        continue;
      }
      // Checked before the value is read, so the first value is not overwritten by the second.
      if (seen[index]) throw reader.error("duplicate field `" + std::string(kMembers[index]) + "`");
      seen[index] = true;
      read_member(reader, index, request);
    }
  }
  reader.finish();
  return request;
}

// A ladder starts at the requested rung and only goes down, so "software" does not touch a token
// or the platform store. Each one ends with Software. Names are case-sensitive: "Software" gives
// no ladder, which the handler turns into a 400.
std::optional<std::vector<CustodyRung>> custody_ladder(const std::optional<std::string>& backend) {
  using enum CustodyRung;
  if (!backend || *backend == "platform-sealed" || *backend == "platform_sealed") {
    return std::vector{PlatformSealed, Software};
  }
  if (*backend == "software") return std::vector{Software};
  if (*backend == "pkcs11" || *backend == "yubikey") {
    return std::vector{HardwareToken, PlatformSealed, Software};
  }
  return std::nullopt;
}

std::string label_slug(std::string_view label) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  std::string slug;
  // A separator is only noted here and written when the next letter or digit arrives. That folds a
  // run into one dash and drops a run at the end: "Ann's  Key!" becomes "ann-s-key", with the "!"
  // still pending when the loop ends.
  bool dash_due = false;
  for (const char raw : label) {
    // Bytes outside ASCII count as separators, so a label written wholly in another script gives
    // an empty slug and choose_alias moves on.
    const auto c = static_cast<unsigned char>(raw);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      if (dash_due && !slug.empty()) slug.push_back('-');
      dash_due = false;
      // Setting bit 0x20 lower-cases an ASCII letter: 'K' is 0x4b and becomes 0x6b, 'k'.
      // Lower-case letters have the bit already.
      slug.push_back(letter ? static_cast<char>(c | 0x20) : static_cast<char>(c));
    } else {
      dash_due = true;
    }
  }
  return slug;
}

// Takes the first usable source: the request's key_id, the slug of its label, then the node's key
// id with "-user" added. With node key id "n1", the label "!!!" has an empty slug and the alias is
// "n1-user".
std::string choose_alias(const SelfIdentityRequest& request, std::string_view node_key_id) {
  if (request.key_id) {
    const std::string_view id = *request.key_id;
    // White space only decides whether key_id counts as given; a usable one is returned unchanged,
    // neither trimmed nor turned into a slug.
    if (id.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos) return *request.key_id;
  }
  if (request.label) {
    std::string slug = label_slug(*request.label);
    if (!slug.empty()) return slug;
  }
  return std::string(node_key_id) + "-user";
}

// From ".../identity/user" this gives ".../identity/keys". The path must not end in a slash,
// because the parent of "user/" is "user" and the keys would then land inside the seed directory.
fs::path resolve_user_keys_dir(const fs::path& seed_dir) { return seed_dir.parent_path() / "keys"; }

// Opens the Ed25519 signer, derives the key id, builds the identity, queues its object and then
// writes the local files. What earlier steps created is not undone when a later one fails. The
// order puts the checks that need no new identity first.
std::variant<MintedUserIdentity, std::string> mint_fed_id(
    const fs::path& seed_dir, CustodyRung rung, const std::string& alias,
    const std::optional<std::string>& label, bool skip_active_alias, const PivSettings& token) {
  const fs::path keys_dir = resolve_user_keys_dir(seed_dir);
  // Needed for every rung, not just PlatformSealed, because the ML-DSA-65 half is sealed in this
  // directory wherever the Ed25519 key lives.
  if (const auto problem = keys_dir_problem(keys_dir)) {
    const verify::VerifyCoreError error =
        verify::VerifyCoreError::integrity("keys_dir " + keys_dir.string() + ": " + *problem);
    return "the key store for " + alias + " (" + keys_dir.string() +
           ") is unusable, so nothing was minted: " + error.what();
  }

  std::shared_ptr<const keyring::HardwareSigner> signer;
  try {
    signer = open_rung_signer(rung, alias, seed_dir, keys_dir, token);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }

  // Taken from the opened signer and not from the rung, so the log and the response's
  // hardware_type tell what was really reached.
  const std::string custody(keyring::name(signer->hardware_type()));
  const bool hw_backed = signer->hardware_type() != keyring::HardwareType::SoftwareOnly;
  base::log::info(kTarget,
                  "USER fed-ID mint — ACTUAL custody class (hw_backed=false ⇒ no hardware secure "
                  "storage available to this process; e.g. an unsigned/unentitled macOS CLI "
                  "cannot reach the Secure Enclave and falls back to keychain/software)",
                  {{"backend", rung_name(rung)}, {"custody", custody}, {"hw_backed", hw_backed}});

  keyring::Bytes ed_public;
  try {
    ed_public = signer->public_key();
  } catch (const keyring::KeyringError& error) {
    return std::string("read user Ed25519 pubkey for key_id derivation: ") + error.what();
  }
  // The span below has a fixed extent of 32 and does no check of its own; a shorter key would be
  // read past its end.
  if (ed_public.size() != 32) {
    return "read user Ed25519 pubkey for key_id derivation: Invalid key: Ed25519 public key must "
           "be 32 bytes, got " +
           std::to_string(ed_public.size());
  }
  const std::string key_id =
      records::format_key_id(alias, std::span<const std::uint8_t, 32>(ed_public.data(), 32));
  // Formatted once and parsed back before the identity is built, so a timestamp the verifier would
  // refuse stops the mint here.
  const std::string valid_from = base::format_rfc3339(base::Instant::now());
  try {
    verify::parse_validity_window(valid_from, std::nullopt);
  } catch (const std::exception& error) {
    return std::string("validity window for the federation identity: ") + error.what();
  }

  verify::FederationIdentity identity;
  try {
    verify::FederationIdentityConfig config;
    config.hardware = signer;
    config.identity_type = "user";
    config.fed_key_id = key_id;
    config.label = label;
    // The plain alias, not the derived key_id: the sealed seed is looked up again below under this
    // same alias.
    config.seal_alias = alias;
    // Despite the field's name this is the keys directory, not the seed_dir parameter. It has to
    // match the directory given to load_sealed_mldsa65_seed below.
    config.seed_dir = keys_dir;
    config.valid_from = valid_from;
    identity = verify::create_federation_identity(config);
  } catch (const std::exception& error) {
    return std::string("create_federation_identity (user): ") + error.what();
  }
  try {
    // A failure here fails the mint, whereas the marker and pointer files further down only log a
    // warning.
    verify::write_mrg_outbox(identity.object, identity.key_id);
  } catch (const std::exception& error) {
    return std::string("write genesis MRG object to outbox: ") + error.what();
  }

  keyring::Bytes pq_public;
  try {
    ed_public = signer->public_key();
  } catch (const keyring::KeyringError& error) {
    return std::string("read user Ed25519 public key: ") + error.what();
  }
  verify::SealedMlDsa65Seed sealed;
  try {
    // Opened afresh from the store, so the public key in the answer is the one the alias leads to
    // on disk, and a seed that cannot be reopened is reported now.
    sealed = verify::load_sealed_mldsa65_seed(alias, keys_dir);
  } catch (const keyring::KeyringError& error) {
    return std::string("re-open sealed ML-DSA-65 half: ") + error.what();
  }
  try {
    pq_public = sealed.signer->public_key();
  } catch (const keyring::KeyringError& error) {
    return std::string("read user ML-DSA-65 public key: ") + error.what();
  }

  std::string write_error;
  // The identity exists by this point, so a missing marker is not worth failing the request. The
  // handler has already created seed_dir.
  if (!write_text(seed_dir / (alias + ".backend"), rung_name(rung), write_error)) {
    base::log::warn(kTarget, "could not write user backend marker", {{"error", write_error}});
  }
  // There is one pointer file per seed directory, so the latest mint becomes the active one. A
  // caller that must not change the active identity passes true.
  if (!skip_active_alias) {
    std::error_code ec;
    fs::create_directories(seed_dir, ec);
    if (ec) write_error = "create " + seed_dir.string() + ": " + ec.message();
    // The test of ec comes first, so after a failed create the write is not tried and its message
    // does not replace the first one.
    if (ec || !write_text(seed_dir / "active_user_alias", alias, write_error)) {
      base::log::warn(
          kTarget,
          "minted the user fed-ID but could not record the active_user_alias pointer — "
          "owner-signer resolution falls back to the alias it was handed, so if that is the "
          "DERIVED key_id (which is what the owner signer capsule passes) this identity will not "
          "be found and the node will refuse to sign as its owner",
          {{"error", write_error}, {"alias", alias}, {"seed_dir", seed_dir.string()}});
    }
  }

  MintedUserIdentity minted;
  minted.key_id = identity.key_id;
  minted.fedcode = identity.fedcode;
  minted.identity_type = "user";
  minted.pubkey_ed25519_base64 = base::base64_encode(ed_public);
  minted.pubkey_ml_dsa_65_base64 = base::base64_encode(pq_public);
  minted.hardware_type = custody;
  return minted;
}

http::Response handle_self_identity(const SelfIdentityState& state, const http::Request& request) {
  // 1, 2. Until the node has its ROOT claim only the loopback guard stands before the mint.
  if (routes::setup::is_first_run(*state.store)) {
    base::log::info(kTarget,
                    "self-identity: first-run (no ROOT) — minting fed-ID without an owner "
                    "session (loopback-only)");
  } else {
    auto refusals = node::plain_owner_refusals(
        "provisioning the user identity requires the owner (SYSTEM_ADMIN) role");
    // A delegated caller gets the same answer as one who is not the owner.
    refusals.delegated = refusals.not_owner;
    // The gate runs before the body is parsed, so a refused caller gets the refusal whatever was
    // sent.
    auto gated = node::owner_gate(request, state.store.get(), refusals);
    if (const auto* refused = std::get_if<node::OwnerGateRefused>(&gated)) {
      return node::plain_refusal(*refused);
    }
  }

  // 3. Body.
  SelfIdentityRequest body;
  try {
    body = read_self_identity_request(request.body);
  } catch (const json::ParseError& error) {
    return node::sign_in::json_error(400, "bad request: " + std::string(error.what()));
  }

  // 4, 5. Ladder and alias.
  const auto ladder = custody_ladder(body.backend);
  if (!ladder) {
    // The backend holds a value here, since custody_ladder has an answer for an absent one.
    return node::sign_in::json_error(400, "unknown backend " + quoted_text(*body.backend) +
                                     ", — use pkcs11 | platform-sealed | software");
  }
  const std::string alias = choose_alias(body, state.node_key_id);

  // 6. Seed directory.
  std::error_code ec;
  fs::create_directories(state.seed_dir, ec);
  if (ec) return node::sign_in::json_error(500, "create user seed dir: " + ec.message());

  // A copy, because the state is shared by concurrent requests. The module path and PIN stay as
  // configured.
  PivSettings token = state.token;
  if (body.piv_slot) token.piv_slot = *body.piv_slot;
  // Replaced even when the request leaves it out, so the state's own flag has no effect and
  // generating a key takes an explicit true.
  token.provision = body.provision;

  // 7. Custody walk.
  std::optional<std::string> last_error;
  for (std::size_t i = 0; i < ladder->size(); ++i) {
    const CustodyRung rung = (*ladder)[i];
    // Any error text moves the walk on, including one from a step after the key was opened, such
    // as the outbox write.
    auto result = mint_fed_id(state.seed_dir, rung, alias, body.label, false, token);
    if (auto* error = std::get_if<std::string>(&result)) {
      base::log::warn(kTarget, "custody rung failed to open; trying the next rung down the ladder",
                      {{"backend", rung_name(rung)}, {"error", *error}});
      // Only the last rung's error reaches the client; those of the earlier rungs are in the log.
      last_error = std::move(*error);
      continue;
    }
    // A fallback is still a 200. The client can tell by hardware_type: asking for "pkcs11" with no
    // module installed goes on to the platform store.
    if (i > 0) {
      base::log::warn(kTarget,
                      "custody fell back down the ladder — the requested hardware was unavailable",
                      {{"actual", rung_name(rung)}});
    }
    const auto& minted = std::get<MintedUserIdentity>(result);
    json::Object out;
    out.push_back("key_id", json::Value(minted.key_id));
    out.push_back("fedcode", json::Value(minted.fedcode));
    out.push_back("identity_type", json::Value(minted.identity_type));
    out.push_back("pubkey_ed25519_base64", json::Value(minted.pubkey_ed25519_base64));
    out.push_back("pubkey_ml_dsa_65_base64", json::Value(minted.pubkey_ml_dsa_65_base64));
    out.push_back("hardware_type", json::Value(minted.hardware_type));
    return http::Response::json(200, json::write_compact(json::Value(std::move(out))));
  }
  return node::sign_in::json_error(500, "mint user identity (every custody rung failed): " +
                                   last_error.value_or("no backend available"));
}

http::Router self_identity_router(SelfIdentityState state) {
  http::Router router;
  // The route's closure shares ownership, so the state lives as long as the route does.
  auto shared = std::make_shared<const SelfIdentityState>(std::move(state));
  router.post(
      "/v1/self/identity",
      [shared](const http::Request& request) { return handle_self_identity(*shared, request); },
      http::Run::kBlocking);
  // The first-run branch of the handler has no other check before the mint, so the route must not
  // be mounted without this guard.
  return http::with_loopback_guard(std::move(router));
}

http::Router self_identity_router(const node::NodeRouterParts& parts) {
  // Without a certificate store or a configuration the router stays empty and the route does not
  // exist.
  if (!parts.cert_store || !parts.node.config) return {};
  SelfIdentityState state;
  state.node_key_id = parts.node.config->key_id;
  state.seed_dir = parts.node.config->identity_dir / "user";
  state.store = parts.cert_store;
  return self_identity_router(std::move(state));
}

}  // namespace fenra::server::routes::self::identity
