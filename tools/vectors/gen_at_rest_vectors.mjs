// Writes federation/tests/vectors/at_rest_noble.json with @noble/post-quantum (ML-KEM-768),
// @noble/curves (X25519) and @noble/hashes (HKDF-SHA256) as the independent implementation;
// AES-256-GCM comes from Node's own crypto module (the pinned packages carry no AES). Run by
// gen_at_rest_vectors.sh, which pins and checks the packages. Inputs are fixed, so the output is
// deterministic.
//
// v2_wraps: a recipient's X25519 private key and ML-KEM-768 key-generation seed (d || z), a
// fixed ephemeral X25519 key, encapsulation message m and nonce; the KEK is HKDF-SHA256 with
// ikm = X25519 secret || ML-KEM secret, salt = ephemeral || recipient X25519 || ML-KEM
// ciphertext || recipient ML-KEM key, info "dhks-key-grant/v2"; the envelope is the compact
// JSON object (algorithm, ciphertext_b64, ephemeral_x25519_public_key_b64,
// ml_kem_ciphertext_b64, nonce_b64) with AES-256-GCM(KEK, nonce, DEK) as ciphertext || tag.
// stream_nonces: the first 7 bytes of HKDF-SHA256(dek, no salt, "fenra-stream-nonce/v1" ||
// stream id || u64be(epoch)), then u32be(counter), then the last flag.
// envelopes: "FNBLOB" 01 00 || nonce || AES-256-GCM(key, nonce, plaintext, aad).
import { createCipheriv } from 'node:crypto';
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
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

function gcm(key, nonce, plaintext, aad) {
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  if (aad) cipher.setAAD(aad);
  return concatBytes(cipher.update(plaintext), cipher.final(), cipher.getAuthTag());
}

const v2Wraps = [];
for (let i = 0; i < 4; i++) {
  const recipientX25519 = fill(32, (j) => j * 7 + i * 13 + 1);
  const recipientSeed = fill(64, (j) => j * 11 + i * 29 + 3);
  const ephemeral = fill(32, (j) => 0xa0 + j + i);
  const m = fill(32, (j) => j ^ (i * 17));
  const nonce = fill(12, (j) => 0x40 + j * 3 + i);
  const dek = fill(32, (j) => 0xd0 ^ (j + i * 5));
  const recipientPublic = x25519.getPublicKey(recipientX25519);
  const { publicKey } = ml_kem768.keygen(recipientSeed);
  const ephemeralPublic = x25519.getPublicKey(ephemeral);
  const xSecret = x25519.getSharedSecret(ephemeral, recipientPublic);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const kek = hkdf(sha256, concatBytes(xSecret, sharedSecret),
                   concatBytes(ephemeralPublic, recipientPublic, cipherText, publicKey),
                   utf8ToBytes('dhks-key-grant/v2'), 32);
  const envelope = JSON.stringify({
    algorithm: 'x25519_mlkem768_aes256_gcm_hkdf_sha256',
    ciphertext_b64: b64(gcm(kek, nonce, dek)),
    ephemeral_x25519_public_key_b64: b64(ephemeralPublic),
    ml_kem_ciphertext_b64: b64(cipherText),
    nonce_b64: b64(nonce),
  });
  v2Wraps.push({
    recipient_x25519_private: hex(recipientX25519),
    recipient_ml_kem_seed: hex(recipientSeed),
    recipient_ml_kem_public: hex(publicKey),
    dek: hex(dek),
    envelope,
  });
}

const u64be = (n) => { const b = new Uint8Array(8); new DataView(b.buffer).setBigUint64(0, BigInt(n)); return b; };
const u32be = (n) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n); return b; };
const streamNonces = [];
for (const [i, [streamId, epoch, counter, last]] of [
  ['stream-a', 0, 0, false], ['stream-a', 0, 1, true], ['stream-a', 1, 0, false],
  ['s', 2 ** 40 + 3, 0xfffffffe, true], ['', 7, 12345, false],
].entries()) {
  const dek = fill(32, (j) => j * 5 + i);
  const info = concatBytes(utf8ToBytes('fenra-stream-nonce/v1'), utf8ToBytes(streamId), u64be(epoch));
  const nonce = concatBytes(hkdf(sha256, dek, undefined, info, 7), u32be(counter),
                            Uint8Array.of(last ? 1 : 0));
  streamNonces.push({ dek: hex(dek), stream_id: streamId, epoch, counter, last, nonce: hex(nonce) });
}

const envelopes = [];
for (const [i, [plaintext, aad]] of [
  ['', null], ['sealed bytes', null], ['sealed bytes', 'row-42'], ['x'.repeat(100), ''],
].entries()) {
  const key = fill(32, (j) => j * 3 + i * 19);
  const nonce = fill(12, (j) => 0x10 * i + j);
  const aadBytes = aad === null ? null : utf8ToBytes(aad);
  const body = concatBytes(utf8ToBytes('FNBLOB'), Uint8Array.of(1, 0), nonce,
                           gcm(key, nonce, utf8ToBytes(plaintext), aadBytes));
  envelopes.push({ key: hex(key), aad: aadBytes === null ? null : hex(aadBytes),
                   plaintext: hex(utf8ToBytes(plaintext)), envelope: hex(body) });
}

writeFileSync(join(outDir, 'at_rest_noble.json'),
              JSON.stringify({ v2_wraps: v2Wraps, stream_nonces: streamNonces, envelopes }, null, 1) + '\n');
