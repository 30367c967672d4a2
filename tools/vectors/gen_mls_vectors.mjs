// Writes MLS transcripts made by ts-mls, an independent implementation of RFC 9420, for our
// code to replay: KeyPackages, Commits (Add, self-update, Remove), Welcomes, PrivateMessages
// and exporter values, on suite 0x0003 and on 0x004D (X-Wing, ChaCha20-Poly1305, SHA-256,
// Ed25519: a ts-mls suite object assembled from those primitives). Also X-Wing and HPKE
// vectors from @hpke/core with @hpke/hybridkem-x-wing.
//
// Every random draw comes from a SHA-256 counter stream over a fixed seed (HPKE encapsulations
// through the library's ephemeral-key-material input), so a rerun writes the same files.
//
// Usage: node gen.mjs OUT_DIR [OUR_DUMP.json]. With OUR_DUMP (written by our test suite, see
// gen_mls_vectors.sh), ts-mls also processes a commit and a message our code made and records
// what it derived, and reads a member key package our code minted.
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { CipherSuite, HkdfSha256 } from "@hpke/core";
import { Chacha20Poly1305 } from "@hpke/chacha20poly1305";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";
import { XWing } from "@hpke/hybridkem-x-wing";
import { ed25519 } from "@noble/curves/ed25519.js";
import {
  acceptAll, createApplicationMessage, createCommit, createGroup, decodeMlsMessage, emptyPskIndex,
  encodeMlsMessage, generateKeyPackageWithKey, getCiphersuiteFromName, getCiphersuiteImpl,
  joinGroup, mlsExporter, processMessage,
} from "ts-mls";

const out = process.argv[2];
const ourDump = process.argv[3];
const hex = (u) => Buffer.from(u).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
const utf8 = (s) => new TextEncoder().encode(s);

function stream(seed) {
  let counter = 0;
  return {
    randomBytes(n) {
      const outBytes = new Uint8Array(n);
      let off = 0;
      while (off < n) {
        const block = createHash("sha256").update(seed).update(String(counter++)).digest();
        const take = Math.min(block.length, n - off);
        outBytes.set(block.subarray(0, take), off);
        off += take;
      }
      return outBytes;
    },
  };
}

// A ts-mls Hpke over @hpke/core whose encapsulations and key generation draw from `rng`.
function makeHpke(kem, encapRandomness, rng) {
  const suite = new CipherSuite({ kem, kdf: new HkdfSha256(), aead: new Chacha20Poly1305() });
  const aead = new Chacha20Poly1305();
  const u8 = (b) => new Uint8Array(b);
  return {
    async open(sk, enc, ct, info, aad) {
      const r = await suite.createRecipientContext({ recipientKey: sk, enc, info });
      return u8(await r.open(ct, aad ?? new Uint8Array()));
    },
    async seal(pk, pt, info, aad) {
      const s = await suite.createSenderContext({ recipientPublicKey: pk, info, ekm: rng.randomBytes(encapRandomness) });
      return { ct: u8(await s.seal(pt, aad ?? new Uint8Array())), enc: u8(s.enc) };
    },
    importPrivateKey: (k) => suite.kem.deserializePrivateKey(k),
    importPublicKey: (k) => suite.kem.deserializePublicKey(k),
    exportPublicKey: async (k) => u8(await suite.kem.serializePublicKey(k)),
    exportPrivateKey: async (k) => u8(await suite.kem.serializePrivateKey(k)),
    async encryptAead(key, nonce, ad, pt) {
      return u8(await aead.createEncryptionContext(key).seal(nonce, pt, ad ?? new Uint8Array()));
    },
    async decryptAead(key, nonce, ad, ct) {
      return u8(await aead.createEncryptionContext(key).open(nonce, ct, ad ?? new Uint8Array()));
    },
    async exportSecret(pk, ctx, len, info) {
      const s = await suite.createSenderContext({ recipientPublicKey: pk, info, ekm: rng.randomBytes(encapRandomness) });
      return { enc: u8(s.enc), secret: u8(await s.export(ctx, len)) };
    },
    async importSecret(sk, ctx, enc, len, info) {
      const r = await suite.createRecipientContext({ recipientKey: sk, enc, info });
      return u8(await r.export(ctx, len));
    },
    deriveKeyPair: (ikm) => suite.kem.deriveKeyPair(ikm),
    generateKeyPair: () => suite.kem.deriveKeyPair(rng.randomBytes(32)),
    keyLength: 32,
    nonceLength: 12,
    kemSuite: suite,
  };
}

async function suiteImpl(id, rng) {
  const base = await getCiphersuiteImpl(getCiphersuiteFromName("MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519"));
  if (id === 0x0003) {
    return { ...base, rng, hpke: makeHpke(new DhkemX25519HkdfSha256(), 32, rng) };
  }
  // 0x004D carries X-Wing with the SHA-256, HKDF and Ed25519 of 0x0003; ts-mls writes its
  // suite id from the name, which for 77 is its own (ML-KEM-512) suite name.
  return {
    ...base, rng, hpke: makeHpke(new XWing(), 64, rng),
    name: "MLS_128_MLKEM512_AES128GCM_SHA256_Ed25519",
  };
}

function signer(rng) {
  const signKey = rng.randomBytes(32);
  return { signKey, publicKey: ed25519.getPublicKey(signKey) };
}

async function keyPackage(cs, name, rng, recordIkm) {
  const sig = signer(rng);
  const capabilities = { versions: ["mls10"], ciphersuites: [cs.name], extensions: [], proposals: [], credentials: ["basic"] };
  const lifetime = { notBefore: 0n, notAfter: 0xffffffffffffffffn };
  const before = [];
  const gen = cs.hpke.generateKeyPair;
  if (recordIkm) {
    cs.hpke.generateKeyPair = () => {
      const ikm = rng.randomBytes(32);
      before.push(ikm);
      return cs.hpke.deriveKeyPair(ikm);
    };
  }
  const kp = await generateKeyPackageWithKey({ credentialType: "basic", identity: utf8(name) }, capabilities, lifetime, [], sig, cs);
  cs.hpke.generateKeyPair = gen;
  const message = encodeMlsMessage({ version: "mls10", wireformat: "mls_key_package", keyPackage: kp.publicPackage });
  const result = { ...kp, message, signKey: sig.signKey };
  if (recordIkm) {
    // Name the two key-generation inputs by the key each produced.
    for (const ikm of before) {
      const pair = await cs.hpke.deriveKeyPair(ikm);
      const pub = await cs.hpke.exportPublicKey(pair.publicKey);
      if (hex(pub) === hex(kp.publicPackage.initKey)) result.initIkm = ikm;
      else result.encIkm = ikm;
    }
  }
  return result;
}

const scopeLabel = "fenra-scope-destination-v1";
const exporter = (state, cs) => mlsExporter(state.keySchedule.exporterSecret, scopeLabel, new Uint8Array(), 32, cs).then(hex);

async function commitOf(state, cs, extraProposals) {
  return createCommit({ state, cipherSuite: cs }, { extraProposals, ratchetTreeExtension: true });
}

async function receive(state, bytes, cs) {
  const m = decodeMlsMessage(bytes, 0)[0];
  const r = await processMessage(m, state, emptyPskIndex, acceptAll, cs);
  return r;
}

async function transcript(id) {
  const rng = stream(`fenra mls transcript ${id}`);
  const cs = await suiteImpl(id, rng);
  const groupId = utf8("fenra-cohort:transcript");
  const alice = await keyPackage(cs, "alice", rng, false);
  const bob = await keyPackage(cs, "bob", rng, false);
  const ours = await keyPackage(cs, "ours", rng, true);
  const steps = [];
  let a = await createGroup(groupId, alice.publicPackage, alice.privatePackage, [], cs);

  // alice adds bob
  let c = await commitOf(a, cs, [{ proposalType: "add", add: { keyPackage: bob.publicPackage } }]);
  a = c.newState;
  let b = await joinGroup(c.welcome, bob.publicPackage, bob.privatePackage, emptyPskIndex, cs);

  // alice adds ours: bob processes the commit, ours joins from the Welcome
  c = await commitOf(a, cs, [{ proposalType: "add", add: { keyPackage: ours.publicPackage } }]);
  a = c.newState;
  const welcome = encodeMlsMessage({ version: "mls10", wireformat: "mls_welcome", welcome: c.welcome });
  b = (await receive(b, encodeMlsMessage(c.commit), cs)).newState;
  steps.push({ kind: "welcome", message: hex(welcome), epoch: Number(a.groupContext.epoch), exporter: await exporter(a, cs) });

  // application messages from bob and alice
  for (const [who, text] of [["bob", "hello from bob"], ["alice", "hello from alice"]]) {
    const st = who === "bob" ? b : a;
    const m = await createApplicationMessage(st, utf8(text), cs, utf8(`aad ${who}`));
    if (who === "bob") b = m.newState; else a = m.newState;
    const bytes = encodeMlsMessage({ version: "mls10", wireformat: "mls_private_message", privateMessage: m.privateMessage });
    steps.push({ kind: "application", message: hex(bytes), plaintext: hex(utf8(text)), aad: hex(utf8(`aad ${who}`)) });
  }

  // bob updates his path with an empty commit (as PrivateMessage)
  c = await createCommit({ state: b, cipherSuite: cs }, {});
  b = c.newState;
  a = (await receive(a, encodeMlsMessage(c.commit), cs)).newState;
  steps.push({ kind: "commit", message: hex(encodeMlsMessage(c.commit)), epoch: Number(a.groupContext.epoch), exporter: await exporter(a, cs) });

  // alice removes bob
  c = await commitOf(a, cs, [{ proposalType: "remove", remove: { removed: 1 } }]);
  a = c.newState;
  steps.push({ kind: "commit", message: hex(encodeMlsMessage(c.commit)), epoch: Number(a.groupContext.epoch), exporter: await exporter(a, cs) });

  const m = await createApplicationMessage(a, utf8("after the removal"), cs);
  a = m.newState;
  steps.push({ kind: "application", message: hex(encodeMlsMessage({ version: "mls10", wireformat: "mls_private_message", privateMessage: m.privateMessage })), plaintext: hex(utf8("after the removal")), aad: "" });

  const result = {
    cipher_suite: id,
    group_id: hex(groupId),
    exporter_label: scopeLabel,
    ours: {
      identity: hex(utf8("ours")),
      key_package: hex(ours.message),
      signature_seed: hex(ours.signKey),
      init_ikm: hex(ours.initIkm),
      encryption_ikm: hex(ours.encIkm),
      init_private_key: hex(ours.privatePackage.initPrivateKey),
      encryption_private_key: hex(ours.privatePackage.hpkePrivateKey),
    },
    steps,
  };

  // A member for our code to add: ts-mls joins from our Welcome, then follows our commit and
  // reads our message (when the dump of a run of our tests is given).
  const theirs = await keyPackage(cs, "theirs", rng, false);
  const third = await keyPackage(cs, "third", rng, false);
  result.theirs = { key_package: hex(theirs.message), third_key_package: hex(third.message) };
  const dump = ourDump ? JSON.parse(readFileSync(ourDump, "utf8"))[String(id)] : undefined;
  if (dump) {
    let t = await joinGroup(decodeMlsMessage(unhex(dump.welcome), 0)[0].welcome, theirs.publicPackage, theirs.privatePackage, emptyPskIndex, cs);
    result.theirs.joined_epoch = Number(t.groupContext.epoch);
    result.theirs.joined_exporter = await exporter(t, cs);
    result.theirs.commits = [];
    for (const commit of dump.commits) {
      t = (await receive(t, unhex(commit), cs)).newState;
      result.theirs.commits.push({ epoch: Number(t.groupContext.epoch), exporter: await exporter(t, cs) });
    }
    const app = await receive(t, unhex(dump.application), cs);
    result.theirs.application = hex(app.message);
  }
  return result;
}

// A member key package that our code minted for a cohort room (suite 0x004D), read by ts-mls:
// decoded, then added to a group of ts-mls's own, whose other member processes the Add and so
// checks the package (signatures, suite, lifetime, keys). Records what ts-mls read.
async function memberKeyPackage(bytes) {
  const rng = stream("fenra mls member key package");
  const cs = await suiteImpl(0x004d, rng);
  const [message] = decodeMlsMessage(unhex(bytes), 0);
  const kp = message.keyPackage;
  const alice = await keyPackage(cs, "alice", rng, false);
  const bob = await keyPackage(cs, "bob", rng, false);
  let a = await createGroup(utf8("fenra-cohort:member"), alice.publicPackage, alice.privatePackage, [], cs);
  let c = await commitOf(a, cs, [{ proposalType: "add", add: { keyPackage: bob.publicPackage } }]);
  a = c.newState;
  let b = await joinGroup(c.welcome, bob.publicPackage, bob.privatePackage, emptyPskIndex, cs);
  c = await commitOf(a, cs, [{ proposalType: "add", add: { keyPackage: kp } }]);
  a = c.newState;
  b = (await receive(b, encodeMlsMessage(c.commit), cs)).newState;
  return {
    key_package: bytes,
    identity: hex(kp.leafNode.credential.identity),
    init_key: hex(kp.initKey),
    signature_key: hex(kp.leafNode.signaturePublicKey),
    members_after_add: b.ratchetTree.filter((n) => n && n.nodeType === "leaf").length,
    added_at_epoch: Number(b.groupContext.epoch),
    welcome_made: c.welcome !== undefined,
  };
}

async function hpkeVectors() {
  const rng = stream("fenra x-wing hpke vectors");
  const cases = [];
  for (let i = 0; i < 3; ++i) {
    const hp = makeHpke(new XWing(), 64, rng);
    const ikm = rng.randomBytes(32);
    const pair = await hp.deriveKeyPair(ikm);
    const sk = await hp.exportPrivateKey(pair.privateKey);
    const pk = await hp.exportPublicKey(pair.publicKey);
    const ekm = rng.randomBytes(64);
    const info = rng.randomBytes(i * 7);
    const aad = rng.randomBytes(i * 3);
    const pt = rng.randomBytes(40 + i);
    const s = await hp.kemSuite.createSenderContext({ recipientPublicKey: pair.publicKey, info, ekm });
    const ct = new Uint8Array(await s.seal(pt, aad));
    // The bare KEM too: the shared secret for the same ephemeral key material.
    const kemOnly = await hp.kemSuite.kem.encap({ recipientPublicKey: pair.publicKey, ekm });
    cases.push({
      ikm: hex(ikm), private_key: hex(sk), public_key: hex(pk), ekm: hex(ekm), enc: hex(new Uint8Array(s.enc)),
      shared_secret: hex(new Uint8Array(kemOnly.sharedSecret)), info: hex(info), aad: hex(aad), plaintext: hex(pt), ciphertext: hex(ct),
    });
  }
  return { kem_id: 0x647a, kdf_id: 1, aead_id: 3, cases };
}

const transcripts = { transcripts: [await transcript(0x0003), await transcript(0x004d)] };
const memberDump = ourDump ? JSON.parse(readFileSync(ourDump, "utf8")).member_key_package : undefined;
if (memberDump) transcripts.member_key_package = await memberKeyPackage(memberDump);
writeFileSync(`${out}/mls_transcripts.json`, JSON.stringify(transcripts, null, 1) + "\n");
writeFileSync(`${out}/mls_xwing_hpke.json`, JSON.stringify(await hpkeVectors(), null, 1) + "\n");
console.log(`wrote ${out}/mls_transcripts.json and ${out}/mls_xwing_hpke.json`);
