#pragma once

// The signed wire index's vocabulary, the same in every store that keeps the index: the record
// key text that names an indexed record and the content-hash source an index write reads.
//
// Threads: a pure function and a function type; the source's own reads take what they need.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fenra::store {

// The lower-case hex SHA-256 of the stored signed record of `kind` under `record_key`, read
// through the store's own directory; none when no such record is stored or the kind has no
// index entry. May throw (a FederationError of the read); the upsert logs and absorbs it.
using WireContentHash =
    std::function<std::optional<std::string>(std::string_view kind, std::string_view record_key)>;

// A record key: the members as a compact JSON object, names in ascending byte order whatever
// the order given, e.g. {"attestation_id":"..."}.
std::string wire_record_key(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

}  // namespace fenra::store
