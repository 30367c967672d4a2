#pragma once

// GET /v1/accord/yubikey-status: whether the token in the reader can serve as an accord holder's
// before any ceremony, read from `ykman piv info` (and, for an Ed25519 slot key with its
// certificate, the host's PKCS#11 probe). Spends no PIN attempt and changes nothing; every tool
// failure is reported inside the 200 answer. Blocking: the tools run as child processes.

#include <functional>
#include <optional>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::accord {

// The status object of a `piv info` output that exited 0; `probe` stands in for the PKCS#11
// probe, which runs only when the slot 9C key is Ed25519 and has its certificate.
base::json::Value yubikey_status_of(std::string_view piv_info,
                                    const std::function<std::optional<bool>()>& probe);

http::Response yubikey_status(const http::Request& request);

}  // namespace fenra::server::routes::accord
