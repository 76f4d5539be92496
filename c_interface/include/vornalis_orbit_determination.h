/* libvornalis's C interface: orbit determination and sessions.
 *
 * A part of vornalis.h, which includes it where its declarations belong (after
 * the records they use, inside the header's extern "C" block); include
 * vornalis.h, not this file. */
#ifndef VORNALIS_ORBIT_DETERMINATION_H
#define VORNALIS_ORBIT_DETERMINATION_H

#ifndef VORNALIS_H
#error "include vornalis.h, which includes this part where it belongs"
#endif

/* ---- Orbit determination ------------------------------------------------------- */

#define VORNALIS_WEIGHTING_PRESET_NONE 0
#define VORNALIS_WEIGHTING_PRESET_VFC17 1
#define VORNALIS_WEIGHTING_PRESET_NEODYS 2
#define VORNALIS_WEIGHTING_LAYER_OBSERVATORY_RULE 0
#define VORNALIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING 1
#define VORNALIS_DEBIAS_TABLE_EFCC2020 0
#define VORNALIS_DEBIAS_RESOLUTION_STANDARD 0
#define VORNALIS_DEBIAS_RESOLUTION_HIRES 1
#define VORNALIS_REJECTION_KIND_ADAPTIVE 0
#define VORNALIS_REJECTION_KIND_CMC2003 1

/* One weighting layer added to the preset's. */
typedef struct VornalisWeightingLayer {
  uint32_t kind;           /* VORNALIS_WEIGHTING_LAYER_* */
  char obs_code[4];        /* observatory rule: the code, NUL-padded (four characters fill it); blanks trimmed */
  double sigma_ra_arcsec;  /* observatory rule: 1e-9 to 1e12 */
  double sigma_dec_arcsec;
  double start_epoch_mjd_tdb; /* observatory rule window; not finite = open */
  double end_epoch_mjd_tdb;
  double scale;        /* observatory rule weight factor, at most 1e12; not greater than 0 (NaN included) = 1 */
  double max_gap_days; /* nightly layer; not greater than 0 = 0.5 */
} VornalisWeightingLayer;

/* Weighting of the optical observations. enabled 0 = none (the other fields
 * are not read). Presets NONE without layers and VFC17: the 31 default station
 * rules, policy floor. NONE with layers: only those layers with
 * default_sigma_arcsec, policy own. NEODYS: the rules of the NEODyS
 * station-weight file, policy floor; the file is the first that exists of
 * $ZELTO_NEODYS_WEIGHTS, $NEODYS_WEIGHTS, ../data/station_weight.tab,
 * data/station_weight.tab and ../../data/station_weight.tab (relative to the
 * working directory). Each of its lines "code sigma_ra sigma_dec [start_mjd
 * end_mjd]" (arcseconds, MJD TDB) gives one rule; blank lines and lines that
 * start with !, # or % are skipped. */
typedef struct VornalisWeightingOptions {
  uint8_t enabled;
  uint8_t preset;              /* VORNALIS_WEIGHTING_PRESET_* */
  double default_sigma_arcsec; /* preset NONE with layers only; 1e-9 to 1e12; not greater than 0 = 1 */
  /* Negative: the preset's policy; 0 each observation's own sigmas; 1 the
   * larger of its own and the configured sigma; 2 and above are refused. */
  int32_t sigma_policy;
  const VornalisWeightingLayer* additional_layers; /* the caller's, read only; appended in order; NULL = none */
  uint64_t n_additional_layers;
} VornalisWeightingOptions;

/* Star-catalogue debiasing. enabled 0 = none (the other fields are not read). */
typedef struct VornalisDebiasingOptions {
  uint8_t enabled;
  uint32_t table_id;   /* VORNALIS_DEBIAS_TABLE_EFCC2020 only */
  uint32_t resolution; /* VORNALIS_DEBIAS_RESOLUTION_* */
  /* NULL: the library's default table. A path whose file name is "bias.dat"
   * or "bias_hires.dat": that directory's "bias.dat" (STANDARD) or
   * "bias_hires.dat" (HIRES). Any other file name: that file. UTF-8; the
   * caller's, read only. */
  const char* bias_dat_path;
} VornalisDebiasingOptions;

typedef struct VornalisOriginOptions {
  uint32_t policy;       /* 0 automatic (the Sun, then the Earth), 1 explicit */
  int32_t explicit_naif; /* the fit's centre for policy 1 */
} VornalisOriginOptions;

/* Initial orbit determination. */
typedef struct VornalisIodOptions {
  uint32_t max_triplet_attempts;
  double max_triplet_span_days;
  double opposition_gap_days; /* greater than 0: that gap; negative: no gap; 0 or NaN: 90 days */
  double max_iod_arc_days;
  double curvature_snr_threshold;
  double max_iod_fractional_sigma_a;
} VornalisIodOptions;

typedef struct VornalisOutputEpochOptions {
  uint32_t mode;  /* 0 mid-arc, 1 last observation, 2 explicit, 3 the initial orbit's epoch */
  double mjd_tdb; /* mode 2 only */
} VornalisOutputEpochOptions;

/* When solve_for 2 (automatic) tries the fit of A1, A2, A3. */
typedef struct VornalisAutoEscalationOptions {
  double reduced_chi2;
  double at_ct_ratio;
  double min_arc_days;
  uint32_t min_n_obs;
} VornalisAutoEscalationOptions;

/* The thresholds a fit is graded against. */
typedef struct VornalisAcceptabilityOptions {
  double reduced_chi2;
  double rms_arcsec;
  double at_ct_ratio;
  double min_arc_days;
  double fractional_sigma_a;
} VornalisAcceptabilityOptions;

typedef struct VornalisStationBiasOptions {
  uint8_t station_radec;        /* not 0: fit one RA and one Dec offset per station */
  double sigma_prior_arcsec;    /* their prior sigma; not greater than 0 = 0.3 */
  uint64_t min_obs_per_station; /* 0 = 5 */
  uint8_t use_span_grouping;    /* always copied */
} VornalisStationBiasOptions;

/* Outlier rejection. enabled 0 = none (kind and thresholds are not read). */
typedef struct VornalisRejectionOptions {
  uint8_t enabled;
  uint8_t kind;         /* VORNALIS_REJECTION_KIND_* */
  double chi2_base;     /* adaptive; not greater than 0 = 9.21 */
  double lambda;        /* adaptive; 0 or more, else 1 */
  double max_threshold; /* adaptive; not greater than 0 = 100 */
  double chi2_rej;      /* CMC2003; not greater than 0 = 8; must exceed chi2_rec */
  double chi2_rec;      /* CMC2003; not greater than 0 = 7 */
  uint32_t max_passes;
} VornalisRejectionOptions;

/* The orbit-determination options, read only during the call. The library
 * starts from its default configuration and lays the record over it: a number
 * greater than 0 (a count other than 0) replaces the default, while 0, a
 * negative value and NaN keep it, except where a field says otherwise. A
 * zero-filled record gives the defaults with no weighting, no debiasing, no
 * rejection, the state-transition cache off, solve_for state only and the
 * pool's default thread count. */
typedef struct VornalisOdConfig {
  uint32_t force_model; /* 0 approximate, 1 basic, 2 standard; 3 (full) and others refused */
  double epsilon;
  uint64_t max_light_time_iterations;
  uint64_t num_threads; /* always copied: 0 = the pool's default */
  uint32_t frame;       /* not read */
  VornalisWeightingOptions weighting;
  VornalisDebiasingOptions debiasing;
  uint64_t n_excluded_perturbers;
  const int32_t* excluded_perturbers_naif; /* the caller's NAIF ids left out of the force model; NULL = none */
  VornalisOriginOptions origin;
  VornalisIodOptions iod;
  VornalisOutputEpochOptions output_epoch;
  uint32_t max_iterations;
  double convergence_tol;
  uint8_t use_stm_cache; /* always copied */
  uint32_t solve_for;    /* 0 state only, 1 state and A1, A2, A3, 2 automatic */
  VornalisAutoEscalationOptions auto_escalation;
  VornalisAcceptabilityOptions acceptability;
  VornalisStationBiasOptions station_biases;
  VornalisRejectionOptions rejection;
  uint8_t auto_force_model;       /* always copied */
  uint32_t output_representation; /* 0 to 3; vornalis_determine and vornalis_refine take 0 only */
} VornalisOdConfig;

/* Statistics of a fit's residual rows (RMS values and means in arcseconds). */
typedef struct VornalisResidualSummary {
  uint64_t num_obs;
  uint64_t num_selected;
  uint64_t num_rejected;
  double chi2;
  uint64_t dof;
  double reduced_chi2;
  double rms_ra;
  double rms_dec;
  double rms_combined;
  double weighted_rms_ra;
  double weighted_rms_dec;
  double weighted_rms_combined;
  double mean_ra;
  double mean_dec;
  double std_ra;
  double std_dec;
  double rms_along_track;
  double rms_cross_track;
} VornalisResidualSummary;

/* The verdict on a fit: each test's value, threshold and flag (0 or 1). */
typedef struct VornalisFitAcceptability {
  uint8_t fit_acceptable;           /* covariance, convergence, reduced chi-square, RMS, ratio and whole-arc tests */
  uint8_t extrapolation_acceptable; /* and the arc and fractional-sigma tests */
  uint8_t converged_ok;
  uint8_t reduced_chi2_ok;
  double reduced_chi2_value;
  double reduced_chi2_threshold;
  uint8_t rms_ok;
  double rms_value_arcsec; /* the larger of the RA and Dec RMS */
  double rms_threshold_arcsec;
  uint8_t residual_isotropy_ok;
  double at_ct_ratio_value;
  double at_ct_ratio_threshold;
  uint8_t covariance_ok;
  /* two nights of kept rows spanning the threshold, and the fit's region
     straight at its edge: an arc too short for its orbit fails */
  uint8_t arc_coverage_ok;
  /* no row set aside outside the fitted arc (reason 9), more rows kept than
     the rejection set aside, and kept rows on two nights or more where the
     rows lie on several */
  uint8_t whole_arc_ok;
  double arc_days_value; /* the days the kept rows' nights span, less a lone kept row at an end */
  double arc_days_threshold;
  uint8_t fractional_sigma_a_ok;
  double fractional_sigma_a_value;
  double fractional_sigma_a_threshold;
} VornalisFitAcceptability;

/* The fitted systematic offset of one observatory. */
typedef struct VornalisStationBias {
  char* obs_code; /* owned by the result (vornalis_od_result_free); NULL when empty */
  uint64_t n_obs;
  double ra_arcsec; /* along RA cos(Dec) */
  double sigma_ra_arcsec;
  double dec_arcsec;
  double sigma_dec_arcsec;
  uint8_t has_timing;
  double timing_sec;       /* NaN without a timing offset */
  double sigma_timing_sec; /* NaN without a timing offset */
  double significance;
} VornalisStationBias;

/* One orbit fit. Caller memory, passed zero-filled; written only on success.
 * The library owns the two arrays (and their strings) until
 * vornalis_od_result_free. */
typedef struct VornalisOdResult {
  /* The fitted orbit: epoch, Cartesian state, origin, frame and the 6x6
   * covariance (has_covariance 1); every other field 0. */
  VornalisPropagatedState orbit;
  /* Owned, vornalis_od_result_free; NULL when empty. In epoch order, but
   * from vornalis_refine in the order of the observations given, unless
   * some were set aside (then all in epoch order). */
  VornalisResidualRow* residuals;
  uint64_t n_residuals;
  VornalisResidualSummary summary;
  uint32_t iterations;
  double update_norm;
  uint8_t converged;
  double covariance[36]; /* 6x6, row-major */
  uint32_t covariance_representation;
  uint8_t has_covariance_9x9;
  double covariance_9x9[81]; /* state and A1, A2, A3, row-major; zeros when absent */
  uint8_t has_non_grav_delta;
  double non_grav_delta[3]; /* the fit's change of A1, A2, A3; NaN when absent */
  uint8_t has_non_grav;     /* the fitted orbit's model; the block is zero without one */
  double a1;
  double a2;
  double a3;
  double ng_alpha; /* the radial law; all five 0 for the default law */
  double ng_r0;
  double ng_m;
  double ng_n;
  double ng_k;
  uint8_t has_non_grav_dt;
  double non_grav_dt; /* days; NaN when absent */
  uint8_t has_non_grav_cov;
  double non_grav_cov[9]; /* 3x3 of A1, A2, A3, row-major */
  uint32_t rejection_passes;
  uint32_t num_oppositions_fit;
  uint32_t force_model_used; /* 0 approximate, 1 basic, 2 standard */
  uint32_t solve_for_used;   /* 0 state only, 1 state and A1, A2, A3 */
  VornalisFitAcceptability acceptability;
  VornalisStationBias* station_biases; /* owned, vornalis_od_result_free; NULL when none */
  uint64_t n_station_biases;
} VornalisOdResult;

/* The residual rows of a given orbit. Caller memory as VornalisOdResult;
 * released with vornalis_evaluate_result_free. */
typedef struct VornalisEvaluateResult {
  /* Owned, vornalis_evaluate_result_free; NULL when empty. In the order of
   * the observations given, unless some were set aside (then all in epoch
   * order). */
  VornalisResidualRow* residuals;
  uint64_t n_residuals;
  VornalisResidualSummary summary;
} VornalisEvaluateResult;

/* Rejection reason codes of VornalisResidualRow: 0 accepted, 1 chi-square,
 * 2 sigma clip, 3 Cook's distance, 4 adaptive, 5 unsupported observatory (no
 * observer), 6 CMC2003, 7 radar observation, 8 occultation, 9 outside the arc;
 * -1 without a rejection record. Radar rows of a determination have NaN
 * optical residuals, chi-square and probability, dof 0 and reason -1. */

/* Determines one orbit from optical and radar observations: the objects are
 * the distinct perm_id, else prov_id, else trk_sub of the records (records
 * with none of them join no object). Initial orbits, when given, are keyed in
 * turn by those objects in order of first appearance ("orbit_1", ... beyond
 * them) and seed their object's fit; each must be Cartesian with a covariance,
 * and a failed fit from it is final. The result is the first object's (in
 * ascending byte order of the key) whose fit is acceptable, else the first
 * object's fit. `radar` may be NULL when `num_radar` is 0, `initial_orbits`
 * when `num_initial_orbits` is 0. Returns 0; -1 (NULL pointers, "no
 * observations" when both counts are 0, records or options that do not
 * convert, output_representation other than 0); -3
 * ("orbit determination produced no results", "orbit determination failed:
 * ..."); -99. */
VORNALIS_API int32_t vornalis_determine(const VornalisContext* context, const VornalisObservation* observations,
                                        size_t num_observations, const VornalisRadarObservation* radar,
                                        size_t num_radar, const VornalisOrbit* initial_orbits,
                                        size_t num_initial_orbits, const VornalisOdConfig* config,
                                        VornalisOdResult* out);

/* Fits `orbit` (its covariance as prior information) to the optical
 * observations in one differential correction at the orbit's epoch; the
 * observations that cannot be used come back as rows with reason 5. The rows
 * follow the order of `observations`, unless some were set aside: then all
 * are in epoch order. Returns 0; -1 (as vornalis_determine); -3 ("refine
 * failed: ..."); -99. */
VORNALIS_API int32_t vornalis_refine(const VornalisContext* context, const VornalisOrbit* orbit,
                                     const VornalisObservation* observations, size_t num_observations,
                                     const VornalisOdConfig* config, VornalisOdResult* out);

/* The residual rows of `orbit` against the optical observations, without a
 * fit (the summary counts no fitted parameters), in the order of
 * `observations` unless some were set aside (then all in epoch order).
 * Returns 0; -1 (NULL pointers, records or options that do not convert); -3
 * ("evaluate failed: ..."); -99. */
VORNALIS_API int32_t vornalis_evaluate(const VornalisContext* context, const VornalisOrbit* orbit,
                                       const VornalisObservation* observations, size_t num_observations,
                                       const VornalisOdConfig* config, VornalisEvaluateResult* out);

/* Release the arrays of a result and reset their pointers and counts; the
 * rest of the record is left as it is. NULL does nothing; twice is harmless. */
VORNALIS_API void vornalis_od_result_free(VornalisOdResult* result);
VORNALIS_API void vornalis_evaluate_result_free(VornalisEvaluateResult* result);

/* ---- Sessions ----------------------------------------------------------------- */
/* One object's optical observations, fitted again and again while single
 * observations are masked out; every fit is kept in the session's history.
 * Indices name the same observation for the session's whole life. A session
 * has no lock: calls on one handle must not overlap (any thread, one call at
 * a time). */
typedef struct VornalisSession VornalisSession;

/* The latest fit against an earlier one (latest minus prior). */
typedef struct VornalisSessionDiff {
  double reduced_chi2_delta;
  int64_t iterations_delta;
  int64_t n_observations_delta; /* residual rows */
  double update_norm_current;   /* of the latest fit */
  double update_norm_prior;
} VornalisSessionDiff;

/* A session over copies of `n_observations` records (0 with a non-NULL
 * pointer gives a session without observations). Sessions read only six
 * fields of `config`: force_model (3 and unknown codes refused), epsilon
 * (when > 0), max_light_time_iterations (when not 0), num_threads (always),
 * max_iterations (when not 0) and convergence_tol (when > 0); every other
 * field, output_representation included, is ignored and the default applies
 * (so a session's fits are Cartesian). NULL on failure, with the last error
 * ("null pointer argument", the observation conversion's text, the tier's);
 * release with vornalis_session_free. */
VORNALIS_API VornalisSession* vornalis_session_new(const VornalisObservation* observations, size_t n_observations,
                                                   const VornalisOdConfig* config);
/* Releases the session and all it owns; NULL does nothing. */
VORNALIS_API void vornalis_session_free(VornalisSession* session);
/* Fits the observations that are not masked, from the latest fit when there
 * is one (a failed fit from it is final) and from an initial orbit otherwise,
 * and appends the fit to the history; `out` (zero-filled, released with
 * vornalis_od_result_free) receives it as vornalis_determine writes its
 * result. Returns 0; -1 "null pointer argument"; -2 "session.refine failed:
 * ..." (the session unchanged); -3 when the fit cannot be written (it stays in
 * the history); -99. */
VORNALIS_API int32_t vornalis_session_refine(VornalisSession* session, const VornalisContext* context,
                                             VornalisOdResult* out);
/* Leave observation `index` out of later fits, or take it back; fits already
 * made are not touched. Returns 0; -1 ("null session", "mask index 7 out of
 * bounds (session has 7 observations)", "unmask index ..."); -99. */
VORNALIS_API int32_t vornalis_session_mask(VornalisSession* session, size_t index);
VORNALIS_API int32_t vornalis_session_unmask(VornalisSession* session, size_t index);
/* Every observation active again. Returns 0; -1 "null session". */
VORNALIS_API int32_t vornalis_session_unmask_all(VornalisSession* session);
/* 1 masked, 0 active, 255 for a NULL session or an index beyond the
 * observations. The counts are 0 for NULL. These never set the last error. */
VORNALIS_API uint8_t vornalis_session_is_masked(const VornalisSession* session, size_t index);
VORNALIS_API size_t vornalis_session_n_observations(const VornalisSession* session);
VORNALIS_API size_t vornalis_session_n_masked(const VornalisSession* session);
VORNALIS_API size_t vornalis_session_n_active(const VornalisSession* session);
VORNALIS_API size_t vornalis_session_history_len(const VornalisSession* session);
/* Fit `index` of the history into `out` as vornalis_session_refine wrote it.
 * The record is the caller's and outlives the session. Returns 0; -1 ("null
 * pointer argument", "history index 2 out of bounds (history has 2)"); -3 when
 * the fit cannot be written; -99. */
VORNALIS_API int32_t vornalis_session_get_history(const VornalisSession* session, size_t index,
                                                  VornalisOdResult* out);
/* The latest fit against fit `prior_index`. Returns 0; -1 ("null pointer
 * argument", "prior_idx 0 out of bounds (history has 0)"); -99. */
VORNALIS_API int32_t vornalis_session_diff(const VornalisSession* session, size_t prior_index,
                                           VornalisSessionDiff* out);

#endif /* VORNALIS_ORBIT_DETERMINATION_H */
