/* libvornalis's C interface: observations, their records and observation planning.
 *
 * A part of vornalis.h, which includes it where its declarations belong (after
 * the records they use, inside the header's extern "C" block); include
 * vornalis.h, not this file. */
#ifndef VORNALIS_OBSERVATIONS_H
#define VORNALIS_OBSERVATIONS_H

#ifndef VORNALIS_H
#error "include vornalis.h, which includes this part where it belongs"
#endif

/* ---- Observations ------------------------------------------------------------- */

/* One optical observation with its ADES fields. Strings are NUL-terminated
 * UTF-8, NULL = absent (an empty string counts as absent where the library
 * reads it). In an array the library returned (vornalis_observations_from_array,
 * vornalis_read_ades, the queries), the array and its fifteen strings per record
 * are the library's: release them with vornalis_observations_free only. In the
 * caller's own arrays they stay the caller's and are only read. */
typedef struct VornalisObservation {
  char* perm_id;    /* permanent designation */
  char* prov_id;    /* provisional designation */
  char* trk_sub;    /* submitter's tracklet id */
  char* obs_id;     /* observation id */
  char* obs_sub_id; /* submitter's observation id */
  char* trk_id;     /* tracklet id */
  char stn[4];            /* observatory code, at most three characters, NUL-padded */
  char* mode;       /* observing mode ("CCD", ...) */
  char* prog;       /* program code */
  char* sys;        /* coordinate system of a roving or spacecraft observer */
  double ctr;             /* centre of those coordinates (NaN = absent) */
  double pos1;            /* observer position (NaN = absent) */
  double pos2;
  double pos3;
  char* obs_time;   /* ISO-8601 UTC time; required */
  double ra;              /* degrees; finite */
  double dec;             /* degrees, -90 to 90 */
  double rms_ra;          /* arcseconds, 1e-9 to 1e12 (NaN = absent) */
  double rms_dec;         /* arcseconds, 1e-9 to 1e12 (NaN = absent) */
  double rms_corr;        /* RA/Dec correlation, -1 to 1 (NaN = absent) */
  char* ast_cat;    /* astrometric star catalogue */
  double mag;             /* magnitude (NaN = absent) */
  double rms_mag;         /* (NaN = absent) */
  char* band;       /* photometric band */
  char* phot_cat;   /* photometric catalogue */
  double phot_ap;         /* photometric aperture (NaN = absent) */
  double log_snr;         /* log10 of the signal-to-noise ratio (NaN = absent) */
  double seeing;          /* (NaN = absent) */
  double exp;             /* exposure time (NaN = absent) */
  double rms_fit;         /* (NaN = absent) */
  int32_t n_stars;        /* number of reference stars; negative = absent (written -1) */
  char* notes;      /* note flags */
  char* remarks;    /* free remarks */
} VornalisObservation;

#define VORNALIS_RADAR_KIND_DELAY 0
#define VORNALIS_RADAR_KIND_DOPPLER 1

/* One radar measurement, in the ADES radar units: a delay in seconds with its
 * uncertainty in microseconds, a Doppler shift and its uncertainty in hertz,
 * the transmitter frequency in megahertz. Strings and ownership as for
 * VornalisObservation (five strings per record; vornalis_radar_observations_free). */
typedef struct VornalisRadarObservation {
  char* perm_id;
  char* prov_id;
  char* trk_sub;
  char trx[4];          /* transmitting station code, at most three characters, NUL-padded */
  char rcv[4];          /* receiving station code, same form */
  char* obs_time; /* ISO-8601 UTC time; required */
  uint8_t kind;         /* VORNALIS_RADAR_KIND_DELAY or VORNALIS_RADAR_KIND_DOPPLER */
  double delay;         /* seconds, 1e-4 to 1e5 (delay kind; NaN otherwise) */
  double rms_delay;     /* microseconds, 1e-6 to 1e12 (delay kind; NaN otherwise) */
  double doppler;       /* hertz, smaller in size than twice the carrier, 2e6 frq (Doppler kind; NaN otherwise) */
  double rms_doppler;   /* hertz, 1e-6 to 1e12 (Doppler kind; NaN otherwise) */
  double frq;           /* transmitter frequency, megahertz: 1e-3 to 1e6 (Doppler kind;
                           a delay does not read it, NaN passes) */
  uint8_t com;          /* centre-of-mass flag: 0 false, 1 true, 255 absent */
  double log_snr;       /* (NaN = absent) */
  char* remarks;
} VornalisRadarObservation;

/* Copies the caller's `count` records into a new library-owned array, every
 * string duplicated (no UTF-8 check), every other field bit for bit. Count 0
 * gives NULL and 0 (`input` is then not read). 0; -1 ("null output pointer",
 * "null input pointer with num > 0"; for radar records also a value or sigma
 * of the record's kind outside the ranges above: "radar observation <i>:
 * ..."); -5; -99. */
VORNALIS_API int32_t vornalis_observations_from_array(const VornalisObservation* input, size_t count,
                                                      VornalisObservation** out, size_t* out_count);
VORNALIS_API int32_t vornalis_radar_observations_from_array(const VornalisRadarObservation* input, size_t count,
                                                            VornalisRadarObservation** out, size_t* out_count);

/* Release a library-owned array and its strings. NULL or count 0 does nothing. */
VORNALIS_API void vornalis_observations_free(VornalisObservation* observations, size_t count);
VORNALIS_API void vornalis_radar_observations_free(VornalisRadarObservation* observations, size_t count);

/* Reads astrometry text: ADES pipe-separated values, or MPC 80-column records
 * when the text has no ADES marker. The text is the content itself: the
 * library opens no file, so a path is read as 80-column text and fails. On
 * success stores two library-owned arrays with their counts (an empty side as
 * NULL and 0). 0; -1 ("null pointer argument", "invalid UTF-8: ..."); -2
 * ("ADES parse error: ..."); -5 (when the radar array cannot be allocated the
 * optical outputs already hold a library array: free it); -99. On -1 and -2
 * the outputs keep the caller's values. */
VORNALIS_API int32_t vornalis_read_ades(const char* content, VornalisObservation** optical, size_t* n_optical,
                                        VornalisRadarObservation** radar, size_t* n_radar);

/* ---- Observation planning ---------------------------------------------------- */

/* One planned observation. Optical: `station` (read only for kind 0) and the
 * two expected sigmas; it is counted observable at a solar elongation of 60
 * degrees or more (no magnitude limit applies: the orbit record carries no
 * photometry here). Radar: the station presets (0 Goldstone, 1 GreenBank, 2
 * Arecibo), the mode (0 delay, 1 Doppler, 2 both), the resolutions, and either
 * a given signal-to-noise ratio `snr` or, when it is NaN, the target's
 * description (NaN = absent; `integration_time_s` always read). */
typedef struct VornalisPlanCandidate {
  double epoch_mjd_tdb; /* must be finite */
  uint8_t kind;         /* 0 optical, 1 radar */
  const char* station;  /* optical: observatory code, UTF-8; not owned */
  double sigma_ra_arcsec;
  double sigma_dec_arcsec;
  uint8_t tx_station;
  uint8_t rx_station;
  uint8_t mode;
  double bandwidth_hz;
  double freq_resolution_hz;
  double snr;
  double h_mag;
  double visual_albedo;
  double radar_albedo;
  double diameter_km;
  double spin_period_h;
  double integration_time_s;
} VornalisPlanCandidate;

/* A station entry of the options: checked (UTF-8 code) but not used. */
typedef struct VornalisPlanStation {
  const char* code; /* not owned */
  double values[4];
} VornalisPlanStation;

typedef struct VornalisPlanOptions {
  uint32_t force_model; /* 0 approximate, 1 basic, 2 standard */
  double epsilon;       /* integration tolerance; not greater than 0 (NaN included) = 1e-9 */
  const VornalisPlanStation* stations; /* NULL = none, whatever n_stations says; not owned */
  uint64_t n_stations;
  int32_t optional_index; /* checked only */
} VornalisPlanOptions;

/* Position sigma (km), velocity sigma (m/s), largest and smallest position
 * axis sigmas (km), log of the absolute determinant of the AU, AU/day matrix
 * (-inf when singular). */
typedef struct VornalisPlanEntry {
  uint64_t kind_index; /* rank among the candidates of its kind, in time order */
  char* label;         /* owned, vornalis_plan_result_free: observatory or receiving station code */
  uint8_t is_radar;
  uint8_t observable;
  double prior_along_track_arcsec;
  double prior_cross_track_arcsec;
  double prior_sigma_ra_arcsec; /* times cos(dec) */
  double prior_sigma_dec_arcsec;
  double position_angle_deg;
  double volume_factor;
  double position_sigma_reduction;
  double posterior_along_track_arcsec;
  double posterior_cross_track_arcsec;
  double posterior[5];
  uint64_t n_params;
} VornalisPlanEntry;

typedef struct VornalisPlanResult {
  char* orbit_id; /* owned, vornalis_plan_result_free */
  double prior[5];
  double posterior[5];
  VornalisPlanEntry* entries; /* owned, vornalis_plan_result_free; time order; NULL when none */
  uint64_t n_entries;
  uint64_t n_params;
} VornalisPlanResult;

/* How much the planned observations would shrink the orbit's covariance. The
 * orbit must carry a covariance; `orbit_id` NULL names it "orbit_0". 0; -1
 * (NULL pointers, invalid UTF-8, unknown codes, a non-finite epoch); -3
 * ("planning failed: ..."); -99. On failure `out` is not written. */
VORNALIS_API int32_t vornalis_evaluate_plan(const VornalisContext* context, const VornalisOrbit* orbit,
                                            const char* orbit_id, const VornalisPlanCandidate* candidates,
                                            size_t n_candidates, const VornalisPlanOptions* options,
                                            VornalisPlanResult* out);
VORNALIS_API void vornalis_plan_result_free(VornalisPlanResult* result);

VORNALIS_STATIC_ASSERT(sizeof(VornalisPlanCandidate) == 120, "VornalisPlanCandidate is 120 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, epoch_mjd_tdb) == 0, "plan candidate epoch_mjd_tdb at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, kind) == 8, "plan candidate kind at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, station) == 16, "plan candidate station at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, sigma_ra_arcsec) == 24, "plan candidate sigma_ra_arcsec at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, sigma_dec_arcsec) == 32, "plan candidate sigma_dec_arcsec at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, tx_station) == 40, "plan candidate tx_station at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, rx_station) == 41, "plan candidate rx_station at 41");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, mode) == 42, "plan candidate mode at 42");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, bandwidth_hz) == 48, "plan candidate bandwidth_hz at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, freq_resolution_hz) == 56, "plan candidate freq_resolution_hz at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, snr) == 64, "plan candidate snr at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, h_mag) == 72, "plan candidate h_mag at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, visual_albedo) == 80, "plan candidate visual_albedo at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, radar_albedo) == 88, "plan candidate radar_albedo at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, diameter_km) == 96, "plan candidate diameter_km at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, spin_period_h) == 104, "plan candidate spin_period_h at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanCandidate, integration_time_s) == 112, "plan candidate integration_time_s at 112");
VORNALIS_STATIC_ASSERT(sizeof(VornalisPlanStation) == 40, "VornalisPlanStation is 40 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanStation, code) == 0, "plan station code at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanStation, values) == 8, "plan station values at 8");
VORNALIS_STATIC_ASSERT(sizeof(VornalisPlanOptions) == 40, "VornalisPlanOptions is 40 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanOptions, force_model) == 0, "plan options force_model at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanOptions, epsilon) == 8, "plan options epsilon at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanOptions, stations) == 16, "plan options stations at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanOptions, n_stations) == 24, "plan options n_stations at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanOptions, optional_index) == 32, "plan options optional_index at 32");
VORNALIS_STATIC_ASSERT(sizeof(VornalisPlanEntry) == 144, "VornalisPlanEntry is 144 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, kind_index) == 0, "plan entry kind_index at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, label) == 8, "plan entry label at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, is_radar) == 16, "plan entry is_radar at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, observable) == 17, "plan entry observable at 17");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, prior_along_track_arcsec) == 24, "plan entry prior_along_track_arcsec at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, prior_cross_track_arcsec) == 32, "plan entry prior_cross_track_arcsec at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, prior_sigma_ra_arcsec) == 40, "plan entry prior_sigma_ra_arcsec at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, prior_sigma_dec_arcsec) == 48, "plan entry prior_sigma_dec_arcsec at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, position_angle_deg) == 56, "plan entry position_angle_deg at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, volume_factor) == 64, "plan entry volume_factor at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, position_sigma_reduction) == 72, "plan entry position_sigma_reduction at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, posterior_along_track_arcsec) == 80, "plan entry posterior_along_track_arcsec at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, posterior_cross_track_arcsec) == 88, "plan entry posterior_cross_track_arcsec at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, posterior) == 96, "plan entry posterior at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanEntry, n_params) == 136, "plan entry n_params at 136");
VORNALIS_STATIC_ASSERT(sizeof(VornalisPlanResult) == 112, "VornalisPlanResult is 112 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanResult, orbit_id) == 0, "plan result orbit_id at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanResult, prior) == 8, "plan result prior at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanResult, posterior) == 48, "plan result posterior at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanResult, entries) == 88, "plan result entries at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanResult, n_entries) == 96, "plan result n_entries at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPlanResult, n_params) == 104, "plan result n_params at 104");

#endif /* VORNALIS_OBSERVATIONS_H */
