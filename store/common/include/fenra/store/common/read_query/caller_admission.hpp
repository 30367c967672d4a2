#pragma once

// The read scope of a caller, resolved from the occurrence key id it presents: the identity the
// key speaks for, the families and communities that identity is an active member of, and every
// key that counts as the caller itself. Nothing about the caller is taken from the request but
// the key id. Used by the engine's read entry and by the score reads of every store.
//
// Written once over FederationDirectory; the directory reads run one after another, and the
// first failure (records::FederationError) ends the resolution with nothing partial. Any thread.

#include <string_view>

#include "fenra/store/common/read_query/caller_scope.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store::read_query {

// The authenticated scope of `caller_key_id`. A key the directory does not know resolves to
// itself alone.
CallerScope resolve_caller_scope(const federation::FederationDirectory& directory,
                                 std::string_view caller_key_id);

// The store-side entry of the score reads: the empty key id is the unauthenticated caller,
// answered without touching the directory; any other is resolve_caller_scope, whose failure
// becomes a backend error "{operation} admission: {its text}".
CallerScope caller_scope_for(const federation::FederationDirectory& directory,
                             std::string_view caller_key_id, std::string_view operation);

// While open on a thread, caller_scope_for resolves callers through `directory` instead of the
// directory it is handed: a reader that wraps a store and keeps what it read (a listing page)
// opens one around its store's reads, so that the reads a store makes to resolve the caller are
// the wrapper's, made once, not the store's own again. `directory` must answer as the store
// would and outlive the guard. Guards nest; the innermost one holds.
class ResolveCallersThrough {
 public:
  explicit ResolveCallersThrough(const federation::FederationDirectory& directory);
  ~ResolveCallersThrough();
  ResolveCallersThrough(const ResolveCallersThrough&) = delete;
  ResolveCallersThrough& operator=(const ResolveCallersThrough&) = delete;

 private:
  const federation::FederationDirectory* outer_;
};

}  // namespace fenra::store::read_query
