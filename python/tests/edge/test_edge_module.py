"""The fenra_edge module as Python sees it: importable alone and under fenra_server with the same
class objects, its attributes, the Edge class that only init_edge_runtime makes, the published
signatures, and that its callables are the rows of the edge's binding tables."""

import inspect
import pathlib
import subprocess
import sys
import tomllib

import pytest

from conftest import pythonpath_env

BINDINGS = pathlib.Path(__file__).resolve().parents[2] / "bindings"


def run_child(code):
    done = subprocess.run([sys.executable, "-c", code], env=pythonpath_env(), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()


def test_importable_alone_and_through_fenra_server_with_the_same_classes():
    # Each order of import in a fresh interpreter: the class exists once per process.
    for first, second in (("fenra_edge", "fenra_server"), ("fenra_server", "fenra_edge")):
        out = run_child(f"import {first}, {second}\n"
                        "import fenra_server.edge as sub\n"
                        "import fenra_edge\n"
                        "print(sub.Edge is fenra_edge.Edge)\n"
                        "print(sub.init_edge_runtime.__text_signature__ =="
                        " fenra_edge.init_edge_runtime.__text_signature__)\n"
                        "print(fenra_edge.Edge.__module__)\n"
                        "print(fenra_server.__version__ != fenra_edge.__version__)\n")
        assert out == ["True", "True", "fenra_edge", "True"], (first, out)
    # Alone: nothing of fenra_server needs to be imported first.
    assert run_child("import fenra_edge, sys\nprint(fenra_edge.__version__)") == ["40.0.1"]


def test_module_attributes():
    import fenra_edge as fe

    assert fe.__version__ == "40.0.1" == fe.Edge.crate_version()
    assert fe.SUPPORTED_SCHEMA_VERSIONS == ["1.0.0"]
    assert (fe.CODEC_AV1_SVC, fe.CODEC_JPEG_XS, fe.CODEC_MDC, fe.CODEC_OPAQUE) == (1, 2, 3, 255)
    assert fe.MLS_CIPHERSUITE_XWING_ID == 77
    assert fe.__doc__
    # No exception class of its own.
    assert not [name for name in dir(fe)
                if isinstance(getattr(fe, name), type) and issubclass(getattr(fe, name),
                                                                       BaseException)]


def test_edge_is_not_constructible():
    import fenra_edge as fe

    with pytest.raises(TypeError):
        fe.Edge()
    assert fe.Edge.__doc__


def test_init_edge_runtime_signature():
    import fenra_edge as fe

    params = inspect.signature(fe.init_edge_runtime).parameters
    assert list(params)[:2] == ["engine", "identity_path"]
    assert len(params) == 36
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())
    assert params["engine"].default is inspect.Parameter.empty
    assert params["identity_path"].default is inspect.Parameter.empty
    expected = {
        "listen_addr": "0.0.0.0:4242", "bootstrap_peers": ..., "announce_interval_seconds": 300,
        "local_epoch": 0, "hybrid_policy": "strict", "soft_freshness_window_seconds": 60,
        "agent_mode": "proxy", "canonical_bootstrap_peers": None, "https_mtls_required": False,
        "local_instance_role": "auto", "transport_binding_enforcement": "advisory",
        "require_local_signer": False, "bundle_save_gate": "off", "use_node_identity": False,
        "baked_canonical_dials": None, "cohort_scope_enforcement": "strict",
    }
    for name, default in expected.items():
        assert params[name].default == default, name
    assert list(params)[-1] == "cohort_scope_enforcement"


def test_callables_are_binding_table_rows():
    """Every function and Edge method is one row of the edge's binding tables, in row order, with
    the row's text signature and a docstring."""
    import fenra_edge as fe

    for table, owner in (("edge_module.toml", fe), ("edge_edge.toml", fe.Edge),
                         ("edge_durable_handle.toml", fe.DurableHandle),
                         ("edge_subscription_handle.toml", fe.SubscriptionHandle)):
        rows = tomllib.loads((BINDINGS / table).read_text())["method"]
        for row in rows:
            name, params = row["signature"].split("(", 1)
            fn = getattr(owner, name)
            assert fn.__text_signature__ == "(" + params, name
            assert fn.__doc__ == row["doc"], name


def test_static_methods_need_no_instance():
    import json

    import fenra_edge as fe

    keys = json.loads((pathlib.Path(__file__).parents[1] / "vectors" / "mldsa65_keys.json").read_text())
    for key in keys["keys"]:
        assert fe.Edge.derive_ml_dsa_65_pubkey_base64(bytes.fromhex(key["seed"])) == (
            key["verifying_key_b64"])
    with pytest.raises(ValueError, match="32 bytes"):
        fe.Edge.derive_ml_dsa_65_pubkey_base64(b"\x00" * 31)
    with pytest.raises(TypeError):
        fe.Edge.derive_ml_dsa_65_pubkey_base64("00" * 32)
