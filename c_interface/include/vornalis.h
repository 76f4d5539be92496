/* libvornalis: the C interface of the vornalis astrodynamics engine.
 *
 * Every export returns an integer code or a pointer that is NULL on failure;
 * the failure's message is read with vornalis_last_error on the same thread.
 *
 *    0  success
 *   -1  bad argument: a NULL pointer, text that is not UTF-8, an unknown
 *       enumeration code, a value out of range, a record that cannot be converted
 *   -2  the operation failed (input/output, kernel loading, a state lookup,
 *       ISO-8601 parsing, an output buffer that is too small)
 *   -3  the computation ran but gave no usable result
 *   -5  memory could not be allocated: an output array (the export's own
 *       text), or any other allocation of the call ("allocation failed in "
 *       and the export's name)
 *  -99  an internal stop was caught ("panic in " and the export's name)
 *
 * Arguments are checked before any work, in a fixed order: NULL pointers, then
 * text that must be UTF-8, then enumeration codes, then values. On failure no
 * output is written.
 *
 * Units: lengths in AU, velocities in AU/day, epochs as modified Julian dates
 * in TDB, angles in degrees.
 *
 * Ownership: every array and string the library returns is allocated with the
 * C allocator and freed only through the matching free export; strings
 * returned alone are freed with vornalis_string_free. Every free export
 * accepts NULL, and a result record freed once may be freed again harmlessly. */
#ifndef VORNALIS_H
#define VORNALIS_H

#include <stddef.h>
#include <stdint.h>

#if defined(VORNALIS_BUILDING_LIBRARY)
#define VORNALIS_API __attribute__((visibility("default")))
#else
#define VORNALIS_API
#endif

#ifdef __cplusplus
#define VORNALIS_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define VORNALIS_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors and strings ----------------------------------------------------- */

/* The calling thread's last failure message: the empty text before the first
 * failure; not cleared by a successful call. Owned by the library (do not
 * free); valid until the next failing call on this thread or the thread's end.
 * NULL only while the thread is being torn down: read it as the empty text. */
VORNALIS_API const char* vornalis_last_error(void);

/* Releases a string that an export returned by itself. NULL is a no-op. */
VORNALIS_API void vornalis_string_free(char* s);

/* ---- States and orbits ------------------------------------------------------- */

/* Representation codes and the elements they order (angles in degrees, angular
 * rates in degrees per day):
 *   0 Cartesian  x, y, z (AU), vx, vy, vz (AU/day)
 *   1 Keplerian  a (AU), e, i, raan, ap, ma
 *   2 Cometary   q (AU), e, i, raan, ap, tp (time of perihelion, MJD TDB)
 *   3 Spherical  r (AU), lon, lat, vr (AU/day), vlon, vlat
 * Frame codes: 0 ICRF, 1 ecliptic of J2000, 2 ITRF93.
 * Origin codes (NAIF ids): 0 solar-system barycentre, 10 Sun, 199 Mercury,
 * 299 Venus, 399 Earth, 301 Moon, 4 to 9 the barycentres of Mars to Pluto,
 * 2000000 + n the numbered asteroid n (1 to 999999). */
typedef struct VornalisCoordinateState {
  double epoch_mjd_tdb;
  double elements[6];
  double covariance[36]; /* 6x6, row-major, element units; read only when has_covariance != 0 */
  uint8_t has_covariance;
  int32_t representation;
  int32_t frame;
  int32_t origin;
} VornalisCoordinateState;

/* A state with its non-gravitational and photometric parameters. The model is
 * present only when one of a1, a2, a3 is not zero; when ng_alpha to ng_k are
 * all 0 the law's defaults (alpha 1, r0 1, m 2, n 0, k 0) apply. */
typedef struct VornalisOrbit {
  VornalisCoordinateState state;
  const char* orbit_id;  /* borrowed from the caller, NULL = none; the library writes NULL */
  const char* object_id; /* borrowed from the caller, NULL = none; the library writes NULL */
  double a1;
  double a2;
  double a3;
  double ng_alpha;
  double ng_r0;
  double ng_m;
  double ng_n;
  double ng_k;
  double non_grav_dt; /* days, at most 1e4 in size; not finite = none. The law reads
                         its distance this much earlier on the two-body orbit: a
                         comet's outgassing lags its insolation by weeks to months,
                         and a delay beyond its revolution (27 years exceeds every
                         Jupiter-family period) would read another apparition's,
                         which no lag does ("non_grav_dt is not a delay in
                         [-10000, 10000] days: 10000000000") */
  uint8_t has_non_grav_cov;
  double non_grav_cov[9]; /* 3x3 of A1, A2, A3, row-major */
  int32_t phot_system;    /* -1 none, 0 HG, 1 HG1G2, 2 HG12 */
  double h_mag;           /* NaN without photometry */
  double slope1;          /* G, G1 or G12 */
  double slope2;          /* G2 (HG1G2 only), else 0 */
} VornalisOrbit;

/* ---- Context ------------------------------------------------------------------ */

/* The loaded ephemeris data: SPK kernels, GM values, Earth and Moon
 * orientation, gravity fields, observatory codes. Opaque; only read by the
 * computations, which may share one context between threads.
 * vornalis_context_with_spk and vornalis_context_free must not overlap any
 * other call on the same context. */
typedef struct VornalisContext VornalisContext;

/* A context from a data directory (NULL: the default one), brought up to date
 * first (missing files are downloaded, changed ones refreshed). NULL on failure. */
VORNALIS_API VornalisContext* vornalis_context_from_data_dir(const char* data_dir);

/* A context of one planetary SPK kernel and the GM values of one text PCK;
 * nothing else is loaded and nothing is downloaded. NULL on failure. */
VORNALIS_API VornalisContext* vornalis_context_new_minimal(const char* de440_path, const char* gm_path);

/* Loads one more SPK kernel into the context; its (target, center) pairs
 * replace those already held. 0, -1 or -2; on failure the context is unchanged. */
VORNALIS_API int32_t vornalis_context_with_spk(VornalisContext* context, const char* spk_path);

/* Releases the context. NULL is a no-op. */
VORNALIS_API void vornalis_context_free(VornalisContext* context);

/* The default data directory (VORNALIS_DATA_DIR, else XDG_DATA_HOME or
 * ~/.local/share followed by vornalis/data), as a new string for
 * vornalis_string_free; NULL on failure. Nothing is created on disk. */
VORNALIS_API char* vornalis_default_data_dir(void);

/* ---- Versions ----------------------------------------------------------------- */

typedef struct VornalisVersions {
  char* core_version;       /* owned; freed by vornalis_versions_free */
  char* dravenholt_version; /* owned; freed by vornalis_versions_free */
  char* zelto_version;      /* owned; freed by vornalis_versions_free */
  char* tavik_version;      /* owned; freed by vornalis_versions_free */
} VornalisVersions;

/* The versions of the engine's four libraries, one per line, as a new string
 * for vornalis_string_free; NULL on failure. */
VORNALIS_API char* vornalis_version_string(void);

/* Fills `out` with the four version strings. 0, or -1 (the record untouched). */
VORNALIS_API int32_t vornalis_versions(VornalisVersions* out);

/* Releases the strings of a filled record and sets them to NULL. NULL is a no-op. */
VORNALIS_API void vornalis_versions_free(VornalisVersions* versions);

/* ---- Time --------------------------------------------------------------------- */

/* Time-scale codes: 0 UTC, 1 TDB. */

/* Reads ISO-8601 UTC text ("2024-03-01T12:00:00.5Z") into an MJD in the given
 * scale. 0, -1, -2 (unreadable text) or -3 (a TDB date asked for a UTC date
 * before 1972). */
VORNALIS_API int32_t vornalis_iso_to_mjd(const char* iso, int32_t scale, double* out);

/* Writes an MJD of the given scale as ISO-8601 UTC text with a terminating NUL
 * into `buffer`. 0, -1, or -2 when the buffer is too small (the message says
 * how many bytes are needed). */
VORNALIS_API int32_t vornalis_mjd_to_iso(int32_t scale, char* buffer, size_t buffer_len, double mjd);

/* ---- Body states and observers -------------------------------------------------- */

/* The state of a body relative to a centre body at one epoch. */
typedef struct VornalisBodyState {
  double epoch; /* MJD TDB */
  double x;     /* AU */
  double y;
  double z;
  double vx; /* AU/day */
  double vy;
  double vz;
  uint32_t frame; /* the frame code asked for */
  int32_t origin; /* NAIF id of the centre body */
} VornalisBodyState;

typedef struct VornalisStateResult {
  VornalisBodyState* states; /* owned; freed by vornalis_state_result_free */
  size_t count;
} VornalisStateResult;

/* The barycentric ICRF state of an observatory at one epoch. */
typedef struct VornalisObserverState {
  char obs_code[4]; /* three characters and a NUL */
  double epoch;     /* MJD TDB */
  double x;         /* AU, relative to the solar-system barycentre, ICRF */
  double y;
  double z;
  double vx; /* AU/day */
  double vy;
  double vz;
  int32_t observing_night; /* local date of the observing night, YYYYMMDD; -1 for a spacecraft */
} VornalisObserverState;

typedef struct VornalisObserverResult {
  VornalisObserverState* observers; /* owned; freed by vornalis_observer_result_free */
  size_t count;
} VornalisObserverResult;

/* The state of `target_naif_id` relative to `center_naif_id` at each of
 * `count` epochs (MJD TDB; `epochs` may not be NULL, even for 0 epochs), from
 * the context's SPK kernels, in frame 0 ICRF or 1 ecliptic of J2000; code 2
 * (ITRF93) is accepted but applies no Earth rotation: the states keep ICRF
 * axes. Fills `result_out` (release with
 * vornalis_state_result_free). 0, -1, -2 (a kernel lookup failed) or -5. */
VORNALIS_API int32_t vornalis_get_states(const VornalisContext* context, int32_t target_naif_id,
                                         int32_t center_naif_id, const double* epochs, size_t count, uint32_t frame,
                                         VornalisStateResult* result_out);

/* Frees the array of a result and resets the record. NULL is a no-op. */
VORNALIS_API void vornalis_state_result_free(VornalisStateResult* result);

/* The barycentric ICRF state of each observatory code at each epoch (MJD
 * TDB), code by code and each code's epochs in order. Needs a context with
 * the observatory codes and Earth orientation (a data-directory context).
 * Fills `result_out` (release with vornalis_observer_result_free). 0, -1 (also
 * for an unknown code or an epoch the data do not cover) or -5. */
VORNALIS_API int32_t vornalis_get_observers(const VornalisContext* context, const char* const* obs_codes,
                                            size_t count_codes, const double* epochs, size_t count_epochs,
                                            VornalisObserverResult* result_out);

/* Frees the array of a result and resets the record. NULL is a no-op. */
VORNALIS_API void vornalis_observer_result_free(VornalisObserverResult* result);

/* ---- Coordinates and Gaussians -------------------------------------------------- */

/* Re-expresses `input` in the target representation (0 to 3), frame (0 to 2)
 * and origin (a NAIF id of the list above) and writes the whole of `output`:
 * the input's epoch, the converted elements, the target codes and, when the
 * input has a covariance, that covariance carried by the Jacobian of the whole
 * change (J P J^T), else zeros. Keplerian and cometary elements use the GM of
 * their origin from the context; a change of origin reads the context's
 * kernels at the epoch. Frames rotate between ICRF and the ecliptic of J2000
 * only: an ITRF93 state may change representation but not frame or origin.
 * Output angles lie in [0, 360) degrees (i in [0, 180]; a Keplerian ma of an
 * ellipse too, a hyperbola's has the sign of the time from perihelion). The
 * cometary tp names a perihelion: the previous one for an ellipse with
 * e < 0.9 (tp jumps by a period at perihelion), the nearest one from e = 0.9
 * on (tp then jumps by a period at aphelion, and for a state past aphelion
 * also where e crosses 0.9). A state within rounding of a parabola has no
 * Keplerian elements: it is refused as Keplerian e = 1 is, and cometary
 * elements hold it. Keplerian and cometary elements about the same origin in
 * the same frame map straight into each other: e, i, raan and ap come back
 * as given, and their rows of the covariance unchanged. Keplerian elements
 * give a state within a few roundings of what they carry; cometary elements
 * near e = 1 far from perihelion carry less, as a rounding of e moves 1/a by
 * 1/(1 - e) of itself (half a turn out, q = 1 AU: up to 7 km at a = 1e4 AU,
 * 660 km at 1e5 AU, 6.6e4 km at 1e6 AU).
 * 0; -1 (NULL, an unknown target code or NAIF id, an input record that cannot
 * be converted: an element or epoch that is not finite, e < 0, a Keplerian a
 * not positive for e < 1 or not negative for e > 1, q not positive, a time
 * from perihelion (epoch - tp, or ma / n with the origin's GM) beyond 1e12
 * days, where a double still resolves it to 10 s, one bound for both element
 * sets; a speed at the epoch at or above that of light, which no body has
 * (not judged in ITRF93, a rotating frame); a state whose position and
 * velocity are parallel, which has no Keplerian or cometary elements; a
 * result the same rule would refuse as input, "the state converts to
 * Cometary elements the engine refuses as input: ..."; a covariance
 * asked of Keplerian or cometary elements at a Cartesian state, or another
 * frame or origin, where their partials do not exist: exactly in the
 * reference plane, or exactly circular); -2
 * "Transform error: ..." (no GM, no kernel path or epoch outside the kernels,
 * a frame rotation that is not defined, Keplerian elements of a parabola, a
 * two-body propagation that did not converge). `output` is written only on 0. */
VORNALIS_API int32_t vornalis_transform_coordinates(const VornalisContext* context,
                                                    const VornalisCoordinateState* input,
                                                    uint32_t target_representation, int32_t target_frame,
                                                    int32_t target_origin, VornalisCoordinateState* output);

/* The eigenvalue of largest magnitude of a 6x6 matrix (36 doubles, row-major)
 * and its unit eigenvector, by power iteration from the fixed vector
 * (1/sqrt 6, ..., 1/sqrt 6): at most 200 steps, stopped once
 * |M v - lambda v| / |lambda| < 1e-12; the eigenvalue is the Rayleigh quotient
 * of the final vector. A matrix that maps the current vector below 1e-30 gives
 * eigenvalue 0 and that vector. No convergence failure is reported.
 * 0, or -1 when a pointer is NULL: that failure sets no last-error message.
 * The export has no guard: nothing in it can stop. */
VORNALIS_API int32_t vornalis_eigenvector_max_6x6(const double* matrix, double* eigenvalue, double* eigenvector);

/* Splits the Gaussian (mean: 6 doubles, covariance: 36 doubles) into k equally
 * weighted components along the dominant eigenvector v of the covariance, with
 * the same mean and covariance as a mixture: means at mean + o_i f sigma v for
 * the centred offsets o_i = i - (k - 1)/2 (the most negative first), f =
 * sqrt((k - 1) / sum o_i^2), sigma^2 = v^T C v; every component's covariance is
 * C - ((k - 1)/k) sigma^2 v v^T. Writes k weights, k x 6 means and k x 36
 * covariances into the caller's arrays. 0; -1 without a message for a NULL
 * pointer or k = 0; -1 "split_gaussian failed: NonFiniteInput" (a mean or
 * covariance element that is not finite), "...: InvalidDirection" (an
 * eigenvector that is not finite or zero), "...: NegativeVarianceAlongDirection";
 * -5 when the k offsets cannot be allocated. Nothing is written on failure. */
VORNALIS_API int32_t vornalis_split_gaussian(const double* mean, const double* covariance, size_t k, double* weights,
                                             double* means, double* covariances);

/* ---- Orbit files -------------------------------------------------------------- */

/* A batch of orbits with their identifiers, as the orbit files read and write
 * them. A batch filled by the library owns its three arrays and every string in
 * them (release it with vornalis_orbits_batch_free and nothing else); an empty
 * one (count 0) has all three pointers NULL. A batch given to a writer belongs
 * to the caller and is only read. The orbit_id and object_id fields inside the
 * records are not used: the library writes them NULL. */
typedef struct VornalisOrbitBatch {
  VornalisOrbit* orbits; /* count records; owned when filled by the library */
  char** orbit_ids;      /* count NUL-terminated UTF-8 identifiers; owned likewise */
  char** object_ids;     /* count entries, NULL = none; a writer also accepts a NULL array */
  uint64_t count;
} VornalisOrbitBatch;

/* Writes the batch as an orbit Parquet file (created or replaced; angles are
 * stored in radians, epochs as TDB). All orbits must share one representation.
 * 0, -1 (NULL or non-UTF-8 path), -2 (a record that cannot be converted, or
 * the file cannot be written) or -99; a refused batch never touches the file. */
VORNALIS_API int32_t vornalis_orbits_write_parquet(const char* path, const VornalisOrbitBatch* batch);

/* Reads an orbit Parquet file into `out` (cleared first; release with
 * vornalis_orbits_batch_free). 0, -1 or -2. Prints one warning line on the
 * standard error stream when the file holds non-gravitational coefficients,
 * which are not read. */
VORNALIS_API int32_t vornalis_orbits_read_parquet(const char* path, VornalisOrbitBatch* out);

/* Releases a batch filled by the library and zeroes it; a second call does
 * nothing. NULL is a no-op. */
VORNALIS_API void vornalis_orbits_batch_free(VornalisOrbitBatch* batch);

/* Writes the batch as an orbit JSON file: a pretty-printed array of rows with
 * the elements in the record's units (degrees), the 6x6 covariance when
 * present, and the non-gravitational parameters. Only frames 0 and 1 and
 * representations 0 to 3 can be stored, and only finite numbers: JSON has
 * none other, and its reader refuses the null that would stand for them, so a
 * record whose epoch, element, covariance entry (when flagged) or a1..ng_k
 * is not finite is refused ("orbit <i>: element 4 is not finite: -inf").
 * 0, -1, -2 ("create: ...", "json write: ...", or a record that cannot be
 * stored; a refused batch never touches the file) or -99. */
VORNALIS_API int32_t vornalis_orbits_write_json(const char* path, const VornalisOrbitBatch* batch);

/* Reads an orbit JSON file into `out` (cleared first; release with
 * vornalis_orbits_batch_free). 0, -1 or -2 ("open: ...", "json parse: ... at
 * line L column C", "unknown representation: ...", "unknown frame: ..."). */
VORNALIS_API int32_t vornalis_orbits_read_json(const char* path, VornalisOrbitBatch* out);

/* Writes the batch as an orbit CSV file (a header row, then one line per
 * orbit; no covariance or photometry). An empty batch gives an empty file.
 * 0, -1, -2 ("csv create: ...", "csv write: ...", "csv flush: ...", or a
 * record that cannot be stored) or -99. */
VORNALIS_API int32_t vornalis_orbits_write_csv(const char* path, const VornalisOrbitBatch* batch);

/* Reads an orbit CSV file into `out` (cleared first; release with
 * vornalis_orbits_batch_free); an empty object_id field reads as NULL.
 * 0, -1 or -2 ("csv open: ...", "csv parse: ...", "unknown representation:
 * ...", "unknown frame: ..."). */
VORNALIS_API int32_t vornalis_orbits_read_csv(const char* path, VornalisOrbitBatch* out);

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

/* ---- Result files ------------------------------------------------------------- */

/* Write `count` records as a CSV, JSON or Parquet file (created or replaced),
 * one row per record in array order; the records are only read. A NULL
 * `records` or a count of 0 writes no rows: an empty CSV file, the JSON text
 * "[]", a Parquet file with the schema and no rows. Texts that are not UTF-8
 * are written with U+FFFD for each invalid sequence. CSV: a header record,
 * RFC 4180 quoting, every record ended by a line feed, NaN/inf/-inf as text;
 * JSON: a pretty-printed array of objects, non-finite numbers as null;
 * Parquet: uncompressed, every column non-nullable. 0, -1 (NULL or non-UTF-8
 * path), -2 ("csv create: ...", "csv write: ...", "csv flush: ...",
 * "create: ...", "json write: ...", "parquet write: ...", "parquet close:
 * ...") or -99; after a failure the file may be partly written. */
VORNALIS_API int32_t vornalis_ephemeris_write_csv(const char* path, const VornalisEphemerisEntry* entries,
                                                  uint64_t count);
VORNALIS_API int32_t vornalis_ephemeris_write_json(const char* path, const VornalisEphemerisEntry* entries,
                                                   uint64_t count);
VORNALIS_API int32_t vornalis_ephemeris_write_parquet(const char* path, const VornalisEphemerisEntry* entries,
                                                      uint64_t count);
/* The event files put the regime-change columns (previous_kind, resolved_kind,
 * kappa, threshold_below, threshold_above) last, a kind byte 255 as -1; the
 * object identifier is not written. */
VORNALIS_API int32_t vornalis_events_write_csv(const char* path, const VornalisEvent* events, uint64_t count);
VORNALIS_API int32_t vornalis_events_write_json(const char* path, const VornalisEvent* events, uint64_t count);
VORNALIS_API int32_t vornalis_events_write_parquet(const char* path, const VornalisEvent* events, uint64_t count);
/* The residual files hold five columns: ra_residual_arcsec,
 * dec_residual_arcsec, chi2, probability and selected (a boolean). */
VORNALIS_API int32_t vornalis_residuals_write_csv(const char* path, const VornalisResidualRow* rows, uint64_t count);
VORNALIS_API int32_t vornalis_residuals_write_json(const char* path, const VornalisResidualRow* rows, uint64_t count);
VORNALIS_API int32_t vornalis_residuals_write_parquet(const char* path, const VornalisResidualRow* rows,
                                                      uint64_t count);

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
  uint8_t arc_coverage_ok;
  uint8_t whole_arc_ok; /* no row set aside outside the fitted arc (reason 9) */
  double arc_days_value;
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

/* ---- Catalogue queries ------------------------------------------------------- */
/* Each query blocks the calling thread on HTTPS requests. `cache_dir` names
 * the on-disk response cache (created when missing); NULL means no cache.
 * Only answers that were read without failure are stored. */

/* Observer ephemerides from JPL Horizons: one request per object, the epochs
 * (MJD, asked for as TT) from the observatory `obs_code`. On success `out`
 * (passed zeroed) receives one entry per row, objects in the order given, and
 * its sensitivity members are left as they were; no row gives NULL and 0.
 * Returns 0; -1 for an argument refused before any request; -2 "Horizons
 * query failed: ..." (nothing written); -5 when the entries cannot be
 * allocated. Release with vornalis_ephemeris_result_free. */
VORNALIS_API int32_t vornalis_query_horizons(const char* const* object_ids, size_t n_objects, const char* obs_code,
                                             const double* epochs_mjd, size_t n_epochs, const char* cache_dir,
                                             VornalisEphemerisResult* out);

/* The barycentric state of one Horizons target at one epoch (MJD TDB):
 * position in au, velocity in au/day, written only on success. Returns 0;
 * -1 for a refused argument; -2 "Horizons vectors query failed: ..." (the
 * whole call is limited to 30 s). */
VORNALIS_API int32_t vornalis_query_horizons_vectors(const char* command, const char* cache_dir,
                                                     double* out_position, double* out_velocity,
                                                     double epoch_mjd_tdb);

/* Radar astrometry (delays and Doppler shifts) from the JPL small-body radar
 * service, one request per designation, in order; a designation given again
 * (the same text) is asked and answered once, at its first place. On success `*out_radar`
 * holds `*out_count` library-owned records (NULL and 0 when there are none),
 * released with vornalis_radar_observations_free. Returns 0; -1 for an
 * argument refused before any request; -2 "JPL sb_radar query failed: ..."
 * or "failed to parse JPL sb_radar record N (...)", N counted across
 * designations; -5 when the array cannot be allocated. After a failure the
 * outputs hold NULL and 0 (untouched for NULL pointers and no designation). */
VORNALIS_API int32_t vornalis_query_radar(const char* const* designations, size_t n_designations,
                                          const char* cache_dir, VornalisRadarObservation** out_radar,
                                          size_t* out_count);

/* Optical astrometry from the Minor Planet Center's observation service, one
 * request per designation, in order; outputs, release
 * (vornalis_observations_free) and codes as for vornalis_query_radar, the
 * failure text "MPC query failed: ...". */
VORNALIS_API int32_t vornalis_query_observations(const char* const* designations, size_t n_designations,
                                                 const char* cache_dir, VornalisObservation** out_observations,
                                                 size_t* out_count);

/* The current orbit solutions of objects from the JPL Small-Body Database,
 * one request per object, each identifier sent unchanged as the search text.
 * On success `out` receives the whole batch (heliocentric cometary states on
 * the ecliptic of J2000 with their covariance, the non-gravitational law and
 * A1..A3, photometry; orbit ids "{full name}#{solution id}", object ids the
 * full names), objects in the order given; release it with
 * vornalis_orbits_batch_free. Returns 0; -1 for an argument refused before any
 * request; -2 "SBDB query failed: ..." (nothing written); -5 ("allocation
 * failed in vornalis_query_sbdb") when the batch cannot be allocated. */
VORNALIS_API int32_t vornalis_query_sbdb(const char* const* object_ids, size_t n_objects, const char* cache_dir,
                                         VornalisOrbitBatch* out);

/* ---- Layouts: fixed sizes and offsets, the same for every caller ----------------- */

VORNALIS_STATIC_ASSERT(sizeof(VornalisCoordinateState) == 360, "VornalisCoordinateState is 360 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisCoordinateState, epoch_mjd_tdb) == 0, "epoch_mjd_tdb at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisCoordinateState, elements) == 8, "elements at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisCoordinateState, covariance) == 56, "covariance at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisCoordinateState, has_covariance) == 344, "has_covariance at 344");
VORNALIS_STATIC_ASSERT(offsetof(VornalisCoordinateState, representation) == 348, "representation at 348");
VORNALIS_STATIC_ASSERT(offsetof(VornalisCoordinateState, frame) == 352, "frame at 352");
VORNALIS_STATIC_ASSERT(offsetof(VornalisCoordinateState, origin) == 356, "origin at 356");

VORNALIS_STATIC_ASSERT(sizeof(VornalisOrbit) == 560, "VornalisOrbit is 560 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, state) == 0, "state at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, orbit_id) == 360, "orbit_id at 360");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, object_id) == 368, "object_id at 368");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, a1) == 376, "a1 at 376");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, a2) == 384, "a2 at 384");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, a3) == 392, "a3 at 392");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, ng_alpha) == 400, "ng_alpha at 400");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, ng_r0) == 408, "ng_r0 at 408");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, ng_m) == 416, "ng_m at 416");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, ng_n) == 424, "ng_n at 424");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, ng_k) == 432, "ng_k at 432");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, non_grav_dt) == 440, "non_grav_dt at 440");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, has_non_grav_cov) == 448, "has_non_grav_cov at 448");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, non_grav_cov) == 456, "non_grav_cov at 456");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, phot_system) == 528, "phot_system at 528");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, h_mag) == 536, "h_mag at 536");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, slope1) == 544, "slope1 at 544");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbit, slope2) == 552, "slope2 at 552");

VORNALIS_STATIC_ASSERT(sizeof(VornalisVersions) == 32, "VornalisVersions is 32 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisVersions, core_version) == 0, "core_version at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisVersions, dravenholt_version) == 8, "dravenholt_version at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisVersions, zelto_version) == 16, "zelto_version at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisVersions, tavik_version) == 24, "tavik_version at 24");

VORNALIS_STATIC_ASSERT(sizeof(VornalisBodyState) == 64, "VornalisBodyState is 64 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBodyState, epoch) == 0, "epoch at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBodyState, x) == 8, "x at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBodyState, y) == 16, "y at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBodyState, z) == 24, "z at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBodyState, vx) == 32, "vx at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBodyState, vy) == 40, "vy at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBodyState, vz) == 48, "vz at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBodyState, frame) == 56, "frame at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBodyState, origin) == 60, "origin at 60");

VORNALIS_STATIC_ASSERT(sizeof(VornalisStateResult) == 16, "VornalisStateResult is 16 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStateResult, states) == 0, "states at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStateResult, count) == 8, "count at 8");

VORNALIS_STATIC_ASSERT(sizeof(VornalisObserverState) == 72, "VornalisObserverState is 72 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverState, obs_code) == 0, "obs_code at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverState, epoch) == 8, "epoch at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverState, x) == 16, "x at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverState, y) == 24, "y at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverState, z) == 32, "z at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverState, vx) == 40, "vx at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverState, vy) == 48, "vy at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverState, vz) == 56, "vz at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverState, observing_night) == 64, "observing_night at 64");

VORNALIS_STATIC_ASSERT(sizeof(VornalisObserverResult) == 16, "VornalisObserverResult is 16 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverResult, observers) == 0, "observers at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObserverResult, count) == 8, "count at 8");

VORNALIS_STATIC_ASSERT(sizeof(VornalisOrbitBatch) == 32, "VornalisOrbitBatch is 32 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbitBatch, orbits) == 0, "orbits at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbitBatch, orbit_ids) == 8, "orbit_ids at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbitBatch, object_ids) == 16, "object_ids at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOrbitBatch, count) == 24, "count at 24");

VORNALIS_STATIC_ASSERT(sizeof(VornalisEphemerisEntry) == 168, "VornalisEphemerisEntry is 168 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, orbit_id) == 0, "orbit_id at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, epoch_mjd_tdb) == 8, "epoch_mjd_tdb at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, ra_deg) == 16, "ra_deg at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, dec_deg) == 24, "dec_deg at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, rho_au) == 32, "rho_au at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, vrho_au_day) == 40, "vrho_au_day at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, vra_deg_day) == 48, "vra_deg_day at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, vdec_deg_day) == 56, "vdec_deg_day at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, light_time_days) == 64, "light_time_days at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, phase_angle_deg) == 72, "phase_angle_deg at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, elongation_deg) == 80, "elongation_deg at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, heliocentric_distance_au) == 88, "heliocentric_distance_au at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, mag) == 96, "mag at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, mag_sigma) == 104, "mag_sigma at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, zenith_angle_deg) == 112, "zenith_angle_deg at 112");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, azimuth_deg) == 120, "azimuth_deg at 120");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, hour_angle_deg) == 128, "hour_angle_deg at 128");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, lunar_elongation_deg) == 136, "lunar_elongation_deg at 136");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, position_angle_deg) == 144, "position_angle_deg at 144");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, sky_rate_deg_day) == 152, "sky_rate_deg_day at 152");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisEntry, obs_code) == 160, "obs_code at 160");

VORNALIS_STATIC_ASSERT(sizeof(VornalisEphemerisSensitivity) == 80, "VornalisEphemerisSensitivity is 80 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, orbit_id) == 0, "sensitivity orbit_id at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, object_id) == 8, "sensitivity object_id at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, obs_code) == 16, "sensitivity obs_code at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, epoch_mjd_tdb) == 24, "sensitivity epoch_mjd_tdb at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, n_params) == 32, "sensitivity n_params at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, jacobian) == 40, "sensitivity jacobian at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, jacobian_len) == 48, "sensitivity jacobian_len at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, hessian) == 56, "sensitivity hessian at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, hessian_len) == 64, "sensitivity hessian_len at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, basis_code) == 72, "sensitivity basis_code at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSensitivity, basis_origin) == 76, "sensitivity basis_origin at 76");

VORNALIS_STATIC_ASSERT(sizeof(VornalisEphemerisResult) == 32, "VornalisEphemerisResult is 32 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisResult, entries) == 0, "ephemeris result entries at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisResult, n_entries) == 8, "ephemeris result n_entries at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisResult, sensitivities) == 16, "ephemeris result sensitivities at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisResult, n_sensitivities) == 24, "ephemeris result n_sensitivities at 24");

VORNALIS_STATIC_ASSERT(sizeof(VornalisEvent) == 304, "VornalisEvent is 304 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, event_type) == 0, "event_type at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, orbit_id) == 8, "orbit_id at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, object_id) == 16, "object_id at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, body) == 24, "body at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, body_naif_id) == 32, "body_naif_id at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, epoch_mjd_tdb) == 40, "epoch_mjd_tdb at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, distance_au) == 48, "distance_au at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, distance_km) == 56, "distance_km at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, relative_velocity_au_day) == 64, "relative_velocity_au_day at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, previous_kind) == 72, "previous_kind at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, resolved_kind) == 73, "resolved_kind at 73");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, kappa) == 80, "kappa at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, threshold_below) == 88, "threshold_below at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, threshold_above) == 96, "threshold_above at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, two_body_energy) == 104, "two_body_energy at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, jacobi_constant) == 112, "jacobi_constant at 112");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, jacobi_constant_sigma) == 120, "jacobi_constant_sigma at 120");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, jacobi_constant_l1) == 128, "jacobi_constant_l1 at 128");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, jacobi_constant_l2) == 136, "jacobi_constant_l2 at 136");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, n_periapses) == 144, "n_periapses at 144");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, impact_latitude_deg) == 152, "impact_latitude_deg at 152");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, impact_longitude_deg) == 160, "impact_longitude_deg at 160");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, impact_altitude_km) == 168, "impact_altitude_km at 168");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, shadow_fraction) == 176, "shadow_fraction at 176");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, illumination) == 184, "illumination at 184");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, relative_x) == 192, "relative_x at 192");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, relative_y) == 200, "relative_y at 200");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, relative_z) == 208, "relative_z at 208");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, relative_vx) == 216, "relative_vx at 216");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, relative_vy) == 224, "relative_vy at 224");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, relative_vz) == 232, "relative_vz at 232");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, effective_radius_au) == 240, "effective_radius_au at 240");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, effective_radius_km) == 248, "effective_radius_km at 248");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, sigma_distance_au) == 256, "sigma_distance_au at 256");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, ip_linear) == 264, "ip_linear at 264");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, ip_second_order) == 272, "ip_second_order at 272");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, nonlinearity) == 280, "nonlinearity at 280");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, ip_agm) == 288, "ip_agm at 288");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvent, ip_mc) == 296, "ip_mc at 296");

VORNALIS_STATIC_ASSERT(sizeof(VornalisPropagationResult) == 64, "VornalisPropagationResult is 64 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationResult, states) == 0, "states at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationResult, n_states) == 8, "n_states at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationResult, object_ids) == 16, "object_ids at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationResult, events) == 24, "events at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationResult, n_events) == 32, "n_events at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationResult, mixtures) == 40, "mixtures at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationResult, n_mixtures) == 48, "n_mixtures at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationResult, retained) == 56, "retained at 56");

VORNALIS_STATIC_ASSERT(sizeof(VornalisTaggedCovariance) == 520, "VornalisTaggedCovariance is 520 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, epoch_mjd_tdb) == 0, "tagged covariance epoch_mjd_tdb at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, state) == 8, "tagged covariance state at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, matrix) == 56, "tagged covariance matrix at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, kind) == 344, "tagged covariance kind at 344");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, mc_seed) == 352, "tagged covariance mc_seed at 352");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, has_mc_seed) == 360, "tagged covariance has_mc_seed at 360");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, mean_shift_input) == 368, "tagged covariance mean_shift_input at 368");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, has_mean_shift_input) == 416, "tagged covariance has_mean_shift_input at 416");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, mean_shift_prop) == 424, "tagged covariance mean_shift_prop at 424");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, has_mean_shift_prop) == 472, "tagged covariance has_mean_shift_prop at 472");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, quality) == 473, "tagged covariance quality at 473");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, quality_min_eig) == 480, "tagged covariance quality_min_eig at 480");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, basis_representation) == 488, "tagged covariance basis_representation at 488");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, frame) == 492, "tagged covariance frame at 492");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, origin) == 496, "tagged covariance origin at 496");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, extra_param_1) == 500, "tagged covariance extra_param_1 at 500");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, extra_param_2) == 501, "tagged covariance extra_param_2 at 501");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, extra_param_3) == 502, "tagged covariance extra_param_3 at 502");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, thrust_segments) == 504, "tagged covariance thrust_segments at 504");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, solved_width) == 508, "tagged covariance solved_width at 508");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovariance, target_functional) == 512, "tagged covariance target_functional at 512");

VORNALIS_STATIC_ASSERT(sizeof(VornalisTaggedCovarianceSeries) == 16, "VornalisTaggedCovarianceSeries is 16 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovarianceSeries, items) == 0, "items at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisTaggedCovarianceSeries, count) == 8, "count at 8");

VORNALIS_STATIC_ASSERT(sizeof(VornalisUncertaintyMethod) == 88, "VornalisUncertaintyMethod is 88 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, method_tag) == 0, "method method_tag at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, sigma_n_sigma) == 8, "method sigma_n_sigma at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, sigma_samples_per_plane) == 16, "method sigma_samples_per_plane at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, mc_n_samples) == 24, "method mc_n_samples at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, has_mc_seed) == 32, "method has_mc_seed at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, mc_seed) == 40, "method mc_seed at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, auto_low_threshold) == 48, "method auto_low_threshold at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, auto_high_threshold) == 56, "method auto_high_threshold at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, auto_ip_threshold) == 64, "method auto_ip_threshold at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, auto_max_depth) == 72, "method auto_max_depth at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisUncertaintyMethod, auto_components_per_split) == 80, "method auto_components_per_split at 80");

VORNALIS_STATIC_ASSERT(sizeof(VornalisBPlane) == 128, "VornalisBPlane is 128 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, method_tag) == 0, "b-plane method_tag at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, body) == 8, "b-plane body at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, epoch_mjd_tdb) == 16, "b-plane epoch_mjd_tdb at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, b_dot_t_km) == 24, "b-plane b_dot_t_km at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, b_dot_r_km) == 32, "b-plane b_dot_r_km at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, b_mag_km) == 40, "b-plane b_mag_km at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, v_inf_km_s) == 48, "b-plane v_inf_km_s at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, effective_radius_km) == 56, "b-plane effective_radius_km at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, body_radius_km) == 64, "b-plane body_radius_km at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, cov_tt_km2) == 72, "b-plane cov_tt_km2 at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, cov_tr_km2) == 80, "b-plane cov_tr_km2 at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, cov_rr_km2) == 88, "b-plane cov_rr_km2 at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, semi_major_3sig_km) == 96, "b-plane semi_major_3sig_km at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, semi_minor_3sig_km) == 104, "b-plane semi_minor_3sig_km at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, ellipse_angle_rad) == 112, "b-plane ellipse_angle_rad at 112");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlane, ip_linear) == 120, "b-plane ip_linear at 120");

VORNALIS_STATIC_ASSERT(sizeof(VornalisImpactProbability) == 168, "VornalisImpactProbability is 168 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, method_tag) == 0, "impact probability method_tag at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, orbit_id) == 8, "impact probability orbit_id at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, object_id) == 16, "impact probability object_id at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, body) == 24, "impact probability body at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, body_naif_id) == 32, "impact probability body_naif_id at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, epoch_mjd_tdb) == 40, "impact probability epoch_mjd_tdb at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, miss_distance_au) == 48, "impact probability miss_distance_au at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, miss_distance_km) == 56, "impact probability miss_distance_km at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, effective_radius_au) == 64, "impact probability effective_radius_au at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, effective_radius_km) == 72, "impact probability effective_radius_km at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, sigma_distance_au) == 80, "impact probability sigma_distance_au at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, sigma_distance_km) == 88, "impact probability sigma_distance_km at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, ip_linear) == 96, "impact probability ip_linear at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, relative_velocity_au_day) == 104, "impact probability relative_velocity_au_day at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, ip_second_order) == 112, "impact probability ip_second_order at 112");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, nonlinearity) == 120, "impact probability nonlinearity at 120");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, ip_agm) == 128, "impact probability ip_agm at 128");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, ip_mc) == 136, "impact probability ip_mc at 136");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, mc_n_samples) == 144, "impact probability mc_n_samples at 144");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, mc_n_impacts) == 152, "impact probability mc_n_impacts at 152");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbability, conditioning_residual) == 160, "impact probability conditioning_residual at 160");

VORNALIS_STATIC_ASSERT(sizeof(VornalisBPlaneResult) == 16, "VornalisBPlaneResult is 16 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlaneResult, records) == 0, "b-plane result records at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisBPlaneResult, count) == 8, "b-plane result count at 8");

VORNALIS_STATIC_ASSERT(sizeof(VornalisImpactProbabilityResult) == 16, "VornalisImpactProbabilityResult is 16 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbabilityResult, records) == 0, "impact probability result records at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisImpactProbabilityResult, count) == 8, "impact probability result count at 8");

VORNALIS_STATIC_ASSERT(sizeof(VornalisResidualRow) == 208, "VornalisResidualRow is 208 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, obs_id) == 0, "obs_id at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, obs_code) == 8, "obs_code at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, ast_cat) == 16, "ast_cat at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, obs_epoch) == 24, "obs_epoch at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, ra_residual) == 32, "ra_residual at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, dec_residual) == 40, "dec_residual at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, chi2) == 48, "chi2 at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, dof) == 56, "dof at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, probability) == 64, "probability at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, selected) == 72, "selected at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, residual_cov_ra) == 80, "residual_cov_ra at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, residual_cov_dec) == 88, "residual_cov_dec at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, residual_cov_corr) == 96, "residual_cov_corr at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, rejection_reason) == 104, "rejection_reason at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, rejection_criterion) == 112, "rejection_criterion at 112");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, rejection_threshold) == 120, "rejection_threshold at 120");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, rejection_effective_threshold) == 128, "rejection_effective_threshold at 128");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, rejection_information_loss) == 136, "rejection_information_loss at 136");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, cooks_distance) == 144, "cooks_distance at 144");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, leverage) == 152, "leverage at 152");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, fractional_information) == 160, "fractional_information at 160");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, along_track) == 168, "along_track at 168");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, cross_track) == 176, "cross_track at 176");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, along_track_error) == 184, "along_track_error at 184");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, cross_track_error) == 192, "cross_track_error at 192");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualRow, track_position_angle) == 200, "track_position_angle at 200");

VORNALIS_STATIC_ASSERT(sizeof(VornalisObservation) == 264, "VornalisObservation is 264 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, perm_id) == 0, "perm_id at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, prov_id) == 8, "prov_id at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, trk_sub) == 16, "trk_sub at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, obs_id) == 24, "obs_id at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, obs_sub_id) == 32, "obs_sub_id at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, trk_id) == 40, "trk_id at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, stn) == 48, "stn at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, mode) == 56, "mode at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, prog) == 64, "prog at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, sys) == 72, "sys at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, ctr) == 80, "ctr at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, pos1) == 88, "pos1 at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, pos2) == 96, "pos2 at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, pos3) == 104, "pos3 at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, obs_time) == 112, "obs_time at 112");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, ra) == 120, "ra at 120");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, dec) == 128, "dec at 128");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, rms_ra) == 136, "rms_ra at 136");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, rms_dec) == 144, "rms_dec at 144");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, rms_corr) == 152, "rms_corr at 152");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, ast_cat) == 160, "ast_cat at 160");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, mag) == 168, "mag at 168");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, rms_mag) == 176, "rms_mag at 176");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, band) == 184, "band at 184");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, phot_cat) == 192, "phot_cat at 192");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, phot_ap) == 200, "phot_ap at 200");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, log_snr) == 208, "log_snr at 208");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, seeing) == 216, "seeing at 216");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, exp) == 224, "exp at 224");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, rms_fit) == 232, "rms_fit at 232");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, n_stars) == 240, "n_stars at 240");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, notes) == 248, "notes at 248");
VORNALIS_STATIC_ASSERT(offsetof(VornalisObservation, remarks) == 256, "remarks at 256");

VORNALIS_STATIC_ASSERT(sizeof(VornalisRadarObservation) == 112, "VornalisRadarObservation is 112 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, perm_id) == 0, "radar perm_id at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, prov_id) == 8, "radar prov_id at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, trk_sub) == 16, "radar trk_sub at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, trx) == 24, "radar trx at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, rcv) == 28, "radar rcv at 28");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, obs_time) == 32, "radar obs_time at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, kind) == 40, "radar kind at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, delay) == 48, "radar delay at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, rms_delay) == 56, "radar rms_delay at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, doppler) == 64, "radar doppler at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, rms_doppler) == 72, "radar rms_doppler at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, frq) == 80, "radar frq at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, com) == 88, "radar com at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, log_snr) == 96, "radar log_snr at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRadarObservation, remarks) == 104, "radar remarks at 104");

VORNALIS_STATIC_ASSERT(sizeof(VornalisPropagationSettings) == 288, "VornalisPropagationSettings is 288 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, force_model) == 0, "settings force_model at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, n_excluded_perturbers) == 8, "settings n_excluded_perturbers at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, excluded_perturbers_naif) == 16, "settings excluded_perturbers_naif at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, uncertainty_method) == 24, "settings uncertainty_method at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, sigma_n_sigma) == 32, "settings sigma_n_sigma at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, sigma_samples_per_plane) == 40, "settings sigma_samples_per_plane at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, mc_n_samples) == 48, "settings mc_n_samples at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, has_mc_seed) == 56, "settings has_mc_seed at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, mc_seed) == 64, "settings mc_seed at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, auto_low_threshold) == 72, "settings auto_low_threshold at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, auto_high_threshold) == 80, "settings auto_high_threshold at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, auto_ip_threshold) == 88, "settings auto_ip_threshold at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, auto_max_depth) == 96, "settings auto_max_depth at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, auto_components_per_split) == 104, "settings auto_components_per_split at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, compute_stm) == 112, "settings compute_stm at 112");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, frame) == 116, "settings frame at 116");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, close_approaches) == 120, "settings close_approaches at 120");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, impacts) == 121, "settings impacts at 121");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, atmospheric) == 122, "settings atmospheric at 122");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, possible_impacts) == 123, "settings possible_impacts at 123");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, shadow_events) == 124, "settings shadow_events at 124");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, n_body_filter) == 128, "settings n_body_filter at 128");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, body_filter_naif) == 136, "settings body_filter_naif at 136");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, dense_output) == 144, "settings dense_output at 144");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, dense_output_cadence_days) == 152, "settings dense_output_cadence_days at 152");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, sensitivity) == 160, "settings sensitivity at 160");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, nonlinearity) == 161, "settings nonlinearity at 161");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, lyapunov) == 162, "settings lyapunov at 162");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, keyholes) == 163, "settings keyholes at 163");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, bifurcations) == 164, "settings bifurcations at 164");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, sample_stride) == 168, "settings sample_stride at 168");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, sensitivity_threshold) == 176, "settings sensitivity_threshold at 176");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, lyapunov_threshold) == 184, "settings lyapunov_threshold at 184");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, nonlinearity_threshold) == 192, "settings nonlinearity_threshold at 192");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, num_threads) == 200, "settings num_threads at 200");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, integrator) == 208, "settings integrator at 208");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, epsilon) == 216, "settings epsilon at 216");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, dt_initial) == 224, "settings dt_initial at 224");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, dt_min) == 232, "settings dt_min at 232");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, encounter_timescale_divisor) == 240, "settings encounter_timescale_divisor at 240");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, max_steps) == 248, "settings max_steps at 248");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, max_dense_steps) == 256, "settings max_dense_steps at 256");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, cache_integrator_steps) == 264, "settings cache_integrator_steps at 264");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, reserved_265) == 265, "settings reserved_265 at 265");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, origin_switching) == 272, "settings origin_switching at 272");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagationSettings, hysteresis) == 280, "settings hysteresis at 280");

VORNALIS_STATIC_ASSERT(sizeof(VornalisEphemerisSettings) == 312, "VornalisEphemerisSettings is 312 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSettings, propagation) == 0, "ephemeris settings propagation at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSettings, max_light_time_iterations) == 288, "ephemeris settings max_light_time_iterations at 288");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSettings, light_time_tolerance_days) == 296, "ephemeris settings light_time_tolerance_days at 296");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEphemerisSettings, compute_diagnostics) == 304, "ephemeris settings compute_diagnostics at 304");

VORNALIS_STATIC_ASSERT(sizeof(VornalisPropagatedState) == 2392, "VornalisPropagatedState is 2392 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, epoch_mjd_tdb) == 0, "propagated state epoch_mjd_tdb at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, x) == 8, "propagated state x at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, y) == 16, "propagated state y at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, z) == 24, "propagated state z at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, vx) == 32, "propagated state vx at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, vy) == 40, "propagated state vy at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, vz) == 48, "propagated state vz at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, origin) == 56, "propagated state origin at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, frame) == 60, "propagated state frame at 60");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, covariance) == 64, "propagated state covariance at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, has_covariance) == 352, "propagated state has_covariance at 352");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, stm) == 360, "propagated state stm at 360");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, has_stm) == 648, "propagated state has_stm at 648");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, stt) == 656, "propagated state stt at 656");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, has_stt) == 2384, "propagated state has_stt at 2384");
VORNALIS_STATIC_ASSERT(offsetof(VornalisPropagatedState, resolved_kind) == 2385, "propagated state resolved_kind at 2385");

VORNALIS_STATIC_ASSERT(sizeof(VornalisMixtureComponent) == 344, "VornalisMixtureComponent is 344 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisMixtureComponent, weight) == 0, "mixture component weight at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisMixtureComponent, mean) == 8, "mixture component mean at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisMixtureComponent, covariance) == 56, "mixture component covariance at 56");

VORNALIS_STATIC_ASSERT(sizeof(VornalisMixture) == 56, "VornalisMixture is 56 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisMixture, orbit_id) == 0, "mixture orbit_id at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisMixture, epochs) == 8, "mixture epochs at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisMixture, n_epochs) == 16, "mixture n_epochs at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisMixture, n_components_per_epoch) == 24, "mixture n_components_per_epoch at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisMixture, component_offsets) == 32, "mixture component_offsets at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisMixture, components) == 40, "mixture components at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisMixture, n_components) == 48, "mixture n_components at 48");

VORNALIS_STATIC_ASSERT(sizeof(VornalisWeightingLayer) == 56, "VornalisWeightingLayer is 56 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingLayer, kind) == 0, "VornalisWeightingLayer.kind at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingLayer, obs_code) == 4, "VornalisWeightingLayer.obs_code at 4");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingLayer, sigma_ra_arcsec) == 8, "VornalisWeightingLayer.sigma_ra_arcsec at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingLayer, sigma_dec_arcsec) == 16, "VornalisWeightingLayer.sigma_dec_arcsec at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingLayer, start_epoch_mjd_tdb) == 24, "VornalisWeightingLayer.start_epoch_mjd_tdb at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingLayer, end_epoch_mjd_tdb) == 32, "VornalisWeightingLayer.end_epoch_mjd_tdb at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingLayer, scale) == 40, "VornalisWeightingLayer.scale at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingLayer, max_gap_days) == 48, "VornalisWeightingLayer.max_gap_days at 48");

VORNALIS_STATIC_ASSERT(sizeof(VornalisWeightingOptions) == 40, "VornalisWeightingOptions is 40 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingOptions, enabled) == 0, "VornalisWeightingOptions.enabled at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingOptions, preset) == 1, "VornalisWeightingOptions.preset at 1");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingOptions, default_sigma_arcsec) == 8, "VornalisWeightingOptions.default_sigma_arcsec at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingOptions, sigma_policy) == 16, "VornalisWeightingOptions.sigma_policy at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingOptions, additional_layers) == 24, "VornalisWeightingOptions.additional_layers at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisWeightingOptions, n_additional_layers) == 32, "VornalisWeightingOptions.n_additional_layers at 32");

VORNALIS_STATIC_ASSERT(sizeof(VornalisDebiasingOptions) == 24, "VornalisDebiasingOptions is 24 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisDebiasingOptions, enabled) == 0, "VornalisDebiasingOptions.enabled at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisDebiasingOptions, table_id) == 4, "VornalisDebiasingOptions.table_id at 4");
VORNALIS_STATIC_ASSERT(offsetof(VornalisDebiasingOptions, resolution) == 8, "VornalisDebiasingOptions.resolution at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisDebiasingOptions, bias_dat_path) == 16, "VornalisDebiasingOptions.bias_dat_path at 16");

VORNALIS_STATIC_ASSERT(sizeof(VornalisOriginOptions) == 8, "VornalisOriginOptions is 8 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOriginOptions, policy) == 0, "VornalisOriginOptions.policy at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOriginOptions, explicit_naif) == 4, "VornalisOriginOptions.explicit_naif at 4");

VORNALIS_STATIC_ASSERT(sizeof(VornalisIodOptions) == 48, "VornalisIodOptions is 48 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisIodOptions, max_triplet_attempts) == 0, "VornalisIodOptions.max_triplet_attempts at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisIodOptions, max_triplet_span_days) == 8, "VornalisIodOptions.max_triplet_span_days at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisIodOptions, opposition_gap_days) == 16, "VornalisIodOptions.opposition_gap_days at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisIodOptions, max_iod_arc_days) == 24, "VornalisIodOptions.max_iod_arc_days at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisIodOptions, curvature_snr_threshold) == 32, "VornalisIodOptions.curvature_snr_threshold at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisIodOptions, max_iod_fractional_sigma_a) == 40, "VornalisIodOptions.max_iod_fractional_sigma_a at 40");

VORNALIS_STATIC_ASSERT(sizeof(VornalisOutputEpochOptions) == 16, "VornalisOutputEpochOptions is 16 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOutputEpochOptions, mode) == 0, "VornalisOutputEpochOptions.mode at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOutputEpochOptions, mjd_tdb) == 8, "VornalisOutputEpochOptions.mjd_tdb at 8");

VORNALIS_STATIC_ASSERT(sizeof(VornalisAutoEscalationOptions) == 32, "VornalisAutoEscalationOptions is 32 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisAutoEscalationOptions, reduced_chi2) == 0, "VornalisAutoEscalationOptions.reduced_chi2 at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisAutoEscalationOptions, at_ct_ratio) == 8, "VornalisAutoEscalationOptions.at_ct_ratio at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisAutoEscalationOptions, min_arc_days) == 16, "VornalisAutoEscalationOptions.min_arc_days at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisAutoEscalationOptions, min_n_obs) == 24, "VornalisAutoEscalationOptions.min_n_obs at 24");

VORNALIS_STATIC_ASSERT(sizeof(VornalisAcceptabilityOptions) == 40, "VornalisAcceptabilityOptions is 40 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisAcceptabilityOptions, reduced_chi2) == 0, "VornalisAcceptabilityOptions.reduced_chi2 at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisAcceptabilityOptions, rms_arcsec) == 8, "VornalisAcceptabilityOptions.rms_arcsec at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisAcceptabilityOptions, at_ct_ratio) == 16, "VornalisAcceptabilityOptions.at_ct_ratio at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisAcceptabilityOptions, min_arc_days) == 24, "VornalisAcceptabilityOptions.min_arc_days at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisAcceptabilityOptions, fractional_sigma_a) == 32, "VornalisAcceptabilityOptions.fractional_sigma_a at 32");

VORNALIS_STATIC_ASSERT(sizeof(VornalisStationBiasOptions) == 32, "VornalisStationBiasOptions is 32 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBiasOptions, station_radec) == 0, "VornalisStationBiasOptions.station_radec at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBiasOptions, sigma_prior_arcsec) == 8, "VornalisStationBiasOptions.sigma_prior_arcsec at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBiasOptions, min_obs_per_station) == 16, "VornalisStationBiasOptions.min_obs_per_station at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBiasOptions, use_span_grouping) == 24, "VornalisStationBiasOptions.use_span_grouping at 24");

VORNALIS_STATIC_ASSERT(sizeof(VornalisRejectionOptions) == 56, "VornalisRejectionOptions is 56 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRejectionOptions, enabled) == 0, "VornalisRejectionOptions.enabled at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRejectionOptions, kind) == 1, "VornalisRejectionOptions.kind at 1");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRejectionOptions, chi2_base) == 8, "VornalisRejectionOptions.chi2_base at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRejectionOptions, lambda) == 16, "VornalisRejectionOptions.lambda at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRejectionOptions, max_threshold) == 24, "VornalisRejectionOptions.max_threshold at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRejectionOptions, chi2_rej) == 32, "VornalisRejectionOptions.chi2_rej at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRejectionOptions, chi2_rec) == 40, "VornalisRejectionOptions.chi2_rec at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisRejectionOptions, max_passes) == 48, "VornalisRejectionOptions.max_passes at 48");

VORNALIS_STATIC_ASSERT(sizeof(VornalisOdConfig) == 384, "VornalisOdConfig is 384 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, force_model) == 0, "VornalisOdConfig.force_model at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, epsilon) == 8, "VornalisOdConfig.epsilon at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, max_light_time_iterations) == 16, "VornalisOdConfig.max_light_time_iterations at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, num_threads) == 24, "VornalisOdConfig.num_threads at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, frame) == 32, "VornalisOdConfig.frame at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, weighting) == 40, "VornalisOdConfig.weighting at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, debiasing) == 80, "VornalisOdConfig.debiasing at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, n_excluded_perturbers) == 104, "VornalisOdConfig.n_excluded_perturbers at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, excluded_perturbers_naif) == 112, "VornalisOdConfig.excluded_perturbers_naif at 112");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, origin) == 120, "VornalisOdConfig.origin at 120");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, iod) == 128, "VornalisOdConfig.iod at 128");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, output_epoch) == 176, "VornalisOdConfig.output_epoch at 176");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, max_iterations) == 192, "VornalisOdConfig.max_iterations at 192");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, convergence_tol) == 200, "VornalisOdConfig.convergence_tol at 200");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, use_stm_cache) == 208, "VornalisOdConfig.use_stm_cache at 208");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, solve_for) == 212, "VornalisOdConfig.solve_for at 212");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, auto_escalation) == 216, "VornalisOdConfig.auto_escalation at 216");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, acceptability) == 248, "VornalisOdConfig.acceptability at 248");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, station_biases) == 288, "VornalisOdConfig.station_biases at 288");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, rejection) == 320, "VornalisOdConfig.rejection at 320");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, auto_force_model) == 376, "VornalisOdConfig.auto_force_model at 376");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdConfig, output_representation) == 380, "VornalisOdConfig.output_representation at 380");

VORNALIS_STATIC_ASSERT(sizeof(VornalisResidualSummary) == 144, "VornalisResidualSummary is 144 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, num_obs) == 0, "VornalisResidualSummary.num_obs at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, num_selected) == 8, "VornalisResidualSummary.num_selected at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, num_rejected) == 16, "VornalisResidualSummary.num_rejected at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, chi2) == 24, "VornalisResidualSummary.chi2 at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, dof) == 32, "VornalisResidualSummary.dof at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, reduced_chi2) == 40, "VornalisResidualSummary.reduced_chi2 at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, rms_ra) == 48, "VornalisResidualSummary.rms_ra at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, rms_dec) == 56, "VornalisResidualSummary.rms_dec at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, rms_combined) == 64, "VornalisResidualSummary.rms_combined at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, weighted_rms_ra) == 72, "VornalisResidualSummary.weighted_rms_ra at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, weighted_rms_dec) == 80, "VornalisResidualSummary.weighted_rms_dec at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, weighted_rms_combined) == 88, "VornalisResidualSummary.weighted_rms_combined at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, mean_ra) == 96, "VornalisResidualSummary.mean_ra at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, mean_dec) == 104, "VornalisResidualSummary.mean_dec at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, std_ra) == 112, "VornalisResidualSummary.std_ra at 112");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, std_dec) == 120, "VornalisResidualSummary.std_dec at 120");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, rms_along_track) == 128, "VornalisResidualSummary.rms_along_track at 128");
VORNALIS_STATIC_ASSERT(offsetof(VornalisResidualSummary, rms_cross_track) == 136, "VornalisResidualSummary.rms_cross_track at 136");

VORNALIS_STATIC_ASSERT(sizeof(VornalisFitAcceptability) == 120, "VornalisFitAcceptability is 120 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, fit_acceptable) == 0, "VornalisFitAcceptability.fit_acceptable at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, extrapolation_acceptable) == 1, "VornalisFitAcceptability.extrapolation_acceptable at 1");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, converged_ok) == 2, "VornalisFitAcceptability.converged_ok at 2");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, reduced_chi2_ok) == 3, "VornalisFitAcceptability.reduced_chi2_ok at 3");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, reduced_chi2_value) == 8, "VornalisFitAcceptability.reduced_chi2_value at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, reduced_chi2_threshold) == 16, "VornalisFitAcceptability.reduced_chi2_threshold at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, rms_ok) == 24, "VornalisFitAcceptability.rms_ok at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, rms_value_arcsec) == 32, "VornalisFitAcceptability.rms_value_arcsec at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, rms_threshold_arcsec) == 40, "VornalisFitAcceptability.rms_threshold_arcsec at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, residual_isotropy_ok) == 48, "VornalisFitAcceptability.residual_isotropy_ok at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, at_ct_ratio_value) == 56, "VornalisFitAcceptability.at_ct_ratio_value at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, at_ct_ratio_threshold) == 64, "VornalisFitAcceptability.at_ct_ratio_threshold at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, covariance_ok) == 72, "VornalisFitAcceptability.covariance_ok at 72");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, arc_coverage_ok) == 73, "VornalisFitAcceptability.arc_coverage_ok at 73");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, whole_arc_ok) == 74, "VornalisFitAcceptability.whole_arc_ok at 74");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, arc_days_value) == 80, "VornalisFitAcceptability.arc_days_value at 80");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, arc_days_threshold) == 88, "VornalisFitAcceptability.arc_days_threshold at 88");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, fractional_sigma_a_ok) == 96, "VornalisFitAcceptability.fractional_sigma_a_ok at 96");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, fractional_sigma_a_value) == 104, "VornalisFitAcceptability.fractional_sigma_a_value at 104");
VORNALIS_STATIC_ASSERT(offsetof(VornalisFitAcceptability, fractional_sigma_a_threshold) == 112, "VornalisFitAcceptability.fractional_sigma_a_threshold at 112");

VORNALIS_STATIC_ASSERT(sizeof(VornalisStationBias) == 80, "VornalisStationBias is 80 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBias, obs_code) == 0, "VornalisStationBias.obs_code at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBias, n_obs) == 8, "VornalisStationBias.n_obs at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBias, ra_arcsec) == 16, "VornalisStationBias.ra_arcsec at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBias, sigma_ra_arcsec) == 24, "VornalisStationBias.sigma_ra_arcsec at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBias, dec_arcsec) == 32, "VornalisStationBias.dec_arcsec at 32");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBias, sigma_dec_arcsec) == 40, "VornalisStationBias.sigma_dec_arcsec at 40");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBias, has_timing) == 48, "VornalisStationBias.has_timing at 48");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBias, timing_sec) == 56, "VornalisStationBias.timing_sec at 56");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBias, sigma_timing_sec) == 64, "VornalisStationBias.sigma_timing_sec at 64");
VORNALIS_STATIC_ASSERT(offsetof(VornalisStationBias, significance) == 72, "VornalisStationBias.significance at 72");

VORNALIS_STATIC_ASSERT(sizeof(VornalisOdResult) == 3872, "VornalisOdResult is 3872 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, orbit) == 0, "VornalisOdResult.orbit at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, residuals) == 2392, "VornalisOdResult.residuals at 2392");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, n_residuals) == 2400, "VornalisOdResult.n_residuals at 2400");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, summary) == 2408, "VornalisOdResult.summary at 2408");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, iterations) == 2552, "VornalisOdResult.iterations at 2552");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, update_norm) == 2560, "VornalisOdResult.update_norm at 2560");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, converged) == 2568, "VornalisOdResult.converged at 2568");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, covariance) == 2576, "VornalisOdResult.covariance at 2576");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, covariance_representation) == 2864, "VornalisOdResult.covariance_representation at 2864");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, has_covariance_9x9) == 2868, "VornalisOdResult.has_covariance_9x9 at 2868");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, covariance_9x9) == 2872, "VornalisOdResult.covariance_9x9 at 2872");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, has_non_grav_delta) == 3520, "VornalisOdResult.has_non_grav_delta at 3520");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, non_grav_delta) == 3528, "VornalisOdResult.non_grav_delta at 3528");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, has_non_grav) == 3552, "VornalisOdResult.has_non_grav at 3552");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, a1) == 3560, "VornalisOdResult.a1 at 3560");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, a2) == 3568, "VornalisOdResult.a2 at 3568");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, a3) == 3576, "VornalisOdResult.a3 at 3576");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, ng_alpha) == 3584, "VornalisOdResult.ng_alpha at 3584");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, ng_r0) == 3592, "VornalisOdResult.ng_r0 at 3592");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, ng_m) == 3600, "VornalisOdResult.ng_m at 3600");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, ng_n) == 3608, "VornalisOdResult.ng_n at 3608");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, ng_k) == 3616, "VornalisOdResult.ng_k at 3616");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, has_non_grav_dt) == 3624, "VornalisOdResult.has_non_grav_dt at 3624");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, non_grav_dt) == 3632, "VornalisOdResult.non_grav_dt at 3632");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, has_non_grav_cov) == 3640, "VornalisOdResult.has_non_grav_cov at 3640");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, non_grav_cov) == 3648, "VornalisOdResult.non_grav_cov at 3648");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, rejection_passes) == 3720, "VornalisOdResult.rejection_passes at 3720");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, num_oppositions_fit) == 3724, "VornalisOdResult.num_oppositions_fit at 3724");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, force_model_used) == 3728, "VornalisOdResult.force_model_used at 3728");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, solve_for_used) == 3732, "VornalisOdResult.solve_for_used at 3732");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, acceptability) == 3736, "VornalisOdResult.acceptability at 3736");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, station_biases) == 3856, "VornalisOdResult.station_biases at 3856");
VORNALIS_STATIC_ASSERT(offsetof(VornalisOdResult, n_station_biases) == 3864, "VornalisOdResult.n_station_biases at 3864");

VORNALIS_STATIC_ASSERT(sizeof(VornalisEvaluateResult) == 160, "VornalisEvaluateResult is 160 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvaluateResult, residuals) == 0, "VornalisEvaluateResult.residuals at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvaluateResult, n_residuals) == 8, "VornalisEvaluateResult.n_residuals at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisEvaluateResult, summary) == 16, "VornalisEvaluateResult.summary at 16");

VORNALIS_STATIC_ASSERT(sizeof(VornalisSessionDiff) == 40, "VornalisSessionDiff is 40 bytes");
VORNALIS_STATIC_ASSERT(offsetof(VornalisSessionDiff, reduced_chi2_delta) == 0, "VornalisSessionDiff.reduced_chi2_delta at 0");
VORNALIS_STATIC_ASSERT(offsetof(VornalisSessionDiff, iterations_delta) == 8, "VornalisSessionDiff.iterations_delta at 8");
VORNALIS_STATIC_ASSERT(offsetof(VornalisSessionDiff, n_observations_delta) == 16, "VornalisSessionDiff.n_observations_delta at 16");
VORNALIS_STATIC_ASSERT(offsetof(VornalisSessionDiff, update_norm_current) == 24, "VornalisSessionDiff.update_norm_current at 24");
VORNALIS_STATIC_ASSERT(offsetof(VornalisSessionDiff, update_norm_prior) == 32, "VornalisSessionDiff.update_norm_prior at 32");
#ifdef __cplusplus
}
#endif

#endif /* VORNALIS_H */
