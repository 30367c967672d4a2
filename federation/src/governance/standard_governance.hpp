#pragma once

// The standard RosterGovernance is public (see the header included here); this name stays for
// the library's own sources.

#include "fenra/federation/governance/standard_governance.hpp"
