#pragma once

// The principal of a key is read beyond admission (the blob store gate asks it too): its
// declarations are public.
#include "fenra/federation/admission/principal.hpp"
