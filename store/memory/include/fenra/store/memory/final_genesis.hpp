#pragma once

// Proving that a final genesis bundle installs on a fresh node of this build before it is
// published. A private in-memory store is made for the call and dropped with it: it is given
// this build's accord holders (straight into its key table) and accord family, then the bundle
// is installed the way a node installs one (holder quorum, bake, the canonical community's birth
// record), and the canonical community must resolve live. The node's own store is never read
// or written. Keeps nothing between calls; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fenra::store::memory {

struct FinalGenesisVerified {
  std::uint64_t quorum_verified = 0;
  std::vector<std::string> serve_nodes;   // key ids, bundle order
  std::vector<std::string> attestations;  // delegation row ids, bundle order

  bool operator==(const FinalGenesisVerified&) const = default;
};

// The verified summary, or the first failure's text.
std::variant<FinalGenesisVerified, std::string> verify_final_genesis(std::string_view bundle_json);

}  // namespace fenra::store::memory
