#!/usr/bin/env bash
# Regenerates verify-core/tests/vectors/hybrid_signer.json from two independent implementations:
# PyNaCl (python3-nacl) for the Ed25519 half c over each message m, and @noble/post-quantum for
# the ML-DSA-65 half, the deterministic signature (rnd = 32 zero bytes, empty context) over
# m || c. The bound pair a software hybrid signer makes from the same two seeds must equal these
# bit for bit. Signatures of the second half are kept as their SHA-256 to keep the file small.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/verify-core/tests/vectors/hybrid_signer.json"

classical=$(/usr/bin/python3 - <<'PY'
import base64, json
import nacl.signing

def fill(f):
    return bytes(f(i) & 0xff for i in range(32))

cases = [
    (fill(lambda i: i), fill(lambda i: 255 - i), b""),
    (fill(lambda i: 7), fill(lambda i: i * 3 + 1), b'{"a":2,"b":1}'),
    (fill(lambda i: i * 11), fill(lambda i: 0x5a), "fenra hybrid \u00e9\u20ac".encode()),
    # An edge envelope's signing preimage, signed by the seeds the envelope tests' node-a uses.
    (bytes([7] * 32), bytes([8] * 32),
     b'{"body":{"kind":7,"payload":[1,2]},"destination_key_id":"node-b",'
     b'"edge_schema_version":"v2_0_0","message_type":"OpaqueEvent",'
     b'"nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],'
     b'"sent_at":"2026-01-02T03:04:05.120Z","signing_key_id":"node-a"}'),
]
out = []
for ed_seed, ml_seed, message in cases:
    key = nacl.signing.SigningKey(ed_seed)
    signature = key.sign(message).signature
    key.verify_key.verify(message, signature)
    out.append({
        "ed25519_seed": ed_seed.hex(),
        "ml_dsa_65_seed": ml_seed.hex(),
        "message": message.hex(),
        "ed25519_public_key": base64.b64encode(bytes(key.verify_key)).decode(),
        "ed25519_signature": base64.b64encode(signature).decode(),
    })
print(json.dumps(out))
PY
)

# Leaves the shell in $tmp, the pinned packages installed there.
source "$here/noble_env.sh"

printf '%s' "$classical" >"$tmp/classical.json"
cat >"$tmp/gen.mjs" <<'JS'
import { readFileSync } from 'node:fs';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const cases = JSON.parse(readFileSync(process.argv[2], 'utf8')).map((c) => {
  const message = hexToBytes(c.message);
  const classical = Buffer.from(c.ed25519_signature, 'base64');
  const bound = new Uint8Array([...message, ...classical]);
  const { publicKey, secretKey } = ml_dsa65.keygen(hexToBytes(c.ml_dsa_65_seed));
  const pqc = ml_dsa65.sign(bound, secretKey, { extraEntropy: false });
  if (!ml_dsa65.verify(pqc, bound, publicKey)) throw new Error('self-check failed');
  if (ml_dsa65.verify(pqc, message, publicKey)) throw new Error('verified over m alone');
  return {
    ...c,
    ml_dsa_65_public_key_sha256: bytesToHex(sha256(publicKey)),
    ml_dsa_65_signature_sha256: bytesToHex(sha256(pqc)),
  };
});
const doc = { generator: 'python3-nacl 1.5.0 + @noble/post-quantum 0.8.0', cases };
process.stdout.write(JSON.stringify(doc, null, 1) + '\n');
JS
node "$tmp/gen.mjs" "$tmp/classical.json" >"$out"
echo "wrote $out"
