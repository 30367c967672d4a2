// The backend interface (see backend.hpp).

#include "fenra/store/backend.hpp"

namespace fenra::store {

Backend::~Backend() = default;

}  // namespace fenra::store
