"""The HTTPS listener's peer checks, against peers made here: bearer tokens minted by PyJWT with
a federation key's own Ed25519 key, and client certificates made by `cryptography`. The edge runs
on 127.0.0.1 with its development pair; the federation keys it checks against are rows of its
own directory."""

import base64
import datetime
import http.client
import socket
import sqlite3
import ssl
import time
from concurrent.futures import ThreadPoolExecutor

import jwt
import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID

import fenra_edge as fe
import fenra_persist as p
from ports import free_port
from test_edge_https import minted
from waits import wait_until

T0 = "2026-01-01T00:00:00+00:00"
RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


@pytest.fixture
def peers(tmp_path, data_dir, seeds):
    """An engine whose directory holds the federation keys fk-a and fk-b, and their private keys."""
    ed, pq = seeds
    db = tmp_path / "node.db"
    engine = p.Engine("sqlite:///" + str(db), "node-signer", local_key_id="node",
                      local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    keys = {"fk-a": ed25519.Ed25519PrivateKey.generate(),
            "fk-b": ed25519.Ed25519PrivateKey.generate()}
    conn = sqlite3.connect(db)
    for key_id, key in keys.items():
        public = base64.b64encode(key.public_key().public_bytes(*RAW)).decode()
        conn.execute(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type,"
            " identity_ref, valid_from, registration_envelope, original_content_hash,"
            " scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash,"
            " admitted_at) VALUES (?, ?, 'hybrid', 'node', 'ref', ?, '{}', X'00ff', ?, ?, ?, ?, ?)",
            (key_id, public, T0, "sig-" + key_id, key_id, T0, "h-" + key_id, T0))
    conn.commit()
    conn.close()
    yield engine, keys
    engine.close_blocking()


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    return tmp


def start(engine, private_tmp, **https):
    port = free_port()
    built = fe.init_edge_runtime(engine, "/nonexistent/identity", disable_reticulum=True,
                                 https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True,
                                 **https)
    (cert, _key), = minted(private_tmp).values()
    return built, port, cert


def post(port, cafile, headers=None, client_cert=None):
    """(status, body) of one POST /edge/inbound, or the ssl.SSLError of a refused handshake. The
    listener comes up on the edge's run loop: refused connections are retried until it accepts."""
    context = ssl.create_default_context(cafile=str(cafile))
    if client_cert is not None:
        context.load_cert_chain(*client_cert)

    def attempt():
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
        try:
            conn.request("POST", "/edge/inbound", body=b"envelope", headers=headers or {})
            res = conn.getresponse()
            return res.status, res.read().decode()
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError) as error:
            return error
        finally:
            conn.close()

    return wait_until(attempt, 15.0, "the HTTPS listener on port %d" % port,
                      ignoring=ConnectionRefusedError)


def bearer(key, kid, iss=None, exp_in=300, algorithm="EdDSA", **claims):
    now = int(time.time())
    body = {"iss": kid if iss is None else iss, "sub": "edge", "iat": now, "exp": now + exp_in}
    body.update(claims)
    return "Bearer " + jwt.encode(body, key, algorithm=algorithm, headers={"kid": kid})


def test_bearer_tokens_admit_only_the_directory_key_signing_for_its_own_kid(peers, private_tmp):
    engine, keys = peers
    a, b = keys["fk-a"], keys["fk-b"]
    cases = [
        # (what, Authorization header or None, status, body or its start)
        ("no header", None, 401, "missing Authorization header"),
        ("lower-case scheme", bearer(a, "fk-a").replace("Bearer", "bearer"), 401,
         "Authorization header missing Bearer scheme"),
        ("signed by its kid", bearer(a, "fk-a"), 202, ""),
        ("expired 59 s ago", bearer(a, "fk-a", exp_in=-59), 202, ""),
        ("expired 61 s ago", bearer(a, "fk-a", exp_in=-61), 401, "jwt decode: "),
        ("HMAC signed", bearer("shared secret", "fk-a", algorithm="HS256"), 401, "jwt decode: "),
        ("signed by another key", bearer(b, "fk-a"), 401, "jwt decode: "),
        ("iss is not the kid", bearer(a, "fk-a", iss="fk-b"), 401,
         "jwt iss=fk-b does not match kid=fk-a"),
        ("kid not in the directory", bearer(a, "fk-nobody"), 401,
         "federation_keys row missing for kid=fk-nobody"),
        ("any audience when none is asked", bearer(b, "fk-b", aud="elsewhere"), 202, ""),
        ("an audience list", bearer(a, "fk-a", aud=["x"]), 401, "jwt decode: "),
    ]
    built, port, cafile = start(engine, private_tmp, https_bearer_secret=b"unused text")
    try:
        got = {what: post(port, cafile, None if header is None else {"Authorization": header})
               for what, header, _, _ in cases}
    finally:
        built.close()
    for what, _, status, body in cases:
        assert got[what][0] == status, (what, got[what])
        if status == 202:
            assert got[what][1] == "", what
        else:
            assert got[what][1].startswith(body), (what, got[what])


def certificate(key, names, signer=None):
    """A self-signed certificate (PEM, key PEM) whose subject is the (oid, value, ASN.1 type) list."""
    subject = x509.Name([x509.NameAttribute(oid, value, _type=kind) for oid, value, kind in names])
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(minutes=5))
               .not_valid_after(now + datetime.timedelta(days=1)))
    signer = signer or key
    digest = None if isinstance(signer, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    cert = builder.sign(signer, digest)
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    return cert.public_bytes(serialization.Encoding.PEM), key_pem


UTF8, PRINTABLE = _ASN1Type.UTF8String, _ASN1Type.PrintableString
CN, EMAIL = NameOID.COMMON_NAME, NameOID.EMAIL_ADDRESS


def test_mutual_tls_admits_a_certificate_whose_key_the_directory_holds_for_its_name(
        peers, private_tmp, tmp_path, capfd):
    engine, keys = peers
    a = keys["fk-a"]
    p256 = ec.generate_private_key(ec.SECP256R1())
    cases = [
        # (what, key, subject, admitted)
        ("own key under its CN", a, [(CN, "fk-a", UTF8)], True),
        ("emailAddress when no UTF8String CN", a,
         [(CN, "fk-printable", PRINTABLE), (EMAIL, "fk-a", UTF8)], True),
        ("another key under fk-a", keys["fk-b"], [(CN, "fk-a", UTF8)], False),
        ("a P-256 key", p256, [(CN, "fk-a", UTF8)], False),
        ("only a PrintableString CN", a, [(CN, "fk-a", PRINTABLE)], False),
        ("no certificate", None, None, False),
    ]
    built, port, cafile = start(engine, private_tmp, https_mtls_required=True,
                                https_bearer_secret=b"bearer is not asked under mTLS")
    got = {}
    try:
        for i, (what, key, names, _) in enumerate(cases):
            chain = None
            if key is not None:
                cert_pem, key_pem = certificate(key, names)
                chain = (tmp_path / f"c{i}.pem", tmp_path / f"k{i}.pem")
                chain[0].write_bytes(cert_pem)
                chain[1].write_bytes(key_pem)
            got[what] = post(port, cafile, client_cert=chain)
    finally:
        built.close()
    for what, _, _, admitted in cases:
        if admitted:
            assert got[what] == (202, ""), what
        else:  # the handshake fails: no HTTP answer at all
            assert isinstance(got[what], OSError), (what, got[what])
    log = capfd.readouterr().err
    assert ("federation cn parse: client cert SPKI algorithm 1.2.840.10045.2.1 is not Ed25519 "
            "(1.3.101.112)") in log
    assert "client cert CN=fk-a: SPKI does not match federation_keys.pubkey_ed25519_base64" in log
    assert "federation cn parse: no CN RDN in subject" in log
    # The listener outlived its refusals and is closed now.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


def test_concurrent_handshakes_each_get_their_own_verdict(peers, private_tmp, tmp_path):
    engine, keys = peers
    chains = []
    for i, key_id in enumerate(["fk-a", "fk-b"]):
        for j, signer in enumerate(["fk-a", "fk-b"]):  # own key, or the other's under this name
            cert_pem, key_pem = certificate(keys[signer], [(CN, key_id, UTF8)])
            chain = (tmp_path / f"c{i}{j}.pem", tmp_path / f"k{i}{j}.pem")
            chain[0].write_bytes(cert_pem)
            chain[1].write_bytes(key_pem)
            chains.append((chain, key_id == signer))
    built, port, cafile = start(engine, private_tmp, https_mtls_required=True)
    try:
        post(port, cafile, client_cert=chains[0][0])  # the listener is up
        wanted = [chains[n % len(chains)] for n in range(10)]
        with ThreadPoolExecutor(max_workers=10) as pool:
            got = list(pool.map(lambda c: post(port, cafile, client_cert=c[0]), wanted))
    finally:
        built.close()
    for (chain, admitted), answer in zip(wanted, got):
        if admitted:
            assert answer == (202, ""), chain
        else:
            assert isinstance(answer, OSError), (chain, answer)
