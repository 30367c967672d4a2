#pragma once

// The one-time claim PIN: proof that whoever claims an unclaimed node stands at its console. It
// is minted at start while the node has no ROOT owner, printed once on standard error beside the
// NodeCode, written to "claim_pin" (0600) in the home for a wizard on the same host, and consumed
// by the first successful claim. Nothing of it is persisted beyond that file.
//
// Threads: the holder and the accessor slot each have their own mutex, held for one read or
// one replacement.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::routes::setup {

inline constexpr std::string_view kClaimPinFileName = "claim_pin";

// Nine characters: four symbols of "0123456789ABCDEFGHJKMNPQRSTVWXYZ", '-', four more, from 8
// random bytes (the low five bits of each). Throws NodeError "CSPRNG for the one-time claim
// PIN" when the random source fails.
std::string mint_claim_pin();

// The banner text: a line feed, then the twelve lines of the box.
std::string claim_pin_banner(const std::string& node_code, const std::string& pin);

// Sets the accessor slot, prints the banner to standard error and writes the file (mode 0600
// from its creation) when a path is given; a file failure is logged, never returned.
void publish_claim_pin(const std::string& node_code, const std::string& pin,
                       const std::optional<std::filesystem::path>& file);

// The PIN minted at this start, for a host that embeds the node.
std::optional<std::string> first_run_claim_pin();

// The armed PIN of this run, shared by the setup routes.
class ClaimPinHolder {
 public:
  std::optional<std::string> current() const;
  void arm(std::string pin);
  void consume();

 private:
  mutable std::mutex lock_;
  std::optional<std::string> pin_;
};

// True while the store lists no active root identity; a store error reads as false (closed).
bool is_first_run(const node::sign_in::WaCertStore& store);

}  // namespace fenra::server::routes::setup
