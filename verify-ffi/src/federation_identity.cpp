// Creation of the node's federation identity from a JSON configuration: the Ed25519 half is the
// seed an earlier step sealed as "ed25519.seed"; the verification core adds the ML-DSA-65 half,
// the key record, the MRG object and the fedcode. Every outcome but a bad argument is a JSON
// object returned with status 0; callers branch on `ok`.

#include "fenra/verify/federation_identity.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/verify/error.hpp"
#include "fenra/verify/federation_self_record.hpp"
#include "frame.hpp"

using namespace fenra::verify_ffi;
namespace json = fenra::base::json;
namespace fs = std::filesystem;
namespace verify = fenra::verify;
namespace keyring = fenra::keyring;

namespace {

// A refusal of the configuration, carried to the failure object.
struct Refusal {
  // This type does not derive from std::exception, so it has to be caught inside `create`. If it
  // reached the guard, its text would be lost and logged as "unknown panic".
  std::string text;
};

// A member of the wrong type counts as absent, so an optional setting such as "alias": 5 silently
// falls back to its default. A configuration that is not an object yields nothing for every name
// and is thus refused for its missing seed_dir.
std::optional<std::string> string_member(const json::Value& config, std::string_view name) {
  const json::Value* value = config.is_object() ? config.find(name) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// The JSON reader's description of an unexpected value, as its type errors name it.
std::string describe(const json::Value& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return value.as_bool() ? "boolean `true`" : "boolean `false`";
  if (value.is_string()) return "string " + json::write_compact(value);
  if (value.is_array()) return "sequence";
  if (value.is_object()) return "map";
  const std::string number = json::write_compact(value);
  // A number counts as floating point when its written form has a point or an exponent: 7 gives
  // "integer `7`" and 1.5 gives "floating point `1.5`".
  const bool integral = number.find_first_of(".eE") == std::string::npos;
  return (integral ? "integer `" : "floating point `") + number + "`";
}

std::string hint_member(const json::Value& value, std::string_view name) {
  if (!value.is_string()) {
    throw Refusal{"invalid type: " + describe(value) + ", expected a string"};
  }
  (void)name;
  return value.as_string();
}

// Reads the hints strictly: the first bad item throws and no partial list is returned. A missing
// member means no hints, but an explicit JSON null is not an array and is refused.
std::vector<verify::TransportHint> read_transport_hints(const json::Value* value) {
  std::vector<verify::TransportHint> hints;
  if (value == nullptr) return hints;
  if (!value->is_array()) {
    throw Refusal{"invalid type: " + describe(*value) + ", expected a sequence"};
  }
  for (const json::Value& item : value->as_array()) {
    verify::TransportHint hint;
    // An item may be written by position as [kind, destination]. The length must be exactly two,
    // so three elements give "invalid length 3".
    if (item.is_array()) {
      const json::Array& fields = item.as_array();
      if (fields.size() != 2) {
        throw Refusal{"invalid length " + std::to_string(fields.size()) +
                      ", expected struct TransportHint with 2 elements"};
      }
      hint.kind = hint_member(fields[0], "kind");
      hint.destination = hint_member(fields[1], "destination");
    } else if (item.is_object()) {
      // The flags tell a missing field from one that is present but empty, and catch a name that
      // occurs twice. Members with other names are ignored.
      bool have_kind = false;
      bool have_destination = false;
      for (const auto& [name, member] : item.as_object()) {
        if (name == "kind") {
          if (have_kind) throw Refusal{"duplicate field `kind`"};
          hint.kind = hint_member(member, name);
          have_kind = true;
        } else if (name == "destination") {
          if (have_destination) throw Refusal{"duplicate field `destination`"};
          hint.destination = hint_member(member, name);
          have_destination = true;
        }
      }
      if (!have_kind) throw Refusal{"missing field `kind`"};
      if (!have_destination) throw Refusal{"missing field `destination`"};
    } else {
      throw Refusal{"invalid type: " + describe(item) + ", expected struct TransportHint"};
    }
    hints.push_back(std::move(hint));
  }
  return hints;
}

// The user keys directory: "keys" beside the MRG outbox's "mrg" in the user home.
fs::path user_keys_dir() { return verify::mrg_outbox_root().parent_path().parent_path() / "keys"; }

std::string os_error(int code) { return std::error_code(code, std::system_category()).message(); }

// Exists as a directory (created with its parents when missing) and takes a file.
void prepare_keys_dir(const fs::path& dir) {
  // This helper always throws, so the code after each call can rely on the check having passed.
  auto refuse = [&](const std::string& cause) {
    throw Refusal{
        verify::VerifyCoreError::integrity("keys_dir " + dir.string() + ": " + cause).what()};
  };
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) refuse("exists but is not a directory");
  // A directory that already exists is no error here, so a second run with the same configuration
  // passes.
  fs::create_directories(dir, ec);
  if (ec) refuse("cannot create: " + ec.message());
  // Creating a real file shows whether the directory can be written to. The process id in the name
  // keeps two processes from sharing a probe.
  const fs::path probe = dir / (".fenra-keys-dir-probe-" + std::to_string(::getpid()));
  std::FILE* file = std::fopen(probe.c_str(), "wb");
  if (file == nullptr) refuse("not writable: " + os_error(errno));
  std::fclose(file);
  // The error code is ignored, so a probe that cannot be removed does not fail the call.
  fs::remove(probe, ec);
}

std::string now_rfc3339() {
  std::string text = fenra::base::format_rfc3339(fenra::base::Instant::now());
  // The UTC suffix is written as a numeric offset, so a time ending in 10:00:00Z becomes
  // 10:00:00+00:00.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// Runs the steps in a fixed order: read the configuration, prepare the keys directory, open the
// sealed seed, check the validity window, create the identity, write the outbox. Each failure
// returns its error object at once and nothing is rolled back, so a directory made early stays.
std::string create(std::string_view config_text) {
  json::Value config;
  try {
    config = json::parse(config_text);
  } catch (const json::ParseError& error) {
    return error_result(std::string("invalid config JSON: ") + error.what());
  }
  const std::string alias = string_member(config, "alias").value_or("federation-user");
  const std::optional<std::string> seed_dir = string_member(config, "seed_dir");
  if (!seed_dir) return error_result("config.seed_dir is required");
  const std::string identity_type = string_member(config, "identity_type").value_or("user");
  const std::optional<std::string> fed_key_id = string_member(config, "fed_key_id");
  const std::optional<std::string> label = string_member(config, "label");
  const std::optional<std::string> seal_alias = string_member(config, "seal_alias");
  const std::string valid_from = string_member(config, "valid_from").value_or(now_rfc3339());
  std::optional<std::string> valid_until;
  // Unlike the members read through string_member, a value of the wrong type is an error here, so
  // a mistyped end date cannot turn into an identity without one. Null means no end. The lookup
  // needs an object, which the seed_dir check above has already ensured.
  if (const json::Value* v = config.find("valid_until"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) {
      return error_result("valid_until must be an RFC-3339 string, got " + json::write_compact(*v));
    }
    valid_until = v->as_string();
  }
  fs::path keys_dir = user_keys_dir();
  // Absent or null keeps the default directory, and any other value that is not a string is
  // refused.
  if (const json::Value* v = config.find("keys_dir"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) {
      return error_result("keys_dir must be a path string, got " + json::write_compact(*v));
    }
    keys_dir = v->as_string();
  }
  std::vector<verify::TransportHint> hints;
  bool write_outbox = true;
  // The inner handler prefixes refusals of the hints with the member's name, while the outer one
  // passes on the directory's text unchanged. The directory is prepared first, so it may exist
  // even when the hints are refused.
  try {
    prepare_keys_dir(keys_dir);
    // Only a real boolean changes the default, so the string "false" still leaves the outbox on.
    if (const json::Value* v = config.find("write_outbox"); v != nullptr && v->is_bool()) {
      write_outbox = v->as_bool();
    }
    try {
      hints = read_transport_hints(config.find("transport_hints"));
    } catch (const Refusal& refusal) {
      return error_result("invalid config.transport_hints: " + refusal.text);
    }
  } catch (const Refusal& refusal) {
    return error_result(refusal.text);
  }

  // The sealed Ed25519 seed: never created here.
  std::shared_ptr<const keyring::HardwareSigner> signer;
  try {
    const auto storage = keyring::create_secure_blob_storage(alias, *seed_dir);
    keyring::Bytes seed = storage->load_blob("ed25519.seed");
    const std::size_t length = seed.size();
    // The length must be settled before the fixed 32-byte span is built below, since that span
    // does not check it. A seed of the wrong size is wiped before the error is thrown.
    if (length != 32) {
      fenra::crypto::secure_wipe(seed.data(), seed.size());
      throw keyring::KeyringError::invalid_key("sealed Ed25519 seed is " + std::to_string(length) +
                                               " bytes, expected 32");
    }
    signer = std::make_shared<const keyring::Ed25519SoftwareSigner>(
        keyring::Ed25519SoftwareSigner::new_with_seed(
            std::span<const std::uint8_t, 32>(seed.data(), 32), alias));
    // The wipe has to follow the signer's construction, which reads the seed from this buffer.
    fenra::crypto::secure_wipe(seed.data(), seed.size());
  } catch (const keyring::KeyringError& error) {
    return error_result(std::string("open platform Ed25519 signer: ") + error.what());
  }

  // The window is checked before the identity is created, so bad dates stop the call before the
  // core does any work.
  try {
    verify::parse_validity_window(valid_from, valid_until);
  } catch (const verify::VerifyCoreError& error) {
    return error_result(error.what());
  }

  verify::FederationIdentity identity;
  try {
    verify::FederationIdentityConfig core;
    core.hardware = signer;
    core.identity_type = identity_type;
    core.fed_key_id = fed_key_id;
    core.label = label;
    core.seal_alias = seal_alias;
    // The core's seed_dir receives the keys directory. The configuration's own seed_dir served
    // only to open the sealed Ed25519 seed above, and the two must not be swapped.
    core.seed_dir = keys_dir;
    core.valid_from = valid_from;
    core.valid_until = valid_until;
    core.transport_hints = std::move(hints);
    identity = verify::create_federation_identity(core);
  } catch (const fenra::base::Error& error) {
    return error_result(std::string("create identity: ") + error.what());
  }

  // Stays JSON null when the outbox is switched off, so "outbox_path" is present in every success
  // object.
  json::Value outbox_path = nullptr;
  if (write_outbox) {
    // The identity already exists at this point. An outbox error therefore reports `ok` false
    // without undoing what create_federation_identity did.
    try {
      outbox_path =
          json::Value(verify::write_mrg_outbox(identity.object, identity.key_id).string());
    } catch (const fenra::base::Error& error) {
      return error_result(std::string("write outbox: ") + error.what());
    }
  }

  json::Value object;
  // The signed text is parsed back into a value so that it is embedded as a JSON object and not as
  // a quoted string.
  try {
    object = json::parse(verify::signed_mrg_object_text(identity.object));
  } catch (const std::exception& error) {
    return error_result(std::string("serialize MRG object: ") + error.what());
  }
  json::Object result;
  result.push_back("code", json::Value(identity.fedcode));
  result.push_back("key_id", json::Value(identity.key_id));
  result.push_back("mrg_object", std::move(object));
  result.push_back("ok", json::Value(true));
  result.push_back("outbox_path", std::move(outbox_path));
  return json::write_compact_sorted(json::Value(std::move(result)));
}

}  // namespace

extern "C" {

// The out-string is set only when the copy succeeds, and the caller releases it with
// fenra_verify_free_string. Text that is not UTF-8 is a bad argument and gets a status, while
// malformed JSON in valid UTF-8 gets an error object.
VerifyStatus fenra_verify_create_federation_identity(const char* config_json, char** out) {
  if (config_json == nullptr || out == nullptr) return FENRA_VERIFY_INVALID_ARGUMENT;
  const std::string_view text(config_json);
  if (!is_utf8(text)) return FENRA_VERIFY_INVALID_ARGUMENT;
  return guarded(
      kTarget, "PANIC in fenra_verify_create_federation_identity: ", [&]() -> VerifyStatus {
        const std::string result = create(text);
        return write_c_string(result, out) ? FENRA_VERIFY_SUCCESS : FENRA_VERIFY_INTERNAL_ERROR;
      });
}

}  // extern "C"
