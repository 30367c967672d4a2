"""The capacity scorer's effective dimensionality, re-computed with numpy on the fixed inputs of
vectors/scoring_n_eff.json (imputation by observed means, sample deviations, the active
features' correlation and its eigenvalues): the committed figures the server's own tests hold
its Jacobi solve to. `python3 test_scoring_vectors.py --write` regenerates the file."""

import json
import math
import pathlib
import random
import sys

import numpy as np

VECTORS = pathlib.Path(__file__).parents[1] / "vectors" / "scoring_n_eff.json"
K = 11


def effective_dimensionality(rows):
    """rows: lists of 11 values, None for absent (NaN and infinities count as unobserved)."""
    raw = np.array([[np.nan if v is None else v for v in row] for row in rows], dtype=float)
    n = raw.shape[0]
    seen = np.isfinite(raw)
    means = np.array([raw[seen[:, j], j].mean() if seen[:, j].any() else 0.0 for j in range(K)])
    x = np.where(seen, raw, means)
    ddof = 1 if n > 1 else 0
    sd = x.std(axis=0, ddof=ddof)
    active = [j for j in range(K) if sd[j] > 1e-9]
    if not active:
        return {"sample_size": n, "feature_dim": 0, "n_eff_pr": 0.0, "n_eff_h": 0.0,
                "eigenvalues": []}
    z = (x[:, active] - x[:, active].mean(axis=0)) / sd[active]
    c = z.T @ z / (n - 1 if n > 1 else 1)
    lam = np.clip(np.linalg.eigvalsh(c), 0.0, None)
    total = lam.sum()
    if total <= 0:
        pr = h = 0.0
    else:
        q = (lam ** 2).sum()
        pr = total * total / q if q > 0 else 0.0
        p = lam / total
        h = math.exp(-float((p * np.log(p + 1e-30)).sum()))
    return {"sample_size": n, "feature_dim": len(active), "n_eff_pr": float(pr),
            "n_eff_h": float(h), "eigenvalues": sorted(float(v) for v in lam)}


def cases():
    rng = random.Random(20261228)

    def noisy(n, missing=0.1):
        rows = []
        for _ in range(n):
            base = rng.gauss(0.5, 0.2)
            row = [base + rng.gauss(0, 0.05), rng.random(), rng.uniform(1, 8), rng.random(),
                   rng.random() < 0.3, rng.random() < 0.8, rng.random() < 0.1,
                   rng.random() < 0.7, base > 0.5, rng.random() < 0.9, rng.random() < 0.5]
            row = [float(v) for v in row]
            rows.append([None if j not in (0, 2) and rng.random() < missing else v
                         for j, v in enumerate(row)])
        return rows

    out = [
        ("one row", noisy(1)),
        ("one active feature", [[0.1 * i] + [None] * 10 for i in range(5)]),
        ("two perfectly correlated", [[0.1 * i, 0.2 * i + 1] + [None] * 9 for i in range(6)]),
        ("two uncorrelated", [[1.0, 1.0] + [None] * 9, [1.0, -1.0] + [None] * 9,
                              [-1.0, 1.0] + [None] * 9, [-1.0, -1.0] + [None] * 9]),
        ("constant features", [[0.5, 0.5] + [1.0] * 9 for _ in range(4)]),
        ("a column of NaN", [[0.1 * i, "nan"] + [None] * 9 for i in range(5)]),
        ("thirty noisy", noisy(30)),
        ("two hundred sparse", noisy(200, missing=0.4)),
    ]
    fixed = []
    for name, rows in out:
        fixed.append((name, [[float("nan") if v == "nan" else v for v in row] for row in rows]))
    return fixed


def encode(rows):
    return [[("nan" if isinstance(v, float) and math.isnan(v) else v) for v in row] for row in rows]


def decode(rows):
    return [[(float("nan") if v == "nan" else v) for v in row] for row in rows]


def write():
    data = {"cases": [{"name": name, "rows": encode(rows), "expected": effective_dimensionality(rows)}
                      for name, rows in cases()]}
    VECTORS.write_text(json.dumps(data, indent=1) + "\n")


def test_the_committed_figures_are_numpys():
    data = json.loads(VECTORS.read_text())
    assert len(data["cases"]) == len(cases())
    for case in data["cases"]:
        got = effective_dimensionality(decode(case["rows"]))
        want = case["expected"]
        assert (got["sample_size"], got["feature_dim"]) == (want["sample_size"],
                                                            want["feature_dim"]), case["name"]
        for key in ("n_eff_pr", "n_eff_h"):
            assert math.isclose(got[key], want[key], rel_tol=1e-9, abs_tol=1e-12), case["name"]
        assert np.allclose(got["eigenvalues"], want["eigenvalues"], rtol=1e-9, atol=1e-12)


def test_the_known_shapes_have_their_known_dimension():
    figures = {c["name"]: c["expected"] for c in json.loads(VECTORS.read_text())["cases"]}
    assert figures["one row"]["feature_dim"] == 0 and figures["one row"]["n_eff_pr"] == 0
    for name, pr in [("one active feature", 1), ("two perfectly correlated", 1),
                     ("two uncorrelated", 2), ("a column of NaN", 1)]:
        assert math.isclose(figures[name]["n_eff_pr"], pr, rel_tol=1e-9), name
        assert math.isclose(figures[name]["n_eff_h"], pr, rel_tol=1e-6), name
    assert figures["constant features"]["feature_dim"] == 0
    assert 1 < figures["thirty noisy"]["n_eff_pr"] <= figures["thirty noisy"]["feature_dim"] <= 11


if __name__ == "__main__" and "--write" in sys.argv:
    write()
