// fuzz-links: fenra::edge
// fuzz-includes: edge/src
// Feeds arbitrary bytes to the MLS message reader and to a live group. A message that reads
// must write back byte for byte (the encoding is canonical: shortest lengths, presence bytes 0
// or 1). A group given any bytes either refuses them with an MlsError or accepts a valid
// message; it must stay usable either way. Any other exception, or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "fenra/edge/mls/group.hpp"
#include "mls/messages.hpp"
#include "mls/tree.hpp"

using namespace fenra::edge::mls;

namespace {

Group& receiver() {
  static Group* group = [] {
    MemberIdentity alice{{'a'}, Bytes(32, 1)};
    MemberIdentity bob{{'b'}, Bytes(32, 2)};
    auto* a = new Group(Group::create(kSuiteX25519ChaCha, Bytes{'g'}, alice));
    const KeyPackageBundle kp = make_key_package(kSuiteX25519ChaCha, bob);
    const CommitOutput out = a->commit({kp.message}, {});
    a->merge_pending_commit();
    return a;
  }();
  return *group;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const View input(data, size);
  try {
    const MlsMessage m = decode_mls_message(input);
    if (encode(m) != Bytes(input.begin(), input.end())) std::abort();
  } catch (const MlsError&) {
  }
  try {
    RatchetTree::decode(input);
  } catch (const MlsError&) {
  }
  Group& g = receiver();
  try {
    g.process(input);
    g.clear_staged_commit();
  } catch (const MlsError&) {
  }
  // Still able to send after whatever it was given.
  (void)g.protect(Bytes{'x'});
  return 0;
}
