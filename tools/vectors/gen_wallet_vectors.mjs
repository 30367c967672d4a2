// Writes crypto/tests/vectors/wallet.json with @noble/curves (secp256k1) and @noble/hashes
// (HKDF-SHA256, Keccak-256) as the independent implementation. Run by gen_wallet_vectors.sh,
// which pins and checks the packages.
//
// keys: wallet seeds, the HKDF-derived scalar, the uncompressed public key and the EIP-55
// address. signatures: RFC 6979 low-s recoverable signatures over fixed 32-byte hashes, each with
// the high-s twin that recovery must refuse. typed: EIP-712 digests 19 01 || domain || message
// and their signatures. The published EIP-712 "Mail" example is checked here against noble
// before anything is written.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { bytesToHex, concatBytes, hexToBytes, utf8ToBytes } from '@noble/hashes/utils.js';

const outDir = process.argv[2];
const fill = (n, f) => Uint8Array.from({ length: n }, (_, i) => f(i) & 0xff);
const hex = bytesToHex;
const N = secp256k1.Point.CURVE().n;
const be32 = (x) => hexToBytes(x.toString(16).padStart(64, '0'));

function checksum(address) {
  const lower = hex(address);
  const h = keccak_256(utf8ToBytes(lower));
  let out = '0x';
  for (let i = 0; i < 40; i++) {
    const nibble = i % 2 === 0 ? h[i >> 1] >> 4 : h[i >> 1] & 0x0f;
    out += nibble >= 8 ? lower[i].toUpperCase() : lower[i];
  }
  return out;
}
const addressOf = (pub) => keccak_256(pub.slice(1)).slice(12);

function sign(sk, hash) {
  const sig = secp256k1.sign(hash, sk, { prehash: false, format: 'recovered' });
  const parsed = secp256k1.Signature.fromBytes(sig, 'recovered');
  if (parsed.s > N / 2n) throw new Error('noble returned high s');
  return {
    r: hex(be32(parsed.r)),
    s: hex(be32(parsed.s)),
    recovery_id: parsed.recovery,
    high_s: hex(be32(N - parsed.s)),
  };
}

const seeds = [
  fill(32, () => 0),
  fill(32, (i) => i + 1),
  fill(32, (i) => 0xff - i * 7),
  fill(32, (i) => (i * 37 + 11) ^ 0x5a),
];
const salt = utf8ToBytes('FENRA-wallet-v1');
const info = utf8ToBytes('secp256k1-evm-signing-key');
const keys = seeds.map((seed) => {
  const d = hkdf(sha256, seed, salt, info, 32);
  const pub = secp256k1.getPublicKey(d, false);
  return { seed: hex(seed), scalar: hex(d), public_key: hex(pub), address: checksum(addressOf(pub)) };
});

const hashes = [
  fill(32, () => 0),
  fill(32, (i) => i),
  keccak_256(utf8ToBytes('fenra wallet vector')),
  fill(32, () => 0xff),
];
const signatures = [];
keys.forEach((k, ki) => {
  hashes.forEach((h) => signatures.push({ key: ki, hash: hex(h), ...sign(hexToBytes(k.scalar), h) }));
});

const typed = [];
const typedInputs = [
  [fill(32, (i) => i * 3), fill(32, (i) => 200 - i)],
  [keccak_256(utf8ToBytes('domain')), keccak_256(utf8ToBytes('message'))],
];
keys.forEach((k, ki) => {
  for (const [domain, message] of typedInputs) {
    const digest = keccak_256(concatBytes(Uint8Array.of(0x19, 0x01), domain, message));
    typed.push({
      key: ki,
      domain_separator: hex(domain),
      message_hash: hex(message),
      digest: hex(digest),
      ...sign(hexToBytes(k.scalar), digest),
    });
  }
});

// The published EIP-712 example (Mail from Cow to Bob), signed with keccak256("cow").
const mail = {
  scalar: hex(keccak_256(utf8ToBytes('cow'))),
  address: '0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826',
  domain_separator: 'f2cee375fa42b42143804025fc449deafd50cc031ca257e0b194a650a912090f',
  message_hash: 'c52c0ee5d84264471806290a3f2c4cecfc5490626bf912d01f240d7a274b371e',
  digest: 'be609aee343fb3c4b28e1df9e632fca64fcfaede20f02e86244efddf30957bd2',
  r: '4355c47d63924e8a72e509b65029052eb6c299d53a04e167c5775fd466751c9d',
  s: '07299936d304c153f6443dfa05f40ff007d72911b6f72307f996231605b91562',
  v: 28,
};
{
  const pub = secp256k1.getPublicKey(hexToBytes(mail.scalar), false);
  const digest = keccak_256(concatBytes(Uint8Array.of(0x19, 0x01), hexToBytes(mail.domain_separator),
    hexToBytes(mail.message_hash)));
  const got = sign(hexToBytes(mail.scalar), digest);
  if (checksum(addressOf(pub)) !== mail.address || hex(digest) !== mail.digest || got.r !== mail.r ||
      got.s !== mail.s || got.recovery_id + 27 !== mail.v) {
    throw new Error('noble disagrees with the published EIP-712 example');
  }
}

writeFileSync(join(outDir, 'wallet.json'),
  JSON.stringify({ keys, signatures, typed, eip712_mail: mail }, null, 1) + '\n');
