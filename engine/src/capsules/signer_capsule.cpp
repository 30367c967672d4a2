// The signer capsule: one SignerOp in, the engine's own signer for it (the key store for the
// classical key, the local signer's ML-DSA-65 signer for the post-quantum one), one
// SignerOpResult out. The consumer names an operation, never a signer or an algorithm, so a
// module built apart from the engine cannot sign with the wrong key. Each task holds its own
// references to the signers, so it may complete after the capsule that built it was released.

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "capsules/capsule_task.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/signer_op.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"
#include "fenra/keyring/signer_handle.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine::capsules {

namespace {

namespace json = base::json;
namespace s = records::signer_op;

json::Value bytes_value(std::span<const std::uint8_t> bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.emplace_back(static_cast<std::int64_t>(b));
  return out;
}

json::Value tagged(std::string name, json::Value payload) {
  json::Object o;
  o.push_back(std::move(name), std::move(payload));
  return o;
}

// The signers' calls block (a device, the disk): the tasks run on the blocking pool, so they
// are called in place. A signer failure propagates as its KeyringError, answered as Err.
struct Dispatch {
  const keyring::KeyringSignerHandle& signer;

  json::Value operator()(const s::Sign& o) const {
    // Exactly the bytes received: no hashing, prefix or canonical form is added here.
    return tagged("Signature", bytes_value(signer.hardware->sign(o.data)));
  }
  json::Value operator()(const s::PqcSign& o) const {
    if (!signer.pqc) return tagged("MaybeSignature", nullptr);
    return tagged("MaybeSignature", bytes_value(signer.pqc->sign(o.data)));
  }
  json::Value operator()(const s::PublicKey&) const {
    return tagged("PublicKey", bytes_value(signer.hardware->public_key()));
  }
  json::Value operator()(const s::PqcPublicKey&) const {
    if (!signer.pqc) return tagged("MaybePublicKey", nullptr);
    return tagged("MaybePublicKey", bytes_value(signer.pqc->public_key()));
  }
  json::Value operator()(const s::KeyId&) const { return tagged("KeyId", signer.key_id); }
};

std::string err_text(std::string text) {
  return json::write_compact(tagged("Err", std::move(text)));
}

class SignerTask final : public CapsuleTask {
 public:
  SignerTask(keyring::KeyringSignerHandle signer,
             std::variant<records::SignerOp, std::string> parsed, fenra_capsule_result_fn callback,
             void* context)
      : CapsuleTask(callback, context), signer_(std::move(signer)), parsed_(std::move(parsed)) {}

  std::string complete() noexcept override {
    try {
      if (const auto* failure = std::get_if<std::string>(&parsed_)) {
        return err_text("signer op parse failure: " + *failure);
      }
      json::Value result;
      try {
        result = std::visit(Dispatch{signer_}, std::get<records::SignerOp>(parsed_));
      } catch (const std::exception& e) {
        return err_text(e.what());
      }
      try {
        return json::write_compact(result);
      } catch (const std::exception& e) {
        return err_text(std::string("signer op result serialize failure: ") + e.what());
      }
    } catch (...) {
      std::terminate();  // only an exhausted heap gets here
    }
  }

 private:
  keyring::KeyringSignerHandle signer_;
  std::variant<records::SignerOp, std::string> parsed_;
};

FenraTaskOpaque* signer_build_op(void* data, const std::uint8_t* text, std::size_t length,
                                 fenra_capsule_result_fn callback, void* context) {
  try {
    keyring::KeyringSignerHandle signer = *static_cast<const keyring::KeyringSignerHandle*>(data);
    const std::string_view bytes(reinterpret_cast<const char*>(text), text ? length : 0);
    std::variant<records::SignerOp, std::string> parsed;
    try {
      parsed = codecs::read_signer_op(bytes);
    } catch (const std::exception& e) {
      parsed = std::string(e.what());
    }
    return CapsuleTask::box(
        new SignerTask(std::move(signer), std::move(parsed), callback, context));
  } catch (...) {
    std::terminate();
  }
}

void signer_drop(void* data) { delete static_cast<keyring::KeyringSignerHandle*>(data); }

constexpr FenraOpsTable kSignerTable = {federation::capsule::SIGNER_ABI_VERSION, &signer_build_op,
                                        &signer_drop};

}  // namespace

const FenraOpsTable& signer_table() noexcept { return kSignerTable; }

keyring::KeyringSignerHandle keyring_signer_of(const EngineHandle& engine) {
  const EngineParts& parts = engine.parts();
  keyring::KeyringSignerHandle out;
  out.key_id = parts.signing_key_id;
  out.hardware = parts.key_store;
  if (parts.local_signer) out.pqc = parts.local_signer->pqc_signer();
  return out;
}

FenraCapsuleHandle* new_signer_handle(keyring::KeyringSignerHandle signer) {
  return new FenraCapsuleHandle{new keyring::KeyringSignerHandle(std::move(signer)),
                                &kSignerTable};
}

}  // namespace fenra::engine::capsules
