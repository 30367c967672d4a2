#!/usr/bin/python3
"""Regenerates bravindle/core/tests/vectors/mesh.json: tokens, identity keys, ciphertexts and
signatures, destination hashes, announces, the signed dozizoz file and a link handshake
(request, proof, RTT, close and data packets), computed with
independent libraries (python3-cryptography for AES-256-CBC, HMAC, HKDF and X25519;
python3-nacl for Ed25519; hashlib for SHA-256) and the byte layouts written out here by hand.
Inputs are fixed; the output is deterministic.

It also writes bravindle/core/tests/vectors/transport.json: interface access codes (derived keys,
coded frames) and packet hashes of routing-engine frames, from the same libraries.

Usage: tools/vectors/gen_mesh_vectors.py   (from any directory)
"""

import hashlib
import json
import pathlib

import nacl.signing
from cryptography.hazmat.primitives import hashes, hmac, padding, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

OUT = pathlib.Path(__file__).resolve().parents[2] / "bravindle" / "core" / "tests" / "vectors"


def pattern(n, mul=7, add=3):
    return bytes((i * mul + add) & 0xFF for i in range(n))


def sha256(b):
    return hashlib.sha256(b).digest()


def token(key, iv, plaintext):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(key[32:]), modes.CBC(iv)).encryptor()
    ct = enc.update(padded) + enc.finalize()
    mac = hmac.HMAC(key[:32], hashes.SHA256())
    mac.update(iv + ct)
    return iv + ct + mac.finalize()


def x25519_public(private):
    raw = X25519PrivateKey.from_private_bytes(private).public_key()
    return raw.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519(private, peer):
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PublicKey
    return X25519PrivateKey.from_private_bytes(private).exchange(
        X25519PublicKey.from_public_bytes(peer))


def hkdf64(ikm, salt):
    return HKDF(hashes.SHA256(), 64, salt, None).derive(ikm)


class Ident:
    def __init__(self, private64):
        self.private = private64
        self.x_pub = x25519_public(private64[:32])
        self.signer = nacl.signing.SigningKey(private64[32:])
        self.ed_pub = bytes(self.signer.verify_key)
        self.public = self.x_pub + self.ed_pub
        self.hash = sha256(self.public)[:16]

    def sign(self, msg):
        return self.signer.sign(msg).signature


def name_hash(app, aspects):
    return sha256(".".join([app] + aspects).encode())[:10]


def dest_hash(nh, ident):
    return sha256(nh + (ident.hash if ident else b""))[:16]


def token_cases():
    key = pattern(64, 5, 1)
    out = []
    for n in [0, 1, 15, 16, 17, 31, 32, 100]:
        iv = pattern(16, 3, n)
        pt = pattern(n, 11, 2)
        out.append({"key": key.hex(), "iv": iv.hex(), "plaintext": pt.hex(),
                    "token": token(key, iv, pt).hex()})
    return out


def identity_cases():
    out = []
    for i in range(3):
        ident = Ident(pattern(64, 13 + i, 5 + i))
        msg = pattern(40 + i, 3, i)
        eph = pattern(32, 17, 9 + i)
        iv = pattern(16, 19, i)
        pt = pattern([0, 16, 33][i], 23, 1)
        shared = x25519(eph, ident.x_pub)
        ct = x25519_public(eph) + token(hkdf64(shared, ident.hash), iv, pt)
        out.append({"private_key": ident.private.hex(), "public_key": ident.public.hex(),
                    "identity_hash": ident.hash.hex(), "message": msg.hex(),
                    "signature": ident.sign(msg).hex(), "ephemeral_secret": eph.hex(),
                    "iv": iv.hex(), "plaintext": pt.hex(), "ciphertext": ct.hex()})
    return out


def destination_cases():
    ident = Ident(pattern(64, 29, 7))
    rows = []
    for app, aspects, with_id in [("fenra", ["node"], True), ("fenra", ["node"], False),
                                  ("app", [], True), ("lxmf", ["delivery"], True),
                                  ("rnstransport", ["path", "request"], False),
                                  ("x", ["a", "b", "c"], True)]:
        nh = name_hash(app, aspects)
        rows.append({"app_name": app, "aspects": aspects, "with_identity": with_id,
                     "name_hash": nh.hex(),
                     "destination_hash": dest_hash(nh, ident if with_id else None).hex()})
    return {"identity_private_key": ident.private.hex(), "cases": rows}


def announce_cases():
    # The injected random source hands out `random` in order: 32 bytes for a dozizoz when one
    # is made, then the 16 bytes of the random hash.
    ident = Ident(pattern(64, 31, 11))
    app, aspects = "fenra", ["mesh", "node"]
    nh = name_hash(app, aspects)
    dh = dest_hash(nh, ident)
    out = []
    for with_dozizoz, app_data, emission in [(False, b"", 0x0102030405),
                                             (False, b"hello mesh", 0xAB0102030405),
                                             (True, pattern(300, 3, 1), 1767225600),
                                             (False, pattern(332, 5, 2), 1767225601)]:
        dz_private = pattern(32, 37, 3) if with_dozizoz else b""
        seed = pattern(16, 41, len(app_data) & 0xFF)
        random_hash = sha256(seed)[:5] + (emission & 0xFFFFFFFFFF).to_bytes(5, "big")
        dz_public = x25519_public(dz_private) if with_dozizoz else b""
        signed = dh + ident.public + nh + random_hash + dz_public + app_data
        signature = ident.sign(signed)
        payload = ident.public + nh + random_hash + dz_public + signature + app_data
        flags = 0x21 if with_dozizoz else 0x01  # context flag, Header1, Broadcast, Single, Announce
        packet = bytes([flags, 0]) + dh + b"\x00" + payload
        out.append({"random": (dz_private + seed).hex(), "emission_secs": emission,
                    "app_data": app_data.hex(), "with_dozizoz": with_dozizoz,
                    "signed_data": signed.hex(), "packet": packet.hex()})
    return {"identity_private_key": ident.private.hex(), "app_name": app, "aspects": aspects,
            "destination_hash": dh.hex(), "cases": out}


def dozizoz_file_cases():
    ident = Ident(pattern(64, 43, 13))
    out = []
    for count in [0, 1, 3, 16]:
        keys = [pattern(32, 47 + k, k) for k in range(count)]
        header = bytes([0x90 + count]) if count <= 15 else b"\xdc" + count.to_bytes(2, "big")
        packed = header + b"".join(b"\xc4\x20" + k for k in keys)
        sig = ident.sign(packed)
        file = (b"\x82" + b"\xa9signature" + b"\xc4\x40" + sig + b"\xa8dozizozs" + b"\xc5" +
                len(packed).to_bytes(2, "big") + packed)
        out.append({"private_keys": [k.hex() for k in keys], "file": file.hex(),
                    "public_keys": [x25519_public(k).hex() for k in keys]})
    return {"identity_private_key": ident.private.hex(), "cases": out}


def link_cases():
    # A handshake between an initiator and a destination on another node. Each side's link is
    # made from its random draws in order: X25519 private (32), Ed25519 seed (32), jitter (4).
    dest_ident = Ident(pattern(64, 53, 17))
    dh = dest_hash(name_hash("fenra", ["link"]), dest_ident)
    init_x, init_seed = pattern(32, 59, 1), pattern(32, 61, 2)
    resp_x, resp_seed = pattern(32, 67, 3), pattern(32, 71, 4)
    init_x_pub = x25519_public(init_x)
    init_ed_pub = bytes(nacl.signing.SigningKey(init_seed).verify_key)
    resp_x_pub = x25519_public(resp_x)
    signalling = bytes([0x20 | ((500 >> 16) & 0x1F), (500 >> 8) & 0xFF, 500 & 0xFF])
    request = bytes([0x02, 0]) + dh + b"\x00" + init_x_pub + init_ed_pub + signalling
    hashable = bytes([request[0] & 0x0F]) + request[2:]
    link_id = sha256(hashable[:82])[:16]
    shared = x25519(resp_x, init_x_pub)
    assert shared == x25519(init_x, resp_x_pub)
    link_key = HKDF(hashes.SHA256(), 64, link_id, None).derive(shared)
    signed = link_id + resp_x_pub + dest_ident.ed_pub + signalling
    proof = bytes([0x0F, 0]) + link_id + b"\xff" + dest_ident.sign(signed) + resp_x_pub + signalling
    iv = pattern(16, 73, 5)
    import struct
    rtt_plain = b"\xcb" + struct.pack(">d", 0.25)
    rtt = bytes([0x0C, 0]) + link_id + b"\xfe" + token(link_key, iv, rtt_plain)
    close = bytes([0x0C, 0]) + link_id + b"\xfc" + token(link_key, iv, link_id)
    payload = pattern(20, 79, 6)
    data = bytes([0x2C, 0]) + link_id + b"\x09" + token(link_key, iv, payload)
    packet_hash = sha256(pattern(40, 83, 7))
    # A data proof on the link is signed by the destination identity (the responder's key).
    data_proof = packet_hash + dest_ident.sign(packet_hash)
    return {"destination_private_key": dest_ident.private.hex(), "destination_hash": dh.hex(),
            "initiator_random": (init_x + init_seed + b"\x00\x00\x01\x00").hex(),
            "responder_random": (resp_x + resp_seed + b"\xff\xff\xff\xff").hex(),
            "request": request.hex(), "link_id": link_id.hex(), "link_key": link_key.hex(),
            "proof": proof.hex(), "iv": iv.hex(), "rtt_seconds": 0.25, "rtt": rtt.hex(),
            "close": close.hex(), "payload": payload.hex(), "data_context": 9, "data": data.hex(),
            "packet_hash": packet_hash.hex(), "data_proof": data_proof.hex()}


# The interface-access salt shared by every node of a network.
# The interface-access salt our nodes share: the SHA-256 of a label of this stack.
IFAC_SALT = sha256(b"bravindle interface access salt")


def ifac_key(name, passphrase):
    origin = (sha256(name) if name is not None else b"") + \
        (sha256(passphrase) if passphrase is not None else b"")
    return hkdf64(sha256(origin), IFAC_SALT)


def ifac_apply(key, size, frame):
    code = nacl.signing.SigningKey(key[32:]).sign(frame).signature[-size:]
    coded = bytes([frame[0] | 0x80, frame[1]]) + code + frame[2:]
    mask = HKDF(hashes.SHA256(), len(coded), key, None).derive(code)
    out = bytearray(coded)
    out[0] = (out[0] ^ mask[0]) | 0x80
    out[1] ^= mask[1]
    for i in range(size + 2, len(out)):
        out[i] ^= mask[i]
    return bytes(out)


def ifac_cases():
    dest = bytes.fromhex("00112233445566778899aabbccddeeff")
    data = bytes([0x00, 0x00]) + dest + b"\x00" + pattern(24, 9, 4)
    out = []
    for name, passphrase, size, frame in [(b"fenra-mesh", b"correct horse", 8, data),
                                          (b"fenra-mesh", b"correct horse", 8, b"\x00\x07"),
                                          (b"fenra-mesh", None, 16, data),
                                          (None, b"only a passphrase", 1, data),
                                          (None, None, 64, data)]:
        key = ifac_key(name, passphrase)
        out.append({"network_name": None if name is None else name.decode(),
                    "passphrase": None if passphrase is None else passphrase.decode(),
                    "size": size, "key": key.hex(), "frame": frame.hex(),
                    "coded": ifac_apply(key, size, frame).hex()})
    return out


def packet_hash_cases():
    # The hash covers flags & 0x0F and the bytes after hops (and after the transport id with
    # Header2), so a relayed copy keeps the hash of the original.
    dest = bytes.fromhex("00112233445566778899aabbccddeeff")
    tid = bytes.fromhex("f0e1d2c3b4a5968778695a4b3c2d1e0f")
    payload = pattern(20, 11, 5)
    rows = []
    for frame in [bytes([0x00, 0x00]) + dest + b"\x00" + payload,
                  bytes([0x50, 0x03]) + tid + dest + b"\x00" + payload,
                  bytes([0x08, 0x00]) + dest + b"\x00" + payload,
                  bytes([0x0C, 0x02]) + dest + b"\x00" + payload]:
        hashable = bytes([frame[0] & 0x0F]) + (frame[18:] if frame[0] & 0x40 else frame[2:])
        rows.append({"frame": frame.hex(), "packet_hash": sha256(hashable).hex()})
    return rows


def tunnel_synthesize_cases():
    # Public key (64) | interface hash (32) | random (16) | Ed25519 signature over the 112.
    ident = Ident(pattern(64, 89, 21))
    interface_hash = pattern(32, 97, 3)
    out = []
    for k in range(2):
        random = pattern(16, 101, k)
        body = ident.public + interface_hash + random
        data = body + ident.sign(body)
        out.append({"random": random.hex(), "data": data.hex(),
                    "tunnel_id": sha256(data[:96]).hex()})
    return {"identity_private_key": ident.private.hex(), "interface_hash": interface_hash.hex(),
            "cases": out}


def main():
    doc = {
        "generator": "python3-cryptography, python3-nacl, hashlib; layouts written by hand",
        "tokens": token_cases(),
        "identities": identity_cases(),
        "destinations": destination_cases(),
        "announces": announce_cases(),
        "dozizoz_files": dozizoz_file_cases(),
        "link": link_cases(),
    }
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "mesh.json").write_text(json.dumps(doc, indent=1) + "\n")
    transport = {
        "generator": "python3-cryptography, python3-nacl, hashlib; layouts written by hand",
        "ifac": ifac_cases(),
        "packet_hashes": packet_hash_cases(),
        "tunnel_synthesize": tunnel_synthesize_cases(),
        "control_destinations": {
            "path_request": dest_hash(name_hash("rnstransport", ["path", "request"]), None).hex(),
            "tunnel_synthesize": dest_hash(name_hash("rnstransport", ["tunnel", "synthesize"]),
                                           None).hex()},
    }
    (OUT / "transport.json").write_text(json.dumps(transport, indent=1) + "\n")


if __name__ == "__main__":
    main()
