// Propagation through `propagate` on real kernels, for the Python
// cross-checks. Numbers go both ways as hexadecimal floats. One request per
// line, one answer line each:
//   propagate spk=<path> tpc=<path> tier=<0..3> frame=<0|1> epochs=<t,...> orbits=<n>
//       o<i>=<id>,<origin NAIF id>,<representation code>,<time scale code>,<mjd>,<six elements>
//       [cov<i>=<36 values>] [ng<i>=<A1>,<A2>,<A3>] [threads=<n>] [dense=1] [maxdense=<n>]
//       [stop=<kind>,<body NAIF id or -1>] [exclude=<NAIF id>,...] [filter=<NAIF id>,... | filter=none]
//       [overlap=<0|1>]
//       [method=<0 first order, 1 second order, 2 mixture, 3 sigma points, 4 Monte Carlo, 5 third order, 6 auto>]
//       [stm=1] [eps=<epsilon>] [sample=<t>,...] [maxsteps=<n>]
//       [ngcov<i>=<9 values>] [thrust<i>=<arc>;<arc>...] with <arc> = <start>,<end>,<N>,<kg>,<sharpness>,
//       <dvx>,<dvy>,<dvz>[,<variance of each dv component>]
//       [diag=<sensitivity 0|1>,<lyapunov 0|1>,<stride>] [thresholds=<sensitivity>,<lyapunov>] (nan: none)
//       [keyholes=1] [possible=1] [detail=1] [bifurcations=1] [nonlinearity=1]
//       [gm=<threshold>,<depth>,<components>] (method 2, Gaussian mixture)
//       [auto=<threshold_linear>,<threshold_mixture>,<ip_threshold_percent>] (method 6)
//       [mc=<n_samples>,<seed or -1 for none>] (method 4) [closest=<NAIF id>]
//       [sigma=<n_sigma>,<samples per plane>] (method 3, sigma points) [covs=1]
//       [events=<close approaches>,<impacts>,<atmospheric>,<possible impacts>,<shadow> (0|1 each)]
//       [capi=1] (the event settings that the C propagation export fixes) [records=1]
//       [data=<directory>] (the ephemeris data of a data directory, in place of spk and tpc)
//       [encounters=1] [cadence=<days>] [switching=<0|1>]
// With records=1 the answer ends with every event record's numbers, the
// input orbits' chains and the kept mixture lists (records_section).
// Elements in the representation's units (angles in radians). Answer:
//   "rows <n> (<id> <t> <x y z vx vy vz> <origin NAIF id> <frame>)... events <k> (<kind> <t> <body>)...
//    cas <m> (<body> <t> <distance AU>)... stop <none | kind t> tables <k> diagnostics <n>
//    dense <segments> samples (<t> <x..vz>)..."
// or "error: <text>". Further requests on the assembly alone:
//   tables spk=<path> tpc=<path> frame=<output frame> oframe=<frame of the state> origin=<NAIF id>
//       repr=<representation code> mjd=<t> el=<six elements> cov=<36 values>
// Answer: the initial covariance of the sensitivity tables of a one-row result
// of that orbit (36 numbers).
//   encounter spk=<path> tpc=<path> frame=<0|1> origin=<NAIF id> recenter=<0|1> mjds=<t,...> x=<x,...>
// Answer: an encounter orbit of samples at (x, 0, 0, 0, 1e-3, 0) about the
// origin with identity STMs: "<origin NAIF id> <x y z vx vy vz>" per row, then
// "tables <NAIF id> record <NAIF id>".
// Sampled states are barycentric, ecliptic J2000; NaN where the kept
// segments do not cover the epoch.
// With detail=1 the answer goes on: "detail" then per row "<covariance flag>
// [36 covariance] <36 STM> <wide columns n> [6 x n wide]", "diag <n> (<t> <S>
// <L>)..." (nan: absent), "impacts <n> (<body> <t> <ip_linear> <sigma AU> <miss
// AU> <effective radius AU>)...", "keyholes <n> (<ratio> <event 0|1>)...", "captures <n> (<kind> <t> <Jacobi sigma or nan>)...",
// "densecov <n> (<t> <flag> [36 covariance])..." at the sample epochs, and
// With encounters=1 the answer ends with "encounters <g>" and per encounter
// orbit "<orbit id> <origin NAIF id> <n> (<t> <x y z vx vy vz>)... <k> (<t>
// <36 STM>)..." (its states, then its tables' epochs and STMs; k = 0 without
// tables), after every other part.
// With covs=1 the answer ends with "covs <n> (<flag> [36 covariance])..." per
// row, after the Monte Carlo and closest parts when they are asked for.
// With mc=..., the answer ends with "mc <n> (<body> <t> <ip_mc> <half width>
// <samples> <impacts> <mean AU> <sigma AU> <miss AU> <effective radius AU>)..."
// per Monte Carlo impact record; with closest=<id> the batch runs through the
// per-orbit task directly and the answer ends with "closest <n> (<distance AU>
// <speed AU/day> <radius AU>)..." per orbit, its nearest periapsis record at
// that body before the batch drops those inside the body (nan: none).
// "threshold <n> (<kind> <t> <value>)..." for the diagnostics' events, "p0
// <flag> [36]" the initial covariance of the tables, "tensors <n>" then per row of the tables, in order,
// "<mask> [216 STT] [486 wide STT] [1296 STT3] [4374 wide STT3]" (mask bits
// 1, 2, 4, 8 for the parts present), "agm <n> (<body> <t> <ip_agm> <ip second
// order> <nonlinearity>)..." (nan: absent) per impact record, "kinds <n>
// (<resolved kind>)..." of the first tables, "mixtures <n>", "bifurcations <n> (<body>
// <t> <label> <Hessian determinant> <condition ratio>)..."
// and "nonlinear <n> (<t> <K>)..." (the diagnostics' nonlinearity samples), then
// "lookups <n> (<resolved kind> <status> [<origin NAIF id> <frame> <36 covariance>])..."
// the retained-covariance lookups of orbit 0's grid epochs (status 0: answered;
// otherwise 1 + the failure's alternative; kind and status -1: out of range).
// With bpc=<path> the binary PCK joins the ephemeris data; geometry=1 appends
// " geometry <n> (<kind> <body> <0 | 1 <6 body-fixed> <lat> <lon> <alt> <3 rates>>)..."
// for the events that can carry geometry and " notes <n> (<kind> <count or -1>)...";
// [gbodies=<NAIF id>,... | gbodies=none] [gmax=<radii>] set the geometry's body
// list and distance limit.
//   geodetic model=<0 WGS84 | 1 IAU2015> p=<body-fixed km> v=<km/s>
//   bodyfixed bpc=<path> body=<399 | 301> frame=<0|1> t=<mjd TDB> r=<AU> v=<AU/day>
// Answer: the same twelve numbers of one geometry ("none": not covered).
//   diagnose spk=<path> tpc=<path> tier=<0..3> frame=<0|1> jet=<1|2> mjd=<t0> end=<t1> r=<x,y,z> v=<x,y,z>
//       p0=<36 values> [stride=<n>] [eps=<epsilon>]
// integrates barycentric jets with recorded states and runs the diagnostics
// pass on them (every switch on). Answer: "states <n> (<t> <36 STM> [6 x 36
// Hessians on jet=2])... samples <m> (<t> <S> <K or nan> <L or nan>)...".
#include <fcntl.h>

#include <array>
#include <cmath>
#include <limits>
#include <iostream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/data/data_manager.hpp"
#include "vornalis/integrators/dense_trajectory.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/output_states.hpp"
#include "vornalis/propagation/diagnostics.hpp"
#include "vornalis/propagation/event_geometry.hpp"
#include "vornalis/propagation/propagate.hpp"
#include "vornalis/uncertainty/uncertainty_handle.hpp"

#include "probe_text.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::probe;

EphemerisData& data_of(const Words& q) {
  static std::map<std::string, std::unique_ptr<EphemerisData>> loaded;
  if (q.count("data")) {
    auto& data = loaded["data|" + q.at("data")];
    if (!data) {
      auto built = DataManager(q.at("data")).build_context();
      if (!built) throw std::runtime_error(built.error().message());
      data = std::make_unique<EphemerisData>(std::move(*built));
    }
    return *data;
  }
  const std::string bpc = q.count("bpc") ? q.at("bpc") : std::string();
  auto& data = loaded[q.at("spk") + "|" + q.at("tpc") + "|" + bpc];
  if (!data) {
    auto made = load_ephemeris(q.at("spk"), q.at("tpc"));
    if (!bpc.empty())
      if (auto attached = made->load_bpc(bpc); !attached) throw std::runtime_error(attached.error().message());
    data = std::move(made);
  }
  return *data;
}

const BpcData& orientation_of(const std::string& path) {
  static std::map<std::string, std::unique_ptr<BpcData>> loaded;
  auto& data = loaded[path];
  if (!data) {
    auto made = BpcData::load(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!made) throw std::runtime_error(made.error().message());
    data = std::make_unique<BpcData>(std::move(*made));
  }
  return *data;
}

std::string geometry_text(const BodyFixedGeometry& g) {
  return join(g.position_km.data(), 3) + " " + join(g.velocity_km_s.data(), 3) + " " + hex(g.latitude_deg) + " " +
         hex(g.longitude_deg) + " " + hex(g.altitude_km) + " " + hex(g.latitude_rate_deg_s) + " " +
         hex(g.longitude_rate_deg_s) + " " + hex(g.vertical_speed_km_s);
}

std::string geodetic(const Words& q) {
  const ReferenceModel model = q.at("model") == "1" ? kIau2015Moon : kWgs84;
  const auto p = numbers(q.at("p"));
  const auto v = numbers(q.at("v"));
  return geometry_text(geodetic_geometry({p.at(0), p.at(1), p.at(2)}, {v.at(0), v.at(1), v.at(2)}, model));
}

std::string body_fixed(const Words& q) {
  const ReferenceModel model = q.at("body") == "301" ? kIau2015Moon : kWgs84;
  const auto r = numbers(q.at("r"));
  const auto v = numbers(q.at("v"));
  const auto g = body_fixed_geometry({r.at(0), r.at(1), r.at(2)}, {v.at(0), v.at(1), v.at(2)},
                                     std::strtod(q.at("t").c_str(), nullptr), model,
                                     static_cast<Frame>(std::stoi(q.at("frame"))), orientation_of(q.at("bpc")));
  return g ? geometry_text(*g) : std::string("none");
}

// " geometry <n> (<kind> <body> <0 | 1 geometry>)..." for the events that can
// carry geometry (a possible impact its record's), then " notes <n> (<kind>
// <count or -1>)...".
std::string geometry_section(const PropagationResult& r) {
  std::string out;
  std::size_t n = 0;
  for (const EventRecord& e : r.events) {
    const BodyFixedGeometry* g = nullptr;
    Origin body = Origin::SolarSystemBarycenter;
    if (const auto* p = std::get_if<event_records::Periapsis>(&e.value)) {
      g = p->geometry ? &*p->geometry : nullptr;
      body = p->body_origin;
    } else if (const auto* a = std::get_if<event_records::AtmosphericEntry>(&e.value)) {
      g = a->geometry ? &*a->geometry : nullptr;
      body = a->body_origin;
    } else if (const auto* i = std::get_if<event_records::Impact>(&e.value)) {
      g = i->geometry ? &*i->geometry : nullptr;
      body = i->body_origin;
    } else if (const auto* pi = std::get_if<event_records::PossibleImpact>(&e.value)) {
      g = pi->record().geometry ? &*pi->record().geometry : nullptr;
      body = pi->record().body_origin;
    } else {
      continue;
    }
    ++n;
    out += " " + std::to_string(static_cast<int>(e.kind())) + " " + std::to_string(body.naif_id()) +
           (g ? " 1 " + geometry_text(*g) : std::string(" 0"));
  }
  out = " geometry " + std::to_string(n) + out + " notes " + std::to_string(r.notes.size());
  for (const PropagationNote& note : r.notes) {
    long long count = -1;
    if (const auto* c = std::get_if<PropagationNote::OrientationCoverage>(&note.value)) count = c->count;
    if (const auto* c = std::get_if<PropagationNote::UnsupportedBody>(&note.value)) count = c->count;
    if (const auto* c = std::get_if<PropagationNote::BeyondDistanceLimit>(&note.value)) count = c->count;
    out += " " + std::to_string(note.kind()) + " " + std::to_string(count);
  }
  return out;
}

std::vector<Origin> origins_of(const std::string& text) {
  std::vector<Origin> out;
  for (const double id : numbers(text)) out.push_back(origin_of(id));
  return out;
}

std::string body_id(const std::optional<Origin>& origin) {
  return origin ? std::to_string(origin->naif_id()) : std::string("-1");
}

std::optional<Origin> record_body(const EventRecord& record) {
  return std::visit(
      [](const auto& r) -> std::optional<Origin> {
        if constexpr (requires { r.body_origin; }) {
          return r.body_origin;
        } else {
          return std::nullopt;
        }
      },
      record.value);
}

Stm identity() {
  Stm m{};
  for (std::size_t i = 0; i < 6; ++i) m[i * 7] = 1.0;
  return m;
}

std::string tables(const Words& q) {
  const EphemerisData& data = data_of(q);
  const auto frame = static_cast<Frame>(std::stoi(q.at("frame")));
  OrbitState s;
  s.origin = origin_of(std::stod(q.at("origin")));
  s.representation = static_cast<Representation>(std::stoi(q.at("repr")));
  s.frame = static_cast<Frame>(std::stoi(q.at("oframe")));
  s.epoch = Epoch{std::strtod(q.at("mjd").c_str(), nullptr), TimeScale::TDB};
  const auto el = numbers(q.at("el"));
  for (std::size_t k = 0; k < 6; ++k) s.elements[k] = el.at(k);
  const auto c = numbers(q.at("cov"));
  Covariance6 cov{};
  for (std::size_t k = 0; k < 36; ++k) cov[k] = c.at(k);
  s.covariance = cov;
  Orbits orbits;
  if (auto pushed = orbits.push("T", s); !pushed) return "error: " + pushed.error().message();
  auto system = build_dynamical_system(data, 0, frame);
  if (!system) return "error: " + system.error().message();
  std::vector<OrbitPropagation> results(1);
  results[0].rows.push_back(PropagatedRow{"T", CartesianState<double>{}, std::nullopt});
  push_placeholder_row(results[0].series, s.epoch.mjd);
  results[0].series.stms[0] = identity();
  PropagationConfig config;
  config.frame = frame;
  const std::vector<double> epochs = {s.epoch.mjd};
  auto r = assemble_propagation_result(std::move(results), epochs, orbits, *system, config);
  if (!r) return "error: " + r.error().message();
  if (r->sensitivity.size() != 1 || !r->sensitivity[0].initial_covariance) return "error: no tables";
  return join(r->sensitivity[0].initial_covariance->data(), 36);
}

std::string encounter(const Words& q) {
  const EphemerisData& data = data_of(q);
  PropagationConfig config;
  config.frame = static_cast<Frame>(std::stoi(q.at("frame")));
  config.events.recenter_encounter_orbits = q.at("recenter") == "1";
  const Origin origin = origin_of(std::stod(q.at("origin")));
  const auto mjds = numbers(q.at("mjds"));
  const auto xs = numbers(q.at("x"));
  OrbitIdMap<std::optional<std::string>> object_ids;
  OrbitIdMap<Covariance6> covariances;
  Covariance6 p0{};
  for (std::size_t i = 0; i < 6; ++i) p0[i * 7] = 1e-12;
  covariances["E"] = p0;
  std::vector<std::string> ids;
  std::vector<CartesianState<double>> rows;
  std::vector<SampleSensitivity> sensitivities;
  for (std::size_t k = 0; k < mjds.size(); ++k) {
    ids.push_back("E");
    rows.push_back(CartesianState<double>{Epoch{mjds[k], TimeScale::TDB}, origin, {xs.at(k), 0.0, 0.0},
                                          {0.0, 1e-3, 0.0}, config.frame});
    sensitivities.push_back(SampleSensitivity{true, identity(), Stt{}});
  }
  const EncounterAssemblyContext context{object_ids, {}, covariances, config, data.spk()};
  const EncounterOrbit e =
      assemble_encounter_orbit(context, std::move(ids), std::move(rows), std::move(sensitivities), origin);
  std::string out;
  for (const CartesianState<double>& s : e.states.coordinates)
    out += std::to_string(s.origin.naif_id()) + " " + join(s.position.data(), 3) + " " + join(s.velocity.data(), 3) +
           " ";
  out += "tables " + (e.tables ? std::to_string(e.tables->origin.naif_id()) : std::string("none")) + " record " +
         std::to_string(e.origin.naif_id());
  return out;
}

std::string opt(const std::optional<double>& x) { return x ? hex(*x) : std::string("nan"); }

template <class T>
std::string diagnose_run(const Words& q, const std::shared_ptr<const DynamicalSystem>& system) {
  PropagationContextBase base(system);
  PropagationContext<T> ctx(base);
  const double t0 = std::strtod(q.at("mjd").c_str(), nullptr);
  const double t1 = std::strtod(q.at("end").c_str(), nullptr);
  const auto r = numbers(q.at("r"));
  const auto v = numbers(q.at("v"));
  CartesianState<T> seed;
  seed.epoch = Epoch{t0, TimeScale::TDB};
  seed.frame = static_cast<Frame>(std::stoi(q.at("frame")));
  for (std::size_t k = 0; k < 3; ++k) {
    seed.position[k] = T::variable(r.at(k), k);
    seed.velocity[k] = T::variable(v.at(k), k + 3);
  }
  const auto initial = initial_acceleration(seed, ctx);
  if (!initial) return "error: " + initial.error().message();
  const IntegratorState<T> start = *initial;
  IntegratorConfig config;
  config.epsilon = q.count("eps") ? std::strtod(q.at("eps").c_str(), nullptr) : 1e-9;
  config.max_steps = 10000000;
  auto made = Integrator<T>::create(config, seed.position, seed.velocity);
  if (!made) return "error: " + made.error().message();
  IntegrateOptions options;
  options.record_states = true;
  auto out = integrate(*made, start, ctx, options, t1);
  if (!out) return "error: " + out.error().message();
  const std::vector<IntegratorState<T>>& states = *out->states;
  DiagnosticsConfig d;
  d.sensitivity = d.lyapunov = d.nonlinearity = true;
  if (q.count("stride")) d.sample_stride = std::stoull(q.at("stride"));
  const auto p = numbers(q.at("p0"));
  tavik::Matrix<6> p0{};
  for (std::size_t k = 0; k < 36; ++k) p0[k] = p.at(k);
  DiagnosticsPass pass;
  if constexpr (T::order == 1) {
    pass = first_order_diagnostics<6>(std::span<const IntegratorState<T>>(states), d, t0, "D", std::nullopt);
  } else {
    pass = second_order_diagnostics(std::span<const IntegratorState<T>>(states), d, t0, p0, "D", std::nullopt);
  }
  std::string answer = "states " + std::to_string(states.size());
  for (const IntegratorState<T>& s : states) {
    answer += " " + hex(s.t);
    for (std::size_t i = 0; i < 6; ++i) {
      const T& x = i < 3 ? s.position[i] : s.velocity[i - 3];
      for (std::size_t j = 0; j < 6; ++j) answer += " " + hex(x.gradient(j));
    }
    if constexpr (T::order == 2) {
      for (std::size_t i = 0; i < 6; ++i) {
        const T& x = i < 3 ? s.position[i] : s.velocity[i - 3];
        for (std::size_t a = 0; a < 6; ++a)
          for (std::size_t b = 0; b < 6; ++b) answer += " " + hex(x.hessian(a, b));
      }
    }
  }
  answer += " samples " + std::to_string(pass.samples.size());
  for (const DiagnosticSample& s : pass.samples)
    answer += " " + hex(s.epoch.mjd) + " " + opt(s.sensitivity) + " " + opt(s.nonlinearity) + " " + opt(s.lyapunov);
  return answer;
}

std::string diagnose(const Words& q) {
  const EphemerisData& data = data_of(q);
  auto built = build_dynamical_system(data, static_cast<std::uint8_t>(std::stoi(q.at("tier"))),
                                      static_cast<Frame>(std::stoi(q.at("frame"))));
  if (!built) return "error: " + built.error().message();
  const auto system = std::make_shared<const DynamicalSystem>(std::move(*built));
  if (q.at("jet") == "2") return diagnose_run<tavik::Jet2<6>>(q, system);
  return diagnose_run<tavik::Jet1<6>>(q, system);
}

// The numbers of one event record under the record's own field names (an
// absent optional: nan), for comparing every exported field.
struct NamedNumbers {
  std::string text;
  std::size_t n = 0;
  void add(const char* name, double x) {
    text += std::string(" ") + name + " " + hex(x);
    ++n;
  }
  void add(const char* name, const std::optional<double>& x) {
    text += std::string(" ") + name + " " + opt(x);
    ++n;
  }
  void add3(const char* name, const std::array<double, 3>& v) {
    for (std::size_t k = 0; k < 3; ++k) add((std::string(name) + "_" + "xyz"[k]).c_str(), v[k]);
  }
};

template <class R>
void record_numbers(const R& r, NamedNumbers& o) {
  if constexpr (requires { r.distance_au; }) o.add("distance_au", r.distance_au);
  if constexpr (requires { r.distance_km; }) o.add("distance_km", r.distance_km);
  if constexpr (requires { r.relative_speed; }) o.add("relative_speed", r.relative_speed);
  if constexpr (requires { r.relative_position; }) o.add3("relative_position", r.relative_position);
  if constexpr (requires { r.relative_velocity; }) o.add3("relative_velocity", r.relative_velocity);
  if constexpr (requires { r.geometry; }) {
    if (r.geometry) {
      o.add("latitude_deg", r.geometry->latitude_deg);
      o.add("longitude_deg", r.geometry->longitude_deg);
      o.add("altitude_km", r.geometry->altitude_km);
    }
  }
  if constexpr (requires { r.two_body_energy; }) o.add("two_body_energy", r.two_body_energy);
  if constexpr (requires { r.jacobi_constant; }) {
    o.add("jacobi_constant", r.jacobi_constant);
    o.add("jacobi_constant_sigma", r.jacobi_constant_sigma);
    o.add("jacobi_constant_l1", r.jacobi_constant_l1);
    o.add("jacobi_constant_l2", r.jacobi_constant_l2);
  }
  if constexpr (requires { r.n_periapses; }) o.add("n_periapses", static_cast<double>(r.n_periapses));
  if constexpr (requires { r.shadow_fraction; }) {
    o.add("shadow_fraction", r.shadow_fraction);
    o.add("illumination", r.illumination);
  }
  if constexpr (requires { r.kappa; }) {
    o.add("previous_kind", static_cast<double>(r.previous_kind));
    o.add("resolved_kind", static_cast<double>(r.resolved_kind));
    o.add("kappa", r.kappa);
    o.add("threshold_below", r.threshold_below);
    o.add("threshold_above", r.threshold_above);
  }
  if constexpr (std::is_same_v<R, event_records::PossibleImpact>) {
    const ImpactRecord& ip = r.record();
    o.add("miss_distance_au", ip.miss_distance_au);
    o.add("miss_distance_km", ip.miss_distance_km);
    o.add("relative_velocity_au_day", ip.relative_velocity_au_day);
    o.add("effective_radius_au", ip.effective_radius_au);
    o.add("effective_radius_km", ip.effective_radius_km);
    o.add("sigma_distance_au", ip.sigma_distance_au);
    o.add("ip_linear", ip.ip_linear);
    o.add("ip_second_order", ip.ip_second_order);
    o.add("nonlinearity", ip.nonlinearity);
    o.add("ip_agm", ip.ip_agm);
    o.add("ip_mc", ip.ip_mc);
  }
}

// " records <n> (<kind> <orbit id> <body NAIF id or -1> <t> <m> (<name> <value>)...)...", every event in
// order; " chains <n> (<chain or -1>)..." per input orbit; " mixtureseries <n> (<epochs or -1 when none>
// (<t> <components> (<weight> <6 mean> <36 covariance>)...)...)..." per kept mixture list.
std::string records_section(const PropagationResult& r) {
  std::string out = " records " + std::to_string(r.events.size());
  for (const EventRecord& e : r.events) {
    NamedNumbers numbers;
    std::string orbit_id;
    std::optional<Origin> body;
    std::visit(
        [&](const auto& rec) {
          record_numbers(rec, numbers);
          if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, event_records::PossibleImpact>) {
            orbit_id = rec.record().orbit_id;
            body = rec.record().body_origin;
          } else {
            orbit_id = rec.orbit_id;
            if constexpr (requires { rec.body_origin; }) body = rec.body_origin;
          }
        },
        e.value);
    out += " " + std::to_string(static_cast<int>(e.kind())) + " " + orbit_id + " " + body_id(body) + " " +
           hex(mjd_tdb(event_epoch(e))) + " " + std::to_string(numbers.n) + numbers.text;
  }
  out += " chains " + std::to_string(r.orbit_chains.size());
  for (const OrbitChainSlice& c : r.orbit_chains) out += " " + (c.chain ? std::to_string(*c.chain) : "-1");
  out += " mixtureseries " + std::to_string(r.mixtures.size());
  for (const auto& m : r.mixtures) {
    if (!m) {
      out += " -1";
      continue;
    }
    out += " " + std::to_string(m->epochs.size());
    for (std::size_t k = 0; k < m->epochs.size(); ++k) {
      const std::size_t n = k < m->components.size() ? m->components[k].size() : 0;
      out += " " + hex(m->epochs[k]) + " " + std::to_string(n);
      for (std::size_t c = 0; c < n; ++c) {
        const MixtureComponent& component = m->components[k][c];
        out += " " + hex(component.weight) + " " + join(component.mean.data(), 6) + " " +
               join(component.covariance.data(), 36);
      }
    }
  }
  return out;
}

std::string detail(const PropagationResult& r, const Words& q) {
  std::string out = " detail";
  // The batch series is cut into tables by orbit; rows are read through the
  // tables in order (every orbit of a jet run has its tables).
  std::vector<const SensitivityTables*> tables;
  for (const SensitivityTables& t : r.sensitivity) tables.push_back(&t);
  std::size_t row = 0, table = 0;
  for (std::size_t i = 0; i < r.states.size(); ++i) {
    const auto& c = r.states.covariances[i];
    out += c ? " 1 " + join(c->data(), 36) : std::string(" 0");
    // Row i of the tables (or zeros when none were built).
    if (table < tables.size() && row >= tables[table]->stms.size() && table + 1 < tables.size()) {
      ++table;
      row = 0;
    }
    const SensitivityTables* t = table < tables.size() ? tables[table] : nullptr;
    Stm stm{};
    std::optional<WideStm> wide;
    if (t != nullptr && row < t->stms.size()) {
      stm = t->stms[row];
      if (t->stms_wide[row]) wide = *t->stms_wide[row];
    }
    out += " " + join(stm.data(), 36);
    const std::size_t n = wide ? wide->n_columns : 0;
    out += " " + std::to_string(n);
    if (wide)
      for (std::size_t a = 0; a < 6; ++a) out += " " + join(wide->values.data() + 15 * a, 15);
    ++row;
  }
  const auto& diag = r.diagnostics.empty() ? std::nullopt : r.diagnostics[0];
  out += " diag " + std::to_string(diag ? diag->size() : 0);
  if (diag)
    for (const DiagnosticSample& s : *diag)
      out += " " + hex(s.epoch.mjd) + " " + opt(s.sensitivity) + " " + opt(s.lyapunov);
  std::string impacts;
  std::size_t n_impacts = 0;
  std::string captures;
  std::size_t n_captures = 0;
  std::string thresholds;
  std::size_t n_thresholds = 0;
  for (const EventRecord& e : r.events) {
    if (const auto* p = std::get_if<event_records::PossibleImpact>(&e.value)) {
      const ImpactRecord& ir = p->record();
      ++n_impacts;
      impacts += " " + std::to_string(ir.body_origin.naif_id()) + " " + hex(mjd_tdb(ir.epoch)) + " " +
                 hex(ir.ip_linear) + " " + hex(ir.sigma_distance_au) + " " + hex(ir.miss_distance_au) + " " +
                 hex(ir.effective_radius_au);
    } else if (const auto* cs = std::get_if<event_records::CaptureStart>(&e.value)) {
      ++n_captures;
      captures += " 13 " + hex(mjd_tdb(cs->epoch)) + " " + opt(cs->jacobi_constant_sigma);
    } else if (const auto* ce = std::get_if<event_records::CaptureEnd>(&e.value)) {
      ++n_captures;
      captures += " 14 " + hex(mjd_tdb(ce->epoch)) + " " + opt(ce->jacobi_constant_sigma);
    } else if (const auto* se = std::get_if<event_records::SensitivityExceeded>(&e.value)) {
      ++n_thresholds;
      thresholds += " 7 " + hex(se->epoch.mjd) + " " + hex(se->value);
    } else if (const auto* le = std::get_if<event_records::LyapunovExceeded>(&e.value)) {
      ++n_thresholds;
      thresholds += " 8 " + hex(le->epoch.mjd) + " " + hex(le->value);
    }
  }
  out += " impacts " + std::to_string(n_impacts) + impacts;
  out += " keyholes " + std::to_string(r.keyhole_records.size());
  for (const KeyholeRecord& k : r.keyhole_records)
    out += " " + hex(k.keyhole_ratio) + " " + std::to_string(k.keyhole_event ? 1 : 0);
  out += " captures " + std::to_string(n_captures) + captures;
  std::vector<double> sample_epochs;
  if (q.count("sample")) sample_epochs = numbers(q.at("sample"));
  out += " densecov " + std::to_string(sample_epochs.size());
  for (const double t : sample_epochs) {
    std::optional<CovarianceAndStm> c;
    if (r.dense && r.dense->dense_output)
      c = r.dense->dense_output->covariance_and_stm_at(t, Origin::SolarSystemBarycenter, Frame::EclipticJ2000);
    out += " " + hex(t) + (c ? " 1 " + join(c->covariance.data(), 36) : std::string(" 0"));
  }
  out += " threshold " + std::to_string(n_thresholds) + thresholds;
  const bool p0 = !tables.empty() && tables[0]->initial_covariance;
  out += p0 ? " p0 1 " + join(tables[0]->initial_covariance->data(), 36) : std::string(" p0 0");
  std::size_t n_tensors = 0;
  for (const SensitivityTables* t : tables) n_tensors += t->epochs.size();
  out += " tensors " + std::to_string(n_tensors);
  for (const SensitivityTables* tp : tables) {
    const SensitivityTables& t = *tp;
    for (std::size_t k = 0; k < t.epochs.size(); ++k) {
      const int mask = (t.stts[k] ? 1 : 0) | (t.stts_wide[k] ? 2 : 0) | (t.stts3[k] ? 4 : 0) | (t.stts3_wide[k] ? 8 : 0);
      out += " " + std::to_string(mask);
      if (t.stts[k]) out += " " + join(t.stts[k]->data(), t.stts[k]->size());
      if (t.stts_wide[k]) out += " " + join(t.stts_wide[k]->data(), t.stts_wide[k]->size());
      if (t.stts3[k]) out += " " + join(t.stts3[k]->data(), t.stts3[k]->size());
      if (t.stts3_wide[k]) out += " " + join(t.stts3_wide[k]->data(), t.stts3_wide[k]->size());
    }
  }
  std::string agm;
  std::size_t n_agm = 0;
  for (const EventRecord& e : r.events)
    if (const auto* p = std::get_if<event_records::PossibleImpact>(&e.value)) {
      const ImpactRecord& ir = p->record();
      ++n_agm;
      agm += " " + std::to_string(ir.body_origin.naif_id()) + " " + hex(mjd_tdb(ir.epoch)) + " " + opt(ir.ip_agm) +
             " " + opt(ir.ip_second_order) + " " + opt(ir.nonlinearity);
    }
  out += " agm " + std::to_string(n_agm) + agm;
  const std::size_t n_kinds = tables.empty() ? 0 : tables[0]->resolved.size();
  out += " kinds " + std::to_string(n_kinds);
  for (std::size_t k = 0; k < n_kinds; ++k) out += " " + std::to_string(static_cast<int>(tables[0]->resolved[k]));
  std::size_t n_mixtures = 0;
  for (const auto& m : r.mixtures)
    if (m) n_mixtures += m->epochs.size();
  out += " mixtures " + std::to_string(n_mixtures);
  out += " bifurcations " + std::to_string(r.bifurcation_records.size());
  for (const BifurcationRecord& b : r.bifurcation_records)
    out += " " + std::to_string(b.body_origin.naif_id()) + " " + hex(mjd_tdb(b.epoch)) + " " + b.bifurcation_label +
           " " + hex(b.hessian_determinant) + " " + hex(b.condition_ratio);
  std::string nonlinear;
  std::size_t n_nonlinear = 0;
  if (diag)
    for (const DiagnosticSample& s : *diag)
      if (s.nonlinearity) {
        ++n_nonlinear;
        nonlinear += " " + hex(s.epoch.mjd) + " " + hex(*s.nonlinearity);
      }
  out += " nonlinear " + std::to_string(n_nonlinear) + nonlinear;
  // The retained-covariance lookups of every grid epoch of orbit 0, as a
  // later caller makes them on the kept result.
  const UncertaintyHandle handle(r);
  out += " lookups " + std::to_string(handle.n_epochs(0));
  for (std::size_t k = 0; k < handle.n_epochs(0); ++k) {
    const auto at = handle.locate_epoch(0, k);
    if (!at) {
      out += " -1 -1";
      continue;
    }
    out += " " + std::to_string(static_cast<int>(at->kind));
    const auto c = UncertaintyHandle::covariance_at(*at);
    if (!c) {
      out += " " + std::to_string(c.error().value.index() + 1);
      continue;
    }
    out += " 0 " + std::to_string(c->origin.naif_id()) + " " + std::to_string(static_cast<int>(c->frame)) + " " +
           join(c->matrix.data(), 36);
  }
  return out;
}

std::string answer(const std::string& line) {
  std::string verb;
  const Words q = parse(line, verb);
  if (verb == "tables") return tables(q);
  if (verb == "encounter") return encounter(q);
  if (verb == "diagnose") return diagnose(q);
  if (verb == "geodetic") return geodetic(q);
  if (verb == "bodyfixed") return body_fixed(q);
  if (verb != "propagate") return "error: unknown request";
  const EphemerisData& data = data_of(q);

  PropagationConfig config;
  config.force_model = static_cast<ForceModelTier>(std::stoi(q.at("tier")));
  config.frame = static_cast<Frame>(std::stoi(q.at("frame")));
  if (q.count("threads")) config.num_threads = std::stoul(q.at("threads"));
  config.events.dense_output = q.count("dense") && q.at("dense") == "1";
  if (q.count("cadence")) config.events.dense_output_cadence_days = std::strtod(q.at("cadence").c_str(), nullptr);
  if (q.count("switching")) config.origin_switching.enabled = q.at("switching") == "1";
  if (q.count("maxdense")) config.max_dense_steps = std::stoull(q.at("maxdense"));
  if (q.count("exclude")) config.excluded_perturbers = origins_of(q.at("exclude"));
  if (q.count("filter"))
    config.events.body_filter = q.at("filter") == "none" ? std::vector<Origin>{} : origins_of(q.at("filter"));
  if (q.count("overlap")) config.ephemeris_overlap_check = q.at("overlap") == "1";
  if (q.count("eps")) config.epsilon = std::strtod(q.at("eps").c_str(), nullptr);
  config.compute_stm = q.count("stm") && q.at("stm") == "1";
  if (q.count("maxsteps")) config.max_steps = std::stoull(q.at("maxsteps"));
  config.events.possible_impacts = q.count("possible") && q.at("possible") == "1";
  config.diagnostics.keyholes = q.count("keyholes") && q.at("keyholes") == "1";
  if (q.count("diag")) {
    const auto d = numbers(q.at("diag"));
    config.diagnostics.sensitivity = d.at(0) != 0.0;
    config.diagnostics.lyapunov = d.at(1) != 0.0;
    config.diagnostics.sample_stride = static_cast<std::uint64_t>(d.at(2));
  }
  config.diagnostics.nonlinearity = q.count("nonlinearity") && q.at("nonlinearity") == "1";
  config.diagnostics.bifurcations = q.count("bifurcations") && q.at("bifurcations") == "1";
  if (q.count("thresholds")) {
    const auto t = numbers(q.at("thresholds"));
    if (!std::isnan(t.at(0))) config.diagnostics.sensitivity_threshold = t.at(0);
    if (!std::isnan(t.at(1))) config.diagnostics.lyapunov_threshold = t.at(1);
  }
  if (q.count("method")) {
    switch (std::stoi(q.at("method"))) {
      case 1: config.uncertainty_method = {UncertaintyMethod::SecondOrder{}}; break;
      case 2: {
        UncertaintyMethod::GaussianMixture gm;
        if (q.count("gm")) {
          const auto g = numbers(q.at("gm"));
          gm.gm_threshold = g.at(0);
          gm.gm_max_depth = static_cast<std::uint64_t>(g.at(1));
          gm.gm_components_per_split = static_cast<std::uint64_t>(g.at(2));
        }
        config.uncertainty_method = {gm};
        break;
      }
      case 3: {
        UncertaintyMethod::SigmaPoint sp;
        if (q.count("sigma")) {
          const auto m = numbers(q.at("sigma"));
          sp.n_sigma = m.at(0);
          sp.samples_per_plane = static_cast<std::uint64_t>(m.at(1));
        }
        config.uncertainty_method = {sp};
        break;
      }
      case 4: {
        UncertaintyMethod::MonteCarlo mc{100, 1};
        if (q.count("mc")) {
          const auto m = numbers(q.at("mc"));
          mc.n_samples = static_cast<std::uint64_t>(m.at(0));
          mc.seed = m.at(1) < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(m.at(1)));
        }
        config.uncertainty_method = {mc};
        break;
      }
      case 5: config.uncertainty_method = {UncertaintyMethod::ThirdOrder{}}; break;
      case 6: {
        UncertaintyMethod::Auto a;
        if (q.count("auto")) {
          const auto g = numbers(q.at("auto"));
          a.threshold_linear = g.at(0);
          a.threshold_mixture = g.at(1);
          a.ip_threshold_percent = g.at(2);
        }
        config.uncertainty_method = {a};
        break;
      }
      default: break;
    }
  }
  if (q.count("events")) {
    const auto e = numbers(q.at("events"));
    config.events.close_approaches = e.at(0) != 0.0;
    config.events.impacts = e.at(1) != 0.0;
    config.events.atmospheric = e.at(2) != 0.0;
    config.events.possible_impacts = e.at(3) != 0.0;
    config.events.shadow_events = e.at(4) != 0.0;
  }
  // The values the C propagation export fixes for every call.
  if (q.count("capi") && q.at("capi") == "1") {
    config.events.recenter_encounter_orbits = false;
    config.events.capture_radius_mode = 3;
    config.events.geometry_enabled = true;
    config.events.geometry_close_approaches = true;
    config.events.geometry_atmospheric_entries = true;
    config.events.geometry_impacts = true;
    config.events.geometry_possible_impacts = true;
    config.events.geometry_match_tolerance_days = 1e-10;
    config.ephemeris_overlap_check = true;
  }
  if (q.count("gbodies"))
    config.events.geometry_bodies = q.at("gbodies") == "none" ? std::vector<Origin>{} : origins_of(q.at("gbodies"));
  if (q.count("gmax")) config.events.geometry_max_distance_radii = std::strtod(q.at("gmax").c_str(), nullptr);
  if (q.count("stop")) {
    const auto s = numbers(q.at("stop"));
    StopCondition stop;
    stop.kind = static_cast<StopCondition::Kind>(static_cast<int>(s.at(0)));
    if (s.at(1) >= 0) stop.body = origin_of(s.at(1));
    config.stop_condition = stop;
  }

  Orbits orbits;
  const std::size_t n = std::stoul(q.at("orbits"));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = q.at("o" + std::to_string(i));
    const std::string id = text.substr(0, text.find(','));
    const auto v = numbers(text.substr(text.find(',') + 1));
    OrbitState s;
    s.origin = origin_of(v.at(0));
    s.representation = static_cast<Representation>(static_cast<int>(v.at(1)));
    s.epoch = Epoch{v.at(3), static_cast<TimeScale>(static_cast<int>(v.at(2)))};
    s.frame = config.frame;
    for (std::size_t k = 0; k < 6; ++k) s.elements[k] = v.at(4 + k);
    if (q.count("cov" + std::to_string(i))) {
      const auto c = numbers(q.at("cov" + std::to_string(i)));
      std::array<double, 36> cov{};
      for (std::size_t k = 0; k < 36; ++k) cov[k] = c.at(k);
      s.covariance = cov;
    }
    if (auto pushed = orbits.push(id, s); !pushed) return "error: " + pushed.error().message();
    if (q.count("ng" + std::to_string(i))) {
      const auto a = numbers(q.at("ng" + std::to_string(i)));
      NonGravModel model;
      model.a1 = a.at(0);
      model.a2 = a.at(1);
      model.a3 = a.at(2);
      if (q.count("ngcov" + std::to_string(i))) {
        const auto c = numbers(q.at("ngcov" + std::to_string(i)));
        std::array<double, 9> cov{};
        for (std::size_t k = 0; k < 9; ++k) cov[k] = c.at(k);
        model.covariance = cov;
      }
      orbits.non_grav()[i] = model;
    }
    if (q.count("thrust" + std::to_string(i))) {
      ThrustRecord record;
      std::stringstream arcs(q.at("thrust" + std::to_string(i)));
      std::string entry;
      while (std::getline(arcs, entry, ';')) {
        const auto a = numbers(entry);
        ThrustArc arc;
        arc.start = a.at(0);
        arc.end = a.at(1);
        arc.thrust = a.at(2);
        arc.mass = a.at(3);
        arc.sharpness = a.at(4);
        record.arcs.push_back(arc);
        ThrustCorrection c;
        c.delta_v = {a.at(5), a.at(6), a.at(7)};
        if (a.size() > 8) c.covariance = std::array<double, 9>{a[8], 0, 0, 0, a[8], 0, 0, 0, a[8]};
        record.corrections.push_back(c);
      }
      orbits.thrust()[i] = record;
    }
  }
  std::vector<Epoch> epochs;
  for (const double t : numbers(q.at("epochs"))) epochs.push_back(Epoch{t, TimeScale::TDB});

  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::array<double, 3>> closest;
  const auto run = [&]() -> std::expected<PropagationResult, PropagationError> {
    if (!q.count("closest")) return propagate(orbits, epochs, data, config);
    const Origin body = origin_of(std::stod(q.at("closest")));
    auto built = build_dynamical_system(data, static_cast<std::uint8_t>(config.force_model), config.frame);
    if (!built) return std::unexpected(std::move(built.error()));
    built->encounter_divisor = config.encounter_timescale_divisor;
    const auto system = std::make_shared<const DynamicalSystem>(std::move(*built));
    closest.assign(orbits.size(), {nan, nan, nan});
    double radius = nan;  // AU
    for (const EventBody& b : PropagationContextBase(system).event_bodies())
      if (b.body == body && b.has_radius) radius = b.radius;
    // Each task writes its own slot.
    auto task = [&](const BatchInputs& inputs, std::size_t i) {
      OrbitTaskResult r = propagate_orbit_task(inputs, i);
      if (!r) return r;
      for (const EventRecord& e : r->close_approaches) {
        const auto& p = std::get<event_records::Periapsis>(e.value);
        if (p.body_origin != body || !(std::isnan(closest[i][0]) || p.distance_au < closest[i][0])) continue;
        closest[i] = {p.distance_au, p.relative_speed, p.radius_km ? *p.radius_km / kKmPerAu : nan};
      }
      // A plain orbit's run ends at its impact, before its closest approach
      // below the surface: the impact point stands for it (a hit).
      for (const EventRecord& e : r->events) {
        const auto* hit = std::get_if<event_records::Impact>(&e.value);
        if (hit == nullptr || hit->body_origin != body) continue;
        if (!std::isnan(closest[i][0]) && closest[i][0] < radius) continue;
        const auto norm = [](const std::array<double, 3>& v) { return std::hypot(v[0], v[1], v[2]); };
        closest[i] = {norm(hit->relative_position), norm(hit->relative_velocity), radius};
      }
      return r;
    };
    return propagate_batch(orbits, epochs, system, config, OrbitTask(task));
  };
  auto result = run();
  if (!result) return "error: " + result.error().message();
  const PropagationResult& r = *result;
  std::string out = "rows " + std::to_string(r.states.size());
  for (std::size_t i = 0; i < r.states.size(); ++i) {
    const CartesianState<double>& s = r.states.coordinates[i];
    out += " " + r.states.orbit_ids[i] + " " + hex(s.epoch.mjd) + " " + join(s.position.data(), 3) + " " +
           join(s.velocity.data(), 3) + " " + std::to_string(s.origin.naif_id()) + " " +
           std::to_string(static_cast<int>(s.frame));
  }
  out += " events " + std::to_string(r.events.size());
  for (const EventRecord& e : r.events)
    out += " " + std::to_string(static_cast<int>(e.kind())) + " " + hex(mjd_tdb(event_epoch(e))) + " " +
           body_id(record_body(e));
  std::size_t n_ca = 0;
  std::string cas;
  for (const EventRecord& e : r.events)
    if (const auto* p = std::get_if<event_records::Periapsis>(&e.value)) {
      ++n_ca;
      cas += " " + std::to_string(p->body_origin.naif_id()) + " " + hex(p->epoch.mjd) + " " + hex(p->distance_au);
    }
  out += " cas " + std::to_string(n_ca) + cas;
  out += " stop ";
  out += r.stop_event ? std::to_string(static_cast<int>(r.stop_event->kind())) + " " +
                            hex(mjd_tdb(event_epoch(*r.stop_event)))
                      : std::string("none");
  out += " tables " + std::to_string(r.sensitivity.size()) + " diagnostics " + std::to_string(r.diagnostics.size());
  out += " dense " + std::to_string(r.dense ? r.dense->trajectory.segments.size() : 0);
  out += " samples";
  if (q.count("sample") && r.dense) {
    for (const double t : numbers(q.at("sample"))) {
      const auto s = barycentric_dense_state(dense_state_at(r.dense->trajectory, t), data.spk(), t);
      const double nan = std::numeric_limits<double>::quiet_NaN();
      const std::array<double, 3> none = {nan, nan, nan};
      out += " " + hex(t) + " " + join(s ? s->position.data() : none.data(), 3) + " " +
             join(s ? s->velocity.data() : none.data(), 3);
    }
  }
  if (q.count("detail") && q.at("detail") == "1") out += detail(r, q);
  if (q.count("mc")) {
    std::string mc;
    std::size_t n_mc = 0;
    for (const EventRecord& e : r.events)
      if (const auto* p = std::get_if<event_records::PossibleImpact>(&e.value)) {
        const ImpactRecord& ir = p->record();
        if (!ir.ip_mc) continue;
        ++n_mc;
        mc += " " + std::to_string(ir.body_origin.naif_id()) + " " + hex(mjd_tdb(ir.epoch)) + " " + hex(*ir.ip_mc) +
              " " + hex(ir.ip_mc_half_width_95.value_or(nan)) + " " + std::to_string(ir.mc_n_samples.value_or(0)) +
              " " + std::to_string(ir.mc_n_impacts.value_or(0)) + " " + hex(ir.mean_second_order_au.value_or(nan)) +
              " " + hex(ir.sigma_distance_au) + " " + hex(ir.miss_distance_au) + " " + hex(ir.effective_radius_au);
      }
    out += " mc " + std::to_string(n_mc) + mc;
  }
  if (q.count("closest")) {
    out += " closest " + std::to_string(closest.size());
    for (const auto& c : closest) out += " " + join(c.data(), 3);
  }
  if (q.count("covs")) {
    out += " covs " + std::to_string(r.states.size());
    for (const auto& c : r.states.covariances) out += c ? " 1 " + join(c->data(), 36) : std::string(" 0");
  }
  if (q.count("geometry") && q.at("geometry") == "1") out += geometry_section(r);
  if (q.count("records") && q.at("records") == "1") out += records_section(r);
  if (q.count("encounters") && q.at("encounters") == "1") {
    out += " encounters " + std::to_string(r.encounters.size());
    for (const EncounterOrbit& e : r.encounters) {
      out += " " + e.orbit_id + " " + std::to_string(e.origin.naif_id()) + " " + std::to_string(e.states.size());
      for (const CartesianState<double>& s : e.states.coordinates)
        out += " " + hex(s.epoch.mjd) + " " + join(s.position.data(), 3) + " " + join(s.velocity.data(), 3);
      const std::size_t k = e.tables ? e.tables->epochs.size() : 0;
      out += " " + std::to_string(k);
      for (std::size_t i = 0; i < k; ++i) out += " " + hex(e.tables->epochs[i]) + " " + join(e.tables->stms[i].data(), 36);
    }
  }
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      std::cout << answer(line) << '\n';
    } catch (const std::exception& e) {
      std::cout << "error: " << e.what() << '\n';
    }
    std::cout.flush();
  }
}
