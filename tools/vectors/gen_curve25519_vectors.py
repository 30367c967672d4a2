#!/usr/bin/python3
"""Writes crypto/tests/vectors/{ed25519,x25519}.json.

Honest signatures, public keys and X25519 agreements come from python3-nacl. The strictness
cases are signatures that a lax verifier (cofactorless equation, no canonical-encoding or
small-order checks) accepts but a strict one must refuse; they are crafted here with the plain
RFC 8032 group arithmetic below and each is checked against that lax verifier before it is
written, so every refusal the tests expect is a refusal of strictness, not of a broken equation.

Run by tools/vectors/gen_kex_vectors.sh; inputs are fixed and the output is deterministic.
"""

import hashlib
import json
import pathlib
import sys

import nacl.bindings
import nacl.exceptions
import nacl.signing

OUT = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else (
    pathlib.Path(__file__).resolve().parents[2] / "crypto" / "tests" / "vectors")

# --- Edwards25519 arithmetic (RFC 8032 section 5.1), extended coordinates ---------------------
P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def add(a, b):
    x1, y1, z1, t1 = a
    x2, y2, z2, t2 = b
    aa = (y1 - x1) * (y2 - x2) % P
    bb = (y1 + x1) * (y2 + x2) % P
    c = 2 * t1 * t2 * D % P
    dd = 2 * z1 * z2 % P
    e, f, g, h = bb - aa, dd - c, dd + c, bb + aa
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def mul(s, point):
    q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            q = add(q, point)
        point = add(point, point)
        s >>= 1
    return q


def equal(a, b):
    return (a[0] * b[2] - b[0] * a[2]) % P == 0 and (a[1] * b[2] - b[1] * a[2]) % P == 0


def recover_x(y, sign):
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    if (x & 1) != sign:
        x = P - x
    return x


def compress(point):
    zinv = pow(point[2], P - 2, P)
    x, y = point[0] * zinv % P, point[1] * zinv % P
    return int.to_bytes(y | ((x & 1) << 255), 32, "little")


def decompress_lax(s):
    # Lax on purpose: a y at or above p is reduced instead of refused.
    y = int.from_bytes(s, "little")
    sign = y >> 255
    y = (y & ((1 << 255) - 1)) % P
    x = recover_x(y, sign)
    if x is None:
        return None
    return (x, y, 1, x * y % P)


G = (lambda y: (recover_x(y, 0), y, 1, recover_x(y, 0) * y % P))(4 * pow(5, P - 2, P) % P)


def challenge(r, a, message):
    return int.from_bytes(hashlib.sha512(r + a + message).digest(), "little") % L


def lax_verify(public_key, message, signature):
    a = decompress_lax(public_key)
    r = decompress_lax(signature[:32])
    if a is None or r is None:
        return False
    s = int.from_bytes(signature[32:], "little")
    k = challenge(signature[:32], public_key, message)
    return equal(mul(s, G), add(r, mul(k, a)))


def secret_scalar(seed):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a


IDENTITY = bytes([1]) + bytes(31)
# A point of order 8 (its y is the one in the small-order lists of strict verifiers).
ORDER8 = bytes.fromhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")


def pattern(n, mul_=7, add_=3):
    return bytes((i * mul_ + add_) & 0xFF for i in range(n))


def ed25519_doc():
    seeds = [
        # RFC 8032 section 7.1, TEST 1 and TEST 2.
        bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
        bytes.fromhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
        bytes(32),
        pattern(32),
    ]
    messages = [b"", bytes([0x72]), b"fenra ed25519 vector", pattern(300, 13, 5)]
    signatures = []
    for i, seed in enumerate(seeds):
        key = nacl.signing.SigningKey(seed)
        message = messages[i]
        signature = key.sign(message).signature
        signatures.append({
            "seed": seed.hex(),
            "public_key": bytes(key.verify_key).hex(),
            "message": message.hex(),
            "signature": signature.hex(),
        })

    message = b"fenra strict ed25519"
    honest_seed = pattern(32, 5, 1)
    honest = nacl.signing.SigningKey(honest_seed)
    honest_public = bytes(honest.verify_key)
    honest_signature = honest.sign(message).signature
    a = secret_scalar(honest_seed)
    rejected = []

    def refuse(name, public_key, signature):
        if not lax_verify(public_key, message, signature):
            raise SystemExit(f"crafted case {name} does not pass the lax equation")
        try:
            nacl.signing.VerifyKey(public_key).verify(message, signature)
            raise SystemExit(f"crafted case {name} is accepted by libsodium")
        except (nacl.exceptions.BadSignatureError, nacl.exceptions.ValueError):
            pass
        rejected.append({"case": name, "public_key": public_key.hex(),
                         "message": message.hex(), "signature": signature.hex()})

    # S + L: the same group element, a non-canonical scalar.
    s = int.from_bytes(honest_signature[32:], "little")
    refuse("non-canonical S (S + L)", honest_public,
           honest_signature[:32] + int.to_bytes(s + L, 32, "little"))

    # Public key the identity: any R = [s]B with S = s satisfies the equation.
    nonce = 0x1234567
    r = compress(mul(nonce, G))
    refuse("small-order public key (identity)", IDENTITY,
           r + int.to_bytes(nonce, 32, "little"))

    # Public key of order 8: search a nonce whose challenge is a multiple of 8, so [k]A vanishes.
    while True:
        nonce += 1
        r = compress(mul(nonce, G))
        if challenge(r, ORDER8, message) % 8 == 0:
            break
    refuse("small-order public key (order 8)", ORDER8, r + int.to_bytes(nonce, 32, "little"))

    # R the identity with an honest key: S = k·a satisfies [S]B = R + [k]A.
    k = challenge(IDENTITY, honest_public, message)
    refuse("small-order R (identity)", honest_public,
           IDENTITY + int.to_bytes(k * a % L, 32, "little"))

    return {
        "generator": f"python3-nacl {nacl.__version__} (libsodium), RFC 8032 arithmetic",
        "signatures": signatures,
        "honest": {"public_key": honest_public.hex(), "message": message.hex(),
                   "signature": honest_signature.hex()},
        "strict_rejections": rejected,
    }


SMALL_ORDER_U = [
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
]


def x25519_doc():
    privates = [
        # RFC 7748 section 6.1 (Alice, Bob).
        bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
        bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"),
        bytes(32),
        bytes([0xFF] * 32),
        pattern(32, 11, 9),
    ]
    keys = [{"private_key": k.hex(),
             "public_key": nacl.bindings.crypto_scalarmult_base(k).hex()} for k in privates]
    agreements = []
    for i, own in enumerate(privates):
        peer = privates[(i + 1) % len(privates)]
        peer_public = nacl.bindings.crypto_scalarmult_base(peer)
        agreements.append({
            "private_key": own.hex(),
            "peer_public_key": peer_public.hex(),
            "shared_secret": nacl.bindings.crypto_scalarmult(own, peer_public).hex(),
        })
    # Non-canonical u (top bit set, or u >= p) is masked and reduced as RFC 7748 says.
    high_bit = bytearray(nacl.bindings.crypto_scalarmult_base(privates[1]))
    high_bit[31] |= 0x80
    agreements.append({
        "private_key": privates[0].hex(),
        "peer_public_key": bytes(high_bit).hex(),
        "shared_secret": nacl.bindings.crypto_scalarmult(privates[0], bytes(high_bit)).hex(),
    })
    # Small-order peers give the all-zero secret; libsodium refuses to return it.
    for u in SMALL_ORDER_U:
        try:
            nacl.bindings.crypto_scalarmult(privates[0], bytes.fromhex(u))
            raise SystemExit(f"libsodium returned a secret for small-order u {u}")
        except nacl.exceptions.RuntimeError:
            pass
    return {
        "generator": f"python3-nacl {nacl.__version__} (libsodium)",
        "keys": keys,
        "agreements": agreements,
        "small_order_public_keys": SMALL_ORDER_U,
    }


def write(name, doc):
    (OUT / name).write_text(json.dumps(doc, indent=1) + "\n")
    print(f"wrote {OUT / name}")


write("ed25519.json", ed25519_doc())
write("x25519.json", x25519_doc())
