"""What the deferral report and creation ceremony method tests share: a refusal checked by class
and text, and writers racing to record one id."""

import json
import threading

import pytest


def assert_refused(engine, name, args, cls, text):
    """engine.name(*args) raises exactly `cls` with `text`, or with its prefix when `text` ends
    in "..."."""
    with pytest.raises(cls) as refused:
        getattr(engine, name)(*args)
    assert type(refused.value) is cls
    if text.endswith("..."):
        assert str(refused.value).startswith(text[:-3]), str(refused.value)
    else:
        assert str(refused.value) == text


def race_to_record(record, docs, member):
    """Records every document from a thread of its own at once: exactly one is stored and every
    caller is answered the same `member` of the ClaimResult, which is returned."""
    results = []
    threads = [threading.Thread(target=lambda d=d: results.append(json.loads(record(d))))
               for d in docs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r["outcome"] for r in results) == (
        ["already_claimed"] * (len(docs) - 1) + ["stored"])
    assert all(r[member] == results[0][member] for r in results)
    return results[0][member]
