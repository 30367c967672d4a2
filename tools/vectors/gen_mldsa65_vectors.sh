#!/usr/bin/env bash
# Regenerates crypto/tests/vectors/mldsa65.json with @noble/post-quantum as the independent
# implementation: the SHA-256 of the verifying and expanded signing keys for fixed seeds,
# deterministic signatures (rnd = 32 zero bytes) that signing must reproduce bit for bit when
# its randomness is zeroed, and hedged signatures that verification must accept.
#
# The packages are pinned to exact versions and their npm integrity (sha512) is checked before
# anything runs; they are installed into a temporary directory that is removed afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/crypto/tests/vectors/mldsa65.json"

# Leaves the shell in $tmp, the pinned packages installed there.
source "$here/noble_env.sh"

cat >"$tmp/gen.mjs" <<'JS'
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js';

const fill = (f) => Uint8Array.from({ length: 32 }, (_, i) => f(i) & 0xff);
const seeds = [
  fill(() => 0),
  fill((i) => i),
  fill(() => 0xff),
  fill((i) => i * 37 + 11),
  fill((i) => 255 - i * 3),
];
const keys = seeds.map((seed) => {
  const { publicKey, secretKey } = ml_dsa65.keygen(seed);
  return {
    seed: bytesToHex(seed),
    verifying_key_sha256: bytesToHex(sha256(publicKey)),
    signing_key_sha256: bytesToHex(sha256(secretKey)),
  };
});

const signatures = [];
const messages = [new Uint8Array(0), utf8ToBytes('fenra ml-dsa-65 vector'), fill((i) => i * 5)];
for (const [i, message] of messages.entries()) {
  const seed = seeds[i % seeds.length];
  const { publicKey, secretKey } = ml_dsa65.keygen(seed);
  // One hedged signature is enough to show verification does not depend on rnd.
  for (const hedged of i === 1 ? [false, true] : [false]) {
    const signature = hedged
      ? ml_dsa65.sign(message, secretKey)
      : ml_dsa65.sign(message, secretKey, { extraEntropy: false });
    if (!ml_dsa65.verify(signature, message, publicKey)) throw new Error('self-check failed');
    signatures.push({
      seed: bytesToHex(seed),
      message: bytesToHex(message),
      hedged,
      signature: bytesToHex(signature),
    });
  }
}
const doc = { generator: '@noble/post-quantum 0.8.0', keys, signatures };
process.stdout.write(JSON.stringify(doc, null, 1) + '\n');
JS
node "$tmp/gen.mjs" >"$out"
echo "wrote $out"
