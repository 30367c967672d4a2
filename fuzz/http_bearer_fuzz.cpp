// fuzz-links: fenra::edge
// Feeds arbitrary bytes as an `Authorization` header value to the HTTPS listener's bearer check,
// against a directory holding one key ("fk_a", the Ed25519 key of seed 01..01). The check either
// refuses with a text or accepts, and it accepts only for the one key the directory holds. Any
// exception, or a crash, is a finding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenra/crypto/ed25519.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"

namespace {

class OneKeyDirectory final : public fenra::edge::DirectoryVerifier {
 public:
  OneKeyDirectory() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(1);
    key_ = fenra::crypto::ed25519_keypair_from_seed(seed).public_key();
  }
  fenra::records::VerifyOutcome verify_hybrid_via_directory(
      std::span<const std::uint8_t>, std::string_view, std::string_view,
      std::optional<std::string_view>, fenra::records::HybridPolicy,
      std::optional<std::chrono::nanoseconds>) const override {
    std::abort();  // the bearer check never verifies envelopes
  }
  std::vector<fenra::edge::AccordHolderKey> list_accord_holders() const override { return {}; }
  std::optional<std::array<std::uint8_t, 32>> lookup_public_key(
      std::string_view key_id) const override {
    if (key_id == "fk_a") return key_;
    return std::nullopt;
  }

 private:
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fenra::edge::http::BearerSettings settings{
      std::nullopt, std::make_shared<OneKeyDirectory>()};
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const fenra::edge::http::BearerOutcome out = fenra::edge::http::authorize_bearer(header, settings);
  if (out.key_id && *out.key_id != "fk_a") std::abort();
  if (!out.key_id && out.refusal.empty()) std::abort();
  return 0;
}
