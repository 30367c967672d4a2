"""init_edge_runtime's HTTPS transport: an HTTPS listen address gives the edge an HTTPS transport,
alone (Reticulum disabled) or beside the mesh one; the edge is built, its listener serves the
edge's inbound route, and close() ends it. Asked for, the development pair is minted: an Ed25519
self-signed certificate for the listen IP (localhost for an unspecified address) and its key,
readable by the owner only, in a fresh temporary directory of its own."""

import http.client
import ipaddress
import json
import os
import socket
import ssl
import stat

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

import fenra_edge as fe
import fenra_persist as p
from ports import free_port
from waits import wait_until


@pytest.fixture
def engine(data_dir, tmp_path, seeds):
    ed, pq = seeds
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer", local_key_id="node",
                 local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    yield e
    e.close_blocking()


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """TMPDIR for the process, so the minted pairs land where the test can find them."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    return tmp


def minted(tmp):
    """The development pairs under `tmp`: {key id: (cert path, key path)}."""
    pairs = {}
    for folder in sorted(tmp.glob("fenra-dev-cert-*")):
        for cert in folder.glob("dev-self-signed-*-cert.pem"):
            key_id = cert.name[len("dev-self-signed-"):-len("-cert.pem")]
            pairs[key_id] = (cert, folder / f"dev-self-signed-{key_id}-key.pem")
    return pairs


def request(port, cafile, method, path, body=None, headers=None, deadline=15.0):
    """(status, headers, body) of one request to the listener on 127.0.0.1:port, trusting only
    the certificate in `cafile`. The listener starts on the edge's run loop, so connections are
    retried until it accepts or the deadline passes."""
    context = ssl.create_default_context(cafile=str(cafile))

    def attempt():
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, dict(res.getheaders()), res.read()
        finally:
            conn.close()

    return wait_until(attempt, deadline, "the HTTPS listener on port %d accepting" % port,
                      ignoring=ConnectionRefusedError)


@pytest.mark.parametrize("listen, name", [
    ("127.0.0.1:0", x509.IPAddress(ipaddress.ip_address("127.0.0.1"))),
    ("0.0.0.0:0", x509.DNSName("localhost")),
    ("[::]:0", x509.DNSName("localhost")),
])
def test_the_development_pair_is_minted_for_the_listen_address(engine, private_tmp, listen, name):
    built = fe.init_edge_runtime(engine, "/nonexistent/identity", disable_reticulum=True,
                                 https_listen_addr=listen, https_dev_self_signed=True,
                                 https_bearer_secret=b"any text", https_mtls_required=True)
    built.close()
    pairs = minted(private_tmp)
    assert len(pairs) == 1
    key_id, (cert_path, key_path) = next(iter(pairs.items()))
    assert key_id.startswith("node-")
    cert = x509.load_pem_x509_certificate(cert_path.read_bytes())
    key = serialization.load_pem_private_key(key_path.read_bytes(), password=None)
    assert isinstance(key, ed25519.Ed25519PrivateKey)
    raw = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert cert.public_key().public_bytes(*raw) == key.public_key().public_bytes(*raw)
    cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes)  # self-signed
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert list(san) == [name]
    assert stat.S_IMODE(os.stat(key_path).st_mode) & 0o077 == 0


def test_given_certificate_paths_mint_nothing_and_two_constructions_mint_two_pairs(
        engine, tmp_path, private_tmp):
    # The listener reads its files when it starts, not at construction: missing files still
    # build an edge (its listener then fails on its own thread).
    built = fe.init_edge_runtime(engine, "/nonexistent/identity", disable_reticulum=True,
                                 https_listen_addr="127.0.0.1:0",
                                 https_tls_cert_path=str(tmp_path / "c.pem"),
                                 https_tls_key_path=str(tmp_path / "k.pem"))
    built.close()
    assert minted(private_tmp) == {}
    for _ in range(2):
        fe.init_edge_runtime(engine, "/nonexistent/identity", disable_reticulum=True,
                             https_listen_addr="127.0.0.1:0", https_dev_self_signed=True).close()
    assert len(list(private_tmp.glob("fenra-dev-cert-*"))) == 2


# What the inbound route answers, without and with a bearer secret.
ANSWERS = [
    # (bearer secret, method, path, body, headers, status, body of the answer)
    (None, "POST", "/edge/inbound", b"\x00 not an envelope", {}, 202, b""),
    (None, "GET", "/edge/inbound", None, {}, 405, b""),
    (None, "POST", "/elsewhere", b"x", {}, 404, b""),
    (b"secret", "POST", "/edge/inbound", b"x", {}, 401, None),
    (b"secret", "POST", "/edge/inbound", b"x", {"Authorization": "Bearer not-a-token"}, 401, None),
]


@pytest.mark.parametrize("secret, method, path, body, headers, status, answer", ANSWERS)
def test_an_https_only_edge_serves_its_inbound_route_and_closes(
        engine, private_tmp, secret, method, path, body, headers, status, answer):
    port = free_port()
    built = fe.init_edge_runtime(engine, "/nonexistent/identity", disable_reticulum=True,
                                 https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True,
                                 https_bearer_secret=secret)
    try:
        (cert, _key), = minted(private_tmp).values()
        got_status, got_headers, got_body = request(port, cert, method, path, body, headers)
        assert got_status == status
        if answer is not None:
            assert got_body == answer
        else:  # the refusal says why, in text
            assert got_body and got_headers["Content-Type"].startswith("text/plain")
        if status == 405:
            assert got_headers["Allow"] == "POST"
    finally:
        built.close()
    # Closed, the listener is gone: nothing accepts on its port any more.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


BUNDLE = json.dumps({"schema": "fenra.mrg.signed-object.v1", "kind": "build_attestation_bundle",
                     "key_id": "peer-a", "created_at": "2026-01-01T00:00:00Z",
                     "body": {"manifest_contribution": {"build": "b-42"}}}).encode()


def test_an_https_only_edge_has_no_peer_bundle_store(engine, private_tmp):
    built = fe.init_edge_runtime(engine, "/nonexistent/identity", disable_reticulum=True,
                                 https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
    try:
        with pytest.raises(ValueError, match="no reticulum transport on this Edge"):
            built.register_peer_build_bundle("peer-a", BUNDLE)
    finally:
        built.close()


def test_the_mesh_and_the_https_transport_run_side_by_side(engine, tmp_path, private_tmp):
    port = free_port()
    built = fe.init_edge_runtime(engine, str(tmp_path / "identity"), listen_addr="127.0.0.1:0",
                                 https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True)
    try:
        (cert, _key), = minted(private_tmp).values()
        assert request(port, cert, "POST", "/edge/inbound", b"frame")[0] == 202
        # The mesh transport is up too: its peer bundle store takes a bundle.
        assert built.register_peer_build_bundle("peer-a", BUNDLE) is None
    finally:
        built.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
