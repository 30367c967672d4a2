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

#include "fenra/edge/transport/http/http_transport.hpp"
#include "one_key_directory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fenra::edge::http::BearerSettings settings{
      std::nullopt, std::make_shared<OneKeyDirectory>("fk_a")};
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const fenra::edge::http::BearerOutcome out = fenra::edge::http::authorize_bearer(header, settings);
  if (out.key_id && *out.key_id != "fk_a") std::abort();
  if (!out.key_id && out.refusal.empty()) std::abort();
  return 0;
}
