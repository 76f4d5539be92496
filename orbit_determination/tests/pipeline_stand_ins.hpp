// Stand-ins for the stages of a determination (initial orbit, fit, radar
// prediction) that log every call and answer with canned results, and the
// small synthetic world they run in: the geocentre as the one site, the Earth
// and the Sun on straight lines over days 0 to 20 of J2000.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "vornalis/determine/determine_one.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::pipeline_stand_ins {

inline constexpr double kJ2000Mjd = 51544.5;

// The Earth and the Sun about the barycentre over days 0 to 20 of J2000, the
// Earth's orientation over days 0 to 10, the Sun's GM and the geocentre as
// site "500".
inline const EphemerisData& stand_in_world() {
  static const EphemerisData data = [] {
    using namespace kernel_fixtures;
    ObservatoryRegistry registry;
    registry.insert(site("500", 0.0, 0.0, 0.0));
    GmTable gm;
    gm.gm_km3_s2[10] = 1.32712440041279419e11;
    EphemerisData d = context(spk_of({linear(399, 3, 0, 20, {4000, -3000, 2000}, {30, 20, 10}),
                                      linear(3, 0, 0, 20, {kKmPerAu, 2e7, -1e7}, {1e5, 2.5e6, 1e6}),
                                      linear(10, 0, 0, 20, {4e5, -2e5, 1e5}, {1e3, 2e3, -1e3})}),
                              std::move(registry), std::move(gm));
    const double radius = 5 * kDay;
    add_earth_orientation(d, 0, 10, {0.01, 0.4, 1.0}, {1e-8 * radius, 2e-10 * radius, 7.292115e-5 * radius});
    return d;
  }();
  return data;
}

inline ObservationRow optical(const std::string& id, int day, int hour = 0, const std::string& stn = "500",
                       std::optional<std::string> mode = std::nullopt) {
  ObservationRow r;
  r.obs_id = id;
  r.stn = stn;
  r.mode = std::move(mode);
  char text[32];
  std::snprintf(text, sizeof text, "2000-01-%02dT%02d:00:00Z", day, hour);
  r.obs_time = text;
  r.ra = 187.5;
  r.dec = -12.25;
  return r;
}

inline RadarObservationRow radar(int day, RadarObservable kind) {
  RadarObservationRow r;
  r.observable = kind;
  r.value = kind == RadarObservable::Delay ? 0.02 : 1000.0;
  r.sigma = kind == RadarObservable::Delay ? 1.0 : 0.5;
  r.trx = "-14";
  r.rcv = "-14";
  char text[32];
  std::snprintf(text, sizeof text, "2000-01-%02dT06:00:00Z", day);
  r.obs_time = text;
  r.perm_id = "433";
  r.frq = 8560.0;
  return r;
}

inline Orbits cartesian_orbit(const std::string& id, double x, double epoch_mjd = kJ2000Mjd + 4.0) {
  OrbitState s;
  s.representation = Representation::Cartesian;
  s.epoch = Epoch{epoch_mjd, TimeScale::TDB};
  s.origin = Origin::Sun;
  s.frame = Frame::ICRF;
  s.elements = {x, 0.1, 0.05, -0.001, 0.011, 0.002};
  std::array<double, 36> c{};
  for (std::size_t k = 0; k < 6; ++k) c[k * 7] = k < 3 ? 1e-8 : 1e-12;
  s.covariance = c;
  return *Orbits::create({id}, {s});
}

inline IodSolution iod_solution(double epoch_mjd = kJ2000Mjd + 4.0) {
  IodSolution s;
  s.state.epoch = Epoch{epoch_mjd, TimeScale::TDB};
  s.state.origin = Origin::SolarSystemBarycenter;
  s.state.frame = Frame::ICRF;
  s.state.position = {2.0, 0.1, 0.05};
  s.state.velocity = {-0.001, 0.011, 0.002};
  s.initial_state = s.state;
  return s;
}

// One call of the stood-in fit, as the pipeline made it.
struct LoggedFit {
  double start_x = 0.0;
  std::vector<std::string> ids;
  bool scheduled = false;
  std::size_t radar = 0;
  SolveForParams solve_for = SolveForParams::Auto;
  ForceModelTier force_model = ForceModelTier::Basic;
  Representation output = Representation::Spherical;
  std::optional<Origin> origin;
  RejectionConfig rejection;
  std::optional<NonGravModel> start_model;
};

// A result with one selected row per observation of chi-square `chi2`, the
// start orbit moved by 0.5 AU in x so that each fit's output is told apart.
inline ODResult canned(const Orbits& start, std::span<const Observation> obs, const OdConfig& config, double chi2) {
  ODResult r;
  OrbitState s = start.states()[0];
  s.elements[0] += 0.5;
  r.orbit = *Orbits::create({start.ids()[0]}, {s});
  if (!start.non_grav().empty()) r.orbit.non_grav()[0] = start.non_grav()[0];
  for (const Observation& o : obs) {
    ResidualRow row;
    row.obs_id = o.obs_id;
    row.obs_epoch = mjd_tdb(o.epoch);
    row.selected = true;
    row.chi2 = chi2;
    row.ra_residual = 0.25;
    row.dec_residual = -0.5;
    r.residuals.push_back(row);
  }
  const std::uint64_t n = config.solve_for == SolveForParams::StateAndNonGrav ? 9 : 6;
  r.summary = summarize_residuals(r.residuals, n);
  r.acceptability.reduced_chi2_value = r.summary.reduced_chi2;
  // A stand-in fit's rows fit its orbit: the verdict of a fit that needs no
  // search for a larger set of stages.
  FitAcceptability& verdict = r.acceptability;
  verdict.converged_ok = verdict.reduced_chi2_ok = verdict.residual_isotropy_ok = verdict.covariance_ok = true;
  verdict.rms_ok = verdict.whole_arc_ok = verdict.fit_acceptable = true;
  for (std::size_t k = 0; k < 6; ++k) r.covariance[k * 7] = k < 3 ? 1e-8 : 1e-12;
  r.solve_for_used = config.solve_for;
  r.force_model_used = config.force_model;
  return r;
}

// Stages that log every call; `respond` decides each fit's outcome by the
// number of the call (0 first) and the call itself.
struct Script {
  std::vector<LoggedFit> calls;
  int iod_calls = 0;
  std::function<std::expected<ODResult, OdError>(std::size_t, const LoggedFit&, const Orbits&,
                                                  std::span<const Observation>, const OdConfig&)>
      respond = [](std::size_t, const LoggedFit&, const Orbits& start, std::span<const Observation> obs,
                   const OdConfig& config) -> std::expected<ODResult, OdError> { return canned(start, obs, config, 1.0); };
  std::function<std::expected<IodSolution, IodError>()> iod = [] { return iod_solution(); };
  std::vector<RadarPrediction> radar_predictions;

  determine_detail::DetermineStages stages() {
    determine_detail::DetermineStages s;
    s.iod = [this](std::span<const Observation>, std::span<const Observer>, const EphemerisData&, const OdConfig&) {
      ++iod_calls;
      return iod();
    };
    s.fit = [this](const Orbits& start, std::span<const Observation> obs, std::span<const Observer> observers,
                   const EphemerisData&, const OdConfig& config, const ExpansionSchedule* schedule,
                   const RadarInputs& radar) -> std::expected<ODResult, OdError> {
      EXPECT_EQ(obs.size(), observers.size());
      LoggedFit call;
      call.start_x = start.states()[0].elements[0];
      for (const Observation& o : obs) call.ids.push_back(o.obs_id);
      call.scheduled = schedule != nullptr;
      call.radar = radar.requests.size();
      call.solve_for = config.solve_for;
      call.force_model = config.force_model;
      call.output = config.output_representation;
      call.origin = config.origin;
      call.rejection = config.rejection;
      if (!start.non_grav().empty()) call.start_model = start.non_grav()[0];
      calls.push_back(call);
      return respond(calls.size() - 1, call, start, obs, config);
    };
    s.predict_radar = [](const Orbits&, const std::vector<RadarRequest>& requests, const EphemerisData&,
                         const EphemerisConfig&) -> std::expected<RadarResult, EphemerisError> {
      RadarResult r;
      for (std::size_t i = 0; i < requests.size(); ++i) {
        RadarPrediction p;
        p.delay_s = 0.02;
        p.doppler_hz = 1000.0;
        p.delay_partials = {1e-3, 0, 0, 0, 0, 0};
        p.doppler_partials = {0, 0, 0, 1e2, 0, 0};
        r.predictions.push_back(p);
      }
      return r;
    };
    return s;
  }
};

inline std::expected<ODResult, OdError> fails(std::string text) {
  return std::unexpected(OdError{OdError::EphemerisGeneration{std::move(text)}});
}

// The bare configuration with the origin fixed and no escalation: one run of
// the pipeline, no automatic origin.
// Optical observations "o0", "o1", ... at the given days after J2000 (TDB).
inline std::vector<Observation> at_days(const std::vector<double>& days) {
  std::vector<Observation> out;
  for (std::size_t i = 0; i < days.size(); ++i) {
    Observation o;
    o.measurement = OpticalObservation{};
    o.obs_id = "o" + std::to_string(i);
    o.epoch = Epoch{kJ2000Mjd + days[i], TimeScale::TDB};
    out.push_back(o);
  }
  return out;
}

// An initial-orbit seed at the given day after J2000, with its subset and
// apparitions.
inline FitSeed iod_seed(double epoch_day, std::optional<std::vector<std::uint64_t>> subset = std::nullopt,
                 std::optional<std::vector<std::vector<std::uint64_t>>> apparitions = std::nullopt) {
  IodSolution s = iod_solution(kJ2000Mjd + epoch_day);
  s.subset = std::move(subset);
  s.apparitions = std::move(apparitions);
  return FitSeed{FitSeed::Iod{std::move(s)}};
}

inline OdConfig state_only_about_the_sun() {
  OdConfig c;
  c.origin = Origin::Sun;
  c.solve_for = SolveForParams::StateOnly;
  return c;
}

}  // namespace vornalis::pipeline_stand_ins
