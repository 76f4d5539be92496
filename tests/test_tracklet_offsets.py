"""A tracklet displaced by a few times its noise on a near-Earth asteroid's
short arc (through `determine_probe`, the truth by the tests' independent
integrator, as in test_determine_one.py): the orbit bends to it with one of
its rows rejected or none, and only the tracklet's own offset against what
its noise and the covariance allow shows it. No such answer is graded
acceptable with the truth outside its 99.9 % region; the same arcs without
a displaced tracklet stay acceptable."""

from __future__ import annotations

import pytest

import determination_astrometry as da
from test_determine_one import CHI2_6_999, ask, distance2, parameters


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return da.files(tmp_path_factory.mktemp("tracklet_offsets"))


def arcs(files: da.Files) -> dict:
    """The near-Earth asteroid in tracklets of six, 0.5" noise: on ten nights
    four days apart, and on two (days 0 and 1) or three nights (days 0, 1 and
    3) with two tracklets a night 1.9 hours apart."""
    g = da.SPECS["near_earth"]
    first = da.T_MID - 0.4
    nights = {"ten nights": ("displaced_tracklet", 2399505,
                             tuple((da.T_MID - 15 + d, da.T_MID - 15 + d + 0.03, 6) for d in range(0, 40, 4))),
              "two nights": ("two_nights_displaced_tracklet", 2399506,
                             tuple((first + day + later, first + day + later + 0.03, 6)
                                   for day in (0.0, 1.0) for later in (0.0, 0.08))),
              "three nights": ("three_nights_displaced_tracklet", 2399507,
                               tuple((first + day + later, first + day + later + 0.03, 6)
                                     for day in (0.0, 1.0, 3.0) for later in (0.0, 0.08)))}
    return {label: da.scene(files, da.ArcSpec(name, target, da.T_MID, g.r_h, g.a, g.e, g.off, g.tilt, windows))
            for label, (name, target, windows) in nights.items()}


# (arc, tracklet moved 3" or None, noise seed): the first eight moved draws
# have the orbit bend to the moved tracklet (d^2 77 to 140, none or one of
# its rows rejected); the next two keep it whole and set the honest
# tracklet beside it aside (d^2 182 and 239: the answer that sets the moved
# one aside comes within noise of it once the rows both keep count); in
# the next, the moved tracklet is kept whole and half of the honest one
# beside it set aside (d^2 182: the rows set aside lie within noise of
# their kept siblings, and the honest tracklet as a whole lies off the bent
# orbit); in the last three, the rejection keeps two or three rows of the
# moved tracklet, those that noise brings nearest the orbit, and sets the
# others aside (d^2 26 to 31). The honest draws are graded acceptable.
DRAWS = (("ten nights", 0, 2), ("ten nights", 0, 10), ("two nights", 0, 0), ("two nights", 1, 4),
         ("two nights", 2, 5), ("two nights", 3, 21), ("three nights", 0, 47), ("three nights", 4, 42),
         ("ten nights", 0, 29), ("ten nights", 0, 262), ("ten nights", 0, 265),
         ("ten nights", 0, 140), ("ten nights", 9, 137), ("ten nights", 9, 140),
         ("ten nights", None, 0), ("two nights", None, 0), ("three nights", None, 0))


def test_a_tracklet_displaced_by_a_few_times_its_noise_is_never_graded_acceptable_far_from_the_truth(files):
    scenes = arcs(files)
    requests = []
    for arc, moved, seed in DRAWS:
        rows = list(range(6 * moved, 6 * moved + 6)) if moved is not None else []
        noisy = da.noisy(scenes[arc][1], seed, sigma=0.5, n_outliers=0, radar=False,
                         moved=(rows, 3.0) if rows else None)
        requests.append({"op": "determine", "ades": noisy.ades, "radar": False, "config": {}})
    for (arc, moved, seed), out in zip(DRAWS, ask(files, requests)):
        assert "error" not in out, (arc, moved, seed, out["error"])
        d2 = distance2(out, scenes[arc][0])
        acceptable = out["acceptability"]["fit_acceptable"]
        left_out = [i for i, r in enumerate(out["rows"]) if not r["selected"]]
        print(f"{arc}, tracklet {moved} moved 3\", seed {seed}: {parameters(out)} parameters, rows left out "
              f"{left_out}, d^2 {d2:.3g}, fit acceptable {acceptable}")
        assert parameters(out) == 6
        assert not (acceptable and d2 > CHI2_6_999), (arc, moved, seed, left_out, d2)
        if moved is None:
            assert acceptable and d2 < CHI2_6_999, (arc, seed, d2)


# (night of the two tracklets, tracklet moved 7": 0 the five rows, 1 the
# three, noise seed, graded): the comet-like orbit on three nights over nine
# days, 0.3" noise. Where the five moved rows are kept and the honest three
# set aside (d^2 1.3e3 to 2.9e3), the rival that keeps the three is found and
# weighed under either rule, and neither grades the answer (one of them did,
# the other refused it on the covariance test). Where the honest five are
# kept, the rival that keeps the moved three is beyond noise of it and the
# answer is graded under either rule.
TWO_TRACKLET_NIGHTS = ((0, 0, 30006, False), (2, 0, 30005, False), (1, 0, 30015, False),
                       (0, 1, 30001, True), (1, 1, 30003, True))


def test_two_tracklets_of_a_night_get_one_grade_whatever_the_rule(files):
    """Two tracklets of one night of a three-night arc, one moved 7": under
    the default configuration and weighed by the noise, the adaptive and the
    CMC2003 rule give the same grade, and no answer is graded that keeps the
    moved tracklet or leaves the truth outside its 99.9 % region."""
    weightings = {"default": {}, "noise": {"weighting": "off", "debiasing": "off", "default_sigma_only": 0.3}}
    requests, cases = [], []
    for night, moved, seed, graded in TWO_TRACKLET_NIGHTS:
        spec, tracklets = da.two_tracklet_night_spec(night)
        truth, sighting = da.scene(files, spec)
        noisy = da.noisy(sighting, seed, sigma=0.3, n_outliers=0, radar=False, moved=(tracklets[moved], 7.0))
        for weighting, config in weightings.items():
            for rule in ("adaptive", "cmc2003"):
                requests.append({"op": "determine", "ades": noisy.ades, "radar": False,
                                 "config": {**config, "rejection": rule}})
                cases.append(((night, moved, seed, weighting), rule, truth, set(tracklets[moved]), graded))
    grades = {}
    for (key, rule, truth, moved_rows, graded), out in zip(cases, ask(files, requests)):
        assert "error" not in out, (key, rule, out["error"])
        d2 = distance2(out, truth)
        verdict = out["acceptability"]
        kept = {i for i, r in enumerate(out["rows"]) if r["selected"]}
        grade = verdict["fit_acceptable"] and verdict["extrapolation_acceptable"]
        print(f"{key}, {rule}: kept {sorted(kept)}, d^2 {d2:.3g}, graded {grade}")
        assert not (grade and (d2 > CHI2_6_999 or kept & moved_rows)), (key, rule, d2, sorted(kept))
        assert grade == graded, (key, rule, d2, verdict)
        grades.setdefault(key, set()).add(grade)
    assert all(len(g) == 1 for g in grades.values()), grades
