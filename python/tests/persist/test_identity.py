"""The node's identity arguments, its seed files and the bootstrap lock."""

import os

import pytest

import fenra_persist as p

PAIR = "identity_dir and keystore_alias must both be provided or both omitted"
AMBIGUOUS = ("identity_dir + keystore_alias resolve the node's own identity; local_key_id / "
             "local_key_path supply a different one. Passing both is ambiguous \u2014 a node has "
             "ONE identity. Use the keystore pair in production and the local_* pair in tests.")
LOCAL_PAIR = "local_key_id and local_key_path must both be provided or both omitted"
PQC_ALONE = "local_pqc_key_* requires local_key_id + local_key_path"

ARGUMENT_CASES = [
    ({"keystore_alias": "a"}, PAIR),
    ({"identity_dir": "/x", "local_key_id": "n", "local_key_path": "/p"}, PAIR),
    ({"identity_dir": "/x", "keystore_alias": "a", "local_key_path": "/p"}, AMBIGUOUS),
    ({"identity_dir": "/x", "keystore_alias": "a", "local_key_id": "n"}, AMBIGUOUS),
    ({"local_key_id": "n"}, LOCAL_PAIR),
    ({"local_key_path": "/p", "local_pqc_key_id": "q"}, LOCAL_PAIR),
    ({"local_pqc_key_id": "q"}, PQC_ALONE),
    ({"local_pqc_key_path": "/q"}, PQC_ALONE),
]


@pytest.mark.parametrize("kwargs,text", ARGUMENT_CASES)
def test_identity_argument_refusals(data_dir, kwargs, text):
    with pytest.raises(ValueError) as info:
        p.Engine("sqlite::memory:", "k", **kwargs)
    assert str(info.value) == text
    # The slot stays free: a correct construction follows.
    assert p.Engine("sqlite::memory:", "k").self_key_id() is None


def write(path, size):
    path.write_bytes(os.urandom(size))
    return str(path)


def test_seed_file_faults(data_dir, tmp_path):
    good = write(tmp_path / "good.seed", 32)
    cases = [
        # (local_key_path, pqc pair, exception, text or prefix)
        (str(tmp_path / "absent.seed"), None, RuntimeError,
         f"seed read ({tmp_path / 'absent.seed'}): "),
        (write(tmp_path / "short.seed", 31), None, ValueError,
         f"seed wrong length: got 31 bytes from {tmp_path / 'short.seed'}, expected 32"),
        (good, ("q", None), ValueError,
         "pqc_key_id and pqc_key_path must both be provided or both omitted"),
        (good, ("q", str(tmp_path / "absent-pqc.seed")), RuntimeError,
         f"ML-DSA-65 local seed load ({tmp_path / 'absent-pqc.seed'}): "),
    ]
    for key_path, pqc, exc, text in cases:
        kwargs = {}
        if pqc:
            kwargs["local_pqc_key_id"] = pqc[0]
            if pqc[1]:
                kwargs["local_pqc_key_path"] = pqc[1]
        with pytest.raises(exc) as info:
            p.Engine("sqlite::memory:", "k", local_key_id="n", local_key_path=key_path, **kwargs)
        assert str(info.value).startswith(text), (key_path, str(info.value))
    assert p.Engine("sqlite::memory:", "k", local_key_id="n", local_key_path=good).self_key_id() \
        is None


def test_sealed_identity(data_dir, tmp_path):
    ident = tmp_path / "identity"
    pqc_seed = ident / "ml_dsa_65.seed"
    args = dict(identity_dir=str(ident), keystore_alias="node")

    # Never provisioned, and not asked to mint: refused, nothing written.
    with pytest.raises(RuntimeError) as info:
        p.Engine("sqlite::memory:", "k", **args)
    assert str(info.value).startswith(
        f"could not open sealed Ed25519 identity \"node\" under {ident}: ")
    assert "pass create_identity_if_missing=True" in str(info.value)
    assert not pqc_seed.exists()

    # Minting makes both halves; the post-quantum seed is a private 32-byte file.
    p.Engine("sqlite::memory:", "k", create_identity_if_missing=True, **args).close_blocking()
    assert pqc_seed.stat().st_size == 32
    assert pqc_seed.stat().st_mode & 0o777 == 0o600
    minted = pqc_seed.read_bytes()
    # The classical seed is sealed: no file of the directory holds it in the clear.
    assert not (ident / "ed25519.seed").exists()

    # Opened again without minting: the same identity, nothing replaced.
    p.Engine("sqlite::memory:", "k", **args).close_blocking()
    assert pqc_seed.read_bytes() == minted

    # A classical half without its post-quantum half.
    pqc_seed.unlink()
    with pytest.raises(RuntimeError) as info:
        p.Engine("sqlite::memory:", "k", **args)
    assert str(info.value).startswith(f"no ML-DSA-65 seed at {pqc_seed} \u2014 ")

    # A present but unusable seed is never replaced, even when minting is allowed.
    pqc_seed.write_bytes(b"\x01" * 31)
    with pytest.raises(RuntimeError) as info:
        p.Engine("sqlite::memory:", "k", create_identity_if_missing=True, **args)
    assert str(info.value) == (f"ML-DSA-65 seed at {pqc_seed} is present but unusable: "
                               "Invalid key: ML-DSA-65 seed must be 32 bytes, got 31")
    assert pqc_seed.read_bytes() == b"\x01" * 31


def test_bootstrap_lock_directory_is_created(tmp_path, monkeypatch):
    data = tmp_path / "a" / "b"
    monkeypatch.setenv("FENRA_DATA_DIR", str(data))
    p.Engine("sqlite::memory:", "k")
    lock = data / ".persist-bootstrap.lock"
    assert lock.exists()
    assert lock.stat().st_size == 0
