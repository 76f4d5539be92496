// The dynamical system as the integrators, the event detectors and the
// propagation see it during one orbit's integration: the shared dynamical
// system, the orbit's own force-model settings, the current integration origin
// and a private perturber-state cache. A value type: propagation builds one per
// call and every orbit task works on its own copy, so that nothing but the
// read-only system is shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/development_ephemeris/spk_error.hpp"
#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"
#include "vornalis/integrators/point_masses.hpp"
#include "vornalis/integrators/system.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/orbits/thrust.hpp"

namespace vornalis {

// The settings of one orbit that the force model reads; propagation fills
// them for each orbit before its integration.
struct PropagationSettings {
  // The orbit's non-gravitational model; none: no non-gravitational term.
  std::optional<NonGravModel> non_grav;
  // When set, A1, A2 and A3 enter jet evaluations as the jet variables of
  // these indices (value the coefficient, derivative 1). Plain numbers ignore it.
  std::optional<std::array<std::size_t, 3>> non_grav_variables;
  // Top-level perturbers without Newtonian, gravity-field and indirect terms
  // (they stay in the relativistic sums) and without an encounter step limit.
  std::vector<Origin> excluded_perturbers;
  // The orbit's thrust arcs and their velocity corrections (AU/day, spread
  // over each arc); a correction with an entry in `correction_variables`
  // enters jet evaluations as those three jet variables.
  std::optional<ThrustRecord> thrust;

  friend bool operator==(const PropagationSettings&, const PropagationSettings&) = default;
};

// An arc that ends before it starts; propagation refuses such an orbit before
// its integration starts.
struct ThrustArcError {
  struct EndBeforeStart {
    std::size_t arc;  // index in the orbit's arc list
    double start;     // MJD TDB
    double end;       // MJD TDB
    friend bool operator==(const EndBeforeStart&, const EndBeforeStart&) = default;
  };
  std::variant<EndBeforeStart> value;

  // "Thrust arc 2 ends before it starts (start MJD TDB 60001.5, end MJD TDB 60000.5)"
  std::string message() const;

  friend bool operator==(const ThrustArcError&, const ThrustArcError&) = default;
};

// The first arc whose end precedes its start, if any.
std::expected<void, ThrustArcError> check_thrust_arcs(const std::vector<ThrustArc>& arcs);

// The body that dominates the small body's motion: the closest top-level
// perturber within half its Hill radius.
struct DominantBody {
  std::string name;
  Origin body = Origin::SolarSystemBarycenter;
  double gm = 0.0;                   // AU^3/day^2, the body's own
  std::array<double, 3> position{};  // barycentric, AU, in the system's frame
  std::array<double, 3> velocity{};  // barycentric, AU/day
  double hill_radius = 0.0;          // AU
};

// Everything of the context but the acceleration: the same for every scalar.
class PropagationContextBase {
 public:
  // A context of `system` about `origin` (none: the barycentre), with empty
  // settings and an empty cache. A null system is a caller's fault:
  // std::invalid_argument.
  explicit PropagationContextBase(std::shared_ptr<const DynamicalSystem> system,
                                  std::optional<Origin> origin = std::nullopt);

  PropagationSettings settings;

  const DynamicalSystem& system() const noexcept { return *system_; }
  const std::shared_ptr<const DynamicalSystem>& shared_system() const noexcept { return system_; }
  PerturberStateCache& cache() noexcept { return cache_; }
  const PerturberStateCache& cache() const noexcept { return cache_; }

  static constexpr std::string_view name() noexcept { return "PropagationContext"; }

  // The event bodies of every top-level perturber in order, each followed by
  // those of its satellites.
  std::vector<EventBody> event_bodies() const;

  // The event body of the current origin, or none when there is no origin or
  // it is not a top-level perturber.
  std::optional<EventBody> origin_body() const;

  // A body's position (AU) and velocity (AU/day) relative to the current
  // origin, or none when the kernels cannot give them.
  std::optional<BodyState> body_state_relative_to_origin(const Origin& body, double epoch_mjd_tdb);

  // The own GM of the top-level perturber of `body`, or none (satellites are
  // not searched).
  std::optional<double> gm_of(const Origin& body) const;

  // The current integration origin; none while the integration is barycentric.
  const std::optional<Origin>& origin() const noexcept { return origin_; }
  // The top-level perturber of the current origin, or null (none, or not a
  // top-level perturber): found when the origin is set, not on every
  // evaluation of the forces.
  const Perturber* origin_perturber() const noexcept { return origin_perturber_; }
  // The system's point masses as the plain evaluation reads them in vector
  // lanes, made with the context.
  const PointMassLanes& point_mass_lanes() const noexcept { return point_mass_lanes_; }
  // Changes the origin; the cache keeps what it holds.
  void set_origin(const std::optional<Origin>& origin) noexcept {
    origin_ = origin;
    origin_perturber_ = origin ? find_perturber(*system_, *origin) : nullptr;
  }

  // The small body's distance from every perturber and satellite of the
  // system at an epoch, into `out` by cache column; `position` is relative to
  // the current origin. False when the perturber states cannot be read.
  bool body_distances(const std::array<double, 3>& position, double epoch_mjd_tdb, BodyDistances& out);
  // Whether the cache filled no epoch since the distances were measured.
  bool holds_measured(const BodyDistances& distances) const noexcept {
    return distances.evaluations == cache_.n_record_evaluations();
  }

  // The shortest two-body period 2 pi sqrt(d^3 / GM) of the small body about
  // any perturber that is not excluded (and its satellites), divided by the
  // system's encounter divisor: a step length in days. None when the divisor
  // is infinite, when no perturber gives a finite period, or when the
  // perturber states cannot be read. Position and velocity are relative to
  // the current origin.
  std::optional<double> encounter_step_limit(const std::array<double, 3>& position,
                                             const std::array<double, 3>& velocity, double epoch_mjd_tdb);
  // The same from the distances measured at the state.
  std::optional<double> encounter_step_limit(const BodyDistances& distances);

  // The same over the shortest encounter time instead of the shortest period:
  // about each body the shorter of its period and the time the object takes
  // to cover its distance d at its speed w relative to the body (d / w). A
  // fast passage changes its geometry on that scale, far below the period
  // (a thousandth of the Moon's period 85,000 km out is 37 minutes, in which
  // a 12 km/s object crosses 27,000 km). The floor of a method whose error
  // estimate stays honest close to a body (DOP853): one whose estimate drowns
  // in rounding there (GR15) needs the period's coarser floor to move at all.
  std::optional<double> encounter_passage_limit(const std::array<double, 3>& position,
                                                const std::array<double, 3>& velocity, double epoch_mjd_tdb);
  // The same from the distances measured at the state, and its velocity.
  std::optional<double> encounter_passage_limit(const BodyDistances& distances,
                                                const std::array<double, 3>& velocity);

  // The closest top-level perturber of positive GM and finite Hill radius
  // within half its Hill radius (of equal distances the first one); excluded
  // perturbers count. None when there is none or the states cannot be read.
  std::optional<DominantBody> dominant_body(const std::array<double, 3>& position,
                                            const std::array<double, 3>& velocity, double epoch_mjd_tdb);

 private:
  // The shortest period and the shortest encounter time (days) over the
  // bodies, before the divisor.
  struct EncounterTimes {
    double period;
    double passage;
  };
  // Without a velocity `passage` stays at the largest finite number: the
  // crossing times need every perturber's velocity, the periods none.
  std::optional<EncounterTimes> encounter_times(const BodyDistances& distances,
                                                const std::array<double, 3>* velocity);

  std::shared_ptr<const DynamicalSystem> system_;
  std::optional<Origin> origin_;
  const Perturber* origin_perturber_ = nullptr;  // into *system_, which every copy shares
  PointMassLanes point_mass_lanes_;
  PerturberStateCache cache_;
};

// The context of one scalar type: the shared operations and the acceleration
// of the equations of motion in that scalar.
template <tavik::Scalar T>
class PropagationContext : public PropagationContextBase {
 public:
  using scalar_type = T;

  using PropagationContextBase::PropagationContextBase;
  // The same context (settings, origin and cache) for this scalar.
  explicit PropagationContext(const PropagationContextBase& other) : PropagationContextBase(other) {}

  // The acceleration (AU/day^2, in the system's frame) of the small body at
  // `position` (AU) and `velocity` (AU/day) relative to the current origin
  // at `epoch_mjd_tdb`: the equations of motion (equations_of_motion.cpp).
  // Fills the cache at the epoch first; a perturber state the kernels cannot
  // give is the cache's `SpkError`, whose `message()` is the text the
  // integrator reports. Degenerate geometry (zero distances) drops the
  // affected term and never fails. Allocates nothing.
  std::expected<std::array<T, 3>, SpkError> acceleration(const std::array<T, 3>& position,
                                                         const std::array<T, 3>& velocity, double epoch_mjd_tdb);
};

// Releases the settings of a context in place (its lists and its thrust
// record), so that a saved copy can be moved into their place.
void drop_propagation_settings(PropagationContextBase& context) noexcept;

// An independent copy of a context's settings.
PropagationSettings clone_propagation_settings(const PropagationContextBase& context);

}  // namespace vornalis
