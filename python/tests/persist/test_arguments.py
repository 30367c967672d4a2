"""The argument binder and converters: positional and keyword matching, defaults, and the
TypeError / OverflowError texts, checked before the engine does any work."""

import pytest

import fenra_persist as p

DSN = "sqlite::memory:"

CONSTRUCTOR_CASES = [
    # (args, kwargs, exception, exact text)
    ((), {}, TypeError, "Engine() missing required argument 'dsn' (pos 1)"),
    ((DSN,), {}, TypeError, "Engine() missing required argument 'signing_key_id' (pos 2)"),
    ((1, "k"), {}, TypeError, "Engine() argument 'dsn' must be str, not int"),
    ((DSN, None), {}, TypeError, "Engine() argument 'signing_key_id' must be str, not NoneType"),
    ((DSN, "k"), {"max_cache_bytes": 10}, TypeError,
     "Engine() argument 'max_cache_bytes' must be str, not int"),
    ((DSN, "k"), {"create_identity_if_missing": 1}, TypeError,
     "Engine() argument 'create_identity_if_missing' must be bool, not int"),
    ((DSN, "k"), {"cache_ttl_seconds": "5"}, TypeError,
     "Engine() argument 'cache_ttl_seconds' must be int, not str"),
    ((DSN, "k"), {"cache_ttl_seconds": -1}, OverflowError,
     "out of range integral type conversion attempted"),
    ((DSN, "k"), {"cache_ttl_seconds": 4294967296}, OverflowError,
     "out of range integral type conversion attempted"),
    ((DSN, "k"), {"bogus": 1}, TypeError, "Engine() got an unexpected keyword argument 'bogus'"),
    ((DSN, "k"), {"dsn": DSN}, TypeError,
     "argument for Engine() given by name ('dsn') and position (1)"),
    ((DSN, "k") + (None,) * 15, {}, TypeError, "Engine() takes at most 16 arguments (17 given)"),
    # The first failing parameter in signature order is the one named.
    ((DSN, "k"), {"cache_mode": 3, "local_key_id": 4}, TypeError,
     "Engine() argument 'local_key_id' must be str, not int"),
]


@pytest.mark.parametrize("args,kwargs,exc,text", CONSTRUCTOR_CASES)
def test_constructor_argument_refusals(data_dir, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        p.Engine(*args, **kwargs)
    assert str(info.value) == text
    # Nothing ran: no key store was opened.
    assert not data_dir.exists()


def test_int_beyond_64_bits_is_the_interpreters_overflow(data_dir):
    with pytest.raises(OverflowError) as info:
        p.Engine(DSN, "k", cache_ttl_seconds=2**70)
    assert str(info.value) != "out of range integral type conversion attempted"


def test_none_means_default_and_keywords_bind_by_name(data_dir):
    e = p.Engine(signing_key_id="k", dsn=DSN, scrubber=None, local_key_id=None,
                 create_identity_if_missing=None, cache_ttl_seconds=4294967295,
                 max_cache_bytes="10 MiB", disk_pressure=None)
    assert e.keyring_storage_kind() == "software_file"


METHOD_CASES = [
    (lambda e: e.close(force=1), TypeError, "close() argument 'force' must be bool, not int"),
    (lambda e: e.close(None), TypeError, "close() argument 'force' must be bool, not NoneType"),
    (lambda e: e.close(False, True), TypeError, "close() takes at most 1 argument (2 given)"),
    (lambda e: e.close_blocking(None), TypeError,
     "close_blocking() argument 'timeout_seconds' must be float, not NoneType"),
    (lambda e: e.close_blocking(1.0, force="yes"), TypeError,
     "close_blocking() argument 'force' must be bool, not str"),
    (lambda e: e.self_key_id(1), TypeError, "self_key_id() takes no arguments (1 given)"),
    (lambda e: e.keyring_path(x=1), TypeError,
     "keyring_path() got an unexpected keyword argument 'x'"),
    (lambda e: p.reset_engine("now"), TypeError,
     "reset_engine() argument 'timeout_seconds' must be float, not str"),
    (lambda e: p.engine_teardown_wait(timeout=1), TypeError,
     "engine_teardown_wait() got an unexpected keyword argument 'timeout'"),
]


@pytest.mark.parametrize("call,exc,text", METHOD_CASES)
def test_method_argument_refusals_leave_the_engine_usable(data_dir, call, exc, text):
    e = p.Engine(DSN, "k")
    with pytest.raises(exc) as info:
        call(e)
    assert str(info.value) == text
    assert e.self_key_id() is None
