"""Determinations of arcs at three oppositions with one opposition moved
whole, or rows of two objects under one designation (through
`determine_probe`): the cases of tests/cases and arcs of the moved-opposition
sweep of bench/rejection_sweeps.py, observed by an independent integrator on
DE421 from real sites on an Earth turned by ERFA, each case's 0.3" noise on
the rows that belong to the truth. The stages that fit one orbit together are
kept, those of the moved opposition set aside as outside the arc and none of
their rows kept, the truth within the 99.9 % region of the fit; no orbit of
a part of the rows is returned for two objects.
"""

from __future__ import annotations

import json
import math

import case_rows
from test_determine_one import CASES, CHI2_6_999, OUTSIDE_ARC, ask, case_answers, case_distance2, erfa_files


def test_the_stages_that_fit_together_are_kept_and_a_moved_opposition_set_aside(tmp_path_factory):
    """An inner-belt asteroid in 24 tracklets of three over three oppositions,
    the third opposition's 24 rows moved 120" in RA (no orbit fits all
    three), weighed by the noise, adaptive and CMC2003 rejection, six
    parameters, from its own initial orbit, which comes from the moved
    opposition. Either rule: the orbit of the 48 rows of the first two
    oppositions, every one of them kept, the moved rows set aside as outside
    the arc, and the truth within the 99.9 % region."""
    case = CASES / "three_oppositions_shifted_third"
    rules = ("adaptive", "cmc2003")
    truth_path, answers = case_answers(tmp_path_factory.mktemp("shifted_third"), case, rules, days=1140, solve_for=0)
    moved_first, moved_last = json.loads(truth_path.read_text())["moved_rows"]
    for rule, out in zip(rules, answers):
        assert "error" not in out, (rule, out["error"])
        d2 = case_distance2(out, truth_path)
        kept = {i for i, r in enumerate(out["rows"]) if r["selected"]}
        reasons = {out["rows"][i]["reason"] for i in range(moved_first, moved_last + 1)}
        print(f"moved third opposition, {rule}: {len(kept)} rows kept, moved rows' reasons {reasons}, d^2 {d2:.2f}, "
              f"fit acceptable {out['acceptability']['fit_acceptable']}")
        assert kept == set(range(moved_first)), (rule, sorted(kept))
        assert reasons == {OUTSIDE_ARC}, (rule, reasons)
        assert not out["acceptability"]["whole_arc"]
        assert d2 < CHI2_6_999


# Arcs of the moved-opposition sweep in bench/rejection_sweeps.py: (case,
# opposition moved, by degrees, along great circles leaving at this position
# angle east of north), the rest of the case's rows with its noise alone.
# The main-belt asteroid's second opposition: the initial orbit comes from
# the moved rows, whose orbit can bend to one tracklet of a stage of the
# first opposition (the stage's fit keeps 3 of its 9 rows), and the whole
# arc from such an orbit keeps 71 rows on a compromise that does not fit.
MOVED_MAIN_BELT_SECOND = ("sparse_three_oppositions", 1, 1.0, 145.93385271390133)
# The inner-belt asteroid's third opposition: the initial orbit comes from
# the moved rows, and the expansion from it fails outright.
MOVED_INNER_BELT_THIRD = ("three_oppositions_shifted_third", 2, 1.0, 132.82701244992367)
# The comet-like orbit's first opposition: the orbit of the other two bends
# to the moved opposition's first tracklet, at the arc's start, at little
# cost to their rows, and the fit of that stage rejects its second tracklet.
MOVED_COMET_LIKE_FIRST = ("three_oppositions_moved_second_comet_like", 0, 0.1, 281.0704734808698)


def moved_arc(name: str, opposition: int, degrees: float, direction_deg: float) -> tuple[str, set[int]]:
    """A case's rows with one opposition moved whole, as the moved sweep
    makes them: (ADES text, the moved rows)."""
    header, rows = case_rows.read_rows(name)
    truth = json.loads((CASES / f"{name}_truth.json").read_text())
    angles = case_rows.unmoved(name) if "moved_rows" in truth else case_rows.angles_of(rows)
    moved = set(case_rows.oppositions(rows)[opposition])
    for i in moved:
        angles[i] = case_rows.moved_along(*angles[i], math.radians(degrees), math.radians(direction_deg))
    return case_rows.write_rows(header, rows, angles), moved


def test_a_moved_opposition_is_set_aside_under_the_automatic_parameter_choice(tmp_path_factory):
    """Under `solve_for` auto, where neither the six- nor the nine-parameter
    fit of every stage keeps rows that fit: a comet-like orbit (a 3.20 AU,
    e 0.557) at three oppositions, the second's 24 rows moved 3 degrees, or
    the first's moved 0.1 degree, under the default configuration; the
    inner-belt asteroid above, its third opposition moved 120", weighed by
    its noise with CMC2003 rejection, or 1 degree, under the default
    configuration; and the main-belt asteroid of sparse_three_oppositions
    (a 2.70 AU, e 0.093), its second opposition moved 1 degree, under the
    default configuration. The arcs moved 1 degree start from an initial
    orbit of the moved rows. Each keeps the 48 rows of the two oppositions that belong
    to the truth, at least 47 of them, and none of the moved rows, the truth
    within the 99.9 % region of the fit."""
    f = erfa_files(tmp_path_factory.mktemp("moved_auto"))
    runs = [("three_oppositions_moved_second_comet_like", {}, None),
            ("three_oppositions_shifted_third",
             {"debiasing": "off", "default_sigma_only": 0.3, "rejection": "cmc2003", "solve_for": 2}, None),
            (MOVED_INNER_BELT_THIRD[0], {}, MOVED_INNER_BELT_THIRD),
            (MOVED_MAIN_BELT_SECOND[0], {}, MOVED_MAIN_BELT_SECOND),
            (MOVED_COMET_LIKE_FIRST[0], {}, MOVED_COMET_LIKE_FIRST)]
    requests, moved_rows = [], []
    for name, config, move in runs:
        truth = json.loads((CASES / f"{name}_truth.json").read_text())
        if move is None:
            ades = (CASES / f"{name}.psv").read_text()
            moved_rows.append(set(range(truth["moved_rows"][0], truth["moved_rows"][1] + 1)))
        else:
            ades, moved = moved_arc(*move)
            moved_rows.append(moved)
        requests.append({"op": "determine", "ades": ades, "radar": False,
                         "config": {**config, "output_mjd_tdb": truth["epoch_mjd_tdb"]}})
    for (name, _, move), moved, out in zip(runs, moved_rows, ask(f, requests)):
        label = f"{name}, opposition {move[1] + 1} moved {move[2]:g} degrees" if move else name
        assert "error" not in out, (label, out["error"])
        truth_path = CASES / f"{name}_truth.json"
        kept = {i for i, r in enumerate(out["rows"]) if r["selected"]}
        d2 = case_distance2(out, truth_path)
        print(f"{label}, automatic choice: {len(kept - moved)} of 48 good rows and {len(kept & moved)} moved kept, "
              f"{out['solve_for_used']} parameter code, d^2 {d2:.2f}, {out['cpu_seconds']:.1f} s of processor time")
        assert not kept & moved, (label, sorted(kept & moved))
        assert len(kept) >= 47, (label, sorted(kept))
        assert d2 < CHI2_6_999, label


def test_the_automatic_origin_keeps_the_answer_keeping_more_rows_that_fit(tmp_path_factory):
    """The comet-like orbit at three oppositions, the rows of the second put
    back (the case's noise alone) and the third's 24 moved 3 degrees along
    great circles, under the default configuration. About the Sun and about
    the Earth, each answer sets the moved opposition aside and keeps rows
    that fit, the Earth's fewer; summed over every row, the moved ones'
    chi-squares (some 1e9) included, the Earth orbit's total is the smaller.
    The automatic origin keeps as many good rows as the determination about
    the Sun, none of the moved, the truth within the 99.9 % region."""
    f = erfa_files(tmp_path_factory.mktemp("origin_choice"))
    name = "three_oppositions_moved_second_comet_like"
    truth_path = CASES / f"{name}_truth.json"
    truth = json.loads(truth_path.read_text())
    header, rows = case_rows.read_rows(name)
    angles = case_rows.unmoved(name)
    moved = set(case_rows.oppositions(rows)[2])
    for i in moved:
        angles[i] = case_rows.moved_along(*angles[i], math.radians(3.0),
                                          math.radians(truth["moved_direction_deg_east_of_north"]))
    ades = case_rows.write_rows(header, rows, angles)
    configs = ({}, {"origin": "sun"})
    outs = ask(f, [{"op": "determine", "ades": ades, "radar": False,
                    "config": {**config, "output_mjd_tdb": truth["epoch_mjd_tdb"]}} for config in configs])
    kept = []
    for config, out in zip(configs, outs):
        assert "error" not in out, (config, out["error"])
        kept.append({i for i, r in enumerate(out["rows"]) if r["selected"]})
        print(f"third opposition moved 3 degrees, {config or 'default configuration'}: {len(kept[-1] - moved)} of 48 "
              f"good rows and {len(kept[-1] & moved)} moved kept, d^2 {case_distance2(out, truth_path):.2f}")
    assert not kept[0] & moved, sorted(kept[0] & moved)
    assert len(kept[0]) >= len(kept[1]), (len(kept[0]), len(kept[1]))
    assert case_distance2(outs[0], truth_path) < CHI2_6_999


def test_two_objects_under_one_designation_fail_to_converge(tmp_path_factory):
    """The rows of two asteroids at three oppositions each (the main-belt
    asteroid of sparse_three_oppositions, a 2.70 AU, and the inner-belt one of
    three_oppositions_outlier_in_third, a 2.30 AU), 144 rows under one
    designation, the default configuration: no orbit fits them together, the
    fit of every row and its retry along the initial orbit's stages do not
    converge, and the determination fails with that error rather than
    returning an orbit of a part of the rows."""
    f = erfa_files(tmp_path_factory.mktemp("two_objects"))
    rows, header = [], None
    for name in ("sparse_three_oppositions", "three_oppositions_outlier_in_third"):
        text = (CASES / f"{name}.psv").read_text().splitlines()
        first = next(k for k, line in enumerate(text) if line.startswith("provID|"))
        header = header or text[:first + 1]
        rows += [line.replace("2026 OL8|", "2026 DD7|", 1) for line in text[first + 1:] if line]
    ades = "\n".join(header + rows) + "\n"
    assert len(rows) == 144 and all(row.startswith("2026 DD7|") for row in rows)
    [out] = ask(f, [{"op": "determine", "ades": ades, "radar": False, "config": {}}])
    print(f"two objects under one designation: {out.get('error', 'an orbit')}")
    assert out.get("error", "").startswith("differential correction failed: did not converge"), out.get("error")


def test_the_stages_of_a_moved_opposition_are_set_aside_as_their_fits_would_be(tmp_path_factory):
    """The comet-like arc above weighed by its 0.3" noise with adaptive
    rejection, under `solve_for` state and auto. Seen from the orbit of the
    rows that fit together, the rows moved 3 degrees lie 38 to 880 times
    farther from the entrance gate than the orbits those rows allow can
    carry them, to first order, and their stages are set aside without their
    fits; the answer is the one those fits and
    their tests give (the same rows kept under either choice, the moved 24
    outside the arc and none of them kept, 47 of the 48 others kept, one
    rejected), the truth within the 99.9 % region of the fit. The third
    opposition's middle tracklet, whose fit fails from the orbit of its first
    two nights, joins once the later stages fix the orbit."""
    name = "three_oppositions_moved_second_comet_like"
    truth_path, answers = case_answers(tmp_path_factory.mktemp("moved_comet_like"), CASES / name, ("adaptive",),
                                       days=1140, solve_for=0)
    truth_path, auto = case_answers(tmp_path_factory.mktemp("moved_comet_like_auto"), CASES / name, ("adaptive",),
                                    days=1140, solve_for=2)
    moved_first, moved_last = json.loads(truth_path.read_text())["moved_rows"]
    moved = set(range(moved_first, moved_last + 1))
    kept_sets = []
    for solve_for, out in (("state", answers[0]), ("auto", auto[0])):
        assert "error" not in out, (solve_for, out["error"])
        kept = {i for i, r in enumerate(out["rows"]) if r["selected"]}
        reasons = {out["rows"][i]["reason"] for i in moved}
        d2 = case_distance2(out, truth_path)
        print(f"moved comet-like opposition, noise weights, {solve_for}: {len(kept - moved)} of 48 good rows and "
              f"{len(kept & moved)} moved kept, moved rows' reasons {reasons}, d^2 {d2:.2f}")
        assert reasons == {OUTSIDE_ARC}, (solve_for, reasons)
        assert len(kept) >= 47, (solve_for, sorted(set(range(72)) - kept))
        assert d2 < CHI2_6_999, solve_for
        kept_sets.append(kept)
    assert kept_sets[0] == kept_sets[1]
