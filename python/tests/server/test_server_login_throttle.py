"""Guessing a password on a real node is slowed: after a few wrong passwords in a row the
account is closed for a growing delay, answered 429 with Retry-After, and while it is closed
even the right password is refused without being checked."""

from test_server_login import provision, verifier


def test_twelve_wrong_passwords_then_the_right_one_is_refused(server_nodes):
    node = server_nodes("throttle", start=False)
    provision(node, [("wa-ada", "Ada Lovelace", "root", verifier("correct horse"), 1)])
    node.start()
    answers = []
    for _ in range(12):
        status, headers, _ = node.call("POST", "/v1/auth/login",
                                       {"username": "wa-ada", "password": "wrong"})
        answers.append((status, headers.get("retry-after")))
    # Five wrong passwords are free; the sixth closes the account for a second, and every
    # further failure doubles the closure, so the burst meets it from the seventh on.
    assert [status for status, _ in answers[:6]] == [401] * 6, answers
    assert answers[6][0] == 429 and int(answers[6][1]) >= 1, answers
    assert {status for status, _ in answers[6:]} <= {401, 429}, answers

    # The right password at once, by the account's name: still refused, with the delay to wait.
    status, headers, body = node.call("POST", "/v1/auth/login",
                                      {"username": "Ada Lovelace", "password": "correct horse"})
    assert status == 429, body
    assert int(headers["retry-after"]) >= 1
    assert b'"reason_id":"auth.login.throttled"' in body
    node.stop()
    logs = "".join(p.read_text() for p in (node.home / "logs").glob("fenra-server.log.2*"))
    assert "login ok" not in logs
