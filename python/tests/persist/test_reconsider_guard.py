"""fenra_persist.ReconsiderDosGuard: the composed admission of reconsideration filings
(harassment cluster, then budget, then the event's open filings), the outcome report, the
verdict text, argument checks and sharing one guard between threads."""

import json
import threading

import pytest

import fenra_persist as p

WEEK = 604800000
NOW = 10 * WEEK


def cluster(requester="r", target="t", score=2.0, threshold=2.0):
    return ('{"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"%s",'
            '"target_id":"%s","cluster_score":%r,"threshold":%r}}}'
            % (requester, target, score, threshold))


ADMITTED = '{"admitted":true}'


def test_the_class_is_registered_with_its_module_and_repr():
    g = p.ReconsiderDosGuard()
    assert type(g).__module__ == "fenra_persist"
    assert repr(g) == "ReconsiderDosGuard()"
    import fenra_server
    assert fenra_server.persist.ReconsiderDosGuard is p.ReconsiderDosGuard
    with pytest.raises(TypeError):
        p.ReconsiderDosGuard(1)


def test_a_third_filing_against_one_target_is_a_harassment_cluster():
    g = p.ReconsiderDosGuard()
    assert g.admit_filing("e1", "r", "t", NOW) == ADMITTED
    assert g.admit_filing("e2", "r", "t", NOW) == ADMITTED
    assert g.admit_filing("e3", "r", "t", NOW) == cluster()
    assert g.admit_filing("e3", "r", "u", NOW) == ADMITTED
    # Texts are escaped as JSON requires.
    assert g.admit_filing("e4", 'q"\n', "t", NOW) == ADMITTED


def test_the_eleventh_open_filing_of_an_event_leaves_the_requesters_budget_alone():
    g = p.ReconsiderDosGuard()
    for i in range(10):
        assert g.admit_filing("e", f"r{i}", f"t{i}", NOW) == ADMITTED
    assert json.loads(g.admit_filing("e", "late", "t", NOW)) == {
        "admitted": False, "rejection": {"EventRateLimited": {"event_id": "e", "active": 10,
                                                              "limit": 10}}}
    # "late" still has all 30 filings of its budget.
    for i in range(30):
        assert g.admit_filing(f"x{i}", "late", f"y{i}", NOW) == ADMITTED
    assert "ActorBudgetExhausted" in g.admit_filing("x30", "late", "y30", NOW)
    # Outcomes free slots of the event; one for an event never admitted changes nothing.
    assert g.record_outcome("never", "late", "successful") is None
    assert g.record_outcome("e", "r0", "withdrawn") is None
    assert g.admit_filing("e", "s", "t", NOW) == ADMITTED
    assert "EventRateLimited" in g.admit_filing("e", "s2", "t", NOW)


def test_the_thirty_first_filing_exhausts_the_budget_until_a_success_refills_it():
    g = p.ReconsiderDosGuard()
    for i in range(30):
        assert g.admit_filing(f"e{i}", "r", f"t{i}", NOW + i) == ADMITTED
    exhausted = ('{"admitted":false,"rejection":{"ActorBudgetExhausted":{"requester_id":"r",'
                 '"used":30,"budget":30,"window_ms":604800000}}}')
    assert g.admit_filing("e30", "r", "t30", NOW + 30) == exhausted
    g.record_outcome("e7", "r", "rejected")
    assert g.admit_filing("e30", "r", "t30", NOW + 30) == exhausted
    g.record_outcome("e8", "r", "successful")
    assert g.admit_filing("e30", "r", "t30", NOW + 30) == ADMITTED
    assert g.admit_filing("e31", "r", "t31", NOW + 31) == exhausted


@pytest.mark.parametrize("outcome, text", [
    ("maybe", 'got "maybe"'),
    ('say "no"\n', 'got "say \\"no\\"\\n"'),
])
def test_an_unknown_outcome_is_refused_by_name(outcome, text):
    g = p.ReconsiderDosGuard()
    with pytest.raises(ValueError) as raised:
        g.record_outcome("e", "r", outcome)
    assert str(raised.value) == (
        "outcome must be 'successful', 'rejected', or 'withdrawn', " + text)


@pytest.mark.parametrize("args, exc", [
    (("e", "r", "t", -1), OverflowError),
    (("e", "r", "t", 2 ** 64), OverflowError),
    (("e", "r", "t", 1.5), TypeError),
    (("e", "r", "t", True), TypeError),
    ((1, "r", "t", 0), TypeError),
    (("e", "r", "t"), TypeError),
])
def test_arguments_of_the_wrong_type_are_refused_naming_them(args, exc):
    g = p.ReconsiderDosGuard()
    with pytest.raises(exc):
        g.admit_filing(*args)
    # Nothing was counted by a refused call.
    assert g.admit_filing("e", "r", "t", 0) == ADMITTED


def test_threads_sharing_a_guard_admit_exactly_the_event_limit():
    g = p.ReconsiderDosGuard()
    verdicts = []
    lock = threading.Lock()

    def file(worker):
        for i in range(20):
            v = g.admit_filing("shared", f"w{worker}-{i}", f"t{worker}-{i}", NOW)
            with lock:
                verdicts.append(json.loads(v)["admitted"])

    threads = [threading.Thread(target=file, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert verdicts.count(True) == 10 and len(verdicts) == 80
