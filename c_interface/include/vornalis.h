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

/* ---- Release and ABI versions ------------------------------------------------- */

/* The release of the engine this header belongs to. These three numbers are
 * the one source of the version everywhere it is read: the build's project
 * version, the Python package's version and the version exports' core line. */
#define VORNALIS_VERSION_MAJOR 0
#define VORNALIS_VERSION_MINOR 7
#define VORNALIS_VERSION_PATCH 0

#define VORNALIS_STRINGIFY_(x) #x
#define VORNALIS_STRINGIFY(x) VORNALIS_STRINGIFY_(x)
/* "0.7.0": the three numbers above as text. */
#define VORNALIS_VERSION                                                                     \
  VORNALIS_STRINGIFY(VORNALIS_VERSION_MAJOR) "." VORNALIS_STRINGIFY(VORNALIS_VERSION_MINOR) "." \
  VORNALIS_STRINGIFY(VORNALIS_VERSION_PATCH)

/* The version of the records' layouts and the exports' signatures. It is the
 * number in the library's soname (libvornalis.so.N), so a program built
 * against this header records it and the loader refuses a library of another
 * ABI version. It is raised whenever a record's size or a field's offset
 * changes, or an export's signature does. */
#define VORNALIS_ABI_VERSION 2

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

#include "vornalis_observations.h"

#include "vornalis_propagation.h"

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

#include "vornalis_orbit_determination.h"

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

#include "vornalis_layouts.h"

#ifdef __cplusplus
}
#endif

#endif /* VORNALIS_H */
