// Prints, one line per pinned contract in check order, its name, a tab and the RFC 8785 bytes of
// its live manifest. tools/gen_contract_pins.py hashes these lines into the committed pins.

#include <cstdio>

#include "fenra/base/json/canonical.hpp"
#include "fenra/engine/contract_hashes.hpp"

int main() {
  for (const fenra::engine::ContractHash& contract : fenra::engine::contract_hashes()) {
    const std::string bytes = fenra::base::json::jcs_canonical_bytes(contract.manifest());
    std::printf("%.*s\t%s\n", static_cast<int>(contract.contract.size()),
                contract.contract.data(), bytes.c_str());
  }
  return 0;
}
