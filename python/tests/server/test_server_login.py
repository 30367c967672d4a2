"""A person signs in to a real node with a password over HTTP: POST /v1/auth/login on the read
API of `fenra-server --home <tmp>` answers a session token for the right password and the
uniform refusal for a wrong one, an unknown name and a deactivated account; a sign-in in
flight when the node is told to stop is answered, and what it wrote is there after a restart."""

import base64
import hashlib
import http.client
import json
import os
import signal
import sqlite3
import threading
import time

import pytest

from waits import wait_until


def verifier(password, salt=None):
    """The stored password form, computed independently: base64(salt32 || PBKDF2-SHA256)."""
    salt = salt or os.urandom(32)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 100000, 32)
    return base64.b64encode(salt + key).decode()


def post_login(node, body):
    status, data = node.call_json("POST", "/v1/auth/login", body)
    return status, data


def provision(node, rows):
    """The first boot lays out the node's store; the accounts are then written beside it."""
    node.start()
    node.stop()
    db = sqlite3.connect(node.home / "data" / "fenra_engine.db")
    for wa_id, name, role, password_hash, active in rows:
        db.execute("INSERT INTO fenralens_wa_cert (wa_id, name, role, pubkey, jwt_kid, password_hash,"
                   " scopes, created, active) VALUES (?, ?, ?, 'pk', ?, ?, '[]',"
                   " '2026-01-01T00:00:00.000000Z', ?)",
                   (wa_id, name, role, "kid-" + wa_id, password_hash, active))
    db.commit()
    db.close()


def test_password_sign_in_over_http(server_nodes):
    node = server_nodes("a", start=False)
    home = node.home
    rows = [("wa-ada", "Ada Lovelace", "root", verifier("correct horse"), 1),
            ("wa-bob", "Bob", "observer", verifier("battery staple"), 0)]
    provision(node, rows)

    node.start()
    try:
        status, body = post_login(node, {"username": "Ada Lovelace", "password": "correct horse"})
        assert status == 200, body
        assert body["token_type"] == "Bearer" and body["user_id"] == "wa-ada"
        assert body["access_token"].startswith("sess:wa-ada:") and body["expires_in"] == 86400
        assert post_login(node, {"username": "wa-ada", "password": "correct horse"})[0] == 200

        refusals = [
            ({"username": "wa-ada", "password": "wrong"}, 401, "auth.login.invalid_credentials"),
            ({"username": "nobody", "password": "x"}, 401, "auth.login.invalid_credentials"),
            # An inactive account is told only to a caller who knows its password.
            ({"username": "wa-bob", "password": "wrong"}, 401, "auth.login.invalid_credentials"),
            ({"username": "wa-bob", "password": "battery staple"}, 403, "auth.login.account_inactive"),
        ]
        for request_body, want_status, reason in refusals:
            status, body = post_login(node, request_body)
            assert (status, body["reason_id"]) == (want_status, reason), request_body
        status, _ = post_login(node, {"username": "wa-ada"})
        assert status == 400
    finally:
        node.stop()
    logs = "".join(p.read_text() for p in (home / "logs").glob("fenra-server.log.2*"))
    for secret in ("correct horse", "battery staple", rows[0][3]):
        assert secret not in logs


@pytest.mark.alone  # a load measurement: the machine to itself
def test_a_burst_of_sign_ins_leaves_health_answering(server_nodes):
    # Few I/O workers, so that password checks run on them would hold /health up for a
    # noticeable time: 40 callers keep a 100000-round check each in flight.
    node = server_nodes("a", start=False)
    node.env.update(FENRA_RUNTIME_WORKERS="4", FENRA_RUNTIME_MAX_BLOCKING_THREADS="16")
    provision(node, [("wa-ada", "Ada Lovelace", "root", verifier("correct horse"), 1)])
    node.start()
    try:
        body = json.dumps({"username": "wa-ada", "password": "wrong"})
        until = time.monotonic() + 3.0
        statuses, lock = [], threading.Lock()

        def sign_in_repeatedly():
            conn = http.client.HTTPConnection("127.0.0.1", node.api_port, timeout=30)
            while time.monotonic() < until:
                conn.request("POST", "/v1/auth/login", body, {"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                with lock:
                    statuses.append(resp.status)
            conn.close()

        callers = [threading.Thread(target=sign_in_repeatedly) for _ in range(40)]
        for t in callers:
            t.start()
        time.sleep(0.5)  # every caller has a check in flight
        waits = []
        while time.monotonic() < until - 0.3:
            started = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", node.api_port, timeout=10)
            conn.request("GET", "/health")
            resp = conn.getresponse()
            assert resp.status == 200 and json.loads(resp.read())["status"] == "ok"
            conn.close()
            waits.append(time.monotonic() - started)
            time.sleep(0.1)
        for t in callers:
            t.join()
    finally:
        node.stop()
    # The first wrong passwords are checked; the throttle then answers the rest of the burst
    # 429 without a check (one check of the account at a time, then its closure).
    assert len(statuses) >= 40 and 401 in statuses and set(statuses) <= {401, 429}, statuses
    assert len(waits) >= 5 and max(waits) < 0.25, waits


def server_side_queues(port):
    """The bytes waiting unread in each established connection the server on 127.0.0.1:port
    accepted, as the kernel lists them."""
    queues = []
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if local_port == port and fields[3] == "01":  # ESTABLISHED
                queues.append(int(fields[4].split(":")[1], 16))
    return queues


def test_sign_ins_in_flight_at_sigterm_are_answered_and_kept(server_nodes):
    # One blocking thread makes the password checks queue: SIGTERM comes while most of them
    # wait. Each accepted sign-in is answered, and its last-login write survives the stop.
    node = server_nodes("a", start=False)
    node.env.update(FENRA_RUNTIME_MAX_BLOCKING_THREADS="1")
    names = ["wa-%02d" % i for i in range(24)]
    provision(node, [(n, n, "observer", verifier("pw-" + n), 1) for n in names])
    node.start()
    answers, requested, lock = {}, [], threading.Lock()
    sent = threading.Barrier(len(names) + 1)

    def sign_in(name):
        conn = http.client.HTTPConnection("127.0.0.1", node.api_port, timeout=60)
        conn.connect()
        sent.wait()
        conn.request("POST", "/v1/auth/login", json.dumps({"username": name, "password": "pw-" + name}),
                     {"Content-Type": "application/json"})
        with lock:
            requested.append(name)
        try:
            resp = conn.getresponse()
            got = (resp.status, json.loads(resp.read()))
        except (OSError, http.client.HTTPException) as e:
            got = ("lost", repr(e))
        with lock:
            answers[name] = got
        conn.close()

    callers = [threading.Thread(target=sign_in, args=(n,)) for n in names]
    for t in callers:
        t.start()
    sent.wait()

    # SIGTERM once every request is sent and the node has read them all (no connection it
    # accepted holds unread bytes): most of them then wait for the one blocking thread.
    def all_read():
        with lock:
            if len(requested) < len(names):
                return False
        return not any(server_side_queues(node.api_port))

    wait_until(all_read, 30,
               lambda: "every request read: %s" % server_side_queues(node.api_port))
    node.proc.send_signal(signal.SIGTERM)
    for t in callers:
        t.join()
    code = node.stop()
    assert code in (-signal.SIGTERM, 143)
    assert {n: a[0] for n, a in answers.items()} == {n: 200 for n in names}, answers
    assert all(answers[n][1]["user_id"] == n for n in names)

    node.start()
    node.stop()
    db = sqlite3.connect(node.home / "data" / "fenra_engine.db")
    stamped = dict(db.execute("SELECT wa_id, last_login FROM fenralens_wa_cert").fetchall())
    db.close()
    assert all(stamped[n] for n in names), stamped
