// Writes crypto/tests/vectors/key_grant_noble.json with @noble/post-quantum (ML-KEM-768),
// @noble/curves (X25519) and @noble/hashes (HKDF-SHA256) as the independent implementation,
// AES-256-GCM from node:crypto:
//
// - version-2 key grants with fixed ephemeral keys and ML-KEM messages (deterministic output);
//   each case carries the KEK too, so a wrong salt order shows before any AEAD check;
// - the self-encryption ML-KEM-768 encapsulation keys (by SHA-256) of the seeds in keys.json.
//
// Then opens every grant in key_grant_ours.json (version-2 grants our code made, written by
// the crypto tests) and fails when one does not open to its DEK. Run by
// gen_key_grant_vectors.sh, which pins and checks the packages.
import { createCipheriv, createDecipheriv } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { x25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';

const outDir = process.argv[2];
const fill = (n, f) => Uint8Array.from({ length: n }, (_, i) => f(i) & 0xff);
const hex = bytesToHex;

function seal(key, nonce, plaintext) {
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  const body = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  return new Uint8Array(Buffer.concat([body, cipher.getAuthTag()]));
}

const info = utf8ToBytes('dhks-key-grant/v2');
const grants = [];
for (let i = 0; i < 3; i++) {
  const recipientPrivate = fill(32, (j) => j * 13 + i + 7);
  const recipientPublic = x25519.getPublicKey(recipientPrivate);
  const kemSeed = fill(64, (j) => j * 17 + 3 * i + 1);
  const { publicKey: ek } = ml_kem768.keygen(kemSeed);
  const ephemeralPrivate = fill(32, (j) => 200 - j * 5 + i);
  const ephemeralPublic = x25519.getPublicKey(ephemeralPrivate);
  const x25519Secret = x25519.getSharedSecret(ephemeralPrivate, recipientPublic);
  const m = fill(32, (j) => j * 9 + i);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(ek, m);
  const kek = hkdf(sha256, concatBytes(x25519Secret, sharedSecret),
                   concatBytes(ephemeralPublic, recipientPublic, cipherText, ek), info, 32);
  const nonce = fill(12, (j) => j + 16 * i);
  // The last case seals 16 bytes: a well-formed grant whose plaintext is not a DEK.
  const dek = i === 2 ? fill(16, (j) => j + 1) : fill(32, (j) => j * 3 + 40 * i);
  grants.push({
    recipient_x25519_private: hex(recipientPrivate),
    recipient_ml_kem_seed: hex(kemSeed),
    x25519_shared: hex(x25519Secret),
    ml_kem_shared: hex(sharedSecret),
    kek: hex(kek),
    ephemeral_x25519_public_key: hex(ephemeralPublic),
    ml_kem_ciphertext: hex(cipherText),
    nonce: hex(nonce),
    ciphertext: hex(seal(kek, nonce, dek)),
    plaintext: hex(dek),
  });
}

const fromHex = (text) => Uint8Array.from(Buffer.from(text, 'hex'));
const keys = JSON.parse(readFileSync(join(outDir, 'keys.json'), 'utf8'));
const selfEnc = keys.self_enc.map((c) => {
  const kemSeed = hkdf(sha256, fromHex(c.seed), utf8ToBytes('FENRA-self-enc-v1'),
                       utf8ToBytes('fenra/self-enc/ml-kem-768/v1'), 64);
  if (hex(kemSeed) !== c.ml_kem_seed) throw new Error('self-enc ML-KEM seed disagrees');
  return { seed: c.seed,
           ml_kem_768_base64: Buffer.from(ml_kem768.keygen(kemSeed).publicKey).toString('base64') };
});

writeFileSync(join(outDir, 'key_grant_noble.json'), JSON.stringify({
  generator: '@noble/post-quantum 0.8.0, @noble/curves 2.5.0, @noble/hashes 2.5.0',
  grant_v2: grants,
  self_enc: selfEnc,
}, null, 1) + '\n');

// Our grants, opened here.
const oursPath = join(outDir, 'key_grant_ours.json');
if (existsSync(oursPath)) {
  const ours = JSON.parse(readFileSync(oursPath, 'utf8'));
  for (const [i, g] of ours.grant_v2.entries()) {
    const recipientPrivate = fromHex(g.recipient_x25519_private);
    const { publicKey: ek, secretKey } = ml_kem768.keygen(fromHex(g.recipient_ml_kem_seed));
    const ct = fromHex(g.ml_kem_ciphertext);
    const eph = fromHex(g.ephemeral_x25519_public_key);
    const kek = hkdf(sha256, concatBytes(x25519.getSharedSecret(recipientPrivate, eph),
                                         ml_kem768.decapsulate(ct, secretKey)),
                     concatBytes(eph, x25519.getPublicKey(recipientPrivate), ct, ek), info, 32);
    const sealed = fromHex(g.ciphertext);
    const decipher = createDecipheriv('aes-256-gcm', kek, fromHex(g.nonce));
    decipher.setAuthTag(sealed.subarray(sealed.length - 16));
    const dek = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)),
                               decipher.final()]);
    if (dek.toString('hex') !== g.dek) throw new Error(`our grant ${i} opened to another DEK`);
  }
  console.log(`opened ${ours.grant_v2.length} of our version-2 grants`);
}
