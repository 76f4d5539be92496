"""Orbit determination through the module and through ctypes on the same
data (tests/test_od_module.py, bench/determine_module_bench.py): the scene
written by the parent, and the child's side, where the module's calls and the
C exports run on the same data directory in one interpreter of their own and
every key of a module result is compared with the value the C record gives
it, floats by their bits."""

from __future__ import annotations

import ctypes
import json
import math
import os
import struct
from pathlib import Path
from ctypes import byref

import numpy as np

import vornalis_ctypes as vc

NAN = float("nan")

REJECTION_WORDS = ["accepted", "chi_squared", "sigma_clip", "cooks_distance", "adaptive", "unsupported_observatory",
                   "cmc2003", "radar_observations_unsupported", "occultation_observations_unsupported",
                   "outside_arc", "tracklet_trial", "lone_row_trial", "night_trial"]
TAIL = ["rejection_criterion", "rejection_threshold", "rejection_effective_threshold", "rejection_information_loss",
        "cooks_distance", "leverage", "fractional_information", "along_track", "cross_track", "along_track_error",
        "cross_track_error", "track_position_angle"]
SUMMARY = ["num_obs", "num_selected", "num_rejected", "chi2", "dof", "reduced_chi2", "rms_ra", "rms_dec",
           "rms_combined", "weighted_rms_ra", "weighted_rms_dec", "weighted_rms_combined", "mean_ra", "mean_dec",
           "std_ra", "std_dec", "rms_along_track", "rms_cross_track"]
ACCEPTABILITY = [name for name, _ in vc.VornalisFitAcceptability._fields_]


def default_config() -> vc.VornalisOdConfig:
    """The record an empty configuration dict stands for, written out field by field."""
    c = vc.VornalisOdConfig()
    c.force_model, c.epsilon, c.max_light_time_iterations, c.num_threads, c.frame = 2, 1e-9, 3, 0, 0
    w = c.weighting
    w.enabled, w.preset, w.default_sigma_arcsec, w.sigma_policy = 1, 1, 1.0, -1
    layer = vc.VornalisWeightingLayer(kind=1, start_epoch_mjd_tdb=NAN, end_epoch_mjd_tdb=NAN, max_gap_days=0.5)
    default_config.layers = (vc.VornalisWeightingLayer * 1)(layer)
    w.additional_layers = ctypes.cast(default_config.layers, type(w.additional_layers))
    w.n_additional_layers = 1
    c.debiasing.enabled, c.debiasing.table_id, c.debiasing.resolution = 1, 0, 0
    c.iod.max_triplet_attempts = 10
    (c.iod.max_triplet_span_days, c.iod.opposition_gap_days, c.iod.max_iod_arc_days, c.iod.curvature_snr_threshold,
     c.iod.max_iod_fractional_sigma_a) = 30.0, 90.0, 30.0, 3.0, 1.0
    c.max_iterations, c.convergence_tol, c.use_stm_cache, c.solve_for = 100, 1e-5, 1, 2
    e = c.auto_escalation
    e.reduced_chi2, e.at_ct_ratio, e.min_arc_days, e.min_n_obs = 10.0, 3.0, 30.0, 50
    a = c.acceptability
    a.reduced_chi2, a.rms_arcsec, a.at_ct_ratio, a.min_arc_days, a.fractional_sigma_a = 3.0, 1.0, 3.0, 7.0, 0.1
    s = c.station_biases
    s.station_radec, s.sigma_prior_arcsec, s.min_obs_per_station, s.use_span_grouping = 0, 0.3, 5, 0
    r = c.rejection
    r.enabled, r.kind, r.chi2_base = 1, 0, 9.21
    setattr(r, "lambda", 1.0)
    r.max_threshold, r.chi2_rej, r.chi2_rec, r.max_passes = 100.0, 8.0, 7.0, 4
    c.auto_force_model, c.output_representation = 0, 0
    return c


def text(b) -> str:
    return b.decode("utf-8", "replace") if b else ""


def residual_columns(rows) -> dict:
    out = {"obs_ids": [text(r.obs_id) for r in rows],
           "obs_codes": [r.obs_code[:4].decode("utf-8", "replace") for r in rows],
           "ast_cats": [text(r.ast_cat) or None for r in rows],
           "obs_epochs": np.array([r.obs_epoch for r in rows]),
           "ra_residuals": np.array([r.ra_residual for r in rows]),
           "dec_residuals": np.array([r.dec_residual for r in rows]),
           "chi2s": np.array([r.chi2 for r in rows]),
           "dofs": np.array([r.dof for r in rows], dtype=np.uint32),
           "probabilities": np.array([r.probability for r in rows]),
           "selecteds": np.array([r.selected != 0 for r in rows], dtype=bool),
           "residual_cov_ras": np.array([r.residual_cov_ra for r in rows]),
           "residual_cov_decs": np.array([r.residual_cov_dec for r in rows]),
           "residual_cov_corrs": np.array([r.residual_cov_corr for r in rows]),
           "rejection_reasons": [REJECTION_WORDS[r.rejection_reason] if 0 <= r.rejection_reason < len(REJECTION_WORDS)
                                 else "not_evaluated" for r in rows]}
    for name in TAIL:
        key = "rejection_criterions" if name == "rejection_criterion" else (
            name[:-4] + "losses" if name.endswith("loss") else name + "s")
        out[key] = np.array([getattr(r, name) for r in rows])
    return out


def summary_items(s) -> dict:
    return {"summary_" + name: getattr(s, name) for name in SUMMARY}


def expected_fit(out: vc.VornalisOdResult) -> dict:
    o = out.orbit
    d = {"orbit_orbit_id": "", "orbit_object_id": "", "orbit_epoch": o.epoch_mjd_tdb}
    for k in ("x", "y", "z", "vx", "vy", "vz"):
        d["orbit_" + k] = getattr(o, k)
    d.update(orbit_frame=o.frame, orbit_origin=o.origin, orbit_covariance=list(out.covariance))
    if out.has_non_grav and not (out.a1 == 0.0 and out.a2 == 0.0 and out.a3 == 0.0):
        for k in ("a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"):
            d["orbit_" + k] = getattr(out, k)
        if out.has_non_grav_dt:
            d["orbit_non_grav_dt"] = out.non_grav_dt
        if out.has_non_grav_cov:
            d["orbit_non_grav_cov"] = list(out.non_grav_cov)
    d.update(residual_columns([out.residuals[k] for k in range(out.n_residuals)]))
    d.update(summary_items(out.summary))
    for name in ACCEPTABILITY:
        v = getattr(out.acceptability, name)
        d["acceptability_" + name] = bool(v) if isinstance(v, int) else v
    d.update(iterations=out.iterations, update_norm=out.update_norm, converged=bool(out.converged),
             covariance=list(out.covariance),
             covariance_representation=["cartesian", "keplerian", "cometary", "spherical"][
                 min(out.covariance_representation, 3)])
    if out.has_covariance_9x9:
        d["covariance_9x9"] = list(out.covariance_9x9)
    if out.has_non_grav_delta:
        d["non_grav_delta"] = list(out.non_grav_delta)
    d.update(rejection_passes=out.rejection_passes, num_oppositions_fit=out.num_oppositions_fit,
             force_model_used=["approximate", "basic", "standard"][min(out.force_model_used, 2)],
             solve_for_used=["state_only", "state_and_nongrav", "auto"][min(out.solve_for_used, 2)])
    biases = [out.station_biases[k] for k in range(out.n_station_biases)] if out.station_biases else []
    d.update(station_bias_obs_codes=[text(b.obs_code) for b in biases],
             station_bias_n_obs=[b.n_obs for b in biases],
             station_bias_ra_arcsec=np.array([b.ra_arcsec for b in biases]),
             station_bias_sigma_ra_arcsec=np.array([b.sigma_ra_arcsec for b in biases]),
             station_bias_dec_arcsec=np.array([b.dec_arcsec for b in biases]),
             station_bias_sigma_dec_arcsec=np.array([b.sigma_dec_arcsec for b in biases]),
             station_bias_timing_sec=[b.timing_sec if b.has_timing else None for b in biases],
             station_bias_sigma_timing_sec=[b.sigma_timing_sec if b.has_timing else None for b in biases],
             station_bias_significance=np.array([b.significance for b in biases]))
    return d


def bits(v):
    if isinstance(v, float):
        return ("f", struct.pack("<d", v))
    if isinstance(v, np.ndarray):
        return ("a", v.dtype.str, v.shape, v.tobytes())
    if isinstance(v, list):
        return ("l", [bits(x) for x in v])
    return (type(v).__name__, v)


def same(got: dict, want: dict, what: str) -> None:
    assert list(got) == list(want), f"{what}: keys {list(got)} != {list(want)}"
    for key in want:
        assert bits(got[key]) == bits(want[key]), f"{what}: {key}: {got[key]!r} != {want[key]!r}"


class Observations:
    """The optical rows as C records and as the module's observation dict."""

    def __init__(self, rows: list[dict]):
        n = len(rows)
        self.keep = []
        self.array = (vc.VornalisObservation * max(n, 1))()
        self.n = n
        for record, row in zip(self.array, rows):
            for name, kind in vc.VornalisObservation._fields_:
                if kind is ctypes.c_double:
                    setattr(record, name, NAN)
            record.n_stars = -1
            record.stn = row["code"].encode()
            record.ra, record.dec = row["ra"], row["dec"]
            record.rms_ra = record.rms_dec = row["sigma"]
            for name in ("perm_id", "obs_id", "obs_time"):
                buffer = ctypes.create_string_buffer(row[name].encode())
                self.keep.append(buffer)
                setattr(record, name, ctypes.addressof(buffer))
        self.dict = dict(perm_id=[r["perm_id"] for r in rows], prov_id=[None] * n,
                         obs_id=[r["obs_id"] for r in rows], stn=[r["code"] for r in rows],
                         obs_time=[r["obs_time"] for r in rows],
                         ra=np.array([r["ra"] for r in rows]), dec=np.array([r["dec"] for r in rows]),
                         rms_ra=np.array([r["sigma"] for r in rows]), rms_dec=np.array([r["sigma"] for r in rows]))


def c_orbit(d: dict) -> vc.VornalisOrbit:
    o = vc.VornalisOrbit()
    o.state.epoch_mjd_tdb = d["epochs"][0]
    o.state.elements[:] = list(d["elements"][0])
    o.state.frame, o.state.origin = int(d["frames"][0]), int(d["origins"][0])
    o.state.covariance[:] = [float(v) for v in d["covariances"][0].ravel()]
    o.state.has_covariance = int(d["has_covariance"][0])
    o.non_grav_dt = NAN
    o.phot_system = -1
    o.h_mag = NAN
    o.orbit_id = b""
    o.object_id = b""
    return o


def orbit_dict(state, covariance, frame: int, origin: int, epoch: float) -> dict:
    return dict(orbit_ids=["o"], object_ids=[""], epochs=np.array([epoch]), elements=np.array([state], dtype=float),
                covariances=np.array([covariance], dtype=float).reshape(1, 6, 6),
                has_covariance=np.array([True]), representations=np.array([0], dtype=np.int32),
                frames=np.array([frame], dtype=np.int32), origins=np.array([origin], dtype=np.int32),
                a1s=np.zeros(1), a2s=np.zeros(1), a3s=np.zeros(1))


class Radar:
    """Delay rows from Goldstone as C records and as the module's radar dict."""

    def __init__(self, rows: list[dict]):
        self.keep = []
        self.n = len(rows)
        self.array = (vc.VornalisRadarObservation * self.n)()
        for record, row in zip(self.array, rows):
            for name, value in (("perm_id", "2299991"), ("obs_time", row["obs_time"])):
                buffer = ctypes.create_string_buffer(value.encode())
                self.keep.append(buffer)
                setattr(record, name, ctypes.addressof(buffer))
            record.trx = record.rcv = b"253"
            record.kind = vc.RADAR_KIND_DELAY
            record.delay, record.rms_delay = row["delay"], row["rms_delay"]
            record.doppler = record.rms_doppler = record.log_snr = NAN
            record.frq = 8560.0
            record.com = 255
        self.dict = dict(observable=["delay"] * self.n, trx=["253"] * self.n, rcv=["253"] * self.n,
                         obs_time=[r["obs_time"] for r in rows], perm_id=["2299991"] * self.n,
                         prov_id=[None] * self.n, trk_sub=[None] * self.n, remarks=[None] * self.n,
                         delay=np.array([r["delay"] for r in rows]), rms_delay=np.array([r["rms_delay"] for r in rows]),
                         frq=np.full(self.n, 8560.0))


# ---- the scene, written by the parent ------------------------------------------------------

def write_scene(root: Path, n_obs: int, noise_seeds: dict[str, int], radar_mjds=()) -> Path:
    """The tests' main-belt truth seen n_obs times over a year, one object per
    perm_id with its own noise seed (0.5 arcsec), Goldstone delays at
    `radar_mjds`, the same rows as ADES text, and a placed data directory with
    the scene's orientation and GM kernels. Returns the JSON file for the child."""
    import fit_astrometry as fa
    from test_c_interface import Files, placed_data_directory

    sigma = 0.5
    f = fa.files(root)
    obs = fa.observers(f, fa.epochs(n_obs, seed=5))
    kernel = fa.truth_spk(f, "main_belt", obs, 1)
    truth = fa.astrometry(kernel, "main_belt", obs)
    d = placed_data_directory(root / "data", Files(root))
    for name in ("earth_latest_high_prec.bpc", "gm_de440.tpc"):
        (d / name).unlink()
    (d / "earth_latest_high_prec.bpc").symlink_to(f["bpc"])
    (d / "gm_de440.tpc").symlink_to(f["gm"])
    lib = vc.load()

    def iso(mjd: float) -> str:
        buffer = ctypes.create_string_buffer(64)
        assert lib.vornalis_mjd_to_iso(vc.TIME_SCALE_TDB, buffer, 64, mjd) == vc.OK
        return buffer.value.decode()

    times = [iso(o["mjd"]) for o in obs]
    rows = []
    for perm_id, seed in noise_seeds.items():
        noisy = fa.perturbed(truth, sigma, seed=seed)
        rows += [dict(perm_id=perm_id, obs_id=f"o{len(rows) + k}", code=o["code"], obs_time=t,
                      ra=math.degrees(ra), dec=math.degrees(dec), sigma=sigma)
                 for k, (o, t, (ra, dec)) in enumerate(zip(obs, times, noisy))]
    radar = [dict(obs_time=iso(mjd), delay=delay, rms_delay=1e6)
             for mjd, delay in zip(radar_mjds, delays(kernel, radar_mjds))]
    optical_lines = [f"{r['perm_id']}|{r['obs_id']}|CCD|{r['code']}|{r['obs_time']}|{r['ra']!r}|{r['dec']!r}|"
                     f"{sigma!r}|{sigma!r}" for r in rows]
    radar_lines = [f"{rows[0]['perm_id']}|253|253|{q['obs_time']}|{q['delay']!r}|{q['rms_delay']!r}|8560.0"
                   for q in radar]
    ades = "\n".join(["# version=2022", "permID|obsID|mode|stn|obsTime|ra|dec|rmsRA|rmsDec", *optical_lines,
                       "permID|trx|rcv|obsTime|delay|rmsDelay|frq", *radar_lines]) + "\n"
    spec = root / "scene.json"
    spec.write_text(json.dumps(dict(rows=rows, radar=radar, ades=ades, data=str(d), cache=str(root / "cache"),
                                    t0=fa.T0, truth=fa.barycentric_state("main_belt", 1))))
    return spec


def delays(kernel: Path, mjds) -> list[float]:
    """Round-trip delays from Goldstone: twice the geocentric range over c,
    good to some 0.1 s, so a sigma of 1 s (10^6 microseconds) lets them
    steer a fit by little."""
    if not mjds:
        return []
    import numpy as np
    import spiceypy as sp

    import fit_astrometry as fa
    from body_states_probe import et_of
    from references import de421_path

    sp.furnsh(str(de421_path()))
    sp.furnsh(str(kernel))
    try:
        return [2.0 * float(np.linalg.norm(sp.spkpos(str(fa.TARGET_ID["main_belt"]), float(et_of(mjd)), "J2000",
                                                     "NONE", "399")[0])) / 299792.458 for mjd in mjds]
    finally:
        sp.unload(str(kernel))
        sp.unload(str(de421_path()))


def open_scene(spec: str):
    """In the child: the scene, the module initialised on its data directory,
    the library with a context of its own on the same directory, and the
    scene's optical rows."""
    scene = json.loads(open(spec).read())
    os.environ["XDG_CACHE_HOME"] = scene["cache"]
    import _vornalis_rs as rs

    rs._initialize(data_dir=scene["data"])
    lib = vc.load()
    context = lib.vornalis_context_from_data_dir(scene["data"].encode())
    assert context, vc.last_error()
    return scene, rs, lib, context, Observations(scene["rows"])


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]


_LIBC = ctypes.CDLL(None)
_LIBC.mallinfo2.restype = MallInfo2


def heap_kb() -> int:
    """kB in use on the C heap: what was left unfreed shows here even when the
    allocator keeps its pages resident either way (RSS does not see it)."""
    info = _LIBC.mallinfo2()
    return (info.uordblks + info.hblkhd) // 1024
