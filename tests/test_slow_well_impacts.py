"""The automatic method on slow Earth passes (1.2 to 3 km/s) started deep in
the Earth's well, 2.3 to 3 Earth radii from its centre: lines 3 radii long
and 0.03 wide tangent to the limb or just outside it, and thin tails down
to 1e-7. The states across such a spread come in on conics that part two
ways, so the record's second order, exact along its conditioning
direction, leaves a residual bend of 0.05 to 0.8 to its moments and reads
up to a third low (seven times high on a tail at 1.2 km/s); the draws of
the record's own conics, or the quadrature across that residual, take it.

The orbits and the references are those of bench/well_pass_truths.py
("slow"), kept in tests/cases/slow_well_impacts.json: the Gaussian measure
of the start deviations whose paths hit, by scipy's DOP853 on DE421 with the
Earth's J2 to J4, with the difference of two quadratures of it (its error)
and, above 1e-2, the hit fraction of 4,000 direct runs. The automatic
answer of `_propagate` at the standard tier and of the export (tag 4) lies
within 5 % plus three of those errors of the reference, and its record says
how far it may be: an error that covers the reference and is not far
looser than the answer's actual miss.

The tails at 1.2 km/s hit on bound states, which meet the body where the
field's J2 to J4 over their way in bring their conics' periapses below the
surface: the same tails without J2 to J4, by the same integrator ("basic"
in the file), are 0.88 and 0.85 of the reference, so a hit test by the
conics alone reads them some 12 % low.
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np
import pytest

from impact_scene import automatic_answer, misses
from test_module_impacts import propagate

# One worker computes the records that every test here reads.
pytestmark = pytest.mark.xdist_group("slow_well")

CASES = json.loads((Path(__file__).resolve().parent / "cases" / "slow_well_impacts.json").read_text())
NAMES = sorted(CASES)
ORBITS = [{"state": np.array([float.fromhex(x) for x in CASES[n]["state"]]), "mjd": CASES[n]["mjd"],
           "cov": np.array([float.fromhex(x) for x in CASES[n]["covariance"]]).reshape(6, 6)} for n in NAMES]
END = ORBITS[0]["mjd"] + 1.0  # past every pass
assert all(o["mjd"] == ORBITS[0]["mjd"] for o in ORBITS)


# The rows whose hits lie on bound states (above).
BOUND = [name for name in NAMES if " 1.2 km/s " in name]
assert BOUND


def reference_error(name: str) -> float:
    return abs(CASES[name]["standard"] - CASES[name]["standard_coarse"])


def allowed(name: str) -> float:
    return 0.05 * CASES[name]["standard"] + 3.0 * reference_error(name)


def test_the_references_agree_with_direct_runs():
    """Where the probability is above 1e-2, the quadrature's reference and
    4,000 direct runs of the same integrator agree within three of the
    runs' standard errors."""
    checked = [name for name in NAMES if "standard_direct" in CASES[name]]
    assert checked
    for name in checked:
        p, se = CASES[name]["standard_direct"]
        assert abs(p - CASES[name]["standard"]) <= 3.0 * se, (name, p, se, CASES[name]["standard"])


KEYS = ("ip_linear", "ip_second_order", "ip_agm", "ip_agm_error")


@pytest.fixture(scope="module")
def answers(rs):
    """The Earth's possible-impact record of each row, automatic method, from
    `_propagate` at the standard tier and from the export; the export's
    second-order records beside them."""
    ev = propagate(rs, ORBITS, END, 4, 2)["events"]
    records = {ev["orbit_ids"][k]: {key: ev[key][k] for key in KEYS}
               for k, kind in enumerate(ev["event_types"]) if kind == "possible_impact" and ev["bodies"][k] == "Earth"}
    assert sorted(records) == [f"o{i}" for i in range(len(ORBITS))], sorted(records)
    n = len(ORBITS)
    ip = rs._compute_impact_probabilities(
        end_mjd_tdb=END, method_tags=[1, 4], body_filter_naif=[399], epochs=np.array([o["mjd"] for o in ORBITS]),
        elements=np.array([o["state"] for o in ORBITS]), covariances=np.array([o["cov"] for o in ORBITS]),
        has_covariance=np.ones(n, bool), representations=np.zeros(n, np.int32), frames=np.ones(n, np.int32),
        origins=np.zeros(n, np.int32), a1s=np.zeros(n), a2s=np.zeros(n), a3s=np.zeros(n))
    exported = {tag: [None] * n for tag in (1, 4)}
    for k, (tag, orbit) in enumerate(zip(ip["method_tag"].tolist(), ip["orbit_id"])):
        exported[tag][int(orbit.split("_")[1])] = {key: ip[key][k] for key in KEYS}
    assert all(r is not None for rows in exported.values() for r in rows), exported
    return {"propagate": [records[f"o{i}"] for i in range(n)], "export": exported[4], "second order": exported[1]}


def answer_misses(answers: dict, names: list[str]) -> list[str]:
    """The rows of `names`, from `_propagate` and from the export, whose
    automatic answer lies further than allowed() from the reference."""
    return misses((f"{label}, {name}", automatic_answer(r["ip_linear"], r["ip_second_order"], r["ip_agm"]),
                   CASES[name]["standard"], allowed(name))
                  for label in ("propagate", "export") for name, r in zip(NAMES, answers[label]) if name in names)


def test_the_automatic_answer_takes_the_bend_second_order_leaves(answers):
    """`_propagate` and the export, automatic method: within 5 % plus three
    quadrature errors of the reference on every row but the bound tails
    (second order alone reads 0.84 to 0.89 of it on four rows and 3.4 times
    it on one)."""
    failures = answer_misses(answers, [name for name in NAMES if name not in BOUND])
    assert not failures, failures


def test_the_automatic_answer_on_bound_tails(answers):
    """The tails at 1.2 km/s, whose hits are bound states, held to the same
    5 %: their hit test follows each bound state's periapsis through the
    field's J2 to J4, which move the reference by 14 and 17 %."""
    failures = answer_misses(answers, BOUND)
    assert not failures, failures


def test_propagate_and_the_export_say_the_same_error(answers):
    """A user who runs the automatic method through `_propagate` reads the
    same measure of how far its answer may be as the export's record, to
    the bit; second-order records carry none."""
    for name, mine, theirs, second in zip(NAMES, answers["propagate"], answers["export"], answers["second order"]):
        assert math.isfinite(theirs["ip_agm_error"]), name
        assert mine["ip_agm_error"] == theirs["ip_agm_error"], (name, mine, theirs)
        assert math.isnan(second["ip_agm_error"]), name


@pytest.fixture(scope="module")
def frames_apart(rs, answers):
    """The rows whose automatic answer or error from `_propagate` asked for
    ICRF rows (its default output frame) lies more than 1e-6 from the
    export's, whose run integrates in the ecliptic; each answer checked
    first to lie within the two stated errors of the other."""
    ev = propagate(rs, ORBITS, END, 4, 2, frame="icrf")["events"]
    icrf = {ev["orbit_ids"][k]: (ev["ip_agm"][k], ev["ip_agm_error"][k])
            for k, kind in enumerate(ev["event_types"]) if kind == "possible_impact" and ev["bodies"][k] == "Earth"}
    apart = {}
    for i, (name, theirs) in enumerate(zip(NAMES, answers["export"])):
        answer, error = icrf[f"o{i}"]
        gap = abs(answer - theirs["ip_agm"])
        assert gap <= error + theirs["ip_agm_error"], (name, answer, error, theirs)
        if gap > 1e-6 * theirs["ip_agm"] or abs(error - theirs["ip_agm_error"]) > 1e-6 * theirs["ip_agm_error"]:
            apart[name] = (answer, error, theirs["ip_agm"], theirs["ip_agm_error"])
    return apart


# The tails at 2.5 km/s, whose answers still move with the frame (below).
FRAME_BOUND = [name for name in NAMES if " 2.5 km/s " in name]
assert FRAME_BOUND


def test_one_answer_and_error_whatever_the_output_frame(frames_apart):
    """One input, one answer: `_propagate` in ICRF gives the export's
    ip_agm and ip_agm_error on every row but the tails at 2.5 km/s. The
    draws colour their deviates in ICRF axes in either frame, so they are
    the same states to the rounding of the rotation; what is left is the
    rounding of integrating in other axes (the linear answers agree within
    1e-9), far below the 1e-6 allowed here, while one draw that hit in one
    frame and missed in the other would move a share drawn from thousands
    by 1e-4 or more."""
    apart = {name: row for name, row in frames_apart.items() if name not in FRAME_BOUND}
    assert not apart, apart


@pytest.mark.xfail(strict=True, reason="the tails at 2.5 km/s still depend on the frame the run integrates in")
def test_one_answer_and_error_on_the_tails_at_2_5_kms(frames_apart):
    """The tails at 2.5 km/s: `_propagate` in ICRF reads 3.5 % and 4.7 %
    above the export's answers, its errors 1.03 and 1.05 times the
    export's, each answer within the two stated errors of the other (the
    bound the fixture checks)."""
    apart = {name: row for name, row in frames_apart.items() if name in FRAME_BOUND}
    assert not apart, apart


def test_the_record_says_how_far_its_answer_may_be(answers):
    """The automatic record's measure of how far its answer may be
    (`ip_agm_error`) covers the reference on every row (plus three
    quadrature errors of the reference), and it is at most ten times the
    larger of the answer's actual miss and 2 % of the reference, on the
    bound tails too, where second order reads seven times the reference.
    The error is a 95 % bound (draws' half-widths, moves between answers),
    about three times an unbiased estimate's typical miss, and the
    method claims nothing finer than the 2 % by which it accepts an answer;
    ten leaves room for a move from second order that the draws confirm. A
    tail whose draws hit once or never in 50,000 says nothing by its
    binomial half-width (twice 1/50,000, 189 % and 3,642 % of the tails at
    2.5 km/s): those tails are drawn where they lie."""
    failures = []
    for name, r in zip(NAMES, answers["export"]):
        reference, error = CASES[name]["standard"], r["ip_agm_error"]
        miss = abs(r["ip_agm"] - reference)
        line = (f"{name}: {r['ip_agm']:.5g} +- {error:.3g} ({error / r['ip_agm']:.1%}) against {reference:.5g} "
                f"(miss {miss / reference:.1%}; second order {r['ip_second_order']:.5g})")
        print(line)
        covered = miss <= error + 3.0 * reference_error(name)
        tight = error <= 10.0 * max(miss, 0.02 * reference)
        if not (covered and tight):
            failures.append(line)
    assert not failures, failures
