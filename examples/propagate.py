"""Asteroid (99942) Apophis through its Earth encounter of April 2029.

Starts from JPL's published heliocentric ICRF state of Apophis with its
non-gravitational parameters A1 and A2 (g(r) = r^-2) and a small diagonal
covariance, propagates it at first order to 2030-01-01 on the embedded default
context (the DE421 planetary kernel and the hand-written GM kernel of the
planets: the basic force-model tier, as that context holds no Earth gravity
field), and prints the closest approach to the Earth and a few states with
their 1-sigma.

Usage: python examples/propagate.py [de421.bsp]
(without an argument, the DE421 kernel of the skyfield-data package)."""
import pathlib
import sys

import numpy as np

import _vornalis_rs as vornalis

AU_KM = 149597870.7

# JPL's heliocentric ICRF state at TDB JD 2462138.5359989386 (AU, AU/day).
EPOCH_MJD_TDB = 2462138.5359989386 - 2400000.5
STATE = [-5.5946538550488512e-1, 8.5647564757574512e-1, 3.0415066217102493e-1,
         -1.3818324735921638e-2, -6.0088275597939191e-3, -2.5805044631309632e-3]
A1, A2 = 4.999999873689e-13, -2.901085508711e-14  # AU/day^2
# 1-sigma of 1e-8 AU (1.5 km) in position and 1e-10 AU/day in velocity.
COVARIANCE = np.diag([1e-16] * 3 + [1e-20] * 3)


def de421_path() -> str:
    if len(sys.argv) > 1:
        return sys.argv[1]
    import skyfield_data

    return str(pathlib.Path(skyfield_data.__file__).parent / "data" / "de421.bsp")


def utc(mjd_tdb: float) -> str:
    return vornalis._mjd_to_iso(np.array([mjd_tdb]), "tdb")[0]


def main() -> None:
    gm = pathlib.Path(__file__).parent / "data" / "gm_planets.tpc"
    vornalis._initialize(de440_path=de421_path(), gm_path=str(gm))
    end = vornalis._iso_to_mjd(["2030-01-01T00:00:00Z"], "tdb")[0]
    times = np.array([vornalis._iso_to_mjd([t], "tdb")[0] for t in
                      ["2029-03-01T00:00:00Z", "2029-04-13T00:00:00Z", "2029-04-14T00:00:00Z"]] + [end])
    one = np.ones(1)
    zero = np.zeros(1)
    result = vornalis._propagate(
        ["Apophis"], ["99942"], np.array([EPOCH_MJD_TDB]), np.array([STATE]), COVARIANCE[None],
        np.array([True]), np.zeros(1, np.int32), np.zeros(1, np.int32), np.array([10], np.int32), times,
        force_model=1, uncertainty_method=0, a1s=np.array([A1]), a2s=np.array([A2]), a3s=zero,
        phot_h=np.array([19.09]), phot_slope1=np.array([0.24]), phot_system=zero.astype(np.int32),
        ng_alphas=one, ng_r0s=one, ng_ms=2.0 * one, ng_ns=zero, ng_ks=zero)

    events = result["events"]
    closest = [i for i, kind in enumerate(events["event_types"])
               if kind == "periapsis" and events["bodies"][i] == "Earth"]
    print("(99942) Apophis, first-order propagation from", utc(EPOCH_MJD_TDB), "UTC")
    for i in closest:
        sigma = [events["sigma_distance_au"][j] for j, kind in enumerate(events["event_types"])
                 if kind == "possible_impact" and events["epochs"][j] == events["epochs"][i]]
        sigma_km = f" +/- {sigma[0] * AU_KM:,.1f}" if sigma and np.isfinite(sigma[0]) else ""
        print(f"Closest approach to the Earth: {utc(events['epochs'][i])} UTC, "
              f"{events['distance_au'][i] * AU_KM:,.1f}{sigma_km} km from the Earth's centre, "
              f"{events['relative_velocity_au_day'][i] * AU_KM / 86400.0:.3f} km/s")
    print()
    print("Barycentric ICRF states (AU, AU/day) with the 1-sigma of the position (km):")
    for r in np.argsort(result["epochs"]):
        sigma_km = np.sqrt(np.trace(result["covariances"][r][:3, :3])) * AU_KM
        state = " ".join(f"{result[k][r]:+.10f}" for k in ("x", "y", "z", "vx", "vy", "vz"))
        print(f"  {utc(result['epochs'][r])}  {state}  sigma {sigma_km:,.1f}")


if __name__ == "__main__":
    main()
