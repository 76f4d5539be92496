"""Batch ephemerides and optical predictions end to end on DE421 (through
`generation_probe`).

The engine's own propagated trajectory of each orbit, sampled from its dense
output, is written with spiceypy as an SPK of type 13; CSPICE then solves the
light time to the same observers (`spkcvo` 'CN'), so the comparison covers the
propagation's epochs and pad, the epoch map, the rows and the conversion to
degrees, but not the force model. Observers are a ground site and the
geocentre placed by the library through an Earth-orientation kernel that
CSPICE writes, and a fixed barycentric point.
"""

from __future__ import annotations

import json

import numpy as np
import pytest
import spiceypy as sp

import references as ref
from ephemeris_scene import AU_KM, DAY_S, T0, ecliptic_state, et_of, observers, scene_files

DEG = 57.29577951308232
MAS = np.radians(1.0 / 3.6e6)
MB_EPOCH = T0 + 150.0
NEO_EPOCH = T0 + 200.0
# Out of order, on both sides of both orbits' epochs and on each of them.
EPOCHS = [T0 + 300.3, T0 + 20.7, MB_EPOCH, T0 + 199.4, T0 + 201.2, T0 + 90.9, NEO_EPOCH, T0 + 360.4, T0 + 5.5,
          T0 + 200.35]
TARGET_SPK_ID = {"MB": 2199991, "NEO": 2199992}


def ask(lines: list[dict], files: dict) -> list[dict]:
    context = {"op": "context", "spk": [str(ref.de421_path())], "gm": str(files["gm"]), "bpc": [str(files["bpc"])],
               "obscodes": str(files["obscodes"])}
    answers = [json.loads(a) for a in ref.run_probe("generation_probe", [json.dumps(context)] +
                                                    [json.dumps(x) for x in lines], timeout=600)]
    assert answers[0] == {"ok": True}, answers[0]
    return answers[1:]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("generation")
    out = scene_files(tmp)
    out["gm"] = ref.write_text_pck(tmp / "gm.tpc", sun_gm=ref.DE421_GM_SUN)
    out["tmp"] = tmp
    return out


def earth_icrf(mjd: float) -> np.ndarray:
    sp.furnsh(str(ref.de421_path()))
    try:
        s, _ = sp.spkgeo(399, et_of(mjd), "J2000", 0)
    finally:
        sp.unload(str(ref.de421_path()))
    return np.concatenate([np.array(s[:3]) / AU_KM, np.array(s[3:]) / AU_KM * DAY_S])


def main_belt(**extra) -> dict:
    """A main-belt orbit about the Sun in ecliptic elements' Cartesian form."""
    return {**dict(id="MB", object_id="(9991)", repr=0, frame=1, origin=10, scale="TDB", mjd=MB_EPOCH,
                   elements=[float(x) for x in ecliptic_state("main_belt")], covariance=None), **extra}


def near_earth(**extra) -> dict:
    """Barycentric ICRF, 0.03 AU from the Earth at its epoch, passing at about 7 km/s."""
    e = earth_icrf(NEO_EPOCH)
    offset = np.array([0.018, -0.02, 0.012, 0.0025, 0.0031, -0.0012])
    return {**dict(id="NEO", object_id=None, repr=0, frame=0, origin=0, scale="TDB", mjd=NEO_EPOCH,
                   elements=[float(x) for x in e + offset], covariance=None), **extra}


@pytest.fixture(scope="module")
def site_observers(files):
    out = []
    for code in ("T01", "500", "BAR"):
        out += [dict(mjd=o["mjd"], scale="TDB", state=o["state"], code=code)
                for o in observers(files, code, np.array(EPOCHS))]
    return out


def settings(**extra) -> dict:
    return {**dict(iterations=3, tolerance=1e-10, diagnostics=False, frame=1, tier=1), **extra}


def write_trajectory_spk(files, orbit: dict, obs: list[dict], name: str) -> tuple:
    """The engine's dense trajectory of the batch run as an SPK type 13 segment
    (ECLIPJ2000 about the barycentre), checked between its samples."""
    [spanned] = ask([dict(op="trajectory", orbit=orbit, observers=obs, settings=settings(), at=[])], files)
    t_lo, t_hi = spanned["span"]
    # The run starts before the earliest observer epoch by the light-time pad.
    assert t_lo <= min(o["mjd"] for o in obs) - 0.05 + 1e-9 and t_hi == max(o["mjd"] for o in obs)
    grid = np.linspace(t_lo, t_hi, int(np.ceil((t_hi - t_lo) / 0.125)) + 1)
    mid = (grid[:-1] + grid[1:]) / 2
    [answer] = ask([dict(op="trajectory", orbit=orbit, observers=obs, settings=settings(),
                         at=[float(t) for t in np.concatenate([grid, mid])])], files)
    states = answer["states"]
    assert all(s is not None for s in states)
    samples = np.array(states[:len(grid)])
    km = np.concatenate([samples[:, :3] * AU_KM, samples[:, 3:] * AU_KM / DAY_S], axis=1)
    path = files["tmp"] / f"{name}.bsp"
    if path.exists():
        path.unlink()
    ref.write_spk_type13(path, TARGET_SPK_ID[name], 0, "ECLIPJ2000", et_of(grid), km, 9)
    # Between samples, the segment gives the engine's states back.
    sp.furnsh(str(path))
    try:
        worst = 0.0
        for t, s in zip(mid, states[len(grid):]):
            got, _ = sp.spkgeo(TARGET_SPK_ID[name], et_of(t), "ECLIPJ2000", 0)
            worst = max(worst, np.linalg.norm(np.array(got[:3]) / AU_KM - np.array(s[:3])))
    finally:
        sp.unload(str(path))
    return path, worst


def observer_km(o: dict) -> np.ndarray:
    s = np.array(o["state"], float)
    return np.concatenate([s[:3] * AU_KM, s[3:] * AU_KM / DAY_S])


def test_batch_rows_against_cspice_on_the_engines_trajectory(files, site_observers):
    orbits = [main_belt(), near_earth()]
    [answer] = ask([dict(op="generate", orbits=orbits, observers=site_observers, settings=settings())], files)
    assert "rows" in answer, answer
    rows = answer["rows"]
    n = len(site_observers)
    assert len(rows) == 2 * n
    assert [r["orbit_id"] for r in rows] == ["MB"] * n + ["NEO"] * n
    assert [r["code"] for r in rows] == [o["code"] for o in site_observers] * 2
    worst = dict(angle=0.0, lt=0.0, rho=0.0, sampling=0.0)
    for k, orbit in enumerate(orbits):
        path, sampling = write_trajectory_spk(files, orbit, site_observers, orbit["id"])
        worst["sampling"] = max(worst["sampling"], sampling)
        sp.kclear()
        sp.furnsh(str(ref.de421_path()))
        sp.furnsh(str(path))
        try:
            for o, row in zip(site_observers, rows[k * n:(k + 1) * n]):
                et = et_of(o["mjd"])
                state_km, lt = sp.spkcvo(str(TARGET_SPK_ID[orbit["id"]]), et, "J2000", "OBSERVER", "CN",
                                         observer_km(o), et, "SOLAR SYSTEM BARYCENTER", "J2000")
                rho_ref, ra_ref, dec_ref = sp.recrad(state_km[:3])
                rho, ra, dec = row["state"][:3]
                d_ra = np.angle(np.exp(1j * (np.radians(ra) - ra_ref))) * np.cos(dec_ref)
                worst["angle"] = max(worst["angle"], abs(d_ra), abs(np.radians(dec) - dec_ref))
                worst["rho"] = max(worst["rho"], abs(rho - rho_ref / AU_KM))
                worst["lt"] = max(worst["lt"], abs(row["light_time"] - lt / DAY_S))
        finally:
            sp.kclear()
    print("largest differences:", {k: f"{v:.3g}" for k, v in worst.items()},
          f"(angle {worst['angle'] / MAS:.3g} mas)")
    assert worst["sampling"] < 1e-12
    assert worst["angle"] < 0.1 * MAS
    assert worst["lt"] < 1e-11
    assert worst["rho"] < 1e-10


COVARIANCE = np.diag([1e-12] * 3 + [1e-15] * 3)


def test_degrees_of_the_batch_against_radians_of_the_optical_path(files, site_observers):
    photometry = dict(system=0, h=15.2, slope1=0.15)
    orbit = main_belt(photometry=photometry, covariance=[float(x) for x in COVARIANCE.ravel()],
                      ng=dict(a=[1e-10, -2e-11, 0.0], covariance=[float(x) for x in np.diag([1e-22] * 3).ravel()]))
    batch, optical = ask([
        dict(op="generate", orbits=[orbit], observers=site_observers, settings=settings(diagnostics=True)),
        dict(op="optical", orbits=[orbit], observers=site_observers, settings=settings(diagnostics=True)),
    ], files)
    assert "rows" in batch and "rows" in optical, (batch, optical)
    f = np.array([1.0, DEG, DEG, 1.0, DEG, DEG])
    angles = ("phase_angle", "elongation", "zenith_angle", "azimuth", "hour_angle", "lunar_elongation",
              "position_angle", "sky_rate")
    same = ("light_time", "heliocentric_distance", "mag")
    for b, o in zip(batch["rows"], optical["rows"]):
        np.testing.assert_allclose(b["state"], np.array(o["state"]) * f, rtol=1e-13, atol=0)
        np.testing.assert_allclose(b["retarded"], o["retarded"], rtol=1e-13, atol=1e-15)
        # The optical path's matrices follow the light time (the fit's partials),
        # the batch's hold it fixed: apart by a few |v| / c (6e-5 for this
        # object), 6.8e-4 of the two sigmas' product at most here.
        c = np.array(o["covariance"]).reshape(6, 6) * np.outer(f, f)
        sigmas = np.sqrt(np.diag(c))
        assert np.all(np.abs(np.array(b["covariance"]).reshape(6, 6) - c) <= 1e-3 * np.outer(sigmas, sigmas))
        # The geocentre and the barycentric point have no horizon: no zenith angle or azimuth.
        for key in angles:
            assert (b[key] is None) == (o[key] is None), key
            if o[key] is not None:
                assert b[key] == pytest.approx(o[key] * DEG, rel=1e-13), key
        for key in same:
            assert o[key] is not None, key
            assert b[key] == pytest.approx(o[key], rel=1e-13), key
        # Through the matrices, as the covariance (3.2e-4 at most).
        assert b["mag_sigma"] == pytest.approx(o["mag_sigma"], rel=1e-3)
        # The batch fills the retarded covariance; the optical path never does.
        assert b["retarded_covariance"] is not None and o["retarded_covariance"] is None
    assert len(batch["sensitivities"]) == len(optical["sensitivities"]) == 3
    for b, o in zip(batch["sensitivities"], optical["sensitivities"]):
        assert (b["orbit_id"], b["obs_code"], b["epochs"]) == (o["orbit_id"], o["obs_code"], o["epochs"])
        # The optical path's matrices are taken at the emission epoch and moved
        # by its change (the fit's partials), the batch's at the observer's: the
        # position columns apart by a few |v| / c (3.5e-4 of a row's largest at
        # most here), the others by tau times the matrices' rate too, which at
        # the orbit's own epoch is all they hold.
        for jb, jo in zip(b["jacobians"], o["jacobians"]):
            jo = np.array(jo).reshape(6, 6)[:, :3] * f[:, None]
            assert np.all(np.abs(np.array(jb).reshape(6, 6)[:, :3] - jo) <= 1e-3 * np.abs(jo).max(axis=1)[:, None])
        # Zero A-columns only at the orbit's own epoch.
        for t, jb, jo in zip(o["epochs"], b["jacobians_wide"], o["jacobians_wide"]):
            jb, jo = np.array(jb).reshape(6, 9), np.array(jo).reshape(6, 9)[:, :3] * f[:, None]
            assert np.any(jb[:, 6:] != 0.0) == (t != MB_EPOCH)
            assert np.all(np.abs(jb[:, :3] - jo) <= 1e-3 * np.abs(jo).max(axis=1)[:, None])
    # The cache follows the rows, in observer order.
    cache = optical["cache"]
    assert cache["light_times"] == [r["light_time"] for r in optical["rows"]]
    assert cache["states"] == [r["retarded"] for r in optical["rows"]]
    assert cache["epochs"] == [r["retarded_epoch"] for r in optical["rows"]]
    assert cache["orbit_id"] == "MB" and cache["object_id"] == "(9991)" and cache["frame"] == 1
    for narrow, wide in zip(cache["stms"], cache["stms_wide"]):
        assert np.array_equal(np.array(wide).reshape(6, 9)[:, :6], np.array(narrow).reshape(6, 6))


@pytest.mark.parametrize("frame", [0, 1])
def test_cached_states_move_by_the_cached_matrices(files, site_observers, frame):
    """A fit predicts a displaced trial orbit as the cached state plus R Phi delta
    (delta first rotated into the ecliptic for an ICRF orbit): against a fresh
    prediction within 1e-3 of the change."""
    obs = [o for o in site_observers if abs(o["mjd"] - NEO_EPOCH) > 3.0][::2]
    base = near_earth(covariance=[float(x) for x in COVARIANCE.ravel()])
    x0 = np.array(base["elements"])
    r = np.array(sp.pxform("ECLIPJ2000", "J2000", 0.0))
    if frame == 1:
        base["frame"] = 1
        x0 = np.concatenate([r.T @ x0[:3], r.T @ x0[3:]])
        base["elements"] = [float(v) for v in x0]
    delta = np.array([1e-7, -1e-7, 1e-7, 1e-9, 1e-9, -1e-9])
    moved = dict(base, elements=[float(v) for v in x0 + delta])
    first, fresh = ask([dict(op="optical", orbits=[base], observers=obs, settings=settings()),
                        dict(op="optical", orbits=[moved], observers=obs, settings=settings())], files)
    r6 = np.kron(np.eye(2), r)
    delta_ecliptic = r6.T @ delta if frame == 0 else delta
    worst = 0.0
    for s0, s1, phi in zip(first["cache"]["states"], fresh["cache"]["states"], first["cache"]["stms"]):
        change = np.array(s1) - np.array(s0)
        predicted = r6 @ np.array(phi).reshape(6, 6) @ delta_ecliptic
        worst = max(worst, np.linalg.norm(predicted - change) / np.linalg.norm(change))
        # Read in the wrong axes, the prediction misses by far more.
        if frame == 0:
            wrong = r6 @ np.array(phi).reshape(6, 6) @ delta
            assert np.linalg.norm(wrong - change) / np.linalg.norm(change) > 0.05
    print(f"frame {frame}: cached prediction against a fresh one, largest relative miss {worst:.2e}")
    assert worst < 1e-3


def test_the_callers_frame_code_does_not_change_a_prediction(files, site_observers):
    obs = site_observers[::4]
    lines = [dict(op=op, orbits=[near_earth()], observers=obs, settings=settings(frame=frame))
             for op in ("generate", "optical") for frame in (0, 1, 2)]
    answers = ask(lines, files)
    for a in answers:
        assert "rows" in a, a
    assert answers[0]["rows"] == answers[1]["rows"] == answers[2]["rows"]
    assert answers[3]["rows"] == answers[4]["rows"] == answers[5]["rows"]


@pytest.mark.parametrize("frame,name", [(2, "ITRF93"), (3, "Galactic")])
def test_orbits_in_other_frames_are_refused_by_both_entries(files, site_observers, frame, name):
    obs = site_observers[:2]
    cartesian = main_belt(frame=frame, id="odd")
    keplerian = main_belt(frame=frame, id="odd", repr=1, elements=[2.7, 0.12, 0.19, 1.4, 1.27, 0.35],
                          covariance=[float(x) for x in np.diag([1e-10] * 6).ravel()])
    lines = [dict(op=op, orbits=[o], observers=obs, settings=settings())
             for op in ("generate", "optical") for o in (cartesian, keplerian)]
    for line, a in zip(lines, ask(lines, files)):
        assert "error" in a, a
        assert f"Transform error for 'odd': Unsupported frame rotation: {name}" in a["error"], (line["op"], a)
        if line["op"] == "generate":
            assert a["error"].startswith("Propagation error: propagation error: Transform error for 'odd'")
        else:
            assert a["error"].startswith("propagation error: Transform error for 'odd'")


def test_batch_cases(files, site_observers):
    obs = site_observers[:3]
    good = main_belt()
    failing = [main_belt(id=f"o{k}") for k in range(6)]
    failing[1]["frame"] = 2
    failing[4]["frame"] = 3
    keplerian = main_belt(id="K", repr=1, elements=[2.7, 0.12, 0.19, 1.4, 1.27, 0.35],
                          covariance=[float(x) for x in np.diag([1e-10, 1e-10, 1e-10, 1e-9, 1e-9, 1e-9]).ravel()])
    nan_observer = [dict(obs[0]), dict(obs[1])]
    nan_observer[1]["mjd"] = "nan"
    empty, two, fails, kep, nan_epoch, no_observers = ask([
        dict(op="generate", orbits=[], observers=obs, settings=settings()),
        dict(op="generate", orbits=[good, near_earth()], observers=obs, settings=settings(threads=2)),
        dict(op="generate", orbits=failing, observers=obs, settings=settings()),
        dict(op="generate", orbits=[keplerian], observers=obs, settings=settings()),
        dict(op="generate", orbits=[good], observers=nan_observer, settings=settings()),
        dict(op="generate", orbits=[good, near_earth()], observers=[], settings=settings()),
    ], files)
    assert empty == {"rows": [], "sensitivities": [], "notes": 0}
    assert [(r["orbit_id"], r["code"]) for r in two["rows"]] == [(i, o["code"]) for i in ("MB", "NEO") for o in obs]
    assert fails == {"error": "Propagation error: propagation error: Transform error for 'o1': Unsupported frame "
                              "rotation: ITRF93 → ICRF"}
    assert nan_epoch == {"error": "Invalid argument: observer 1 has a non-finite epoch (MJD TDB NaN)"}
    assert no_observers["rows"] == []
    # A Keplerian orbit gives the rows of its Cartesian equivalent (converted by the library).
    elements, covariance = cartesian_of_keplerian(files, keplerian["covariance"])
    [converted] = ask([dict(op="generate", orbits=[main_belt(id="K", elements=elements, covariance=covariance)],
                            observers=obs, settings=settings())], files)
    assert len(kep["rows"]) == len(converted["rows"]) == 3
    # The conversion with a covariance runs on jets through ICRF and rounds a
    # little differently from the plain one; the step control follows the last
    # bits, so the rates agree to about 3e-12 (measured), the rest closer.
    for a, b in zip(kep["rows"], converted["rows"]):
        np.testing.assert_allclose(a["state"], b["state"], rtol=1e-10)
        np.testing.assert_allclose(a["covariance"], b["covariance"], rtol=1e-9, atol=0)
        assert a["covariance"] is not None


def cartesian_of_keplerian(files, covariance) -> tuple[list[float], list[float]]:
    """The library's own Cartesian form of the test's Keplerian elements about
    the Sun, with the covariance carried through the conversion's Jacobian."""
    from body_states_probe import ask as ask_states

    state = dict(representation=1, frame=1, origin="10", scale="TDB", mjd=MB_EPOCH,
                 elements=[2.7, 0.12, 0.19, 1.4, 1.27, 0.35], covariance=covariance)
    [answer] = ask_states(dict(gm=str(files["gm"])), [dict(op="without_spk", state=state, representation=0, frame=1,
                                                          origin="10")])
    return answer["state"]["elements"], answer["state"]["covariance"]


def test_optical_cases(files, site_observers):
    t_impact = NEO_EPOCH + 0.5
    earth = earth_icrf(NEO_EPOCH)
    radial = earth[:3] / np.linalg.norm(earth[:3])
    speed = 15.0 * DAY_S / AU_KM
    # Half a day out, falling straight onto the Earth.
    start = earth + np.concatenate([radial * speed * 0.5, -radial * speed])
    impactor = near_earth(id="I", elements=[float(x) for x in start])
    bar = [o for o in site_observers if o["code"] == "BAR"]
    after = [dict(bar[0], mjd=NEO_EPOCH + 0.2), dict(bar[0], mjd=t_impact + 2.0), dict(bar[0], mjd=t_impact + 3.0)]
    stopped, empty, nan_epoch = ask([
        dict(op="optical", orbits=[impactor], observers=after, settings=settings(), stop_on_impact=True),
        dict(op="optical", orbits=[main_belt()], observers=[], settings=settings()),
        dict(op="optical", orbits=[main_belt()], observers=[dict(bar[0], mjd="inf")], settings=settings()),
    ], files)
    assert stopped == {"error": "propagation error: Not implemented: propagation returned 3 states but 4 epochs were "
                                "requested (propagation may have terminated early due to a stop event or epoch "
                                "limit)"}
    assert empty["rows"] == [] and empty["cache"]["states"] == [] and empty["cache"]["orbit_id"] == "MB"
    assert nan_epoch == {"error": "aberration error: propagation failed during light-time correction: observer 0 has "
                                  "a non-finite epoch (MJD TDB inf)"}
