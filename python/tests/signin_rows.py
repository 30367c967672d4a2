"""Accounts written straight into a stopped node's store, and the password form the node
checks (computed independently with hashlib), for the real-server sign-in tests."""

import base64
import hashlib
import json
import os
import sqlite3


def verifier(password, salt=None):
    """base64(salt32 || PBKDF2-HMAC-SHA256(password, salt, 100000, 32))."""
    salt = salt or os.urandom(32)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 100000, 32)
    return base64.b64encode(salt + key).decode()


def add_accounts(node, rows):
    """Lays out the node's store with one boot if it has none, then writes `rows`: dicts with
    wa_id, name, role and optionally password, active, oauth_provider, oauth_external_id,
    email (pre-provisioned for OAuth), created. The node is left stopped."""
    db_path = node.home / "data" / "fenra_engine.db"
    if not db_path.exists():
        node.start()
    node.stop()
    db = sqlite3.connect(db_path)
    for row in rows:
        links = json.dumps({"email": row["email"]}) if "email" in row else None
        db.execute(
            "INSERT INTO fenralens_wa_cert (wa_id, name, role, pubkey, jwt_kid, password_hash,"
            " oauth_provider, oauth_external_id, oauth_links, scopes, created, active)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?)",
            (row["wa_id"], row["name"], row["role"], "pk-" + row["wa_id"], "kid-" + row["wa_id"],
             verifier(row["password"]) if "password" in row else None,
             row.get("oauth_provider"), row.get("oauth_external_id"), links,
             row.get("created", "2026-01-01T00:00:00.000000Z"), int(row.get("active", True))))
    db.commit()
    db.close()


def sign_in(node, username, password):
    status, body = node.call_json("POST", "/v1/auth/login",
                                  {"username": username, "password": password})
    assert status == 200, body
    return body["access_token"]


def bearer(token):
    return {"Authorization": "Bearer " + token}
