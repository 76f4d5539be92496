// Values that no orbit, covariance or epoch can hold, refused where they
// enter the library: a NaN or an infinity in a state would otherwise travel
// through a whole propagation and come back as a result reported as success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vornalis.h"

namespace vornalis {
class EphemerisData;
}  // namespace vornalis

namespace vornalis::capi {

// The largest variance a covariance may carry (in the square of its element
// unit): mapping it through the state-transition matrices of a close
// encounter must not overflow a double.
inline constexpr double kMaxVariance = 1e100;

// Why an n x n row-major covariance (n at most 6) cannot be one: an entry
// that is not finite, a negative or too large variance, an entry that
// differs from its mirror by more than rounding, or correlations that no
// variables can have (an eigenvalue of the matrix scaled to unit variances
// below zero by more than rounding). None for a covariance (an all-zero one
// included: a state known exactly).
std::optional<std::string> covariance_problem(std::span<const double> matrix, std::size_t n);

// The variances alone, by the texts of `covariance_problem`: one that is not
// finite, negative or above kMaxVariance. The transform judges its input by
// them: a variance past the bound would come back past it through the
// Jacobian, while a covariance no variables have stays one no variables have
// (J P J^T), and an entry that is not finite comes back as one, which its
// output check names.
std::optional<std::string> variance_problem(std::span<const double> matrix, std::size_t n);

// How far from perihelion an orbit's elements may place its epoch, as the
// time from perihelion of both element sets: epoch - tp (Cometary) or ma / n
// (Keplerian, n = sqrt(GM / |a|^3), an ellipse's ma taken within half a turn
// of perihelion as the conversion takes it, a hyperbola's as given), so that
// the two sets of one orbit stand under the same bound. At 1e12 days a
// double still resolves that time to 1.2e-4 days (10 s), and with it the
// state's place on its conic; 1e12 days (2.7e9 years) is thirty periods of
// an orbit about the Sun at 2e5 AU, the edge of its Hill sphere. Far beyond
// it the Kepler equation's terms overflow (tp 1e300 days away would give NaN
// with success). The bound converts to finite states for ellipses,
// parabolas and hyperbolas from q = 1e-6 AU to |a| = 1e4 AU.
inline constexpr double kMaxDaysFromPerihelion = 1e12;

// The GM (AU^3/day^2) that Keplerian or Cometary elements of `state` are
// read with, that of its origin in `data`; NaN for another representation,
// without data, or for an origin without a GM (whose elements the
// conversion refuses, naming the origin).
double elements_gm(const VornalisCoordinateState& state, const EphemerisData* data);

// Why a state record describes no orbit or no body: a non-finite epoch or
// element; Keplerian or Cometary elements of no conic: e below 0, a
// Keplerian a of the wrong sign for e (positive below e = 1, negative above;
// 0 never), whose a (1 - e) no double holds, or whose mean motion no double
// holds (with `gm`), q not positive, a time from
// perihelion beyond
// kMaxDaysFromPerihelion (ma / n with the GM `gm` of the origin, NaN: not
// judged); a position whose squared distance from the origin no double
// holds (of Keplerian or Cometary elements, the position at the epoch, with
// `gm`); or a motion at the speed of light or faster at the epoch (of
// Keplerian or Cometary elements, with `gm`), not judged in the rotating
// ITRF93. The text names the element ("Cometary q must be positive: 0",
// "Cometary elements give a speed at the epoch of 54397.8 AU/day, at or above
// the speed of light (173.1446326742403 AU/day): no body moves so").
// Every element set a conversion returns passes it.
std::optional<std::string> state_values_problem(const VornalisCoordinateState& state, double gm);

// `state_values_problem`, its text after "Invalid argument: ".
std::optional<std::string> coordinate_state_problem(const VornalisCoordinateState& state, double gm);

// Why an orbit record cannot be propagated: `coordinate_state_problem` (with
// the GM of the record's origin in `data`; none without data), a covariance that
// `covariance_problem` refuses (read only when flagged), a non-finite
// non-gravitational parameter, or a refused parameter covariance (read only
// when `with_non_grav_covariance` and flagged). The text begins
// "Invalid argument: " like the record conversion's own errors.
std::optional<std::string> orbit_values_problem(const VornalisOrbit& record, bool with_non_grav_covariance,
                                                const EphemerisData* data);

// Why an orbit record cannot be stored in an orbit JSON file, whose reader
// refuses the null written for a value that is not finite: a non-finite
// epoch, element, covariance entry (when flagged) or parameter of the
// non-gravitational law (all eight are stored, model or not).
std::optional<std::string> stored_values_problem(const VornalisOrbit& record);

// The astrometric sigmas (arcseconds) a fit can weight by: the weighting
// squares and inverts them and multiplies the RA and Dec variances. A
// nanoarcsecond lies four orders below the best astrometry; 10^12 arcseconds
// (nearly a million turns) says no more than "no weight" does, and keeps the
// product of two variances far inside a double.
inline constexpr double kMinSigmaArcsec = 1e-9;
inline constexpr double kMaxSigmaArcsec = 1e12;

// "{field} is not a sigma in [1e-09, 1e+12] arcsec: {value}" when `sigma`
// lies outside that range (NaN included).
std::optional<std::string> sigma_problem(std::string_view field, double sigma_arcsec);

// Why an optical record cannot enter a fit: RA or Dec not finite, Dec beyond
// a pole, a sigma that `sigma_problem` refuses or a correlation outside
// [-1, 1] (NaN sigmas and correlation are absent and pass).
std::optional<std::string> observation_values_problem(const VornalisObservation& record);

// Why a radar record cannot enter a fit: the pair of its kind (delay and
// rms_delay, or doppler and rms_doppler) refused by `radar_value_problem`;
// a record of another kind passes (the record conversion names its kind).
std::optional<std::string> radar_values_problem(const VornalisRadarObservation& record);

// The first target epoch that is not finite: "epoch {k} is not finite: {value}".
std::optional<std::string> target_epochs_problem(std::span<const double> epochs_mjd_tdb);

}  // namespace vornalis::capi
