"""Sweeps of determinations with rejection against the truth the astrometry
was made from: how many orbits are graded acceptable with the truth outside
their covariance, how many good rows are lost, how many determinations fail.

Run from the repository root after a Release build (with the probes):
    OPENBLAS_NUM_THREADS=1 VORNALIS_BUILD_DIR=$PWD/build/release \\
        .venv/bin/python bench/rejection_sweeps.py short|outliers|moved|tracklets|families|beside|beside-outliers [draws] [processes]

- `short`: the short arc of tests/test_determine_one.py (an inner object, a
  0.95 AU, e 0.32, 40 degrees from the Sun and 0.5 AU from the Earth, four
  nights of three rows over nine days, 0.3" noise weighed as such), two rows
  displaced by 5" to 20" (log-uniform, random direction), draws 0 to
  `draws` - 1 (default 120), each under adaptive and CMC2003 rejection with
  `solve_for` auto and state. Truth by the tests' independent integrator.
- `outliers`: the inner-belt asteroid of tests/cases/
  three_oppositions_outlier_in_third (72 rows over three oppositions), its
  four displaced rows put back, so that the rows hold the case's 0.3" noise
  alone; each draw displaces four rows by 5" to 20" (log-uniform, random
  direction), in draws of the second half one of them among rows 48-53 (the
  third opposition's first two tracklets) by 15" to 20". Under the default
  configuration and weighed by the noise with adaptive and CMC2003 rejection,
  `solve_for` auto.
- `moved`: three objects at three oppositions with the case's 0.3" noise
  alone (the main-belt asteroid of sparse_three_oppositions, the inner-belt
  asteroid of three_oppositions_shifted_third with its third opposition put
  back, the comet-like orbit of three_oppositions_moved_second_comet_like with
  its second opposition put back); each arc moves one opposition whole by
  0.1, 1, 3 or 10 degrees along great circles in one random direction, under
  the default configuration with the orbit delivered at the truth's epoch;
  with each arc's processor time (both origins of the automatic choice),
  that of the same arc about the Sun alone and that of the default
  configuration itself (`{}`: the orbit at mid-arc, where the stage fits
  work), the rows each keeps, and the arcs above the aim of 5 s.
- `tracklets`: the near-Earth asteroid of tests/test_tracklet_offsets.py in
  tracklets of six, 0.5" noise, on ten nights four days apart (its first or
  last tracklet moved) and on two or three nights (days 0, 1 and 3) with two
  tracklets a night 1.9 hours apart (each tracklet moved in turn), a
  tracklet moved 3", 6" or 10" (`TRACKLET_MOVES`) in one random direction,
  noise seeds 0 to `draws` - 1 (default 48), and the same arcs without a
  moved tracklet, under the default configuration. Beside each answer, the
  largest fall of chi-square that an offset of a kept tracklet's own would
  buy, from partials by central differences of the engine's residuals
  (`evaluate`) along the covariance's square root, and whether it passes the
  1e-3 chance shared among the tracklets ("flagged"): the quantity the
  verdict's tracklet test weighs, made outside the engine.
- `families`: short arcs of five families of objects (near-Earth objects
  0.3 AU from the Earth, main-belt asteroids at opposition, Hildas, comet-like
  orbits of e 0.7 near perihelion, Jupiter Trojans), 10 to 16 rows on 3 to 5
  nights (tracklets of 2 to 6 rows within an hour) within 3 to 24 days, 0.3"
  noise, 1 to 3 rows displaced by 5" to 60" (log-uniform, random direction);
  draws 0 to `draws` - 1 (default 1000, the family the draw's number modulo
  five), each layout drawn from a generator seeded by the draw's number
  alone. Under the default configuration and weighed by the noise with
  adaptive rejection, `solve_for` auto and state, and both again under
  CMC2003 (`solve_for` auto). Counted: answers graded fit-
  and extrapolation-acceptable with d^2 > 22.46, answers graded
  fit-acceptable that keep fewer than half the rows, failures (and those
  whose text says "inf"), and, for each failure or collapse, whether the
  honest rows alone (rejection off, six parameters, weighed by the noise)
  fit with the truth inside their 99.9 % region. Truth by the tests'
  independent integrator.
- `beside`: the families' layouts (draws 0 to `draws` - 1, default 1000)
  without outliers, each fitted with a parameter set beside the state:
  A1..A3 (`solve_for` explicit, weighed by the noise with adaptive
  rejection and under the default configuration), an RA/Dec offset per
  site on the object seen by two sites (F51, G96) alternately (the same
  two configurations), and both. With a fourth argument, that one layout
  under `draws` noise seeds (20000 on). Counted per family and
  configuration: answers graded fit- and extrapolation-acceptable, those
  with the state's d^2 above 22.46 (the region the grade reads), those
  with the nine parameters' d^2 above 27.88 (the truth's A1..A3 zero), and
  failures. `beside-outliers`: the same with the families' outliers (1 to 3
  rows displaced by 5" to 60", log-uniform, random direction).
Each determination from the engine's own initial orbit through the
determination probe, rows observed on an Earth turned by ERFA, the orbit
delivered at the truth's epoch. A line per determination that is graded
acceptable with d^2 of the truth above the 0.999 point of chi-square(6)
(22.46), that fails, or that loses good rows; then the counts.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import json
import math
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import determination_astrometry as da  # noqa: E402
import references as ref  # noqa: E402
from case_rows import (ARCSEC, CASES, angles_of, displaced, moved_along, oppositions, read_rows,  # noqa: E402
                       unmoved, without_outliers, write_rows)
from test_determine_one import case_distance2, distance2, low_elongation  # noqa: E402

CHI2_6_999 = 22.46
# The processor time on one core within which a determination that needs the
# stage search is to finish: a clean fit of such an arc takes 0.03 to 0.5 s.
AIM_SECONDS = 5.0
NOISE = {"debiasing": "off", "default_sigma_only": 0.3}


def ask_parallel(context: dict, requests: list[dict], processes: int) -> list[dict]:
    """The probe's answers, the requests dealt round-robin to `processes` probes."""
    def run(k):
        lines = [json.dumps(context)] + [json.dumps(r) for r in requests[k::processes]]
        return [json.loads(a) for a in ref.run_probe("determine_probe", lines, timeout=36000)[1:]]

    with concurrent.futures.ThreadPoolExecutor(processes) as pool:
        parts = list(pool.map(run, range(processes)))
    answers = [None] * len(requests)
    for k, part in enumerate(parts):
        answers[k::processes] = part
    return answers


def kernels(tmp: Path) -> da.Files:
    return da.Files(tmp, da.erfa_earth_orientation(tmp / "earth.bpc", 61100.0, 1140),
                    ref.write_text_pck(tmp / "gm.tpc", sun_gm=da.SUN_GM_KM3_S2))


# ---------------------------------------------------------------- the sweeps

def short(draws: int, processes: int) -> None:
    f = da.files(Path(tempfile.mkdtemp(prefix="short_sweep_")))
    truth, sighting = da.scene(f, low_elongation(40, 0.5, (0, 2, 5, 9), 2399041))
    configs = [{"rejection": rule, "solve_for": solve_for} for rule in ("adaptive", "cmc2003") for solve_for in (2, 0)]
    requests, cases = [], []
    for seed in range(draws):
        noisy = da.noisy(sighting, seed, sigma=0.3, n_outliers=2, radar=False, outlier_arcsec=(5.0, 20.0))
        for config in configs:
            requests.append({"op": "determine", "ades": noisy.ades, "radar": False,
                             "config": {"weighting": "off", **NOISE, **config}})
            cases.append((seed, config, set(noisy.outliers)))
    answers = ask_parallel(f.context(), requests, processes)
    wrong = lost = exact = honest_lost = 0
    for (seed, config, outliers), out in zip(cases, answers):
        name = f"seed {seed}, {config['rejection']}, solve_for {'auto' if config['solve_for'] == 2 else 'state'}"
        if "error" in out:
            lost += 1
            print(f"{name}: error {out['error']}")
            continue
        d2 = distance2(out, truth)
        left_out = {i for i, r in enumerate(out["rows"]) if not r["selected"]}
        acceptable = out["acceptability"]["fit_acceptable"]
        exact += left_out == outliers
        honest_lost += bool(left_out - outliers)
        if acceptable and d2 > CHI2_6_999:
            wrong += 1
        if left_out != outliers or d2 > CHI2_6_999:
            print(f"{name}: displaced {sorted(outliers)}, left out {sorted(left_out)}, d^2 {d2:.3g}, "
                  f"acceptable {acceptable}")
    n = len(requests)
    print(f"short arc: {n} determinations ({draws} draws x 4 configurations): {wrong} graded acceptable with d^2 > "
          f"{CHI2_6_999}, {lost} failed, {exact} left out exactly the displaced rows, {honest_lost} lost honest rows")


def outliers(draws: int, processes: int) -> None:
    name = "three_oppositions_outlier_in_third"
    header, rows = read_rows(name)
    base = without_outliers(name)
    truth_path = CASES / f"{name}_truth.json"
    epoch = json.loads(truth_path.read_text())["epoch_mjd_tdb"]
    configs = [{}, {**NOISE, "rejection": "adaptive", "solve_for": 2}, {**NOISE, "rejection": "cmc2003", "solve_for": 2}]
    requests, cases = [], []
    for seed in range(draws):
        rng = np.random.default_rng(7_000_000 + seed)
        if seed < draws // 2:
            chosen = sorted(int(i) for i in rng.choice(72, size=4, replace=False))
            sizes = {i: math.exp(rng.uniform(math.log(5.0), math.log(20.0))) for i in chosen}
        else:
            first = int(rng.integers(48, 54))
            others = [int(i) for i in rng.choice([k for k in range(72) if k != first], size=3, replace=False)]
            sizes = {first: rng.uniform(15.0, 20.0)}
            sizes.update({i: math.exp(rng.uniform(math.log(5.0), math.log(20.0))) for i in others})
        angles = base.copy()
        for i, size in sizes.items():
            pa = rng.uniform(0.0, 2 * math.pi)
            angles[i] = displaced(*angles[i], size * ARCSEC * math.sin(pa), size * ARCSEC * math.cos(pa))
        ades = write_rows(header, rows, angles)
        for config in configs:
            requests.append({"op": "determine", "ades": ades, "radar": False,
                             "config": {**config, "output_mjd_tdb": epoch}})
            cases.append((seed, config, sizes))
    answers = ask_parallel(kernels(Path(tempfile.mkdtemp(prefix="outlier_sweep_"))).context(), requests, processes)
    collapsed = lost = wrong = kept_outlier = 0
    good_kept = []
    for (seed, config, sizes), out in zip(cases, answers):
        label = (f"seed {seed}, {config.get('rejection', 'default configuration')}, displaced "
                 + ", ".join(f"{i}: {s:.1f}\"" for i, s in sorted(sizes.items())))
        if "error" in out:
            lost += 1
            print(f"{label}: error {out['error']}")
            continue
        kept = {i for i, r in enumerate(out["rows"]) if r["selected"]}
        good = len(kept - set(sizes))
        good_kept.append(good)
        d2 = case_distance2(out, truth_path)
        acceptable = out["acceptability"]["fit_acceptable"]
        collapsed += good < 60
        kept_outlier += bool(kept & set(sizes))
        wrong += acceptable and d2 > CHI2_6_999
        if good < 64 or kept & set(sizes) or d2 > CHI2_6_999:
            print(f"{label}: {good} of 68 good rows kept, displaced kept {sorted(kept & set(sizes))}, d^2 {d2:.3g}, "
                  f"acceptable {acceptable}, parameters code {out['solve_for_used']}")
    print(f"outlier draws: {len(requests)} determinations ({draws} draws x 3 configurations): {collapsed} kept fewer "
          f"than 60 of 68 good rows, {lost} failed, {kept_outlier} kept a displaced row, {wrong} graded acceptable "
          f"with d^2 > {CHI2_6_999}; good rows kept: median {np.median(good_kept):.0f}, least {min(good_kept)}")


def moved_arcs() -> list[tuple]:
    """(object, case name, base ADES text, [(opposition, degrees, ADES text, moved rows), ...]) per object."""
    objects = [("main belt", "sparse_three_oppositions", angles_of(read_rows("sparse_three_oppositions")[1])),
               ("inner belt", "three_oppositions_shifted_third", unmoved("three_oppositions_shifted_third")),
               ("comet-like", "three_oppositions_moved_second_comet_like",
                unmoved("three_oppositions_moved_second_comet_like"))]
    rng = np.random.default_rng(7_100_000)
    out = []
    for label, name, base in objects:
        header, rows = read_rows(name)
        arcs = []
        for k, stage in enumerate(oppositions(rows)):
            for degrees in (0.1, 1.0, 3.0, 10.0):
                pa = rng.uniform(0.0, 2 * math.pi)
                angles = base.copy()
                for i in stage:
                    angles[i] = moved_along(*angles[i], math.radians(degrees), pa)
                arcs.append((k, degrees, write_rows(header, rows, angles), set(stage)))
        out.append((label, name, write_rows(header, rows, base), arcs))
    return out


def moved(processes: int) -> None:
    requests, cases = [], []
    for label, name, base, arcs in moved_arcs():
        truth_path = CASES / f"{name}_truth.json"
        epoch = json.loads(truth_path.read_text())["epoch_mjd_tdb"]
        # The rows put back, fitted without rejection: the noise alone.
        requests.append({"op": "determine", "ades": base, "radar": False,
                         "config": {**NOISE, "rejection": "none", "solve_for": 0, "output_mjd_tdb": epoch}})
        cases.append((label, truth_path, None, None, None))
        for k, degrees, ades, stage in arcs:
            requests.append({"op": "determine", "ades": ades, "radar": False, "config": {"output_mjd_tdb": epoch}})
            cases.append((label, truth_path, k, degrees, stage))
            # The same arc about the Sun alone: the rest of the processor time
            # is the Earth-centred determination the rows set aside call for.
            requests.append({"op": "determine", "ades": ades, "radar": False,
                             "config": {"output_mjd_tdb": epoch, "origin": "sun"}})
            cases.append((label, truth_path, k, degrees, "sun"))
            # The configuration as it comes: the orbit at mid-arc, and every
            # fit of the determination at the epoch of its first rows.
            requests.append({"op": "determine", "ades": ades, "radar": False, "config": {}})
            cases.append((label, truth_path, k, degrees, ("default", stage)))
    answers = ask_parallel(kernels(Path(tempfile.mkdtemp(prefix="moved_sweep_"))).context(), requests, processes)
    moved_kept = good_lost = lost = wrong = 0
    seconds, sun_seconds, default_seconds = [], [], []
    for (label, truth_path, k, degrees, stage), out in zip(cases, answers):
        if stage == "sun":
            sun_seconds.append(out["cpu_seconds"])
            print(f"  about the Sun alone: {out['cpu_seconds']:.1f} s of processor time")
            continue
        if isinstance(stage, tuple):
            stage = stage[1]
            default_seconds.append(out["cpu_seconds"])
            kept = set() if "error" in out else {i for i, r in enumerate(out["rows"]) if r["selected"]}
            good = len(kept - stage)
            lost += "error" in out
            moved_kept += bool(kept & stage)
            good_lost += good < 46
            print(f"  default configuration: {good} of 48 good rows and {len(kept & stage)} moved kept, "
                  f"{out['cpu_seconds']:.1f} s of processor time")
            continue
        if stage is None:
            s = out.get("summary", {})
            print(f"{label}, rows put back, no rejection: chi-square {s.get('chi2', float('nan')):.1f} for "
                  f"{s.get('dof')} degrees of freedom, d^2 {case_distance2(out, truth_path):.2f}")
            continue
        name = f"{label}, opposition {k + 1} moved {degrees:g} deg"
        seconds.append((out["cpu_seconds"], name))
        if "error" in out:
            lost += 1
            print(f"{name}: error {out['error']}")
            continue
        kept = {i for i, r in enumerate(out["rows"]) if r["selected"]}
        good = len(kept - stage)
        d2 = case_distance2(out, truth_path)
        acceptable = out["acceptability"]["fit_acceptable"]
        moved_kept += bool(kept & stage)
        good_lost += good < 46
        wrong += acceptable and d2 > CHI2_6_999
        print(f"{name}: {good} of 48 good rows and {len(kept & stage)} moved kept, d^2 {d2:.3g}, acceptable "
              f"{acceptable}, parameters code {out['solve_for_used']}, {out['cpu_seconds']:.1f} s of processor time")
    print(f"moved oppositions: {len(seconds)} arcs, each under the default configuration with and without the "
          f"truth's epoch: {moved_kept} kept moved rows, "
          f"{good_lost} kept fewer than 46 of 48 good rows, {lost} failed, {wrong} graded acceptable with d^2 > "
          f"{CHI2_6_999}")
    slowest, slowest_name = max(seconds)
    print(f"processor time per arc: median {np.median([t for t, _ in seconds]):.1f} s, largest {slowest:.1f} s "
          f"({slowest_name}); {sum(t > AIM_SECONDS for t, _ in seconds)} of {len(seconds)} above the aim of "
          f"{AIM_SECONDS:g} s")
    print(f"about the Sun alone: median {np.median(sun_seconds):.1f} s, largest {max(sun_seconds):.1f} s; "
          f"{sum(t > AIM_SECONDS for t in sun_seconds)} of {len(sun_seconds)} above the aim")
    print(f"the default configuration (orbit at mid-arc): median {np.median(default_seconds):.1f} s, largest "
          f"{max(default_seconds):.1f} s; {sum(t > AIM_SECONDS for t in default_seconds)} of "
          f"{len(default_seconds)} above the aim")


TRACKLET_GAP_DAYS = 1.0 / 24.0   # the rejection's own: rows this close share a tracklet
TRACKLET_MOVES = (3.0, 6.0, 10.0)


def tracklet_arcs(files: da.Files) -> list[tuple]:
    """(label, truth, sighting, tracklets moved in turn) of the near-Earth asteroid on ten nights four days apart
    (its first or last tracklet moved), on two nights a day apart and on three nights (days 0, 1 and 3), two
    tracklets of six a night 1.9 hours apart (each tracklet moved in turn)."""
    g = da.SPECS["near_earth"]
    ten = tuple((da.T_MID - 15 + d, da.T_MID - 15 + d + 0.03, 6) for d in range(0, 40, 4))
    first = da.T_MID - 0.4
    two = tuple((first + day + later, first + day + later + 0.03, 6) for day in (0.0, 1.0) for later in (0.0, 0.08))
    three = tuple((first + day + later, first + day + later + 0.03, 6) for day in (0.0, 1.0, 3.0)
                  for later in (0.0, 0.08))
    out = []
    for label, name, target, nights, moved in (("ten nights", "displaced_tracklet", 2399505, ten, (0, 9)),
                                               ("two nights", "two_nights_displaced_tracklet", 2399506, two,
                                                (0, 1, 2, 3)),
                                               ("three nights", "three_nights_displaced_tracklet", 2399507, three,
                                                (0, 1, 2, 3, 4, 5))):
        truth, sighting = da.scene(files, da.ArcSpec(name, target, da.T_MID, g.r_h, g.a, g.e, g.off, g.tilt, nights))
        out.append((label, truth, sighting, moved))
    return out


def tracklet_offset_chi2(out: dict, ades: str, context: dict, processes: int) -> list[float]:
    """Per tracklet of kept rows, the fall of chi-square that an offset of its own in RA and Dec would buy the fit
    (g^T S^-1 g, g = sum W r over the tracklet, S = sum W - B B^T, B = sum W J L with P = L L^T the fit's
    covariance): chi-square with two degrees of freedom where the tracklet belongs to the orbit. The partials by
    central differences of the engine's residuals along the columns of L, a tenth of a standard deviation."""
    nine = out["non_grav"] is not None
    n = 9 if nine else 6
    p = np.array(out["covariance_9x9" if nine else "covariance"]).reshape(n, n)
    l = np.linalg.cholesky(0.5 * (p + p.T))
    x0 = np.array(out["elements"] + (out["non_grav"] if nine else []))
    h = 0.1

    def orbit(x):
        return {"frame": out["frame"], "mjd": out["mjd"], "origin": out["origin"],
                "elements": [float(v) for v in x[:6]], "non_grav": [float(v) for v in x[6:]] if nine else None}

    config = {"solve_for": 1 if nine else 0}
    requests = [{"op": "evaluate", "ades": ades, "orbit": orbit(x0 + sign * h * l[:, k]), "config": config}
                for k in range(n) for sign in (1.0, -1.0)]
    answers = ask_parallel(context, requests, processes)
    rows = out["rows"]
    keep = [i for i, r in enumerate(rows) if r["selected"]]
    r = np.array([[rows[i]["ra"], rows[i]["dec"]] for i in keep])
    w = np.array([rows[i]["chi2"] / (rows[i]["ra"] ** 2 + rows[i]["dec"] ** 2) for i in keep])
    jl = np.zeros((len(keep), 2, n))
    for k in range(n):
        plus, minus = answers[2 * k], answers[2 * k + 1]
        for j, i in enumerate(keep):
            jl[j, :, k] = [(plus["ra"][i] - minus["ra"][i]) / (2 * h), (plus["dec"][i] - minus["dec"][i]) / (2 * h)]
    epochs = [rows[i]["epoch"] for i in keep]
    groups, start = [], 0
    for j in range(1, len(keep) + 1):
        if j == len(keep) or epochs[j] - epochs[j - 1] > TRACKLET_GAP_DAYS:
            groups.append(range(start, j))
            start = j
    out_chi2 = []
    for group in groups:
        g = sum(w[j] * r[j] for j in group)
        b = sum(w[j] * jl[j] for j in group)
        s = np.eye(2) * sum(w[j] for j in group) - b @ b.T
        out_chi2.append(float(g @ np.linalg.solve(s, g)))
    return out_chi2


def tracklets(draws: int, processes: int) -> None:
    files = da.files(Path(tempfile.mkdtemp(prefix="tracklet_sweep_")))
    requests, cases = [], []
    for label, truth, sighting, moved in tracklet_arcs(files):
        for k in (None,) + moved:
            for seed in range(draws):
                for arcsec in ((None,) if k is None else TRACKLET_MOVES):
                    rows = [] if k is None else list(range(6 * k, 6 * k + 6))
                    noisy = da.noisy(sighting, seed, sigma=0.5, n_outliers=0, radar=False,
                                     moved=(rows, arcsec) if rows else None)
                    requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": {}})
                    cases.append((label, truth, k, arcsec, seed, noisy.ades, set(rows)))
    answers = ask_parallel(files.context(), requests, processes)
    counts = {}
    for (label, truth, k, arcsec, seed, ades, moved), out in zip(cases, answers):
        key = (label, arcsec)
        c = counts.setdefault(key, {"n": 0, "failed": 0, "acceptable": 0, "wrong": 0, "wrong_nine": 0,
                                    "flagged": 0, "wrong_flagged": 0, "acceptable_flagged": 0})
        c["n"] += 1
        if "error" in out:
            c["failed"] += 1
            print(f"{label}, tracklet {k} moved {arcsec}\", seed {seed}: error {out['error']}")
            continue
        nine = out["non_grav"] is not None
        d2 = distance2(out, truth, np.zeros(3) if nine else None)
        limit = 27.88 if nine else CHI2_6_999
        acceptable = out["acceptability"]["fit_acceptable"]
        offsets = tracklet_offset_chi2(out, ades, files.context(), 1)
        # chi-square(2) beyond the 1e-3 chance shared among the tracklets
        flag = max(offsets) > 2.0 * math.log(len(offsets) / 1e-3)
        c["acceptable"] += acceptable
        c["flagged"] += flag
        c["acceptable_flagged"] += acceptable and flag
        if acceptable and d2 > limit:
            c["wrong"] += 1
            c["wrong_nine"] += nine
            c["wrong_flagged"] += flag
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        print(f"{label}, tracklet {k} moved {arcsec}\", seed {seed}: {9 if nine else 6} parameters, "
              f"{len(moved & set(left_out))} of the moved and {len(set(left_out) - moved)} others out, d^2 {d2:.3g}, "
              f"acceptable {acceptable}, tracklet offsets max {max(offsets):.1f} "
              f"(at {int(np.argmax(offsets))} of {len(offsets)}), flagged {flag}")
    for (label, arcsec), c in counts.items():
        print(f"{label}, moved {arcsec}: {c}")


def graded(out: dict) -> bool:
    verdict = out["acceptability"]
    return verdict["fit_acceptable"] and verdict["extrapolation_acceptable"]


def moved_tracklet_arcs(files: da.Files) -> list[tuple]:
    """(label, truth, sighting, rows moved in turn): the near-Earth asteroid of
    `tracklets` on its ten nights (its first or last tracklet moved), and the comet-like family orbit on three
    nights (days 0, 4 and 9) with two tracklets on one of them, five rows and three rows 1.9 hours apart (each
    tracklet moved in turn, the night first, second or last)."""
    g = da.SPECS["near_earth"]
    ten = tuple((da.T_MID - 15 + d, da.T_MID - 15 + d + 0.03, 6) for d in range(0, 40, 4))
    out = [("ten nights", *da.scene(files, da.ArcSpec("ten_nights_moved_tracklet", 2399505, da.T_MID, g.r_h, g.a, g.e,
                                                       g.off, g.tilt, ten)), (list(range(6)), list(range(54, 60))))]
    for night, label in enumerate(("first", "second", "last")):
        spec, rows = da.two_tracklet_night_spec(night)
        out.append((f"comet-like, two tracklets on the {label} night", *da.scene(files, spec), rows))
    return out


def moved_tracklets(draws: int, processes: int) -> None:
    """The arcs of `moved_tracklet_arcs`, 0.3" noise, the rows saying 0.3" (the default weighs them at their sites'
    0.3" to 1"), and the ten nights again with rows saying 1": on the ten nights a tracklet moved 4" to 5", on the
    comet-like arcs 7", noise seeds 30,000 to 30,000 + `draws` - 1, under the default configuration, weighed by the noise with adaptive and with CMC2003 rejection, and the
    default configuration under CMC2003. Counted per arc and configuration: answers graded fit- and
    extrapolation-acceptable, those with d^2 > 22.46, and, on the comet-like arcs, draws whose grade differs
    between the rules under one weighting."""
    files = da.files(Path(tempfile.mkdtemp(prefix="moved_tracklet_sweep_")))
    configs = {"default": {}, "default, CMC2003": {"rejection": "cmc2003"},
               "noise, adaptive": {"weighting": "off", **NOISE, "rejection": "adaptive"},
               "noise, CMC2003": {"weighting": "off", **NOISE, "rejection": "cmc2003"}}
    requests, cases = [], []
    arcs = moved_tracklet_arcs(files)
    # The ten nights again with rows that say 1" for their sigma.
    arcs.insert(1, ("ten nights, rows saying 1\"", *arcs[0][1:]))
    for label, truth, sighting, moved in arcs:
        for rows in moved:
            for seed in range(30_000, 30_000 + draws):
                rng = np.random.default_rng(seed)
                arcsec = rng.uniform(4.0, 5.0) if label.startswith("ten nights") else 7.0
                noisy = da.noisy(sighting, seed, sigma=0.3, n_outliers=0, radar=False, moved=(rows, arcsec),
                                 declared=1.0 if "1\"" in label else None)
                for name, config in configs.items():
                    requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": config})
                    cases.append((label, truth, rows[0], seed, name, set(rows)))
    answers = ask_parallel(files.context(), requests, processes)
    counts, grades = {}, {}
    for (label, truth, first_row, seed, name, moved), out in zip(cases, answers):
        c = counts.setdefault((label, first_row, name), {"n": 0, "graded": 0, "wrong": 0, "failed": 0,
                                                         "moved kept": 0})
        c["n"] += 1
        if "error" in out:
            c["failed"] += 1
            grades[(label, first_row, seed, name)] = None
            continue
        d2 = distance2(out, truth)
        kept = {i for i, r in enumerate(out["rows"]) if r["selected"]}
        c["graded"] += graded(out)
        c["wrong"] += graded(out) and d2 > CHI2_6_999
        c["moved kept"] += len(kept & moved) > len(moved) // 2
        grades[(label, first_row, seed, name)] = (graded(out), d2 > CHI2_6_999, tuple(sorted(kept)))
        if graded(out) and d2 > CHI2_6_999:
            print(f"{label}, rows from {first_row} moved, seed {seed}, {name}: kept {sorted(kept)}, d^2 {d2:.3g}, "
                  f"graded fit- and extrapolation-acceptable")
    for (label, first_row, name), c in counts.items():
        print(f"{label}, rows from {first_row} moved, {name}: {c}")
    for weights in ("default", "noise"):
        differ = sorted({key[:3] for key in grades if key[3].startswith(weights) and
                         len({grades[key[:3] + (n,)] and grades[key[:3] + (n,)][0] for n in configs
                              if n.startswith(weights)}) > 1 and not key[0].startswith("ten nights")})
        print(f"comet-like arcs, {weights} weights: {len(differ)} draws graded otherwise under the two rules "
              f"{differ[:20]}")


# ---------------------------------------------------------------- five families of short arcs

def honest_rows_only(ades: str, outliers: list[int]) -> str:
    lines = ades.splitlines()
    return "\n".join(lines[:2] + [line for k, line in enumerate(lines[2:]) if k not in set(outliers)]) + "\n"


def families(draws: int, processes: int, first: int = 0) -> None:
    f = da.files(Path(tempfile.mkdtemp(prefix="family_sweep_")))
    scenes = [da.scene(f, spec) for spec in da.family_specs()]
    labels = ["near-Earth", "main belt", "Hilda", "comet-like", "Trojan"]
    configs = [{}, {"weighting": "off", **NOISE, "rejection": "adaptive", "solve_for": 2},
               {"weighting": "off", **NOISE, "rejection": "adaptive", "solve_for": 0}, {"rejection": "cmc2003"},
               {"weighting": "off", **NOISE, "rejection": "cmc2003", "solve_for": 2}]
    names = ["default configuration", "noise weights, auto", "noise weights, state", "default configuration, CMC2003",
             "noise weights, CMC2003"]
    requests, cases = [], []
    for draw in range(first, first + draws):
        family = draw % 5
        truth, sighting = scenes[family]
        rows, n_out = da.family_layout(draw)
        noisy = da.noisy(da.subset(sighting, rows), draw, sigma=0.3, n_outliers=n_out, radar=False,
                         outlier_arcsec=(5.0, 60.0))
        for k, config in enumerate(configs):
            requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": config})
            cases.append((draw, family, k, noisy, len(rows)))
    answers = ask_parallel(f.context(), requests, processes)
    counts = {name: {"wrong": 0, "wrong_fit": 0, "collapse": 0, "failed": 0, "inf": 0, "failed_honest_fit": 0,
                     "acceptable": 0, "exact": 0} for name in names}
    honest_requests, honest_cases = [], []
    for (draw, family, k, noisy, n_rows), out in zip(cases, answers):
        c = counts[names[k]]
        label = f"draw {draw} ({labels[family]}, {n_rows} rows, displaced {noisy.outliers}), {names[k]}"
        truth = scenes[family][0]
        if "error" in out:
            c["failed"] += 1
            c["inf"] += "inf" in out["error"]
            print(f"{label}: error {out['error']}")
            honest_requests.append(noisy)
            honest_cases.append((family, names[k]))
            continue
        d2 = distance2(out, truth)
        verdict = out["acceptability"]
        kept = {i for i, r in enumerate(out["rows"]) if r["selected"]}
        fit_ok, extrapolation_ok = verdict["fit_acceptable"], verdict["extrapolation_acceptable"]
        collapsed = 2 * len(kept) < n_rows
        c["acceptable"] += fit_ok and extrapolation_ok
        c["exact"] += set(range(n_rows)) - kept == set(noisy.outliers)
        c["wrong"] += fit_ok and extrapolation_ok and d2 > CHI2_6_999
        c["wrong_fit"] += fit_ok and d2 > CHI2_6_999
        c["collapse"] += fit_ok and collapsed
        if collapsed:
            honest_requests.append(noisy)
            honest_cases.append((family, names[k]))
        if (fit_ok and d2 > CHI2_6_999) or collapsed:
            print(f"{label}: kept {sorted(kept)}, d^2 {d2:.3g}, fit acceptable {fit_ok}, extrapolation acceptable "
                  f"{extrapolation_ok}")
    # The honest rows alone of every failure or collapse, weighed by their noise, without rejection.
    honest = ask_parallel(f.context(), [
        {"op": "determine", "ades": honest_rows_only(n.ades, n.outliers), "radar": False,
         "config": {"weighting": "off", **NOISE, "rejection": "none", "solve_for": 0}} for n in honest_requests],
        processes) if honest_requests else []
    for (family, name), out in zip(honest_cases, honest):
        counts[name]["failed_honest_fit"] += "error" not in out and distance2(out, scenes[family][0]) <= CHI2_6_999
    for name in names:
        c = counts[name]
        print(f"{name}: of {draws} draws, {c['acceptable']} graded fit- and extrapolation-acceptable, "
              f"{c['wrong']} of them with d^2 > {CHI2_6_999} ({c['wrong_fit']} fit-acceptable with d^2 > "
              f"{CHI2_6_999}), {c['exact']} left out exactly the displaced rows, {c['collapse']} collapses graded "
              f"fit-acceptable, "
              f"{c['failed']} failed ({c['inf']} with \"inf\"); of the failures and collapses, "
              f"{c['failed_honest_fit']} whose honest rows alone fit right")


# ---------------------------------------------------------------- parameters beside the state

BESIDE_SITES = ("F51", "G96")
BESIDE_CONFIGS = {
    "nine, noise": ({"weighting": "off", **NOISE, "rejection": "adaptive", "solve_for": 1}, False),
    "nine, default": ({"solve_for": 1}, False),
    "offsets, noise": ({"weighting": "off", **NOISE, "rejection": "adaptive", "solve_for": 0,
                        "station_biases": True}, True),
    "offsets, default": ({"station_biases": True}, True),
    "nine and offsets, noise": ({"weighting": "off", **NOISE, "rejection": "adaptive", "solve_for": 1,
                                 "station_biases": True}, True),
}


def beside(draws: int, processes: int, layout: int | None, outliers: bool = False) -> None:
    f = da.files(Path(tempfile.mkdtemp(prefix="beside_sweep_")))
    labels = ["near-Earth", "main belt", "Hilda", "comet-like", "Trojan"]
    specs = da.family_specs()
    two_sites = [dataclasses.replace(s, name=f"{s.name}_two_sites", sites=BESIDE_SITES) for s in specs]
    cases = [(d, d) for d in range(draws)] if layout is None else [(layout, 20_000 + k) for k in range(draws)]
    requests, labelled = [], []
    for draw, seed in cases:
        rows, n_out = da.family_layout(draw)
        for name, (config, with_sites) in BESIDE_CONFIGS.items():
            truth, sighting = da.scene(f, (two_sites if with_sites else specs)[draw % 5])
            noisy = da.noisy(da.subset(sighting, rows), seed, sigma=0.3, n_outliers=n_out if outliers else 0,
                             radar=False, outlier_arcsec=(5.0, 60.0))
            requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": config})
            labelled.append((draw, seed, name, truth))
    answers = ask_parallel(f.context(), requests, processes)
    counts = {}
    for (draw, seed, name, truth), out in zip(labelled, answers):
        c = counts.setdefault((labels[draw % 5], name), {"n": 0, "graded": 0, "wrong": 0, "wrong_nine": 0,
                                                          "failed": 0})
        c["n"] += 1
        if "error" in out:
            c["failed"] += 1
            continue
        nine = out["non_grav"] is not None
        d2 = distance2(out, truth)
        d2_nine = distance2(out, truth, np.zeros(3)) if nine else 0.0
        verdict = out["acceptability"]
        graded = verdict["fit_acceptable"] and verdict["extrapolation_acceptable"]
        c["graded"] += graded
        c["wrong"] += graded and d2 > CHI2_6_999
        c["wrong_nine"] += graded and d2_nine > 27.88
        if graded and (d2 > CHI2_6_999 or d2_nine > 27.88):
            print(f"draw {draw} ({labels[draw % 5]}), seed {seed}, {name}: d^2 {d2:.3g} (state), "
                  f"{d2_nine:.3g} (nine parameters), graded fit- and extrapolation-acceptable")
    for (family, name), c in sorted(counts.items()):
        print(f"{family}, {name}: of {c['n']}, {c['graded']} graded fit- and extrapolation-acceptable, "
              f"{c['wrong']} of them with the state's d^2 > {CHI2_6_999}, {c['wrong_nine']} with the nine "
              f"parameters' d^2 > 27.88; {c['failed']} failed")


if __name__ == "__main__":
    which = sys.argv[1]
    processes = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    if which == "short":
        short(int(sys.argv[2]) if len(sys.argv) > 2 else 120, processes)
    elif which == "outliers":
        outliers(int(sys.argv[2]) if len(sys.argv) > 2 else 120, processes)
    elif which == "families":
        families(int(sys.argv[2]) if len(sys.argv) > 2 else 1000, processes)
    elif which in ("beside", "beside-outliers"):
        beside(int(sys.argv[2]) if len(sys.argv) > 2 else 1000, processes,
               int(sys.argv[4]) if len(sys.argv) > 4 else None, which == "beside-outliers")
    elif which == "families-more":
        families(int(sys.argv[2]) if len(sys.argv) > 2 else 500, processes, first=10_000)
    elif which == "moved-tracklets":
        moved_tracklets(int(sys.argv[2]) if len(sys.argv) > 2 else 50, processes)
    elif which == "tracklets":
        tracklets(int(sys.argv[2]) if len(sys.argv) > 2 else 48, processes)
    else:
        moved(processes)
