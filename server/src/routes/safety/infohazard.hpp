#pragma once

// Information-hazard flags and the reveal. A moderator's signed request, with the `moderate`
// duty in the named community, makes the node author a content_class flag (or its withdrawal)
// about a subject with its own substrate signer; the reveal folds a subject's flags, honouring
// withdrawals only from the node's own substrate signer, and answers allow or the interstitial
// whose consent the viewer must hold.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "fenra/server/http/message.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
class LocalSigner;
}

namespace fenra::server::routes::safety {

enum class ContentClass : std::uint8_t { Infohazard, Reported };

http::Response flag_content_class(const engine::EngineServices& services,
                                  const records::LocalSigner* substrate_signer,
                                  const http::Request& request);
http::Response reveal_content_class(const engine::EngineServices& services,
                                    const std::set<std::string>& withdrawal_emitters,
                                    const http::Request& request);

// POST /v1/safety/reveal, then POST /v1/safety/flag. `substrate_signer` may be null.
http::Router infohazard_routes(std::shared_ptr<const engine::EngineServices> services,
                               std::shared_ptr<const records::LocalSigner> substrate_signer);

}  // namespace fenra::server::routes::safety
