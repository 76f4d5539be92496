"""The C interface of libvornalis through ctypes, shared by the Python tests.

Loads the shared library of the build under test (references.build_dir()),
mirrors the public C records as ctypes structures and declares the exports'
signatures. The mirrors are checked against the layout assertions of the C
header (`layout_mismatches`), which the C and C++ compilers check in turn.
"""

from __future__ import annotations

import ctypes
import re
from ctypes import POINTER, c_char, c_char_p, c_double, c_int32, c_size_t, c_uint8, c_uint32, c_void_p
from functools import lru_cache
from pathlib import Path

from references import REPO, build_dir

HEADER = REPO / "c_interface" / "include" / "vornalis.h"

# Result codes of every export.
OK = 0
BAD_ARGUMENT = -1
FAILED = -2
NO_RESULT = -3
ALLOCATION_FAILED = -5
INTERNAL_STOP = -99

TIME_SCALE_UTC = 0
TIME_SCALE_TDB = 1


class VornalisCoordinateState(ctypes.Structure):
    _fields_ = [
        ("epoch_mjd_tdb", c_double),
        ("elements", c_double * 6),
        ("covariance", c_double * 36),
        ("has_covariance", c_uint8),
        ("representation", c_int32),
        ("frame", c_int32),
        ("origin", c_int32),
    ]


class VornalisOrbit(ctypes.Structure):
    _fields_ = [
        ("state", VornalisCoordinateState),
        ("orbit_id", c_char_p),
        ("object_id", c_char_p),
        ("a1", c_double),
        ("a2", c_double),
        ("a3", c_double),
        ("ng_alpha", c_double),
        ("ng_r0", c_double),
        ("ng_m", c_double),
        ("ng_n", c_double),
        ("ng_k", c_double),
        ("non_grav_dt", c_double),
        ("has_non_grav_cov", c_uint8),
        ("non_grav_cov", c_double * 9),
        ("phot_system", c_int32),
        ("h_mag", c_double),
        ("slope1", c_double),
        ("slope2", c_double),
    ]


class VornalisVersions(ctypes.Structure):
    # Library-owned strings: c_void_p so that ctypes never copies or frees them.
    _fields_ = [
        ("core_version", c_void_p),
        ("dravenholt_version", c_void_p),
        ("zelto_version", c_void_p),
        ("tavik_version", c_void_p),
    ]


class VornalisBodyState(ctypes.Structure):
    _fields_ = [
        ("epoch", c_double),
        ("x", c_double),
        ("y", c_double),
        ("z", c_double),
        ("vx", c_double),
        ("vy", c_double),
        ("vz", c_double),
        ("frame", c_uint32),
        ("origin", c_int32),
    ]


class VornalisStateResult(ctypes.Structure):
    _fields_ = [("states", POINTER(VornalisBodyState)), ("count", c_size_t)]


class VornalisObserverState(ctypes.Structure):
    _fields_ = [
        ("obs_code", c_char * 4),
        ("epoch", c_double),
        ("x", c_double),
        ("y", c_double),
        ("z", c_double),
        ("vx", c_double),
        ("vy", c_double),
        ("vz", c_double),
        ("observing_night", c_int32),
    ]


class VornalisObserverResult(ctypes.Structure):
    _fields_ = [("observers", POINTER(VornalisObserverState)), ("count", c_size_t)]


class VornalisOrbitBatch(ctypes.Structure):
    # Library-owned when filled by a reader: c_void_p entries so that ctypes never frees them.
    _fields_ = [
        ("orbits", POINTER(VornalisOrbit)),
        ("orbit_ids", POINTER(c_void_p)),
        ("object_ids", POINTER(c_void_p)),
        ("count", ctypes.c_uint64),
    ]


class VornalisPropagationSettings(ctypes.Structure):
    _fields_ = [
        ("force_model", c_uint32),
        ("n_excluded_perturbers", ctypes.c_uint64),
        ("excluded_perturbers_naif", POINTER(c_int32)),
        ("uncertainty_method", c_uint8),
        ("sigma_n_sigma", c_double),
        ("sigma_samples_per_plane", ctypes.c_uint64),
        ("mc_n_samples", ctypes.c_uint64),
        ("has_mc_seed", c_uint8),
        ("mc_seed", ctypes.c_uint64),
        ("auto_low_threshold", c_double),
        ("auto_high_threshold", c_double),
        ("auto_ip_threshold", c_double),
        ("auto_max_depth", ctypes.c_uint64),
        ("auto_components_per_split", ctypes.c_uint64),
        ("compute_stm", c_uint8),
        ("frame", c_uint32),
        ("close_approaches", c_uint8),
        ("impacts", c_uint8),
        ("atmospheric", c_uint8),
        ("possible_impacts", c_uint8),
        ("shadow_events", c_uint8),
        ("n_body_filter", ctypes.c_uint64),
        ("body_filter_naif", POINTER(c_int32)),
        ("dense_output", c_uint8),
        ("dense_output_cadence_days", c_double),
        ("sensitivity", c_uint8),
        ("nonlinearity", c_uint8),
        ("lyapunov", c_uint8),
        ("keyholes", c_uint8),
        ("bifurcations", c_uint8),
        ("sample_stride", ctypes.c_uint64),
        ("sensitivity_threshold", c_double),
        ("lyapunov_threshold", c_double),
        ("nonlinearity_threshold", c_double),
        ("num_threads", ctypes.c_uint64),
        ("integrator", c_uint32),
        ("epsilon", c_double),
        ("dt_initial", c_double),
        ("dt_min", c_double),
        ("encounter_timescale_divisor", c_double),
        ("max_steps", ctypes.c_uint64),
        ("max_dense_steps", ctypes.c_uint64),
        ("cache_integrator_steps", c_uint8),
        ("reserved_265", c_uint8 * 7),
        ("origin_switching", c_uint8),
        ("hysteresis", c_double),
    ]


class VornalisEphemerisSettings(ctypes.Structure):
    _fields_ = [
        ("propagation", VornalisPropagationSettings),
        ("max_light_time_iterations", ctypes.c_uint64),
        ("light_time_tolerance_days", c_double),
        ("compute_diagnostics", c_uint8),
    ]


class VornalisEphemerisEntry(ctypes.Structure):
    _fields_ = [("orbit_id", c_char_p)] + [(name, c_double) for name in (
        "epoch_mjd_tdb", "ra_deg", "dec_deg", "rho_au", "vrho_au_day", "vra_deg_day", "vdec_deg_day",
        "light_time_days", "phase_angle_deg", "elongation_deg", "heliocentric_distance_au", "mag", "mag_sigma",
        "zenith_angle_deg", "azimuth_deg", "hour_angle_deg", "lunar_elongation_deg", "position_angle_deg",
        "sky_rate_deg_day")] + [("obs_code", c_char * 4)]


class VornalisEphemerisSensitivity(ctypes.Structure):
    _fields_ = [
        ("orbit_id", c_char_p),
        ("object_id", c_char_p),
        ("obs_code", c_char * 4),
        ("epoch_mjd_tdb", c_double),
        ("n_params", c_uint8),
        ("jacobian", POINTER(c_double)),
        ("jacobian_len", c_size_t),
        ("hessian", POINTER(c_double)),
        ("hessian_len", c_size_t),
        ("basis_code", c_uint32),
        ("basis_origin", c_int32),
    ]


class VornalisEphemerisResult(ctypes.Structure):
    _fields_ = [
        ("entries", POINTER(VornalisEphemerisEntry)),
        ("n_entries", c_size_t),
        ("sensitivities", POINTER(VornalisEphemerisSensitivity)),
        ("n_sensitivities", c_size_t),
    ]


class VornalisEvent(ctypes.Structure):
    _fields_ = [
        ("event_type", c_char_p),
        ("orbit_id", c_char_p),
        ("object_id", c_char_p),
        ("body", c_char_p),
        ("body_naif_id", c_int32),
        ("epoch_mjd_tdb", c_double),
        ("distance_au", c_double),
        ("distance_km", c_double),
        ("relative_velocity_au_day", c_double),
        ("previous_kind", c_uint8),
        ("resolved_kind", c_uint8),
    ] + [(name, c_double) for name in (
        "kappa", "threshold_below", "threshold_above", "two_body_energy", "jacobi_constant", "jacobi_constant_sigma",
        "jacobi_constant_l1", "jacobi_constant_l2")] + [("n_periapses", c_int32)] + [(name, c_double) for name in (
        "impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km", "shadow_fraction", "illumination",
        "relative_x", "relative_y", "relative_z", "relative_vx", "relative_vy", "relative_vz", "effective_radius_au",
        "effective_radius_km", "sigma_distance_au", "ip_linear", "ip_second_order", "nonlinearity", "ip_agm",
        "ip_mc", "ip_agm_error")] + [("agm_status", c_int32)]


class VornalisPropagatedState(ctypes.Structure):
    _fields_ = [
        ("epoch_mjd_tdb", c_double),
        ("x", c_double), ("y", c_double), ("z", c_double),
        ("vx", c_double), ("vy", c_double), ("vz", c_double),
        ("origin", c_int32),
        ("frame", c_uint32),
        ("covariance", c_double * 36),
        ("has_covariance", c_uint8),
        ("stm", c_double * 36),
        ("has_stm", c_uint8),
        ("stt", c_double * 216),
        ("has_stt", c_uint8),
        ("resolved_kind", c_uint8),
    ]


class VornalisMixtureComponent(ctypes.Structure):
    _fields_ = [("weight", c_double), ("mean", c_double * 6), ("covariance", c_double * 36)]


class VornalisMixture(ctypes.Structure):
    _fields_ = [
        ("orbit_id", c_char_p),
        ("epochs", POINTER(c_double)),
        ("n_epochs", ctypes.c_uint64),
        ("n_components_per_epoch", POINTER(ctypes.c_uint64)),
        ("component_offsets", POINTER(ctypes.c_uint64)),
        ("components", POINTER(VornalisMixtureComponent)),
        ("n_components", ctypes.c_uint64),
    ]


class VornalisPropagationResult(ctypes.Structure):
    # Library-owned arrays: typed pointers are only read, never freed by ctypes.
    _fields_ = [
        ("states", POINTER(VornalisPropagatedState)),
        ("n_states", ctypes.c_uint64),
        ("object_ids", POINTER(c_char_p)),
        ("events", POINTER(VornalisEvent)),
        ("n_events", ctypes.c_uint64),
        ("mixtures", POINTER(VornalisMixture)),
        ("n_mixtures", ctypes.c_uint64),
        ("retained", c_void_p),
    ]


class VornalisTaggedCovariance(ctypes.Structure):
    _fields_ = [
        ("epoch_mjd_tdb", c_double),
        ("state", c_double * 6),
        ("matrix", c_double * 36),
        ("kind", c_uint8),
        ("mc_seed", ctypes.c_uint64),
        ("has_mc_seed", c_uint8),
        ("mean_shift_input", c_double * 6),
        ("has_mean_shift_input", c_uint8),
        ("mean_shift_prop", c_double * 6),
        ("has_mean_shift_prop", c_uint8),
        ("quality", c_uint8),
        ("quality_min_eig", c_double),
        ("basis_representation", c_uint32),
        ("frame", c_uint32),
        ("origin", c_int32),
        ("extra_param_1", c_uint8),
        ("extra_param_2", c_uint8),
        ("extra_param_3", c_uint8),
        ("thrust_segments", c_uint32),
        ("solved_width", c_uint32),
        ("target_functional", c_uint8),
    ]


class VornalisTaggedCovarianceSeries(ctypes.Structure):
    _fields_ = [("items", POINTER(VornalisTaggedCovariance)), ("count", ctypes.c_uint64)]


class VornalisUncertaintyMethod(ctypes.Structure):
    _fields_ = [
        ("method_tag", c_uint8),
        ("sigma_n_sigma", c_double),
        ("sigma_samples_per_plane", ctypes.c_uint64),
        ("mc_n_samples", ctypes.c_uint64),
        ("has_mc_seed", c_uint8),
        ("mc_seed", ctypes.c_uint64),
        ("auto_low_threshold", c_double),
        ("auto_high_threshold", c_double),
        ("auto_ip_threshold", c_double),
        ("auto_max_depth", ctypes.c_uint64),
        ("auto_components_per_split", ctypes.c_uint64),
    ]


class VornalisBPlane(ctypes.Structure):
    _fields_ = [("method_tag", c_uint8), ("body", c_char_p)] + [(name, c_double) for name in (
        "epoch_mjd_tdb", "b_dot_t_km", "b_dot_r_km", "b_mag_km", "v_inf_km_s", "effective_radius_km",
        "body_radius_km", "cov_tt_km2", "cov_tr_km2", "cov_rr_km2", "semi_major_3sig_km", "semi_minor_3sig_km",
        "ellipse_angle_rad", "ip_linear")]


class VornalisImpactProbability(ctypes.Structure):
    _fields_ = [("method_tag", c_uint8), ("orbit_id", c_char_p), ("object_id", c_char_p), ("body", c_char_p),
                ("body_naif_id", c_int32)] + [(name, c_double) for name in (
                    "epoch_mjd_tdb", "miss_distance_au", "miss_distance_km", "effective_radius_au",
                    "effective_radius_km", "sigma_distance_au", "sigma_distance_km", "ip_linear",
                    "relative_velocity_au_day", "ip_second_order", "nonlinearity", "ip_agm", "ip_mc")] + [
        ("mc_n_samples", ctypes.c_uint64), ("mc_n_impacts", ctypes.c_uint64), ("conditioning_residual", c_double),
        ("ip_agm_error", c_double), ("agm_status", c_int32)]


class VornalisBPlaneResult(ctypes.Structure):
    _fields_ = [("records", POINTER(VornalisBPlane)), ("count", ctypes.c_uint64)]


class VornalisImpactProbabilityResult(ctypes.Structure):
    _fields_ = [("records", POINTER(VornalisImpactProbability)), ("count", ctypes.c_uint64)]


class VornalisResidualRow(ctypes.Structure):
    _fields_ = [
        ("obs_id", c_char_p),
        ("obs_code", c_char * 8),
        ("ast_cat", c_char_p),
        ("obs_epoch", c_double),
        ("ra_residual", c_double),
        ("dec_residual", c_double),
        ("chi2", c_double),
        ("dof", c_int32),
        ("probability", c_double),
        ("selected", c_uint8),
        ("residual_cov_ra", c_double),
        ("residual_cov_dec", c_double),
        ("residual_cov_corr", c_double),
        ("rejection_reason", c_int32),
    ] + [(name, c_double) for name in (
        "rejection_criterion", "rejection_threshold", "rejection_effective_threshold", "rejection_information_loss",
        "cooks_distance", "leverage", "fractional_information", "along_track", "cross_track", "along_track_error",
        "cross_track_error", "track_position_angle")]


# String fields are raw addresses (c_void_p), so that tests see NULL, compare
# pointers and read bytes that are not UTF-8.
class VornalisObservation(ctypes.Structure):
    _fields_ = [(name, c_void_p) for name in ("perm_id", "prov_id", "trk_sub", "obs_id", "obs_sub_id", "trk_id")] + [
        ("stn", c_char * 4),
        ("mode", c_void_p),
        ("prog", c_void_p),
        ("sys", c_void_p),
        ("ctr", c_double),
        ("pos1", c_double),
        ("pos2", c_double),
        ("pos3", c_double),
        ("obs_time", c_void_p),
        ("ra", c_double),
        ("dec", c_double),
        ("rms_ra", c_double),
        ("rms_dec", c_double),
        ("rms_corr", c_double),
        ("ast_cat", c_void_p),
        ("mag", c_double),
        ("rms_mag", c_double),
        ("band", c_void_p),
        ("phot_cat", c_void_p),
        ("phot_ap", c_double),
        ("log_snr", c_double),
        ("seeing", c_double),
        ("exp", c_double),
        ("rms_fit", c_double),
        ("n_stars", c_int32),
        ("notes", c_void_p),
        ("remarks", c_void_p),
    ]


OBSERVATION_STRINGS = ("perm_id", "prov_id", "trk_sub", "obs_id", "obs_sub_id", "trk_id", "mode", "prog", "sys",
                       "obs_time", "ast_cat", "band", "phot_cat", "notes", "remarks")

RADAR_KIND_DELAY = 0
RADAR_KIND_DOPPLER = 1


class VornalisRadarObservation(ctypes.Structure):
    _fields_ = [
        ("perm_id", c_void_p),
        ("prov_id", c_void_p),
        ("trk_sub", c_void_p),
        ("trx", c_char * 4),
        ("rcv", c_char * 4),
        ("obs_time", c_void_p),
        ("kind", c_uint8),
        ("delay", c_double),
        ("rms_delay", c_double),
        ("doppler", c_double),
        ("rms_doppler", c_double),
        ("frq", c_double),
        ("com", c_uint8),
        ("log_snr", c_double),
        ("remarks", c_void_p),
    ]


RADAR_STRINGS = ("perm_id", "prov_id", "trk_sub", "obs_time", "remarks")


PLAN_OPTICAL = 0
PLAN_RADAR = 1
PLAN_GOLDSTONE, PLAN_GREEN_BANK, PLAN_ARECIBO = 0, 1, 2
PLAN_DELAY, PLAN_DOPPLER, PLAN_BOTH = 0, 1, 2


class VornalisPlanCandidate(ctypes.Structure):
    _fields_ = [
        ("epoch_mjd_tdb", c_double),
        ("kind", c_uint8),
        ("station", c_char_p),
        ("sigma_ra_arcsec", c_double),
        ("sigma_dec_arcsec", c_double),
        ("tx_station", c_uint8),
        ("rx_station", c_uint8),
        ("mode", c_uint8),
    ] + [(name, c_double) for name in ("bandwidth_hz", "freq_resolution_hz", "snr", "h_mag", "visual_albedo",
                                       "radar_albedo", "diameter_km", "spin_period_h", "integration_time_s")]


class VornalisPlanStation(ctypes.Structure):
    _fields_ = [("code", c_char_p), ("values", c_double * 4)]


class VornalisPlanOptions(ctypes.Structure):
    _fields_ = [
        ("force_model", c_uint32),
        ("epsilon", c_double),
        ("stations", POINTER(VornalisPlanStation)),
        ("n_stations", ctypes.c_uint64),
        ("optional_index", c_int32),
    ]


# position_sigma_km, velocity_sigma_m_s, major_axis_sigma_km, minor_axis_sigma_km, log_det
PLAN_SUMMARY = ("position_sigma_km", "velocity_sigma_m_s", "major_axis_sigma_km", "minor_axis_sigma_km", "log_det")


class VornalisPlanEntry(ctypes.Structure):
    _fields_ = [
        ("kind_index", ctypes.c_uint64),
        ("label", c_char_p),
        ("is_radar", c_uint8),
        ("observable", c_uint8),
    ] + [(name, c_double) for name in (
        "prior_along_track_arcsec", "prior_cross_track_arcsec", "prior_sigma_ra_arcsec", "prior_sigma_dec_arcsec",
        "position_angle_deg", "volume_factor", "position_sigma_reduction", "posterior_along_track_arcsec",
        "posterior_cross_track_arcsec")] + [("posterior", c_double * 5), ("n_params", ctypes.c_uint64)]


class VornalisPlanResult(ctypes.Structure):
    _fields_ = [
        ("orbit_id", c_char_p),
        ("prior", c_double * 5),
        ("posterior", c_double * 5),
        ("entries", POINTER(VornalisPlanEntry)),
        ("n_entries", ctypes.c_uint64),
        ("n_params", ctypes.c_uint64),
    ]


WEIGHTING_PRESET_NONE, WEIGHTING_PRESET_VFC17, WEIGHTING_PRESET_NEODYS = 0, 1, 2
LAYER_OBSERVATORY_RULE, LAYER_NIGHTLY_DEWEIGHTING = 0, 1
DEBIAS_STANDARD, DEBIAS_HIRES = 0, 1
REJECTION_ADAPTIVE, REJECTION_CMC2003 = 0, 1


class VornalisWeightingLayer(ctypes.Structure):
    _fields_ = [("kind", c_uint32), ("obs_code", c_char * 4)] + [(name, c_double) for name in (
        "sigma_ra_arcsec", "sigma_dec_arcsec", "start_epoch_mjd_tdb", "end_epoch_mjd_tdb", "scale", "max_gap_days")]


class VornalisWeightingOptions(ctypes.Structure):
    _fields_ = [
        ("enabled", c_uint8),
        ("preset", c_uint8),
        ("default_sigma_arcsec", c_double),
        ("sigma_policy", c_int32),
        ("additional_layers", POINTER(VornalisWeightingLayer)),
        ("n_additional_layers", ctypes.c_uint64),
    ]


class VornalisDebiasingOptions(ctypes.Structure):
    _fields_ = [("enabled", c_uint8), ("table_id", c_uint32), ("resolution", c_uint32), ("bias_dat_path", c_char_p)]


class VornalisOriginOptions(ctypes.Structure):
    _fields_ = [("policy", c_uint32), ("explicit_naif", c_int32)]


class VornalisIodOptions(ctypes.Structure):
    _fields_ = [("max_triplet_attempts", c_uint32)] + [(name, c_double) for name in (
        "max_triplet_span_days", "opposition_gap_days", "max_iod_arc_days", "curvature_snr_threshold",
        "max_iod_fractional_sigma_a")]


class VornalisOutputEpochOptions(ctypes.Structure):
    _fields_ = [("mode", c_uint32), ("mjd_tdb", c_double)]


class VornalisAutoEscalationOptions(ctypes.Structure):
    _fields_ = [("reduced_chi2", c_double), ("at_ct_ratio", c_double), ("min_arc_days", c_double),
                ("min_n_obs", c_uint32)]


class VornalisAcceptabilityOptions(ctypes.Structure):
    _fields_ = [(name, c_double) for name in (
        "reduced_chi2", "rms_arcsec", "at_ct_ratio", "min_arc_days", "fractional_sigma_a")]


class VornalisStationBiasOptions(ctypes.Structure):
    _fields_ = [("station_radec", c_uint8), ("sigma_prior_arcsec", c_double), ("min_obs_per_station", ctypes.c_uint64),
                ("use_span_grouping", c_uint8)]


class VornalisRejectionOptions(ctypes.Structure):
    _fields_ = [("enabled", c_uint8), ("kind", c_uint8)] + [(name, c_double) for name in (
        "chi2_base", "lambda", "max_threshold", "chi2_rej", "chi2_rec")] + [("max_passes", c_uint32)]


class VornalisOdConfig(ctypes.Structure):
    _fields_ = [
        ("force_model", c_uint32),
        ("epsilon", c_double),
        ("max_light_time_iterations", ctypes.c_uint64),
        ("num_threads", ctypes.c_uint64),
        ("frame", c_uint32),
        ("weighting", VornalisWeightingOptions),
        ("debiasing", VornalisDebiasingOptions),
        ("n_excluded_perturbers", ctypes.c_uint64),
        ("excluded_perturbers_naif", POINTER(c_int32)),
        ("origin", VornalisOriginOptions),
        ("iod", VornalisIodOptions),
        ("output_epoch", VornalisOutputEpochOptions),
        ("max_iterations", c_uint32),
        ("convergence_tol", c_double),
        ("use_stm_cache", c_uint8),
        ("solve_for", c_uint32),
        ("auto_escalation", VornalisAutoEscalationOptions),
        ("acceptability", VornalisAcceptabilityOptions),
        ("station_biases", VornalisStationBiasOptions),
        ("rejection", VornalisRejectionOptions),
        ("auto_force_model", c_uint8),
        ("output_representation", c_uint32),
    ]


SUMMARY_FIELDS = ("num_obs", "num_selected", "num_rejected", "chi2", "dof", "reduced_chi2", "rms_ra", "rms_dec",
                  "rms_combined", "weighted_rms_ra", "weighted_rms_dec", "weighted_rms_combined", "mean_ra",
                  "mean_dec", "std_ra", "std_dec", "rms_along_track", "rms_cross_track")


class VornalisResidualSummary(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64 if name in ("num_obs", "num_selected", "num_rejected", "dof") else c_double)
                for name in SUMMARY_FIELDS]


class VornalisFitAcceptability(ctypes.Structure):
    _fields_ = [
        ("fit_acceptable", c_uint8), ("extrapolation_acceptable", c_uint8), ("converged_ok", c_uint8),
        ("reduced_chi2_ok", c_uint8), ("reduced_chi2_value", c_double), ("reduced_chi2_threshold", c_double),
        ("rms_ok", c_uint8), ("rms_value_arcsec", c_double), ("rms_threshold_arcsec", c_double),
        ("residual_isotropy_ok", c_uint8), ("at_ct_ratio_value", c_double), ("at_ct_ratio_threshold", c_double),
        ("covariance_ok", c_uint8), ("arc_coverage_ok", c_uint8), ("whole_arc_ok", c_uint8), ("arc_days_value", c_double),
        ("arc_days_threshold", c_double), ("fractional_sigma_a_ok", c_uint8), ("fractional_sigma_a_value", c_double),
        ("fractional_sigma_a_threshold", c_double),
    ]


class VornalisStationBias(ctypes.Structure):
    _fields_ = [("obs_code", c_char_p), ("n_obs", ctypes.c_uint64)] + [(name, c_double) for name in (
        "ra_arcsec", "sigma_ra_arcsec", "dec_arcsec", "sigma_dec_arcsec")] + [("has_timing", c_uint8)] + [
        (name, c_double) for name in ("timing_sec", "sigma_timing_sec", "significance")]


class VornalisOdResult(ctypes.Structure):
    _fields_ = [
        ("orbit", VornalisPropagatedState),
        ("residuals", POINTER(VornalisResidualRow)),
        ("n_residuals", ctypes.c_uint64),
        ("summary", VornalisResidualSummary),
        ("iterations", c_uint32),
        ("update_norm", c_double),
        ("converged", c_uint8),
        ("covariance", c_double * 36),
        ("covariance_representation", c_uint32),
        ("has_covariance_9x9", c_uint8),
        ("covariance_9x9", c_double * 81),
        ("has_non_grav_delta", c_uint8),
        ("non_grav_delta", c_double * 3),
        ("has_non_grav", c_uint8),
    ] + [(name, c_double) for name in ("a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k")] + [
        ("has_non_grav_dt", c_uint8),
        ("non_grav_dt", c_double),
        ("has_non_grav_cov", c_uint8),
        ("non_grav_cov", c_double * 9),
        ("rejection_passes", c_uint32),
        ("num_oppositions_fit", c_uint32),
        ("force_model_used", c_uint32),
        ("solve_for_used", c_uint32),
        ("acceptability", VornalisFitAcceptability),
        ("station_biases", POINTER(VornalisStationBias)),
        ("n_station_biases", ctypes.c_uint64),
    ]


class VornalisEvaluateResult(ctypes.Structure):
    _fields_ = [("residuals", POINTER(VornalisResidualRow)), ("n_residuals", ctypes.c_uint64),
                ("summary", VornalisResidualSummary)]


class VornalisSessionDiff(ctypes.Structure):
    _fields_ = [("reduced_chi2_delta", c_double), ("iterations_delta", ctypes.c_int64),
                ("n_observations_delta", ctypes.c_int64), ("update_norm_current", c_double),
                ("update_norm_prior", c_double)]


RECORDS = [VornalisCoordinateState, VornalisOrbit, VornalisVersions, VornalisBodyState, VornalisStateResult,
           VornalisObserverState, VornalisObserverResult, VornalisOrbitBatch, VornalisPropagationSettings,
           VornalisEphemerisSettings, VornalisEphemerisEntry, VornalisEphemerisSensitivity, VornalisEphemerisResult,
           VornalisEvent, VornalisPropagatedState,
           VornalisMixtureComponent, VornalisMixture, VornalisPropagationResult, VornalisTaggedCovariance,
           VornalisTaggedCovarianceSeries, VornalisUncertaintyMethod, VornalisBPlane, VornalisImpactProbability,
           VornalisBPlaneResult, VornalisImpactProbabilityResult, VornalisResidualRow, VornalisObservation,
           VornalisRadarObservation, VornalisPlanCandidate, VornalisPlanStation, VornalisPlanOptions,
           VornalisPlanEntry, VornalisPlanResult, VornalisWeightingLayer, VornalisWeightingOptions,
           VornalisDebiasingOptions, VornalisOriginOptions, VornalisIodOptions, VornalisOutputEpochOptions,
           VornalisAutoEscalationOptions, VornalisAcceptabilityOptions, VornalisStationBiasOptions,
           VornalisRejectionOptions, VornalisOdConfig, VornalisResidualSummary, VornalisFitAcceptability,
           VornalisStationBias, VornalisOdResult, VornalisEvaluateResult, VornalisSessionDiff]

_CONTEXT = c_void_p  # VornalisContext*, opaque
_SESSION = c_void_p  # VornalisSession*, opaque

# name: (result type, argument types). The exports of the header, in its order.
SIGNATURES = {
    "vornalis_last_error": (c_char_p, []),
    "vornalis_string_free": (None, [c_void_p]),
    "vornalis_context_from_data_dir": (_CONTEXT, [c_char_p]),
    "vornalis_context_new_minimal": (_CONTEXT, [c_char_p, c_char_p]),
    "vornalis_context_with_spk": (c_int32, [_CONTEXT, c_char_p]),
    "vornalis_context_free": (None, [_CONTEXT]),
    "vornalis_default_data_dir": (c_void_p, []),
    "vornalis_version_string": (c_void_p, []),
    "vornalis_versions": (c_int32, [POINTER(VornalisVersions)]),
    "vornalis_versions_free": (None, [POINTER(VornalisVersions)]),
    "vornalis_iso_to_mjd": (c_int32, [c_char_p, c_int32, POINTER(c_double)]),
    "vornalis_mjd_to_iso": (c_int32, [c_int32, POINTER(c_char), c_size_t, c_double]),
    "vornalis_get_states": (c_int32, [_CONTEXT, c_int32, c_int32, POINTER(c_double), c_size_t, c_uint32,
                                      POINTER(VornalisStateResult)]),
    "vornalis_state_result_free": (None, [POINTER(VornalisStateResult)]),
    "vornalis_get_observers": (c_int32, [_CONTEXT, POINTER(c_char_p), c_size_t, POINTER(c_double), c_size_t,
                                         POINTER(VornalisObserverResult)]),
    "vornalis_observer_result_free": (None, [POINTER(VornalisObserverResult)]),
    "vornalis_transform_coordinates": (c_int32, [_CONTEXT, POINTER(VornalisCoordinateState), c_uint32, c_int32,
                                                 c_int32, POINTER(VornalisCoordinateState)]),
    "vornalis_eigenvector_max_6x6": (c_int32, [POINTER(c_double), POINTER(c_double), POINTER(c_double)]),
    "vornalis_split_gaussian": (c_int32, [POINTER(c_double), POINTER(c_double), c_size_t, POINTER(c_double),
                                          POINTER(c_double), POINTER(c_double)]),
    "vornalis_orbits_write_parquet": (c_int32, [c_char_p, POINTER(VornalisOrbitBatch)]),
    "vornalis_orbits_read_parquet": (c_int32, [c_char_p, POINTER(VornalisOrbitBatch)]),
    "vornalis_orbits_batch_free": (None, [POINTER(VornalisOrbitBatch)]),
    "vornalis_orbits_write_json": (c_int32, [c_char_p, POINTER(VornalisOrbitBatch)]),
    "vornalis_orbits_read_json": (c_int32, [c_char_p, POINTER(VornalisOrbitBatch)]),
    "vornalis_orbits_write_csv": (c_int32, [c_char_p, POINTER(VornalisOrbitBatch)]),
    "vornalis_orbits_read_csv": (c_int32, [c_char_p, POINTER(VornalisOrbitBatch)]),
    "vornalis_observations_from_array": (c_int32, [POINTER(VornalisObservation), c_size_t,
                                                   POINTER(POINTER(VornalisObservation)), POINTER(c_size_t)]),
    "vornalis_radar_observations_from_array": (c_int32, [POINTER(VornalisRadarObservation), c_size_t,
                                                         POINTER(POINTER(VornalisRadarObservation)),
                                                         POINTER(c_size_t)]),
    "vornalis_observations_free": (None, [POINTER(VornalisObservation), c_size_t]),
    "vornalis_radar_observations_free": (None, [POINTER(VornalisRadarObservation), c_size_t]),
    "vornalis_read_ades": (c_int32, [c_char_p, POINTER(POINTER(VornalisObservation)), POINTER(c_size_t),
                                     POINTER(POINTER(VornalisRadarObservation)), POINTER(c_size_t)]),
    "vornalis_evaluate_plan": (c_int32, [_CONTEXT, POINTER(VornalisOrbit), c_char_p, POINTER(VornalisPlanCandidate),
                                         c_size_t, POINTER(VornalisPlanOptions), POINTER(VornalisPlanResult)]),
    "vornalis_plan_result_free": (None, [POINTER(VornalisPlanResult)]),
    "vornalis_propagate": (c_int32, [_CONTEXT, POINTER(VornalisOrbit), ctypes.c_uint64, POINTER(c_double),
                                     ctypes.c_uint64, POINTER(VornalisPropagationSettings),
                                     POINTER(VornalisPropagationResult)]),
    "vornalis_propagation_result_free": (None, [POINTER(VornalisPropagationResult)]),
    "vornalis_propagation_covariance_at_cartesian": (c_int32, [POINTER(VornalisPropagationResult), ctypes.c_uint64,
                                                               ctypes.c_uint64, POINTER(VornalisTaggedCovariance)]),
    "vornalis_propagation_covariance_series_cartesian": (c_int32, [POINTER(VornalisPropagationResult),
                                                                   ctypes.c_uint64,
                                                                   POINTER(POINTER(VornalisTaggedCovarianceSeries))]),
    "vornalis_tagged_covariance_series_free": (None, [POINTER(VornalisTaggedCovarianceSeries)]),
    "vornalis_generate_ephemeris": (c_int32, [_CONTEXT, POINTER(VornalisOrbit), c_size_t, POINTER(VornalisObserverState),
                                              c_size_t, POINTER(VornalisEphemerisSettings),
                                              POINTER(VornalisEphemerisResult)]),
    "vornalis_ephemeris_result_free": (None, [POINTER(VornalisEphemerisResult)]),
    "vornalis_compute_b_planes": (c_int32, [_CONTEXT, POINTER(VornalisOrbit), ctypes.c_uint64,
                                            POINTER(VornalisUncertaintyMethod), ctypes.c_uint64, POINTER(c_int32),
                                            ctypes.c_uint64, c_double, POINTER(VornalisBPlaneResult)]),
    "vornalis_compute_impact_probabilities": (c_int32, [_CONTEXT, POINTER(VornalisOrbit), ctypes.c_uint64,
                                                        POINTER(VornalisUncertaintyMethod), ctypes.c_uint64,
                                                        POINTER(c_int32), ctypes.c_uint64, c_double,
                                                        POINTER(VornalisImpactProbabilityResult)]),
    "vornalis_compute_b_planes_result_free": (None, [POINTER(VornalisBPlaneResult)]),
    "vornalis_compute_impact_probabilities_result_free": (None, [POINTER(VornalisImpactProbabilityResult)]),
    "vornalis_ephemeris_write_csv": (c_int32, [c_char_p, POINTER(VornalisEphemerisEntry), ctypes.c_uint64]),
    "vornalis_ephemeris_write_json": (c_int32, [c_char_p, POINTER(VornalisEphemerisEntry), ctypes.c_uint64]),
    "vornalis_ephemeris_write_parquet": (c_int32, [c_char_p, POINTER(VornalisEphemerisEntry), ctypes.c_uint64]),
    "vornalis_events_write_csv": (c_int32, [c_char_p, POINTER(VornalisEvent), ctypes.c_uint64]),
    "vornalis_events_write_json": (c_int32, [c_char_p, POINTER(VornalisEvent), ctypes.c_uint64]),
    "vornalis_events_write_parquet": (c_int32, [c_char_p, POINTER(VornalisEvent), ctypes.c_uint64]),
    "vornalis_residuals_write_csv": (c_int32, [c_char_p, POINTER(VornalisResidualRow), ctypes.c_uint64]),
    "vornalis_residuals_write_json": (c_int32, [c_char_p, POINTER(VornalisResidualRow), ctypes.c_uint64]),
    "vornalis_residuals_write_parquet": (c_int32, [c_char_p, POINTER(VornalisResidualRow), ctypes.c_uint64]),
    "vornalis_determine": (c_int32, [_CONTEXT, POINTER(VornalisObservation), c_size_t, POINTER(VornalisRadarObservation),
                                     c_size_t, POINTER(VornalisOrbit), c_size_t, POINTER(VornalisOdConfig),
                                     POINTER(VornalisOdResult)]),
    "vornalis_refine": (c_int32, [_CONTEXT, POINTER(VornalisOrbit), POINTER(VornalisObservation), c_size_t,
                                  POINTER(VornalisOdConfig), POINTER(VornalisOdResult)]),
    "vornalis_evaluate": (c_int32, [_CONTEXT, POINTER(VornalisOrbit), POINTER(VornalisObservation), c_size_t,
                                    POINTER(VornalisOdConfig), POINTER(VornalisEvaluateResult)]),
    "vornalis_od_result_free": (None, [POINTER(VornalisOdResult)]),
    "vornalis_evaluate_result_free": (None, [POINTER(VornalisEvaluateResult)]),
    "vornalis_session_new": (_SESSION, [POINTER(VornalisObservation), c_size_t, POINTER(VornalisOdConfig)]),
    "vornalis_session_free": (None, [_SESSION]),
    "vornalis_session_refine": (c_int32, [_SESSION, _CONTEXT, POINTER(VornalisOdResult)]),
    "vornalis_session_mask": (c_int32, [_SESSION, c_size_t]),
    "vornalis_session_unmask": (c_int32, [_SESSION, c_size_t]),
    "vornalis_session_unmask_all": (c_int32, [_SESSION]),
    "vornalis_session_is_masked": (c_uint8, [_SESSION, c_size_t]),
    "vornalis_session_n_observations": (c_size_t, [_SESSION]),
    "vornalis_session_n_masked": (c_size_t, [_SESSION]),
    "vornalis_session_n_active": (c_size_t, [_SESSION]),
    "vornalis_session_history_len": (c_size_t, [_SESSION]),
    "vornalis_session_get_history": (c_int32, [_SESSION, c_size_t, POINTER(VornalisOdResult)]),
    "vornalis_session_diff": (c_int32, [_SESSION, c_size_t, POINTER(VornalisSessionDiff)]),
    "vornalis_query_horizons": (c_int32, [POINTER(c_char_p), c_size_t, c_char_p, POINTER(c_double), c_size_t,
                                          c_char_p, POINTER(VornalisEphemerisResult)]),
    "vornalis_query_horizons_vectors": (c_int32, [c_char_p, c_char_p, POINTER(c_double), POINTER(c_double),
                                                  c_double]),
    "vornalis_query_radar": (c_int32, [POINTER(c_char_p), c_size_t, c_char_p,
                                       POINTER(POINTER(VornalisRadarObservation)), POINTER(c_size_t)]),
    "vornalis_query_observations": (c_int32, [POINTER(c_char_p), c_size_t, c_char_p,
                                              POINTER(POINTER(VornalisObservation)), POINTER(c_size_t)]),
    "vornalis_query_sbdb": (c_int32, [POINTER(c_char_p), c_size_t, c_char_p, POINTER(VornalisOrbitBatch)]),
}


def library_path() -> Path:
    return build_dir() / "c_interface" / "libvornalis.so"


@lru_cache(maxsize=None)
def load() -> ctypes.CDLL:
    """The library of the build under test, with every export it has declared."""
    path = library_path()
    if not path.exists():
        raise FileNotFoundError(f"{path} is not built; run the test command from the README")
    lib = ctypes.CDLL(str(path))
    for name, (restype, argtypes) in SIGNATURES.items():
        if hasattr(lib, name):
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
    return lib


def has_export(name: str) -> bool:
    return hasattr(load(), name)


def last_error() -> str:
    """The calling thread's last-error text (NULL reads as the empty text)."""
    raw = load().vornalis_last_error()
    return "" if raw is None else raw.decode("utf-8")


def take_string(address: int | None) -> str | None:
    """Copies a string that an export returned by itself and frees it."""
    if not address:
        return None
    try:
        return ctypes.string_at(address).decode("utf-8")
    finally:
        load().vornalis_string_free(address)


def header_text() -> str:
    """The public header as a compiler reads it: its themed parts spliced in
    where it includes them, so declarations keep the header's order."""
    return re.sub(r'^#include "(vornalis_\w+\.h)"$', lambda m: (HEADER.parent / m.group(1)).read_text(),
                  HEADER.read_text(), flags=re.M)


def version_macros() -> dict[str, int]:
    """The header's release and ABI numbers: VERSION_MAJOR, VERSION_MINOR,
    VERSION_PATCH and ABI_VERSION."""
    return {name: int(value) for name, value in
            re.findall(r"^#define VORNALIS_((?:VERSION_(?:MAJOR|MINOR|PATCH))|ABI_VERSION) (\d+)$", HEADER.read_text(),
                       flags=re.M)}


def header_layout() -> dict[str, dict[str, int]]:
    """Sizes ("sizeof") and field offsets asserted by the header, by record name."""
    text = header_text()
    out: dict[str, dict[str, int]] = {}
    for record, value in re.findall(r"VORNALIS_STATIC_ASSERT\(sizeof\((\w+)\)\s*==\s*(\d+)", text):
        out.setdefault(record, {})["sizeof"] = int(value)
    for record, field, value in re.findall(r"VORNALIS_STATIC_ASSERT\(offsetof\((\w+),\s*(\w+)\)\s*==\s*(\d+)", text):
        out.setdefault(record, {})[field] = int(value)
    return out


def layout_mismatches() -> list[str]:
    """Every difference between the ctypes mirrors and the header's assertions,
    including fields that one side has and the other lacks."""
    asserted = header_layout()
    problems = []
    for record in RECORDS:
        want = asserted.get(record.__name__)
        if want is None:
            problems.append(f"{record.__name__}: no layout assertions in the header")
            continue
        have = {name: getattr(record, name).offset for name, *_ in record._fields_}
        have["sizeof"] = ctypes.sizeof(record)
        for key in sorted(set(want) | set(have)):
            if want.get(key) != have.get(key):
                problems.append(f"{record.__name__}.{key}: header {want.get(key)}, ctypes {have.get(key)}")
    for name in sorted(set(asserted) - {r.__name__ for r in RECORDS}):
        problems.append(f"{name}: asserted in the header but not mirrored")
    return problems


def header_exports() -> list[str]:
    """The functions that the header declares with VORNALIS_API, in order."""
    return re.findall(r"^VORNALIS_API\s[^;(]*?\b(vornalis_\w+)\(", header_text(), flags=re.M)
