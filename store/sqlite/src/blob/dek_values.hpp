#pragma once

// The community-DEK values every store shares (fenra/store/common/blob/dek_values.hpp), named
// inside this store.

#include "fenra/store/common/blob/dek_values.hpp"

namespace fenra::store::sqlite {

using store::blob::bound_epoch;
using store::blob::bound_retain_past_epochs;
using store::blob::key_state_text;
using store::blob::parse_community_dek_key_state;
using store::blob::stored_epoch;

}  // namespace fenra::store::sqlite
