"""init_edge_runtime's HTTPS transport: with Reticulum disabled and an HTTPS listen address the
construction gets past the transport, minting the development pair when asked for: an Ed25519
self-signed certificate for the listen IP (localhost for an unspecified address) and its key,
readable by the owner only, in a fresh temporary directory of its own."""

import os
import re
import stat

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

import fenra_edge as fe
import fenra_persist as p

PAST_TRANSPORT = "Edge::build: the edge handle over its transports is not part of this build"


@pytest.fixture
def engine(data_dir, tmp_path, seeds):
    ed, pq = seeds
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer", local_key_id="node",
                 local_key_path=ed, local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    yield e
    e.close_blocking()


def minted(tmp):
    """The development pairs under `tmp`: {key id: (cert path, key path)}."""
    pairs = {}
    for folder in sorted(tmp.glob("fenra-dev-cert-*")):
        for cert in folder.glob("dev-self-signed-*-cert.pem"):
            key_id = cert.name[len("dev-self-signed-"):-len("-cert.pem")]
            pairs[key_id] = (cert, folder / f"dev-self-signed-{key_id}-key.pem")
    return pairs


@pytest.mark.parametrize("listen, name", [
    ("127.0.0.1:0", x509.IPAddress(__import__("ipaddress").ip_address("127.0.0.1"))),
    ("0.0.0.0:0", x509.DNSName("localhost")),
    ("[::]:0", x509.DNSName("localhost")),
])
def test_the_development_pair_is_minted_for_the_listen_address(engine, tmp_path, monkeypatch,
                                                               listen, name):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    with pytest.raises(RuntimeError, match=re.escape(PAST_TRANSPORT)):
        fe.init_edge_runtime(engine, "/nonexistent/identity", disable_reticulum=True,
                             https_listen_addr=listen, https_dev_self_signed=True,
                             https_bearer_secret=b"any text", https_mtls_required=True)
    pairs = minted(tmp)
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
        engine, tmp_path, monkeypatch):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    # The listener reads its files when it starts, not at construction.
    with pytest.raises(RuntimeError, match=re.escape(PAST_TRANSPORT)):
        fe.init_edge_runtime(engine, "/nonexistent/identity", disable_reticulum=True,
                             https_listen_addr="127.0.0.1:0",
                             https_tls_cert_path=str(tmp_path / "c.pem"),
                             https_tls_key_path=str(tmp_path / "k.pem"))
    assert minted(tmp) == {}
    for _ in range(2):
        with pytest.raises(RuntimeError, match=re.escape(PAST_TRANSPORT)):
            fe.init_edge_runtime(engine, "/nonexistent/identity", disable_reticulum=True,
                                 https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
    assert len(list(tmp.glob("fenra-dev-cert-*"))) == 2
