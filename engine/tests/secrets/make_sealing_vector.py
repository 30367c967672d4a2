#!/usr/bin/python3
"""Prints the sealed-secret vector sealing_test.cpp checks, computed with python3-cryptography:
master key 00..1f, salt 20..3f, nonce 40..4b, plaintext "sk-live-4f9a1c2e"."""
import base64
import hashlib
import hmac

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

master, salt, nonce = bytes(range(32)), bytes(range(32, 64)), bytes(range(64, 76))
plaintext = b"sk-live-4f9a1c2e"
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=600000).derive(master)
sealed = AESGCM(key).encrypt(nonce, plaintext, None)
print("derived key ", key.hex())
print("sealed      ", sealed.hex())
print("content hmac", hmac.new(master, plaintext, hashlib.sha256).hexdigest())
print("direct form ", base64.b64encode(salt + nonce + sealed).decode())
