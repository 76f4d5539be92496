// The impact quantities of one close approach of one orbit, as every
// uncertainty method reports them; a `possible_impact` event carries a copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/events/body_fixed_geometry.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// What became of a record's mixture refinement, for the methods that make
// one (the Gaussian mixture and the automatic method), so that a record
// without ip_agm says why. Codes as the C records carry them.
enum class AgmStatus : std::uint8_t {
  not_refined = 0,   // the gate stayed closed (second order judged enough) or no split could be made
  refined = 1,       // ip_agm present, its ip_agm_error (automatic method) the method's own bound
  budget_ended = 2,  // the work budget or the depth ended first: ip_agm present where a level was paid
  failed = 3,        // a component run failed: ip_agm absent
  below_floor = 4,   // the record's probability lies below kRefinementFloor: not refined
};

struct ImpactRecord {
  std::string orbit_id;
  std::optional<std::string> object_id{};
  std::string body;  // name of the encounter body
  Origin body_origin = Origin::SolarSystemBarycenter;
  Epoch epoch;  // closest approach, TDB
  double miss_distance_au = 0.0;
  double miss_distance_km = 0.0;
  double effective_radius_au = 0.0;  // target disc with gravitational focusing
  double effective_radius_km = 0.0;
  double sigma_distance_au = 0.0;
  double sigma_distance_km = 0.0;
  double ip_linear = 0.0;
  double relative_velocity_au_day = 0.0;
  std::array<double, 6> miss_distance_gradient{};  // d(miss)/d(initial state)
  std::optional<std::array<double, 36>> miss_distance_hessian{};  // row-major 6x6
  std::optional<double> ip_second_order{};
  std::optional<double> nonlinearity{};
  // How much of the bend the second-order probability leaves out: the
  // nonlinearity index of what its conditioning on one direction leaves
  // (ConditioningLeft::residual), 0 for a map that bends along that
  // direction alone; present with ip_second_order.
  std::optional<double> conditioning_residual{};
  // For a first-order record of a pass that each state's own two-body conic
  // at the run's start maps exactly (a run that starts near the body): that
  // map's nonlinearity index, in closed form. Where it is large the linear
  // answer, however small, cannot settle the encounter, and the automatic
  // method's first pass does not take it as settled.
  std::optional<double> start_conic_nonlinearity{};
  std::optional<double> mean_second_order_au{};
  std::optional<double> sigma_second_order_au{};
  std::optional<double> skewness_second_order{};
  std::optional<double> ip_agm{};
  std::optional<std::uint32_t> agm_n_components{};
  // The automatic method's measure of how far ip_agm may be: how much its
  // last refinement moved the answer (at most kAcceptedChange of it where
  // the answer was accepted; more where the method's depth or its budget
  // ended first).
  std::optional<double> ip_agm_error{};
  // Absent for the methods that make no mixture.
  std::optional<AgmStatus> agm_status{};
  std::optional<double> ip_mc{};
  std::optional<double> ip_mc_half_width_95{};
  std::optional<std::uint64_t> mc_n_samples{};
  std::optional<std::uint64_t> mc_n_impacts{};
  // The geometry of the close approach of the same encounter.
  std::optional<BodyFixedGeometry> geometry{};

  friend bool operator==(const ImpactRecord&, const ImpactRecord&) = default;
};

// What an uncertainty method adds to the linear fields of its impact
// records: nothing (first order, sigma points), the second-order moments and
// probability (second and third order, the mixture, automatic), or the Monte
// Carlo tally.
enum class ImpactStatistics : std::uint8_t { Linear, SecondOrder, MonteCarlo };

// Makes `record`, whose head (labels, epoch, distance, disc, speed) is set,
// the record of a certain impact: a state known exactly, or a passage through
// the body's centre, where no spread and no direction exist. Every spread is
// then zero and every probability 1, so each method's own fields take the
// values its formulas reach at zero spread (with a finite distance): sigma 0
// and a zero gradient; the second-order mean the distance, its sigma 0 and
// the nonlinearity 0; for Monte Carlo, `n_samples` samples that all hit (each
// is the nominal), a 95 % half width of 0 and the samples' mean distance the
// distance. Skewness and the Hessian stay absent: neither exists without a
// spread or a direction.
void record_certain_impact(ImpactRecord& record, ImpactStatistics statistics, std::uint64_t n_samples);

}  // namespace vornalis
