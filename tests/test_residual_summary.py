"""The summary of residual rows against a numpy implementation written from
its definition: counts over the selected rows, chi-square and degrees of
freedom over the selected rows with a finite chi-square, per coordinate the
RMS, mean and sample deviation of the finite residuals, weighted RMS over the
rows with a positive variance, pooled values over both coordinates, and the
along/cross-track RMS over the rows that carry the decomposition, without a
finiteness filter.

Tolerance: at most 60 rows, so the sums in any order differ by a few 1e-15 of
the sum of the magnitudes of their terms; 1e-12 of that scale leaves room and
still catches a wrong term, count or divisor.
"""

from __future__ import annotations

import numpy as np

from references import run_probe

TOL = 1e-12
FIELDS = ["num_obs", "num_selected", "num_rejected", "chi2", "dof", "reduced_chi2", "rms_ra", "rms_dec",
          "rms_combined", "weighted_rms_ra", "weighted_rms_dec", "weighted_rms_combined", "mean_ra", "mean_dec",
          "std_ra", "std_dec", "rms_along_track", "rms_cross_track"]


def random_rows(rng: np.random.Generator, n: int, with_track: bool) -> dict[str, np.ndarray]:
    scale = 10.0 ** rng.uniform(-2, 2)

    def sprinkle(x, p, value):
        x = x.copy()
        x[rng.random(n) < p] = value
        return x

    ra = sprinkle(rng.normal(rng.normal(0, scale), scale, n), 0.1, np.nan)
    dec = sprinkle(sprinkle(rng.normal(0, scale, n), 0.1, np.nan), 0.02, np.inf)
    chi2 = sprinkle(sprinkle(rng.chisquare(2, n) * scale, 0.1, np.nan), 0.03, np.inf)
    var = rng.uniform(0.1, 2.0, (n, 2)) * scale**2
    var[rng.random((n, 2)) < 0.1] = 0.0
    var[rng.random((n, 2)) < 0.03] = np.nan
    cov = np.stack([var[:, 0], rng.normal(0, 0.1, n), rng.normal(0, 0.1, n), var[:, 1]], axis=1)
    along = sprinkle(rng.normal(0, scale, n), 0.02, np.nan)
    return {
        "ra": ra, "dec": dec, "chi2": chi2, "dof": rng.integers(1, 4, n), "selected": rng.random(n) < 0.8,
        "has_cov": rng.random(n) < 0.6, "cov": cov, "has_track": (rng.random(n) < 0.7) & with_track,
        "along": along, "cross": rng.normal(0, 2 * scale, n),
    }


def request(rows: dict[str, np.ndarray], n_params: int) -> str:
    words = ["summarize", str(n_params), str(len(rows["ra"]))]
    for i in range(len(rows["ra"])):
        words += [repr(float(rows["ra"][i])), repr(float(rows["dec"][i])), repr(float(rows["chi2"][i])),
                  str(int(rows["dof"][i])), str(int(rows["selected"][i])), str(int(rows["has_cov"][i]))]
        words += [repr(float(c)) for c in rows["cov"][i]]
        words += [str(int(rows["has_track"][i])), repr(float(rows["along"][i])), repr(float(rows["cross"][i]))]
    return " ".join(words)


def reference(rows: dict[str, np.ndarray], n_params: int) -> tuple[dict[str, float], dict[str, float]]:
    """The summary and, per field, the scale its rounding is proportional to."""
    sel = rows["selected"]
    value, scale = {"num_obs": len(sel), "num_selected": int(sel.sum()), "num_rejected": int((~sel).sum())}, {}
    chi = rows["chi2"][sel]
    good = np.isfinite(chi)
    value["chi2"] = float(chi[good].sum())
    dof_sum = int(rows["dof"][sel][good].sum())
    value["dof"] = dof_sum - n_params if dof_sum > n_params else 0
    value["reduced_chi2"] = value["chi2"] / value["dof"] if dof_sum > n_params else np.nan
    terms, counts = {}, {}
    for name, col, diag in (("ra", rows["ra"], 0), ("dec", rows["dec"], 3)):
        x = col[sel]
        finite = np.isfinite(x)
        v = x[finite]
        k = len(v)
        value[f"rms_{name}"] = np.sqrt(np.sum(v**2) / k) if k else np.nan
        value[f"mean_{name}"] = np.sum(v) / k if k else np.nan
        scale[f"mean_{name}"] = np.sum(np.abs(v)) / k if k else 0.0
        value[f"std_{name}"] = np.sqrt(np.sum((v - np.sum(v) / k) ** 2) / (k - 1)) if k > 1 else np.nan
        var = rows["cov"][sel][:, diag]
        weighted = finite & rows["has_cov"][sel] & (var > 0)
        w = x[weighted] ** 2 / var[weighted]
        value[f"weighted_rms_{name}"] = np.sqrt(np.sum(w) / len(w)) if len(w) else np.nan
        terms[name], counts[name] = (np.sum(v**2), np.sum(w)), (k, len(w))
    k = counts["ra"][0] + counts["dec"][0]
    value["rms_combined"] = np.sqrt((terms["ra"][0] + terms["dec"][0]) / k) if k else np.nan
    m = counts["ra"][1] + counts["dec"][1]
    value["weighted_rms_combined"] = np.sqrt((terms["ra"][1] + terms["dec"][1]) / m) if m else np.nan
    track = rows["has_track"][sel]
    j = int(track.sum())
    for name, col in (("along_track", rows["along"]), ("cross_track", rows["cross"])):
        value[f"rms_{name}"] = np.sqrt(np.sum(col[sel][track] ** 2) / j) if j else np.nan
    return value, scale


def test_summary_matches_numpy_on_random_row_lists():
    rng = np.random.default_rng(63)
    # Every tenth list is short (0 to 2 rows), where counts of 0 and 1 meet.
    sizes = [int(rng.integers(0, 3)) if i % 10 == 0 else int(rng.integers(3, 61)) for i in range(200)]
    cases = [(random_rows(rng, n, with_track=i % 2 == 0), int(rng.choice([0, 6, 9]))) for i, n in enumerate(sizes)]
    answers = run_probe("od_probe", [request(rows, p) for rows, p in cases])
    seen = {"no spread": 0, "weighted": 0, "track": 0}
    for (rows, n_params), answer in zip(cases, answers):
        assert not answer.startswith("error"), answer
        got = dict(zip(FIELDS, (float(t) for t in answer.split())))
        expected, scale = reference(rows, n_params)
        for field in FIELDS:
            e, g = float(expected[field]), got[field]
            if np.isnan(e) or np.isinf(e):
                assert g == e or (np.isnan(e) and np.isnan(g)), (field, g, e)
            else:
                bound = TOL * max(abs(e), scale.get(field, 0.0))
                assert abs(g - e) <= bound, (field, g, e, len(rows["ra"]), n_params)
        seen["no spread"] += np.isnan(expected["std_ra"])
        seen["weighted"] += np.isfinite(expected["weighted_rms_ra"])
        seen["track"] += np.isfinite(expected["rms_along_track"])
    # The sample reaches each kind of case several times.
    assert min(seen.values()) >= 10, seen
