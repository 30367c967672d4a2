#pragma once

// The signature gate is public so that the node's routes can check a row they sign before
// they store it; its declarations live in the public header.
#include "fenra/federation/crossing/attestation_hybrid.hpp"
