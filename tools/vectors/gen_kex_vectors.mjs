// Writes crypto/tests/vectors/{mlkem768,kex}.json with @noble/post-quantum (ML-KEM-768),
// @noble/curves (X25519) and @noble/hashes (HKDF-SHA256, SHA-256) as the independent
// implementation. Run by gen_kex_vectors.sh, which pins and checks the packages.
//
// mlkem768.json: key pairs from d || z seeds (the encapsulation key by its SHA-256),
// encapsulation with a fixed message m, decapsulation of that ciphertext, decapsulation of
// tampered ciphertexts (implicit rejection: the key derived from z), and encapsulation keys with
// an unreduced coefficient that the FIPS 203 modulus check refuses.
//
// kex.json: responder key sets and handshake messages made here from fixed ephemeral keys and
// fixed m, with the session key the responder must derive.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { x25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';

const outDir = process.argv[2];
const fill = (n, f) => Uint8Array.from({ length: n }, (_, i) => f(i) & 0xff);
const hex = bytesToHex;

// Sets 12-bit coefficient `index` of the encoded vector in `ek` to `value` (two coefficients
// per three bytes, little-endian), as the tests do to build the same key.
function setCoefficient(ek, index, value) {
  const out = Uint8Array.from(ek);
  const at = Math.floor(index / 2) * 3;
  if (index % 2 === 0) {
    out[at] = value & 0xff;
    out[at + 1] = (out[at + 1] & 0xf0) | (value >> 8);
  } else {
    out[at + 1] = (out[at + 1] & 0x0f) | ((value & 0x0f) << 4);
    out[at + 2] = value >> 4;
  }
  return out;
}

// --- ML-KEM-768 -----------------------------------------------------------------------------
const seeds = [
  fill(64, () => 0),
  fill(64, (i) => i),
  fill(64, () => 0xff),
  fill(64, (i) => i * 37 + 11),
];
const keys = [];
const encapsulations = [];
const rejections = [];
for (const [i, seed] of seeds.entries()) {
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  keys.push({ seed: hex(seed), encapsulation_key_sha256: hex(sha256(publicKey)) });
  const m = fill(32, (j) => j * 5 + i);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  if (hex(ml_kem768.decapsulate(cipherText, secretKey)) !== hex(sharedSecret)) {
    throw new Error('self-check failed');
  }
  encapsulations.push({
    seed: hex(seed),
    message: hex(m),
    ciphertext_sha256: hex(sha256(cipherText)),
    shared_secret: hex(sharedSecret),
  });
  // Tampering at the first byte, inside, and at the last byte of the ciphertext.
  for (const [at, mask] of [[0, 0x01], [640, 0x80], [1087, 0xff]].slice(0, i === 1 ? 3 : 1)) {
    const tampered = Uint8Array.from(cipherText);
    tampered[at] ^= mask;
    const rejected = ml_kem768.decapsulate(tampered, secretKey);
    if (hex(rejected) === hex(sharedSecret)) throw new Error('tampering went unnoticed');
    rejections.push({ seed: hex(seed), message: hex(m), byte: at, xor: mask,
                      shared_secret: hex(rejected) });
  }
}

// Unreduced coefficients: the first, a middle and the last coefficient of the encoded vector,
// each at q and at the 12-bit maximum. noble must refuse each key too.
const invalidKeys = [];
const { publicKey: baseKey } = ml_kem768.keygen(seeds[1]);
for (const [index, value] of [[0, 3329], [511, 4095], [767, 3329], [767, 4095]]) {
  const bad = setCoefficient(baseKey, index, value);
  let refused = false;
  try {
    ml_kem768.encapsulate(bad, fill(32, () => 7));
  } catch {
    refused = true;
  }
  if (!refused) throw new Error(`noble accepted coefficient ${index} = ${value}`);
  invalidKeys.push({ seed: hex(seeds[1]), coefficient: index, value });
}
// The largest reduced value is accepted.
ml_kem768.encapsulate(setCoefficient(baseKey, 767, 3328), fill(32, () => 7));

writeFileSync(join(outDir, 'mlkem768.json'), JSON.stringify({
  generator: '@noble/post-quantum 0.8.0',
  keys,
  encapsulations,
  implicit_rejections: rejections,
  unreduced_encapsulation_keys: invalidKeys,
}, null, 1) + '\n');

// --- Hybrid and classical handshakes ---------------------------------------------------------
const hybridInfo = utf8ToBytes('FENRA-FED-KEX-V1');
const classicalInfo = utf8ToBytes('FENRA-FED-KEX-V1-CLASSICAL');
const hybrid = [];
const classical = [];
for (let i = 0; i < 3; i++) {
  const x25519Private = fill(32, (j) => j * 3 + 40 * i + 1);
  const x25519Public = x25519.getPublicKey(x25519Private);
  const mlkemSeed = fill(64, (j) => j * 11 + 5 * i + 2);
  const { publicKey: ek } = ml_kem768.keygen(mlkemSeed);
  const ephemeralPrivate = fill(32, (j) => 255 - j * 7 - i);
  const ephemeralPublic = x25519.getPublicKey(ephemeralPrivate);
  const x25519Secret = x25519.getSharedSecret(ephemeralPrivate, x25519Public);
  const m = fill(32, (j) => j ^ (0x5a + i));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(ek, m);
  const hybridKey = hkdf(sha256, concatBytes(x25519Secret, sharedSecret),
                         concatBytes(ephemeralPublic, x25519Public, cipherText, ek), hybridInfo, 32);
  hybrid.push({
    x25519_private: hex(x25519Private),
    mlkem768_seed: hex(mlkemSeed),
    x25519_ephemeral_pub: hex(ephemeralPublic),
    mlkem768_ciphertext: hex(cipherText),
    session_key: hex(hybridKey),
  });
  const classicalKey = hkdf(sha256, x25519Secret, concatBytes(ephemeralPublic, x25519Public),
                            classicalInfo, 32);
  classical.push({
    x25519_private: hex(x25519Private),
    x25519_ephemeral_pub: hex(ephemeralPublic),
    session_key: hex(classicalKey),
  });
}
// A small-order ephemeral key (u = 0): the X25519 secret is all zero, and the session key still
// follows from the salt.
{
  const x25519Private = fill(32, (j) => j + 100);
  const x25519Public = x25519.getPublicKey(x25519Private);
  const ephemeralPublic = new Uint8Array(32);
  classical.push({
    x25519_private: hex(x25519Private),
    x25519_ephemeral_pub: hex(ephemeralPublic),
    session_key: hex(hkdf(sha256, new Uint8Array(32), concatBytes(ephemeralPublic, x25519Public),
                          classicalInfo, 32)),
  });
}
writeFileSync(join(outDir, 'kex.json'), JSON.stringify({
  generator: '@noble/post-quantum 0.8.0, @noble/curves 2.5.0, @noble/hashes 2.5.0',
  hybrid,
  classical,
}, null, 1) + '\n');
