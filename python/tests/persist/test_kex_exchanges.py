"""The key-exchange and data-key wrap methods of Engine: signatures, the refusals in the order the
arguments are checked, and both sides of every exchange and wrap checked against an independent
implementation (python3-cryptography for X25519, HKDF-SHA256 and AES-256-GCM, the FIPS 203
oracle beside this file for ML-KEM-768) and the @noble vectors in the tree."""

import base64
import hashlib
import json
import pathlib

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import fenra_persist as p
import mlkem768_oracle as mlkem
from conftest import refused_open_and_closed

VECTORS = pathlib.Path(__file__).resolve().parents[3] / "crypto" / "tests" / "vectors"
HYBRID = "hybrid-x25519-mlkem768-hkdf-sha256-v1"
CLASSICAL = "classical-x25519-hkdf-sha256-v1"
WRAP = "x25519_mlkem768_aes256_gcm_hkdf_sha256"
AEAD_MISMATCH = ("key_grant v2 unwrap: key_grant unwrap: AEAD tag mismatch (wrong recipient "
                 "key, tampered ciphertext, or mismatched ephemeral_public_key)")

METHODS = {
    "initiate_hybrid_kex_b64": "($self, recipient_x25519_pub_b64, recipient_mlkem768_pub_b64)",
    "respond_hybrid_kex_b64": "($self, recipient_x25519_priv_b64, recipient_mlkem768_priv_b64, "
                              "recipient_mlkem768_pub_b64, handshake_msg_json)",
    "initiate_classical_kex_b64": "($self, recipient_x25519_pub_b64)",
    "respond_classical_kex_b64": "($self, recipient_x25519_priv_b64, handshake_msg_json)",
    "wrap_dek_for_recipient_v2_b64": "($self, recipient_x25519_pub_b64, recipient_ml_kem_pub_b64, "
                                     "dek_b64)",
    "unwrap_dek_v2_b64": "($self, recipient_x25519_priv_b64, recipient_ml_kem_priv_b64, "
                         "recipient_ml_kem_pub_b64, wrap_json)",
}


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


def hkdf(ikm, salt, info):
    return HKDF(hashes.SHA256(), 32, salt, info).derive(ikm)


class Recipient:
    """One recipient's X25519 and ML-KEM-768 keys, fixed by `fill`."""

    def __init__(self, fill):
        self.x_priv = bytes((fill + 7 * i) % 256 for i in range(32))
        self.x_pub = X25519PrivateKey.from_private_bytes(self.x_priv).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.seed = bytes((fill * 3 + 5 * i) % 256 for i in range(64))
        self.ek, self.dk = mlkem.keygen(self.seed)

    def x25519_shared(self, ephemeral_pub):
        private = X25519PrivateKey.from_private_bytes(self.x_priv)
        return private.exchange(X25519PublicKey.from_public_bytes(ephemeral_pub))


ALICE, BOB = Recipient(1), Recipient(2)


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "node-signer")


def test_the_oracle_agrees_with_the_ml_kem_vectors():
    vectors = json.loads((VECTORS / "mlkem768.json").read_text())
    for case in vectors["keys"]:
        ek, _ = mlkem.keygen(bytes.fromhex(case["seed"]))
        assert hashlib.sha256(ek).hexdigest() == case["encapsulation_key_sha256"]


def test_text_signatures():
    for name, signature in METHODS.items():
        assert getattr(p.Engine, name).__text_signature__ == signature, name


@pytest.mark.parametrize("name,args,note", [
    ("initiate_hybrid_kex_b64", (1, "x"), "recipient_x25519_pub_b64"),
    ("respond_classical_kex_b64", ("x", None), "handshake_msg_json"),
    ("unwrap_dek_v2_b64", ("a", "b", b"c", "d"), "recipient_ml_kem_pub_b64"),
])
def test_non_text_arguments_are_type_errors(engine, name, args, note):
    refused_open_and_closed(engine, name, args, {}, TypeError, None, note)


def test_exchanges_agree_with_the_independent_derivation(dsn, data_dir):
    """Both sides on every store kind, the initiator's key rebuilt here from its handshake, and
    the methods still answer once the engine is closed: they use none of its state."""
    engine = p.Engine(dsn, "node-signer")
    for closed in (False, True):
        if closed:
            engine.close()
        started = json.loads(engine.initiate_hybrid_kex_b64(b64(ALICE.x_pub), b64(ALICE.ek)))
        assert list(started) == ["algorithm", "x25519_ephemeral_pub_b64",
                                 "mlkem768_ciphertext_b64", "session_key_b64"]
        assert started["algorithm"] == HYBRID
        eph, ct = unb64(started["x25519_ephemeral_pub_b64"]), unb64(started["mlkem768_ciphertext_b64"])
        assert (len(eph), len(ct)) == (32, 1088)
        ikm = ALICE.x25519_shared(eph) + mlkem.decapsulate(ALICE.dk, ct)
        key = hkdf(ikm, eph + ALICE.x_pub + ct + ALICE.ek, b"FENRA-FED-KEX-V1")
        assert unb64(started["session_key_b64"]) == key
        # The whole result object, session key included, reads as the handshake.
        for handshake in ({k: v for k, v in started.items() if k != "session_key_b64"}, started,
                          [started["algorithm"], started["x25519_ephemeral_pub_b64"],
                           started["mlkem768_ciphertext_b64"]]):
            answer = engine.respond_hybrid_kex_b64(b64(ALICE.x_priv), b64(ALICE.seed),
                                                   b64(ALICE.ek), json.dumps(handshake))
            assert answer == json.dumps({"session_key_b64": b64(key)}, separators=(",", ":"))

        started = json.loads(engine.initiate_classical_kex_b64(b64(ALICE.x_pub)))
        assert list(started) == ["algorithm", "x25519_ephemeral_pub_b64", "session_key_b64"]
        eph = unb64(started["x25519_ephemeral_pub_b64"])
        key = hkdf(ALICE.x25519_shared(eph), eph + ALICE.x_pub, b"FENRA-FED-KEX-V1-CLASSICAL")
        assert unb64(started["session_key_b64"]) == key
        answer = json.loads(engine.respond_classical_kex_b64(b64(ALICE.x_priv), json.dumps(started)))
        assert answer == {"session_key_b64": b64(key)}


def test_responders_derive_the_noble_vectors_session_keys(engine):
    vectors = json.loads((VECTORS / "kex.json").read_text())
    for case in vectors["hybrid"]:
        seed = bytes.fromhex(case["mlkem768_seed"])
        ek, _ = mlkem.keygen(seed)
        handshake = {"algorithm": HYBRID,
                     "x25519_ephemeral_pub_b64": b64(bytes.fromhex(case["x25519_ephemeral_pub"])),
                     "mlkem768_ciphertext_b64": b64(bytes.fromhex(case["mlkem768_ciphertext"]))}
        answer = engine.respond_hybrid_kex_b64(b64(bytes.fromhex(case["x25519_private"])),
                                               b64(seed), b64(ek), json.dumps(handshake))
        assert unb64(json.loads(answer)["session_key_b64"]).hex() == case["session_key"]
    for case in vectors["classical"]:
        handshake = {"algorithm": CLASSICAL,
                     "x25519_ephemeral_pub_b64": b64(bytes.fromhex(case["x25519_ephemeral_pub"]))}
        answer = engine.respond_classical_kex_b64(b64(bytes.fromhex(case["x25519_private"])),
                                                  json.dumps(handshake))
        assert unb64(json.loads(answer)["session_key_b64"]).hex() == case["session_key"]


def open_independently(recipient, envelope):
    eph, ct = unb64(envelope["ephemeral_x25519_public_key_b64"]), unb64(envelope["ml_kem_ciphertext_b64"])
    ikm = recipient.x25519_shared(eph) + mlkem.decapsulate(recipient.dk, ct)
    kek = hkdf(ikm, eph + recipient.x_pub + ct + recipient.ek, b"dhks-key-grant/v2")
    return AESGCM(kek).decrypt(unb64(envelope["nonce_b64"]), unb64(envelope["ciphertext_b64"]), None)


def test_wraps_open_on_the_other_side_both_ways(dsn, data_dir):
    engine = p.Engine(dsn, "node-signer")
    dek = bytes(range(100, 132))
    first = engine.wrap_dek_for_recipient_v2_b64(b64(ALICE.x_pub), b64(ALICE.ek), b64(dek))
    envelope = json.loads(first)
    assert list(envelope) == ["algorithm", "ciphertext_b64", "ephemeral_x25519_public_key_b64",
                              "ml_kem_ciphertext_b64", "nonce_b64"]
    assert first == json.dumps(envelope, separators=(",", ":"))
    assert envelope["algorithm"] == WRAP
    assert [len(unb64(envelope[k])) for k in list(envelope)[1:]] == [48, 32, 1088, 12]
    assert open_independently(ALICE, envelope) == dek
    assert engine.unwrap_dek_v2_b64(b64(ALICE.x_priv), b64(ALICE.seed), b64(ALICE.ek),
                                    first) == b64(dek)
    # Every member but the algorithm is fresh on each wrap.
    second = json.loads(engine.wrap_dek_for_recipient_v2_b64(b64(ALICE.x_pub), b64(ALICE.ek),
                                                             b64(dek)))
    assert [k for k in envelope if envelope[k] == second[k]] == ["algorithm"]
    # Member order does not matter to the unwrap and further members are ignored.
    reordered = dict(reversed(list(second.items())), note="x")
    assert engine.unwrap_dek_v2_b64(b64(ALICE.x_priv), b64(ALICE.seed), b64(ALICE.ek),
                                    json.dumps(reordered)) == b64(dek)

    # The key-grant generator's wraps open here; its last one seals 16 bytes.
    grants = json.loads((VECTORS / "key_grant_noble.json").read_text())["grant_v2"]
    for grant in grants:
        x_priv = bytes.fromhex(grant["recipient_x25519_private"])
        seed = bytes.fromhex(grant["recipient_ml_kem_seed"])
        ek, _ = mlkem.keygen(seed)
        noble = {"algorithm": WRAP, "nonce_b64": b64(bytes.fromhex(grant["nonce"]))}
        for member, key in (("ciphertext_b64", "ciphertext"),
                            ("ephemeral_x25519_public_key_b64", "ephemeral_x25519_public_key"),
                            ("ml_kem_ciphertext_b64", "ml_kem_ciphertext")):
            noble[member] = b64(bytes.fromhex(grant[key]))
        call = lambda: engine.unwrap_dek_v2_b64(b64(x_priv), b64(seed), b64(ek), json.dumps(noble))
        plaintext = bytes.fromhex(grant["plaintext"])
        if len(plaintext) == 32:
            assert unb64(call()) == plaintext
        else:
            with pytest.raises(RuntimeError) as refused:
                call()
            assert str(refused.value) == (
                f"key_grant v2 unwrap: key_grant unwrap: expected 32-byte DEK, got "
                f"{len(plaintext)} bytes")


def flipped(text, at=0):
    data = bytearray(unb64(text))
    data[at] ^= 1
    return b64(bytes(data))


def test_a_changed_byte_or_another_recipient_fails_the_tag(engine):
    envelope = json.loads(engine.wrap_dek_for_recipient_v2_b64(b64(ALICE.x_pub), b64(ALICE.ek),
                                                               b64(bytes(32))))
    cases = [(ALICE, dict(envelope, **{member: flipped(envelope[member], at)}))
             for member, at in (("ciphertext_b64", 0), ("ciphertext_b64", 47), ("nonce_b64", 11),
                                ("ephemeral_x25519_public_key_b64", 3),
                                ("ml_kem_ciphertext_b64", 1087))]
    cases.append((BOB, envelope))
    for recipient, tampered in cases:
        with pytest.raises(RuntimeError) as refused:
            engine.unwrap_dek_v2_b64(b64(recipient.x_priv), b64(recipient.seed),
                                     b64(recipient.ek), json.dumps(tampered))
        assert str(refused.value) == AEAD_MISMATCH, tampered


K32, K31, K33 = b64(bytes(32)), b64(bytes(31)), b64(bytes(33))
TRAILING = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB="  # 32 bytes, last symbol's low bits set
UNPADDED = K32.rstrip("=")


def refusals():
    """(case, method, args, class, exact text or a prefix ending in '…')."""
    hs = {"algorithm": HYBRID, "x25519_ephemeral_pub_b64": K32, "mlkem768_ciphertext_b64": "AAAA"}
    cs = {"algorithm": CLASSICAL, "x25519_ephemeral_pub_b64": K32}
    env = {"algorithm": WRAP, "ephemeral_x25519_public_key_b64": K32,
           "ml_kem_ciphertext_b64": "AAAA", "nonce_b64": b64(bytes(12)),
           "ciphertext_b64": b64(bytes(48))}
    ek, seed = b64(ALICE.ek), b64(ALICE.seed)
    rh = lambda x=K32, s=seed, e=ek, h=hs: ("respond_hybrid_kex_b64", (x, s, e, json.dumps(h)))
    rc = lambda x=K32, h=cs: ("respond_classical_kex_b64", (x, json.dumps(h)))
    un = lambda x=K32, s=seed, e=ek, w=env: ("unwrap_dek_v2_b64", (x, s, e, w if isinstance(w, str) else json.dumps(w)))
    wr = lambda x=K32, e=ek, d=K32: ("wrap_dek_for_recipient_v2_b64", (x, e, d))
    V, R = ValueError, RuntimeError
    return [
        ("31-byte peer key", "initiate_hybrid_kex_b64", (K31, ek), V,
         "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 31)"),
        ("33-byte peer key", "initiate_classical_kex_b64", (K33,), V,
         "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 33)"),
        ("trailing bits", "initiate_classical_kex_b64", (TRAILING,), V,
         "recipient_x25519_pub_b64: base64 decode failed: …"),
        ("missing padding", "initiate_hybrid_kex_b64", (K32, UNPADDED), V,
         "recipient_mlkem768_pub_b64: base64 decode failed: …"),
        ("x25519 key before ML-KEM key", "initiate_hybrid_kex_b64", (K31, "!"), V,
         "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 31)"),
        ("short encapsulation key", "initiate_hybrid_kex_b64", (K32, b64(bytes(1183))), R,
         "hybrid_kex initiate failed: hybrid_kex crypto: …"),
        ("33-byte own key", *rh(x=K33), V,
         "recipient_x25519_priv_b64: X25519 key MUST be 32 bytes (got 33)"),
        ("seed before own public key", *rh(s="A", e="B"), V,
         "recipient_mlkem768_priv_b64: base64 decode failed: …"),
        ("own public key before handshake", *rh(e=UNPADDED, h={}), V,
         "recipient_mlkem768_pub_b64: base64 decode failed: …"),
        ("algorithm reported first", *rh(h={"mlkem768_ciphertext_b64": "AAAA"}), V,
         "handshake_msg_json parse failed: missing field `algorithm`…"),
        ("then the ephemeral key", *rh(h={"algorithm": HYBRID, "mlkem768_ciphertext_b64": ""}), V,
         "handshake_msg_json parse failed: missing field `x25519_ephemeral_pub_b64`…"),
        ("then the ciphertext", *rh(h={"algorithm": HYBRID, "x25519_ephemeral_pub_b64": K32}), V,
         "handshake_msg_json parse failed: missing field `mlkem768_ciphertext_b64`…"),
        ("duplicate member", "respond_classical_kex_b64",
         (K32, '{"algorithm":"a","algorithm":"b","x25519_ephemeral_pub_b64":"x"}'), V,
         "handshake_msg_json parse failed: duplicate field `algorithm`…"),
        ("member not a string", *rc(h={"algorithm": 1, "x25519_ephemeral_pub_b64": K32}), V,
         "handshake_msg_json parse failed: …"),
        ("trailing text", "respond_classical_kex_b64", (K32, json.dumps(cs) + " x"), V,
         "handshake_msg_json parse failed: …"),
        ("31-byte ephemeral key", *rh(h=dict(hs, x25519_ephemeral_pub_b64=K31)), V,
         "x25519_ephemeral_pub_b64: X25519 key MUST be 32 bytes (got 31)"),
        ("unpadded ciphertext", *rh(h=dict(hs, mlkem768_ciphertext_b64="AA")), V,
         "mlkem768_ciphertext_b64: base64 decode failed: …"),
        ("classical id to the hybrid responder", *rh(h=dict(hs, algorithm=CLASSICAL)), R,
         f"hybrid_kex respond failed: hybrid_kex algorithm mismatch: observed {CLASSICAL}, "
         f"expected {HYBRID}"),
        ("hybrid id to the classical responder", *rc(h=dict(cs, algorithm=HYBRID)), R,
         f"classical_kex respond failed: hybrid_kex algorithm mismatch: observed {HYBRID}, "
         f"expected {CLASSICAL}"),
        ("short ciphertext", *rh(), R, "hybrid_kex respond failed: hybrid_kex crypto: …"),
        ("31-byte wrap key", *wr(x=K31), V, "recipient_x25519_pub_b64 must be 32 bytes, got 31"),
        ("16-byte DEK", *wr(d=b64(bytes(16))), V, "dek_b64 must be 32 bytes, got 16"),
        ("33-byte DEK", *wr(d=K33), V, "dek_b64 must be 32 bytes, got 33"),
        ("DEK without its padding", *wr(d=UNPADDED), V, "dek_b64 b64 decode: …"),
        ("DEK with trailing bits", *wr(d=TRAILING), V, "dek_b64 b64 decode: …"),
        ("encapsulation key before DEK", *wr(e="A", d=K31), V, "recipient_ml_kem_pub_b64 decode: …"),
        ("wrap to a short encapsulation key", *wr(e=b64(bytes(1183))), R, "key_grant v2 wrap: …"),
        ("33-byte unwrap key", *un(x=K33), V, "recipient_x25519_priv_b64 must be 32 bytes, got 33"),
        ("unpadded seed", *un(s=UNPADDED), V, "recipient_ml_kem_priv_b64 decode: …"),
        ("unpadded own key", *un(e=UNPADDED, w="{"), V, "recipient_ml_kem_pub_b64 decode: …"),
        ("not JSON", *un(w="{"), V, "wrap_json decode: …"),
        ("an array", *un(w=list(env.values())), V, "wrap_json: missing algorithm"),
        ("algorithm not a string", *un(w=dict(env, algorithm=None)), V,
         "wrap_json: missing algorithm"),
        ("hyphenated algorithm", *un(w=dict(env, algorithm=WRAP.replace("_", "-"))), V,
         f"wrap_json: algorithm `{WRAP.replace('_', '-')}` is the VR 1.0-rc2 hyphenated spelling "
         "of the v2 hybrid wrap; VR 5.1…"),
        ("another algorithm", *un(w=dict(env, algorithm="x25519_aes256_gcm")), V,
         f"wrap_json: algorithm `x25519_aes256_gcm` is not the v2 hybrid wrap identifier `{WRAP}` "
         "— this surface unwraps v2 envelopes only…"),
        ("members missing, ephemeral first", *un(w={"algorithm": WRAP}), V,
         "wrap_json: missing ephemeral_x25519_public_key_b64"),
        ("then the ML-KEM ciphertext", *un(w=dict(env, ml_kem_ciphertext_b64=5, nonce_b64=5)), V,
         "wrap_json: missing ml_kem_ciphertext_b64"),
        ("then the nonce", *un(w={k: v for k, v in env.items() if k not in ("nonce_b64", "ciphertext_b64")}), V,
         "wrap_json: missing nonce_b64"),
        ("then the ciphertext", *un(w={k: v for k, v in env.items() if k != "ciphertext_b64"}), V,
         "wrap_json: missing ciphertext_b64"),
        ("presence before decoding", *un(w={k: (v if k != "ciphertext_b64" else None) for k, v in dict(env, ephemeral_x25519_public_key_b64=K31).items()}), V,
         "wrap_json: missing ciphertext_b64"),
        ("33-byte ephemeral key", *un(w=dict(env, ephemeral_x25519_public_key_b64=K33)), V,
         "ephemeral_x25519_public_key_b64 must be 32 bytes, got 33"),
        ("unpadded ML-KEM ciphertext", *un(w=dict(env, ml_kem_ciphertext_b64="AA")), V,
         "ml_kem_ciphertext_b64 decode: …"),
        ("16-byte nonce", *un(w=dict(env, nonce_b64=b64(bytes(16)))), V,
         "nonce must be 12 bytes, got 16"),
        ("nonce length before the ciphertext", *un(w=dict(env, nonce_b64=b64(bytes(16)), ciphertext_b64="A")), V,
         "nonce must be 12 bytes, got 16"),
        ("unpadded ciphertext", *un(w=dict(env, ciphertext_b64="AA")), V, "ciphertext_b64 decode: …"),
        ("short ML-KEM ciphertext", *un(), R, "key_grant v2 unwrap: key_grant crypto: …"),
        ("63-byte ML-KEM seed", *un(s=b64(bytes(63))), R, "key_grant v2 unwrap: key_grant crypto: …"),
        ("63-byte ML-KEM seed to the responder", *rh(s=b64(bytes(63))), R,
         "hybrid_kex respond failed: hybrid_kex crypto: …"),
    ]


@pytest.mark.parametrize("case,name,args,cls,text", refusals(), ids=[c[0] for c in refusals()])
def test_refusals_carry_their_texts_in_the_order_checked(engine, case, name, args, cls, text):
    with pytest.raises(Exception) as refused:
        getattr(engine, name)(*args)
    assert type(refused.value) is cls
    if text.endswith("…"):
        assert str(refused.value).startswith(text[:-1])
    else:
        assert str(refused.value) == text
    # The engine is untouched and answers the next call.
    assert json.loads(engine.initiate_classical_kex_b64(b64(ALICE.x_pub)))["algorithm"] == CLASSICAL
