# /usr/bin/python3 announce_attestation_gen.py > announce_attestation.json
# Builds the announce attestation vectors with python3-nacl as the independent Ed25519.
import json, struct, hashlib
from nacl.signing import SigningKey

def u64(n): return struct.pack(">Q", n)

fed = SigningKey(bytes(range(1, 33)))
transport_ed = SigningKey(bytes(range(101, 133))).verify_key.encode()
transport_x = bytes(range(200, 232))
cases = []
for key_id, epoch in (("node-7-ab3xq2m4kd", 5), ("", 0), ("k" * 162, 2**64 - 1)):
    signing_input = (b"fenra-edge/announce-attestation/v2" + u64(32) + transport_ed + u64(32) +
                     transport_x + u64(len(key_id)) + key_id.encode() + u64(epoch))
    sig = fed.sign(signing_input).signature
    commitment = hashlib.sha256(b"manifest").digest()
    body = bytes([len(key_id)]) + key_id.encode() + fed.verify_key.encode() + u64(epoch) + sig
    cases.append({"key_id": key_id, "epoch": str(epoch), "signing_input": signing_input.hex(),
                  "signature": sig.hex(), "v1": (b"\x01" + body).hex(),
                  "v2": (b"\x02" + body + commitment).hex(), "commitment": commitment.hex()})
print(json.dumps({"federation_seed": bytes(range(1, 33)).hex(),
                  "federation_pubkey": fed.verify_key.encode().hex(),
                  "transport_public_key": (transport_x + transport_ed).hex(),
                  "cases": cases}, indent=1))
