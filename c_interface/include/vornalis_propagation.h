/* libvornalis's C interface: propagation settings, result records, propagation results and retained covariances, ephemerides, b-planes and impact probabilities.
 *
 * A part of vornalis.h, which includes it where its declarations belong (after
 * the records they use, inside the header's extern "C" block); include
 * vornalis.h, not this file. */
#ifndef VORNALIS_PROPAGATION_H
#define VORNALIS_PROPAGATION_H

#ifndef VORNALIS_H
#error "include vornalis.h, which includes this part where it belongs"
#endif

/* ---- Propagation settings -------------------------------------------------------- */

/* How orbits are propagated (vornalis_propagate reads every field). Bytes
 * marked "bool" are 0 for false, anything else for true. In the fields with a
 * default, a value that is not greater than 0 (NaN included) or a count of 0
 * selects it; other values are passed on unchanged.
 *
 * force_model: 0 approximate, 1 basic, 2 standard; 3 (full) and other codes
 * are refused.
 * uncertainty_method: 0 first order, 1 second order, 2 sigma point (sigma_*),
 * 3 Monte Carlo (mc_*), 4 automatic (auto_*, with a sigma-point fallback of
 * 1 sigma and 8 samples per plane); the fields of the other methods are not
 * read. A sigma_n_sigma that is not finite, or not 0 and below 1e-6 in
 * magnitude, is refused. A count of excluded perturbers or of the body filter
 * above 1000011 (the NAIF ids an origin can have) is refused before the list
 * is read. */
typedef struct VornalisPropagationSettings {
  uint32_t force_model;
  uint64_t n_excluded_perturbers;
  const int32_t* excluded_perturbers_naif; /* NAIF ids; read only when it and the count are both non-zero */
  uint8_t uncertainty_method;
  double sigma_n_sigma;
  uint64_t sigma_samples_per_plane;
  uint64_t mc_n_samples;
  uint8_t has_mc_seed; /* bool */
  uint64_t mc_seed;    /* read only with has_mc_seed */
  double auto_low_threshold;
  double auto_high_threshold; /* both the second-order and the mixture threshold */
  double auto_ip_threshold;   /* a full pass follows when a linear impact probability exceeds 1/100 of it */
  uint64_t auto_max_depth;
  uint64_t auto_components_per_split;
  uint8_t compute_stm; /* bool: state-transition matrices */
  uint32_t frame;      /* of the output states: 0 ICRF, 1 ecliptic of J2000; 2 (ITRF93) is refused */
  uint8_t close_approaches; /* bool: zone entry and exit, closest approach */
  uint8_t impacts;          /* bool: surface impacts */
  uint8_t atmospheric;      /* bool: atmosphere entry and exit */
  uint8_t possible_impacts; /* bool: impact probabilities at close approaches */
  uint8_t shadow_events;    /* bool */
  uint64_t n_body_filter;
  const int32_t* body_filter_naif; /* only these bodies' events; read only when it and the count are both non-zero */
  uint8_t dense_output;            /* bool */
  double dense_output_cadence_days; /* default 1/288 day (five minutes) */
  uint8_t sensitivity;   /* bool, diagnostics */
  uint8_t nonlinearity;  /* bool */
  uint8_t lyapunov;      /* bool */
  uint8_t keyholes;      /* bool */
  uint8_t bifurcations;  /* bool */
  uint64_t sample_stride; /* 0 means 1 */
  double sensitivity_threshold;  /* not finite = none */
  double lyapunov_threshold;     /* not finite = none */
  double nonlinearity_threshold; /* not finite = none */
  uint64_t num_threads;          /* 0 = the pool's default */
  uint32_t integrator;           /* 1 DOP853, every other value GR15 */
  double epsilon;                /* tolerance; default 1e-9; below 2.220446049250313e-16 refused */
  double dt_initial;             /* days; not finite = chosen by the integrator */
  double dt_min;                 /* days; not finite = chosen by the integrator */
  double encounter_timescale_divisor; /* default 1000; finite values above 1e9 refused, +inf = no limit */
  uint64_t max_steps;                 /* 0 means 10000000 */
  uint64_t max_dense_steps;           /* 0 means 100000 */
  uint8_t cache_integrator_steps;     /* bool */
  uint8_t reserved_265[7];            /* not read */
  uint8_t origin_switching;           /* 2 = off; every other value = on */
  double hysteresis;                  /* of origin switching; default 0.2 */
} VornalisPropagationSettings;

/* The settings of an ephemeris request: the propagation settings (of which
 * only force_model, frame and uncertainty_method with its parameters are
 * read) and the light-time options. */
typedef struct VornalisEphemerisSettings {
  VornalisPropagationSettings propagation;
  uint64_t max_light_time_iterations; /* 0 means 3 */
  double light_time_tolerance_days;   /* not greater than 0 (NaN included) means 1e-10 */
  uint8_t compute_diagnostics;        /* bool */
} VornalisEphemerisSettings;

/* ---- Result records ----------------------------------------------------------- */

/* In these records an absent double is NaN, an absent count -1 and an absent
 * kind byte 255. The library's exports fill them (and own their strings until
 * the matching free export); a caller may also build them for the result-file
 * writers, which only read them. */

/* One observer-ephemeris row. */
typedef struct VornalisEphemerisEntry {
  char* orbit_id; /* owned by the result that holds the entry (vornalis_ephemeris_result_free); may be NULL */
  double epoch_mjd_tdb;
  double ra_deg;
  double dec_deg;
  double rho_au;       /* distance from the observer */
  double vrho_au_day;  /* its rate */
  double vra_deg_day;
  double vdec_deg_day;
  double light_time_days;
  double phase_angle_deg;
  double elongation_deg;
  double heliocentric_distance_au;
  double mag;
  double mag_sigma;
  double zenith_angle_deg;
  double azimuth_deg;
  double hour_angle_deg;
  double lunar_elongation_deg;
  double position_angle_deg;
  double sky_rate_deg_day;
  char obs_code[4]; /* three characters and a NUL; all NUL without an observer */
} VornalisEphemerisEntry;

/* What became of an impact record's mixture refinement (agm_status), so that
 * a record without ip_agm says why:
 *   0 not refined: the gate stayed closed (second order judged enough), or
 *     no split could be made; ip_agm absent
 *   1 refined: ip_agm present (with the automatic method, ip_agm_error its
 *     own bound)
 *   2 the work budget or the depth ended before the answer was accepted;
 *     ip_agm present where a level was paid, absent where the first split
 *     could not be
 *   3 a component run failed; ip_agm absent
 *   4 below the floor: the record's probability lies below the refinement
 *     floor (docs/impact_probabilities.md), so it is not refined; ip_agm absent
 *  -1 the method makes no mixture. */
#define VORNALIS_AGM_NOT_REFINED 0
#define VORNALIS_AGM_REFINED 1
#define VORNALIS_AGM_BUDGET_ENDED 2
#define VORNALIS_AGM_FAILED 3
#define VORNALIS_AGM_BELOW_FLOOR 4

/* One event of a propagation. Each kind fills its own fields; the others are
 * absent. Covariance kind codes: 0 linear, 1 second order, 2 third order,
 * 3 Gaussian mixture, 4 Monte Carlo. */
typedef struct VornalisEvent {
  char* event_type; /* owned by the result that holds the event (vornalis_propagation_result_free) */
  char* orbit_id;   /* owned likewise */
  char* object_id;  /* owned likewise; the empty text when none is known */
  char* body;       /* owned likewise; NULL for "central_periapse" */
  int32_t body_naif_id;
  double epoch_mjd_tdb;
  double distance_au;
  double distance_km;
  double relative_velocity_au_day;
  uint8_t previous_kind; /* covariance regime change: kind before, 255 = absent */
  uint8_t resolved_kind; /* covariance regime change: kind after, 255 = absent */
  double kappa;
  double threshold_below;
  double threshold_above;
  double two_body_energy;
  double jacobi_constant;
  double jacobi_constant_sigma;
  double jacobi_constant_l1;
  double jacobi_constant_l2;
  int32_t n_periapses; /* capture end only; -1 = absent */
  double impact_latitude_deg;
  double impact_longitude_deg;
  double impact_altitude_km;
  double shadow_fraction;
  double illumination;
  double relative_x; /* AU */
  double relative_y;
  double relative_z;
  double relative_vx; /* AU/day */
  double relative_vy;
  double relative_vz;
  double effective_radius_au;
  double effective_radius_km;
  double sigma_distance_au;
  double ip_linear;
  double ip_second_order;
  double nonlinearity;
  double ip_agm;
  double ip_mc;
  /* possible_impact with ip_agm from the automatic method: how far ip_agm may
   * be, in probability, as that record's ip_agm_error in the impact
   * probability export; NaN otherwise. Last, so that the fields before it
   * keep their offsets; the event files do not carry it. */
  double ip_agm_error;
  /* possible_impact of a method that refines by a mixture (the Gaussian
   * mixture, the automatic method): what became of the refinement, one of
   * the VORNALIS_AGM_* codes; -1 otherwise. The event files do not carry it. */
  int32_t agm_status;
} VornalisEvent;

/* The residuals of one observation in an orbit fit. */
typedef struct VornalisResidualRow {
  char* obs_id;     /* owned by the result that holds the row (vornalis_od_result_free,
                       vornalis_evaluate_result_free); NULL when empty */
  char obs_code[8]; /* up to three characters, NUL-padded */
  char* ast_cat;    /* star catalogue, owned likewise; NULL when absent */
  double obs_epoch; /* MJD TDB */
  double ra_residual;  /* arcsec */
  double dec_residual; /* arcsec */
  double chi2;
  int32_t dof;
  double probability; /* chi-square tail probability */
  uint8_t selected;   /* not 0 when the fit used the observation */
  double residual_cov_ra;
  double residual_cov_dec;
  double residual_cov_corr;
  int32_t rejection_reason; /* -1 without a rejection record */
  double rejection_criterion;
  double rejection_threshold;
  double rejection_effective_threshold;
  double rejection_information_loss;
  double cooks_distance;
  double leverage;
  double fractional_information;
  double along_track;
  double cross_track;
  double along_track_error;
  double cross_track_error;
  double track_position_angle;
} VornalisResidualRow;

/* ---- Propagation results and retained covariances -------------------------------- */

/* Covariance kind codes (VornalisPropagatedState, VornalisEvent,
 * VornalisTaggedCovariance): 0 linear, 1 second order, 2 third order,
 * 3 Gaussian mixture, 4 Monte Carlo. */

/* One propagated state: Cartesian, about the state's origin, in its frame,
 * with what the propagation knows of its uncertainty. Absent matrices and
 * tensors are zeros with their flag 0. */
typedef struct VornalisPropagatedState {
  double epoch_mjd_tdb;
  double x; /* AU */
  double y;
  double z;
  double vx; /* AU/day */
  double vy;
  double vz;
  int32_t origin;        /* NAIF id */
  uint32_t frame;        /* 0 ICRF, 1 ecliptic of J2000, 2 ITRF93 */
  double covariance[36]; /* 6x6, row-major */
  uint8_t has_covariance;
  double stm[36]; /* state-transition matrix from the initial epoch, row-major */
  uint8_t has_stm;
  double stt[216]; /* second-order tensor [i][j][k], k fastest */
  uint8_t has_stt;
  uint8_t resolved_kind; /* covariance kind code of this epoch */
} VornalisPropagatedState;

typedef struct VornalisMixtureComponent {
  double weight;
  double mean[6];        /* Cartesian state, AU and AU/day */
  double covariance[36]; /* 6x6, row-major */
} VornalisMixtureComponent;

/* The Gaussian-mixture components that the propagation of one orbit kept,
 * epoch after epoch. An orbit without components has its orbit_id only. */
typedef struct VornalisMixture {
  char* orbit_id;                   /* owned by the result */
  double* epochs;                   /* n_epochs epochs (MJD TDB); NULL when n_epochs is 0 */
  uint64_t n_epochs;
  uint64_t* n_components_per_epoch; /* n_epochs counts */
  uint64_t* component_offsets;      /* n_epochs indices of each epoch's first component */
  VornalisMixtureComponent* components; /* NULL when n_components is 0 */
  uint64_t n_components;
} VornalisMixture;

/* What one propagation call hands back. Caller memory, passed zero-filled;
 * the library fills it on success and allocates everything it points to. The
 * arrays are copies; `retained` keeps the whole result of the call, from
 * which the covariance exports below evaluate, until the record is freed. A
 * result must not be freed while another thread reads it or evaluates from it. */
typedef struct VornalisPropagationResult {
  VornalisPropagatedState* states; /* n_states records, orbit-major: state k is orbit k / n_epochs, epoch k % n_epochs */
  uint64_t n_states;
  char** object_ids; /* n_states identifiers, one per state: the orbit's */
  VornalisEvent* events; /* in epoch order; NULL when n_events is 0 */
  uint64_t n_events;
  VornalisMixture* mixtures; /* one per sensitivity chain of the propagation */
  uint64_t n_mixtures;
  void* retained; /* opaque; NULL in a zeroed or freed record */
} VornalisPropagationResult;

/* Propagates `n_orbits` orbits to `n_epochs` epochs (MJD TDB) under
 * `settings` and fills `result_out` (release with
 * vornalis_propagation_result_free). An orbit whose orbit_id is NULL or empty
 * is called "orbit_<i>"; identifiers that are not UTF-8 are kept with U+FFFD. Every
 * pointer must be non-NULL, even for a count of 0. Every orbit record is
 * converted before any setting is read, and the epochs after the settings.
 * A record is refused when its epoch, an element or (when one of a1..a3 is
 * not zero) a parameter of the non-gravitational law is not finite, when its
 * elements fail the rule of vornalis_transform_coordinates (no conic, a time
 * from perihelion beyond 1e12 days, a speed at the epoch at or above that of
 * light, "orbit 0: Invalid argument: Cometary elements give a speed at the
 * epoch of 54397.8 AU/day, at or above the speed of light ..."), or when
 * a covariance it carries (the state's, or that of A1..A3) has an entry that
 * is not finite, a negative variance, a variance above 1e100 or entries that
 * differ from their mirror beyond rounding; an all-zero covariance is a
 * state known exactly, and maps to zero covariances. A target epoch that is
 * not finite is refused ("epoch <k> is not finite: nan"), so that state k is
 * always orbit k / n_epochs.
 * 0; -1 ("null pointer argument", "orbit <i>: ..." for a record that cannot
 * be converted or added, a refused setting, a refused epoch); -2 the
 * propagation's error ("Times array is empty", a diagnostic the method cannot
 * produce, an epoch outside the kernels, an initial position inside a body
 * ("Initial state of '<id>' lies inside Earth: ..."), ...); -5 ("allocation failed for states array",
 * ... object_ids, events, mixtures; or the propagation's "Allocation error:
 * ..." when Monte Carlo or sigma-point sample counts cannot be held); -99
 * "panic in vornalis_propagate".
 * `result_out` is written only on 0. */
VORNALIS_API int32_t vornalis_propagate(const VornalisContext* context, const VornalisOrbit* orbits, uint64_t n_orbits,
                                        const double* epochs_mjd_tdb, uint64_t n_epochs,
                                        const VornalisPropagationSettings* settings,
                                        VornalisPropagationResult* result_out);

/* Releases everything a filled record owns and zeroes it; an empty or already
 * freed record is left as it is. NULL is a no-op. */
VORNALIS_API void vornalis_propagation_result_free(VornalisPropagationResult* result);
/* A 6x6 Cartesian covariance of one propagated orbit at one grid epoch, tagged
 * with how it was obtained. */
typedef struct VornalisTaggedCovariance {
  double epoch_mjd_tdb; /* the grid epoch of the evaluation */
  double state[6];      /* Cartesian state there (AU, AU/day) */
  double matrix[36];    /* row-major, as evaluated (not symmetrised) */
  uint8_t kind;         /* covariance kind code; 0 to 3 from these exports */
  uint64_t mc_seed;     /* kind 4 only, else 0 */
  uint8_t has_mc_seed;  /* 1 exactly when kind is 4 */
  /* The propagated mean shift of the evaluation: the offset of the mean that
   * the second- and third-order maps add to the propagated state (the first
   * shift the core reports). Present exactly for kinds 1 and 2; zeros when
   * absent. The name is kept for the callers that already use it. */
  double mean_shift_input[6];
  uint8_t has_mean_shift_input;
  double mean_shift_prop[6]; /* a second shift; never present from these exports; zeros */
  uint8_t has_mean_shift_prop;
  /* 1 when the smallest eigenvalue of (matrix + matrix^T) / 2 is at most
   * -1e-12 max(1, largest |eigenvalue|) (or NaN), else 0. */
  uint8_t quality;
  double quality_min_eig;        /* that eigenvalue when quality is not 0; NaN when quality is 0 */
  uint32_t basis_representation; /* always 0, Cartesian */
  uint32_t frame;                /* frame of the basis: 0 ICRF, 1 ecliptic of J2000, 2 ITRF93 */
  int32_t origin;                /* NAIF id of the basis origin */
  uint8_t extra_param_1;         /* 0 from these exports */
  uint8_t extra_param_2;
  uint8_t extra_param_3;
  uint32_t thrust_segments; /* 0 from these exports */
  uint32_t solved_width;    /* 6 + the three flags + 3 x thrust_segments */
  uint8_t target_functional; /* 0 */
} VornalisTaggedCovariance;

typedef struct VornalisTaggedCovarianceSeries {
  VornalisTaggedCovariance* items; /* NULL when count is 0 */
  uint64_t count;
} VornalisTaggedCovarianceSeries;

/* The covariance of input orbit `orbit_index` at its grid epoch `epoch_index`
 * (the epoch_index-th of the orbit's propagated epochs, in the order of the
 * result's states, which need not be the call's), written to `out`. The
 * grid epoch must match the epoch of state orbit_index x n_epochs +
 * epoch_index within 1e-9 day (a NaN target epoch drops its row and shifts
 * the states). 0; -1 (NULL; "propagation result carries no retained handle");
 * -8 "orbit or epoch index out of range"; -7 the evaluation's text (an orbit
 * propagated without a covariance: "sensitivity chain has no initial
 * covariance ...", a Monte Carlo epoch, "covariance basis origin is an
 * observatory (no NAIF id)"); -5 "covariance-series epoch does not align with
 * the propagated state grid"; -5 WITHOUT a message (the last error is left as
 * it was) when that state index is past the result's states; -99. `out` is
 * written only on 0. */
VORNALIS_API int32_t vornalis_propagation_covariance_at_cartesian(const VornalisPropagationResult* result,
                                                                  uint64_t orbit_index, uint64_t epoch_index,
                                                                  VornalisTaggedCovariance* out);

/* The covariance of input orbit `orbit_index` at every grid epoch, in grid
 * order, bit for bit those of the single export. `*series_out` is set to NULL
 * first and to a new series (release with vornalis_tagged_covariance_series_free)
 * only on 0. 0; -1 as above; -2 "orbit_index N out of range (have M orbits)";
 * -3 "sensitivity chain has no initial covariance (propagation was f64-only or
 * the input orbit had no covariance)"; -7 "uncertainty construction failed: "
 * and the evaluation's text, or the basis-origin text; -5 as above (again
 * without a message past the states; "allocation failed" when the series
 * cannot be allocated); -99. */
VORNALIS_API int32_t vornalis_propagation_covariance_series_cartesian(const VornalisPropagationResult* result,
                                                                      uint64_t orbit_index,
                                                                      VornalisTaggedCovarianceSeries** series_out);

/* Frees the array and the series record. NULL is a no-op. */
VORNALIS_API void vornalis_tagged_covariance_series_free(VornalisTaggedCovarianceSeries* series);

/* ---- Ephemerides --------------------------------------------------------------------- */

/* The sensitivities of one ephemeris row: rows of the matrices are the
 * observables (rho AU, ra deg, dec deg, vrho AU/day, vra deg/day, vdec
 * deg/day).
 *
 * jacobian: d(observables) / d(orbit parameters), 6 x n_params, row-major;
 * the parameters are the orbit's initial Cartesian state (AU, AU/day) about
 * basis_origin in the axes of basis_code, followed by A1, A2, A3 when
 * n_params is 9.
 *
 * hessian: second derivatives of the observables with respect to the row's
 * topocentric Cartesian state (the target relative to the observer, ICRF),
 * 6 x n x n with n = n_params, row-major; NOT with respect to the orbit's
 * parameters of `jacobian`. */
typedef struct VornalisEphemerisSensitivity {
  char* orbit_id;   /* owned by the result (vornalis_ephemeris_result_free) */
  char* object_id;  /* owned likewise; NULL when the orbit has none (always from vornalis_generate_ephemeris) */
  char obs_code[4]; /* up to three characters and a NUL */
  double epoch_mjd_tdb;
  uint8_t n_params;   /* 6 (state) or 9 (state and A1, A2, A3) */
  double* jacobian;   /* owned likewise; NULL when absent */
  size_t jacobian_len; /* 36 or 54; 0 when absent */
  double* hessian;    /* owned likewise; NULL when absent */
  size_t hessian_len; /* 216 or 486; 0 when absent */
  uint32_t basis_code;  /* frame code of the parameters' axes: 0 ICRF, 1 ecliptic of J2000 */
  int32_t basis_origin; /* NAIF id of the parameters' origin */
} VornalisEphemerisSensitivity;

/* What one ephemeris call hands back. Caller memory, passed zero-filled;
 * written only on success; release with vornalis_ephemeris_result_free. An
 * empty side is NULL with count 0. */
typedef struct VornalisEphemerisResult {
  VornalisEphemerisEntry* entries; /* owned; the rows, orbit by orbit in input order, observers in input order */
  size_t n_entries;
  VornalisEphemerisSensitivity* sensitivities; /* owned; per orbit and observatory, one record per epoch */
  size_t n_sensitivities;
} VornalisEphemerisResult;

/* Light-time corrected astrometric ephemerides of every orbit for every
 * observer state (as vornalis_get_observers gives them: barycentric ICRF, MJD
 * TDB), with horizon angles and magnitudes when settings->compute_diagnostics
 * is set, and the rows' sensitivities. Orbits are named "orbit_<i>" by their
 * input index (their orbit_id and object_id are not read). Observer codes are
 * three bytes of UTF-8, each NUL read as a space. Of the propagation settings
 * only force_model, frame (0 to 2, all giving the same entries) and
 * uncertainty_method with its parameters are read; the other propagation
 * options take their defaults. The array pointers may not be NULL, even for a
 * count of 0. Orbit records are refused for the values vornalis_propagate
 * refuses (the covariance of A1..A3 is not read here); an observer whose
 * epoch, position or velocity is not finite, or whose speed reaches that of
 * light, is refused by the generation (-4, "observer <i> has a non-finite
 * position or velocity", "observer <i> moves at or above the speed of light:
 * <speed> AU/day").
 * 0; -1, in the order checked: "null pointer argument", the texts of
 * vornalis_propagate for force_model 3 and above, "Invalid argument: unknown
 * frame code: <code>", "orbit <i>: <why>", "observer <i>: invalid UTF-8 in
 * obs_code: <why>", "unknown uncertainty method tag: <tag>"; -4 the
 * generation's error; -5 "allocation failed for ephemeris entries array" or
 * "allocation failed for sensitivity array"; -99 "panic in
 * vornalis_generate_ephemeris".
 * `result_out` is written only on 0. */
VORNALIS_API int32_t vornalis_generate_ephemeris(const VornalisContext* context, const VornalisOrbit* orbits,
                                                 size_t n_orbits, const VornalisObserverState* observers,
                                                 size_t n_observers, const VornalisEphemerisSettings* settings,
                                                 VornalisEphemerisResult* result_out);

/* Frees the arrays and strings of a result and resets the record. NULL is a
 * no-op; a second call finds nothing to free. */
VORNALIS_API void vornalis_ephemeris_result_free(VornalisEphemerisResult* result);

/* ---- B-planes and impact probabilities --------------------------------------------- */

/* One uncertainty method with its parameters; only those of the chosen method
 * are read. method_tag: 0 first order, 1 second order, 2 sigma point,
 * 3 Monte Carlo, 4 automatic (its sigma-point fallback is always n_sigma 1.0
 * with 8 samples per plane). */
typedef struct VornalisUncertaintyMethod {
  uint8_t method_tag;
  double sigma_n_sigma;
  uint64_t sigma_samples_per_plane;
  uint64_t mc_n_samples;
  uint8_t has_mc_seed;
  uint64_t mc_seed;
  double auto_low_threshold;
  double auto_high_threshold; /* both the second-order and the mixture threshold */
  double auto_ip_threshold;   /* a hundredth of it is the linear impact probability that calls for a full pass */
  uint64_t auto_max_depth;
  uint64_t auto_components_per_split;
} VornalisUncertaintyMethod;

/* The target plane of one closest approach (km, km/s); unset values are NaN. */
typedef struct VornalisBPlane {
  uint8_t method_tag; /* of the method that produced the record */
  char* body;         /* owned by the result (vornalis_compute_b_planes_result_free) */
  double epoch_mjd_tdb;
  double b_dot_t_km;
  double b_dot_r_km;
  double b_mag_km;
  double v_inf_km_s;          /* here the speed relative to the body at closest approach */
  double effective_radius_km; /* here always body_radius_km (no gravitational focusing) */
  double body_radius_km;
  /* The covariance of (B.T, B.R) and its 3-sigma ellipse: all six set when the
   * orbit had a covariance and the first-order pass to the encounter epochs
   * succeeded, else all six NaN. */
  double cov_tt_km2;
  double cov_tr_km2;
  double cov_rr_km2;
  double semi_major_3sig_km;
  double semi_minor_3sig_km;
  double ellipse_angle_rad; /* of the semi-major axis, from T towards R */
  double ip_linear;         /* always NaN from this export */
} VornalisBPlane;

/* One possible impact; unset values are NaN. */
typedef struct VornalisImpactProbability {
  uint8_t method_tag;
  char* orbit_id;  /* "orbit_<i>" with the input index; owned by the result */
  char* object_id; /* owned likewise; the empty text when none */
  char* body;      /* owned likewise */
  int32_t body_naif_id;
  double epoch_mjd_tdb;
  double miss_distance_au;
  double miss_distance_km;
  double effective_radius_au;
  double effective_radius_km;
  double sigma_distance_au;
  double sigma_distance_km;
  double ip_linear;
  double relative_velocity_au_day;
  double ip_second_order; /* when computed */
  double nonlinearity;    /* when computed */
  double ip_agm;          /* when computed */
  double ip_mc;           /* when computed */
  uint64_t mc_n_samples;  /* 0 when none */
  uint64_t mc_n_impacts;  /* 0 when none */
  /* With ip_second_order: the nonlinearity index of the bend that second
   * order's conditioning on one direction leaves to its moments, 0 where the
   * map bends along that direction alone (the probability then exact); NaN
   * without ip_second_order. Last, so that the fields before it keep their
   * offsets. */
  double conditioning_residual;
  /* With ip_agm from the automatic method: its own measure of how far ip_agm
   * may be, in probability: how much its last refinement moved the answer
   * (at most 2 % of it where the answer was accepted, more where the
   * method's depth or its budget ended first), or, where draws decided, at
   * least the larger of the answer's distance from them and their 95 %
   * half-width; NaN otherwise. */
  double ip_agm_error;
  /* What became of the mixture refinement: a VORNALIS_AGM_* code, -1 for a
   * method that makes no mixture. */
  int32_t agm_status;
} VornalisImpactProbability;

typedef struct VornalisBPlaneResult {
  VornalisBPlane* records; /* NULL when count is 0 */
  uint64_t count;
} VornalisBPlaneResult;

typedef struct VornalisImpactProbabilityResult {
  VornalisImpactProbability* records; /* NULL when count is 0 */
  uint64_t count;
} VornalisImpactProbabilityResult;

/* Both exports propagate every orbit (identifiers "orbit_<i>") to
 * `end_mjd_tdb` once per method, in method order, with fixed settings:
 * standard force model, ecliptic J2000 output, state-transition matrices and
 * every event switch on, the body filter given (`body_filter_naif` NULL or a
 * count of 0: none), GR15 at 1e-9, origin switching on. The records of all
 * methods are laid end to end in method order; none gives NULL and 0.
 * vornalis_compute_b_planes gives one record per closest approach; where an
 * orbit has a covariance, a second, first-order pass to the distinct
 * encounter epochs gives the covariance of the state there, from which the
 * b-plane covariance comes (a failure of that pass only leaves it NaN).
 * vornalis_compute_impact_probabilities gives one record per possible impact.
 * Orbit records are refused for the values vornalis_propagate refuses (the
 * covariance of A1..A3 is not read here).
 * 0; -1 ("null pointer argument" (not the body filter), "methods array must be
 * non-empty", "orbit <i>: ...", "unknown NAIF id in body_filter: <id>",
 * "unknown uncertainty method tag: <tag>", "end_mjd_tdb is not finite: nan");
 * -2 the propagation's text; -5
 * ("allocation failed for B-plane records" / "allocation failed for IP
 * records", or the propagation's "Allocation error: ..." for sample counts
 * that cannot be held, or "allocation failed in compute_b_planes" /
 * "allocation failed in compute_impact_probabilities" for any other memory
 * the call cannot have). A caught internal stop gives -3 (NOT -99) with "panic in
 * compute_b_planes" / "panic in compute_impact_probabilities" (without the
 * "vornalis_" prefix). `result_out` is written only on 0. */
VORNALIS_API int32_t vornalis_compute_b_planes(const VornalisContext* context, const VornalisOrbit* orbits,
                                               uint64_t n_orbits, const VornalisUncertaintyMethod* methods,
                                               uint64_t n_methods, const int32_t* body_filter_naif,
                                               uint64_t n_body_filter, double end_mjd_tdb,
                                               VornalisBPlaneResult* result_out);
VORNALIS_API int32_t vornalis_compute_impact_probabilities(const VornalisContext* context, const VornalisOrbit* orbits,
                                                           uint64_t n_orbits, const VornalisUncertaintyMethod* methods,
                                                           uint64_t n_methods, const int32_t* body_filter_naif,
                                                           uint64_t n_body_filter, double end_mjd_tdb,
                                                           VornalisImpactProbabilityResult* result_out);

/* Release the records and their strings and reset the result. NULL is a no-op. */
VORNALIS_API void vornalis_compute_b_planes_result_free(VornalisBPlaneResult* result);
VORNALIS_API void vornalis_compute_impact_probabilities_result_free(VornalisImpactProbabilityResult* result);

#endif /* VORNALIS_PROPAGATION_H */
