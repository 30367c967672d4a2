"""The release of the capsules that hand a shared engine part to another module: each capsule
gives its reference back when it is destroyed, under whatever name it carries by then."""

import ctypes

import pytest

import fenra_persist as p

API = ctypes.pythonapi  # calls hold the interpreter lock and raise an error left set
API.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]
API.PyCapsule_SetName.restype = ctypes.c_int
API.Py_IncRef.argtypes = [ctypes.py_object]
API.Py_DecRef.argtypes = [ctypes.c_void_p]
RENAMED = b"a consumer's own name"  # kept alive here: a capsule keeps only the pointer


def release_under_another_name(capsule):
    """Renames the capsule as a consumer module may and drops the last reference inside one
    interpreter call, so that an error its release routine leaves set is raised right here."""
    API.Py_IncRef(capsule)  # the reference dropped below
    assert API.PyCapsule_SetName(capsule, RENAMED) == 0
    address = id(capsule)
    del capsule  # the caller's reference went with its argument; ours is the last
    API.Py_DecRef(address)


@pytest.mark.parametrize("getter", ["local_signer_capsule", "blob_storage_capsule",
                                    "outbound_queue_capsule"])
def test_a_renamed_capsule_is_released_without_an_error(data_dir, seeds, getter):
    ed, pq = seeds
    engine = p.Engine("sqlite::memory:", "node-signer", local_key_id="node", local_key_path=ed,
                      local_pqc_key_id="node-pqc", local_pqc_key_path=pq)
    release_under_another_name(getattr(engine, getter)())
    # The engine keeps its own share of the part and goes on handing it out.
    release_under_another_name(getattr(engine, getter)())
    engine.close_blocking()
