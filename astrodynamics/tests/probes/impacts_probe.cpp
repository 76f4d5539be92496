// Runs of one orbit with the event detectors on real kernels and the full
// force model, for the impact-probability cross-checks. Numbers go both ways
// as hexadecimal floats; one request per line, one answer line each. Every
// request names spk=<path> tpc=<path> tier=<0..3> and the barycentric
// ecliptic state r=<x>,<y>,<z> v=<x>,<y>,<z> at mjd=<t0>, integrated to end=<t1>.
//   plain ...                 "<impact 0|1> <d> <v> <t_ca> <r 3> <v 3>" of the Earth close
//                             approach nearest to the first impact (or of the closest one); "none"
//                             when the run has no Earth close approach
//   state ...                 the final barycentric state (6 numbers)
//   jet1 ... [cov=<36 numbers>]
//                             "<d> <R> <gm> <v> <t_ca> <g 6> <ip_linear> <sigma>" of the
//                             closest Earth approach on Jet1<6> (ip_linear and sigma need cov)
//   phi ...                   "<t_ca> <r 3> <v 3> <Phi 36>" of the closest Earth approach on
//                             Jet1<6>, Phi from the jets of its nearer step boundary
//   jet2 ... [cov=<36 numbers>]
//                             "<d> <t_ca> <t_b> <g 6> <H 36> <dr/dx0 18> <d2r/dx0^2 3x21>" of the
//                             closest Earth approach on Jet2<6>, t_b and the partials at its
//                             nearer step boundary; with cov also "<ip_linear> <sigma>
//                             <ip_second_order> <nonlinearity> <mean> <sigma2> <skewness>"
//   partials ...              the final position's first partials (18, row by row) on Jet1<6>
//   split mean=<6> p=<36> dir=<6> n=<n>
//                             "<weights n> <means n x 6> <shared covariance 36>" of the Gaussian split,
//                             "none" when it refuses
//   stats g=<6> h=<36> p=<36> d=<d>
//                             "<mean> <sigma2> <skewness>"
//   agm ... cov=<36> method=<mixture|auto|second|third> threshold=<t> depth=<D> n=<n>
//       [switching=0|1] [max_steps=<K>] [filter=<NAIF ids, or "none" for an empty list>]
//       [resume=<t2>] [skip=1] [order=3] [outputs=<calls of the orbit's own run>]
//       [vars=9 with ng=...: the orbit's run on Jet2<9>, cov then 81 numbers]
//                             the orbit's own run on Jet2<6> (Jet3<6> with order=3) to end, then
//                             the mixture step: per impact record "<body> <d> <ip_linear> <ip2|none>
//                             <nonlinearity|none> <ip_agm|none> <n|none> <status code|none>" separated by " ; ",
//                             then "| <records> <mixtures> <components of the first> <re-propagations>
//                             <context unchanged 0|1> <origin after the run or none>"; with resume the
//                             orbit's run goes on to t2 afterwards and its final state (6) follows
//                             "|"; skip=1 leaves the step out; show=1 adds (before the resumed state)
//                             "| <origin NAIF id> <frame> <weight> <state 6> <covariance 36>..." of
//                             the first mixture's components and "| <K 36>", the split form of the first record
//   tensors ...               the final state's stt2 (216) and stt3 (1296) on Jet3<6>
//   stt2 ...                  the final state's second partials (216) on Jet2<6>
//   jet9 ... ng=<A1>,<A2>,<A3>  "<t_b> <dr/dp 27>" of the closest Earth approach on Jet1<9>, the
//                             partials in the state and A1..A3 at its nearer step boundary
// Optional: eps=<epsilon> (default 1e-12 for plain runs, as the jets use); ng=<A1>,<A2>,<A3>
// gives every run the non-gravitational acceleration of the g(r) = r^-2 model (AU/day^2),
// whose coefficients are jet variables 6 to 8 of nine-variable jets.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vornalis/events/impacts/agm.hpp"
#include "vornalis/events/impacts/component.hpp"
#include "vornalis/events/impacts/third_order.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/events/impacts/linear.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/propagation_context.hpp"

#include "probe_text.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::probe;

std::shared_ptr<const DynamicalSystem> system_of(const Words& q) {
  static std::map<std::string, std::unique_ptr<EphemerisData>> loaded;
  static std::map<std::string, std::shared_ptr<const DynamicalSystem>> built;
  const std::string data_key = q.at("spk") + "|" + q.at("tpc");
  auto& data = loaded[data_key];
  if (!data) data = probe::load_ephemeris(q.at("spk"), q.at("tpc"));
  const std::string key = data_key + "|" + q.at("tier");
  auto& system = built[key];
  if (!system) {
    auto s = build_dynamical_system(*data, static_cast<std::uint8_t>(std::stoi(q.at("tier"))), Frame::EclipticJ2000);
    if (!s) throw std::runtime_error(s.error().message());
    system = std::make_shared<const DynamicalSystem>(std::move(*s));
  }
  return system;
}

template <class T>
T seeded(double value, std::size_t k) {
  if constexpr (std::is_same_v<T, double>) {
    (void)k;
    return value;
  } else {
    return T::variable(value, k);
  }
}

template <class T>
void set_non_grav(const Words& q, PropagationContextBase& ctx) {
  if (!q.count("ng")) return;
  const auto a = numbers(q.at("ng"));
  NonGravModel model;
  model.kind = NonGravModel::Kind::GModel;  // g(r) = (r / 1 AU)^-2
  model.a1 = a.at(0);
  model.a2 = a.at(1);
  model.a3 = a.at(2);
  ctx.settings.non_grav = model;
  if constexpr (!std::is_same_v<T, double>) {
    if (T::n_vars == 9) ctx.settings.non_grav_variables = std::array<std::size_t, 3>{6, 7, 8};
  }
}

template <class T>
std::expected<IntegrationOutput<T>, std::string> run(const Words& q) {
  PropagationContext<T> ctx(system_of(q));
  set_non_grav<T>(q, ctx);
  const double t0 = std::strtod(q.at("mjd").c_str(), nullptr);
  const double t1 = std::strtod(q.at("end").c_str(), nullptr);
  const auto r = numbers(q.at("r"));
  const auto v = numbers(q.at("v"));
  IntegratorState<T> start;
  start.t = t0;
  for (std::size_t k = 0; k < 3; ++k) {
    start.position[k] = seeded<T>(r.at(k), k);
    start.velocity[k] = seeded<T>(v.at(k), k + 3);
  }
  auto a = ctx.acceleration(start.position, start.velocity, t0);
  if (!a) return std::unexpected(a.error().message());
  start.acceleration = *a;
  IntegratorConfig config;
  config.epsilon = q.count("eps") ? std::strtod(q.at("eps").c_str(), nullptr) : 1e-12;
  config.max_steps = 10000000;
  auto made = Integrator<T>::create(config, start.position, start.velocity);
  if (!made) return std::unexpected(made.error().message());
  Integrator<T> integrator = std::move(*made);
  integrator.set_labels("probe", std::nullopt);
  init_events(integrator, ctx, EventConfig{});
  auto out = integrate(integrator, start, ctx, IntegrateOptions{}, t1);
  if (!out) return std::unexpected(out.error().message());
  return std::move(*out);
}

template <class T>
const typed_events::CloseApproach<T>* closest_earth_approach(const IntegrationOutput<T>& out, double near_t) {
  const typed_events::CloseApproach<T>* best = nullptr;
  for (const auto& e : out.close_approaches) {
    const auto* ca = std::get_if<typed_events::CloseApproach<T>>(&e.value);
    if (ca == nullptr || ca->body_origin != Origin::Earth) continue;
    const bool better = best == nullptr ||
                        (std::isnan(near_t) ? ca->distance < best->distance
                                            : std::fabs(ca->t - near_t) < std::fabs(best->t - near_t));
    if (better) best = ca;
  }
  return best;
}

std::string plain(const Words& q) {
  auto out = run<double>(q);
  if (!out) return "error: " + out.error();
  double t_impact = NAN;
  for (const auto& e : out->events)
    if (const auto* hit = std::get_if<typed_events::Impact>(&e.value); hit && hit->body_origin == Origin::Earth) {
      t_impact = hit->t;
      break;
    }
  const auto* ca = closest_earth_approach(*out, t_impact);
  if (ca == nullptr) return "none";
  std::string s = std::string(std::isnan(t_impact) ? "0" : "1") + " " + hex(ca->distance) + " " +
                  hex(ca->relative_speed) + " " + hex(ca->t);
  for (const double x : ca->relative_position) s += " " + hex(x);
  for (const double x : ca->relative_velocity) s += " " + hex(x);
  return s;
}

std::string state(const Words& q) {
  auto out = run<double>(q);
  if (!out) return "error: " + out.error();
  const auto& f = out->final_state;
  std::string s;
  for (const double x : f.position) s += (s.empty() ? "" : " ") + hex(x);
  for (const double x : f.velocity) s += " " + hex(x);
  return s;
}

std::string jet1(const Words& q) {
  using J = tavik::Jet1<6>;
  auto out = run<J>(q);
  if (!out) return "error: " + out.error();
  const auto* ca = closest_earth_approach(*out, NAN);
  if (ca == nullptr) return "none";
  std::string s = hex(ca->distance) + " " + hex(ca->radius.value_or(NAN)) + " " + hex(ca->gm) + " " +
                  hex(ca->relative_speed) + " " + hex(ca->t);
  for (const double g : miss_distance_gradient(*ca)) s += " " + hex(g);
  if (q.count("cov")) {
    const auto c = numbers(q.at("cov"));
    std::array<double, 36> p{};
    std::copy_n(c.begin(), 36, p.begin());
    const auto rec = compute_ip_jet1<6>(*ca, std::span<const double, 36>(p), "probe", std::nullopt);
    if (rec) s += " " + hex(rec->ip_linear) + " " + hex(rec->sigma_distance_au);
  }
  return s;
}

std::string jet9(const Words& q) {
  using J = tavik::Jet1<9>;
  auto out = run<J>(q);
  if (!out) return "error: " + out.error();
  const auto* ca = closest_earth_approach(*out, NAN);
  if (ca == nullptr) return "none";
  std::string s = hex(ca->nearer_state.t);
  for (const J& x : ca->nearer_state.position)
    for (std::size_t j = 0; j < 9; ++j) s += " " + hex(x.gradient(j));
  return s;
}

std::string phi(const Words& q) {
  using J = tavik::Jet1<6>;
  auto out = run<J>(q);
  if (!out) return "error: " + out.error();
  const auto* ca = closest_earth_approach(*out, NAN);
  if (ca == nullptr) return "none";
  std::string s = hex(ca->t);
  for (const double x : ca->relative_position) s += " " + hex(x);
  for (const double x : ca->relative_velocity) s += " " + hex(x);
  for (std::size_t i = 0; i < 6; ++i) {
    const J& x = i < 3 ? ca->nearer_state.position[i] : ca->nearer_state.velocity[i - 3];
    for (std::size_t j = 0; j < 6; ++j) s += " " + hex(x.gradient(j));
  }
  return s;
}

template <std::size_t K>
std::array<double, K> fixed(const std::string& text) {
  const auto v = numbers(text);
  if (v.size() != K) throw std::runtime_error("wrong number count");
  std::array<double, K> a{};
  std::copy_n(v.begin(), K, a.begin());
  return a;
}

std::string jet2(const Words& q) {
  using J = tavik::Jet2<6>;
  auto out = run<J>(q);
  if (!out) return "error: " + out.error();
  const auto* ca = closest_earth_approach(*out, NAN);
  if (ca == nullptr) return "none";
  std::string s = hex(ca->distance) + " " + hex(ca->t) + " " + hex(ca->nearer_state.t);
  const auto g_all = miss_distance_gradient(*ca);
  std::array<double, 6> g{};
  std::copy_n(g_all.begin(), 6, g.begin());
  for (const double x : g) s += " " + hex(x);
  std::array<double, 36> unit{};
  for (std::size_t i = 0; i < 6; ++i) unit[i * 7] = 1.0;
  for (const double x : close_approach_miss_hessian(*ca, std::span<const double, 36>(unit))) s += " " + hex(x);
  for (const J& x : ca->nearer_state.position)
    for (std::size_t j = 0; j < 6; ++j) s += " " + hex(x.gradient(j));
  for (const J& x : ca->nearer_state.position)
    for (std::size_t j = 0; j < 21; ++j) s += " " + hex(x.hessian_data()[j]);
  if (q.count("cov")) {
    const auto p = fixed<36>(q.at("cov"));
    const auto rec = component_impact_probability<2, 6>(*ca, std::span<const double, 36>(p), "probe", std::nullopt);
    if (rec && rec->ip_second_order)
      for (const double x : {rec->ip_linear, rec->sigma_distance_au, *rec->ip_second_order, *rec->nonlinearity,
                             *rec->mean_second_order_au, *rec->sigma_second_order_au, *rec->skewness_second_order})
        s += " " + hex(x);
  }
  return s;
}

std::string partials(const Words& q) {
  auto out = run<tavik::Jet1<6>>(q);
  if (!out) return "error: " + out.error();
  std::string s;
  for (const auto& x : out->final_state.position)
    for (std::size_t j = 0; j < 6; ++j) s += (s.empty() ? "" : " ") + hex(x.gradient(j));
  return s;
}

std::string stats(const Words& q) {
  const auto r = second_order_miss_statistics(fixed<6>(q.at("g")), fixed<36>(q.at("h")), fixed<36>(q.at("p")),
                                              std::strtod(q.at("d").c_str(), nullptr));
  return hex(r.mean_second_order_au) + " " + hex(r.sigma_second_order_au) + " " + hex(r.skewness_second_order);
}

std::string split(const Words& q) {
  const auto s = split_gaussian(fixed<6>(q.at("mean")), fixed<36>(q.at("p")), fixed<6>(q.at("dir")),
                                std::stoull(q.at("n")));
  if (!s) return "none";
  std::string out;
  for (std::size_t i = 0; i < s->n; ++i) out += (i == 0 ? "" : " ") + hex(s->component_weight(i));
  for (std::size_t i = 0; i < s->n; ++i)
    for (const double x : s->component_mean(i)) out += " " + hex(x);
  for (const double x : s->covariance) out += " " + hex(x);
  return out;
}

std::string opt(const std::optional<double>& x) { return x ? hex(*x) : "none"; }

template <class J>
std::string agm_run(const Words& q) {
  PropagationConfig config;
  config.epsilon = q.count("eps") ? std::strtod(q.at("eps").c_str(), nullptr) : 1e-12;
  config.max_steps = q.count("max_steps") ? std::stoull(q.at("max_steps")) : 10000000;
  config.origin_switching.enabled = q.count("switching") && q.at("switching") == "1";
  const double threshold = std::strtod(q.at("threshold").c_str(), nullptr);
  const std::uint64_t depth = std::stoull(q.at("depth"));
  const std::uint64_t n = std::stoull(q.at("n"));
  const std::string method = q.at("method");
  if (method == "mixture") config.uncertainty_method.value = UncertaintyMethod::GaussianMixture{threshold, depth, n};
  if (method == "auto") {
    UncertaintyMethod::Auto a;
    a.threshold_mixture = threshold;
    a.gm_max_depth = depth;
    a.gm_components_per_split = n;
    config.uncertainty_method.value = a;
  }
  if (method == "second") config.uncertainty_method.value = UncertaintyMethod::SecondOrder{};
  if (method == "third") config.uncertainty_method.value = UncertaintyMethod::ThirdOrder{};
  std::optional<std::vector<Origin>> filter;
  if (q.count("filter")) {
    filter.emplace();
    if (q.at("filter") != "none")
      for (const double id : numbers(q.at("filter"))) filter->push_back(origin_of(id));
  }
  config.events.body_filter = filter;

  PropagationContext<J> ctx(system_of(q));
  set_non_grav<J>(q, ctx);
  const double t0 = std::strtod(q.at("mjd").c_str(), nullptr);
  const auto r = numbers(q.at("r"));
  const auto v = numbers(q.at("v"));
  CartesianState<double> s0;
  s0.epoch = Epoch{t0, TimeScale::TDB};
  s0.frame = Frame::EclipticJ2000;
  CartesianState<J> seed;
  seed.epoch = s0.epoch;
  seed.frame = s0.frame;
  for (std::size_t k = 0; k < 3; ++k) {
    s0.position[k] = r.at(k);
    s0.velocity[k] = v.at(k);
    seed.position[k] = J::variable(r.at(k), k);
    seed.velocity[k] = J::variable(v.at(k), k + 3);
  }
  const auto initial = initial_acceleration(seed, ctx);
  if (!initial) return "error: " + initial.error().message();
  const IntegratorState<J> start = *initial;
  auto made = Integrator<J>::create(integrator_config(config), seed.position, seed.velocity);
  if (!made) return "error: " + made.error().message();
  Integrator<J> integrator = std::move(*made);
  integrator.set_labels("probe", std::nullopt);
  init_events(integrator, ctx, event_config(config));
  init_events(integrator, ctx, event_config(config));
  // The orbit's own run in `outputs` calls of equal length, as between output epochs.
  const double t_end = std::strtod(q.at("end").c_str(), nullptr);
  const int calls = q.count("outputs") ? std::stoi(q.at("outputs")) : 1;
  auto out = integrate(integrator, start, ctx, IntegrateOptions{}, t0 + (t_end - t0) / calls);
  if (!out) return "error: " + out.error().message();
  for (int c = 2; c <= calls; ++c) {
    auto next = integrate(integrator, out->final_state, ctx, IntegrateOptions{}, t0 + (t_end - t0) * c / calls);
    if (!next) return "error: " + next.error().message();
    for (auto& e : next->close_approaches) out->close_approaches.push_back(std::move(e));
    out->final_state = next->final_state;
  }

  constexpr int n_vars = J::n_vars;
  const auto cov = fixed<std::size_t(n_vars) * n_vars>(q.at("cov"));
  const PropagationSettings before = clone_propagation_settings(ctx);
  const std::optional<Origin> origin_before = ctx.origin();
  MixtureOutput mix;
  MixtureCounters counters;
  std::string answer;
  if (!(q.count("skip") && q.at("skip") == "1")) {
    constexpr int order = J::order;
    agm_impact_probability_step<order, n_vars>(out->close_approaches, filter, "probe", std::nullopt,
                                               std::span<const double, std::size_t(n_vars) * n_vars>(cov), s0, ctx,
                                               config, order == 2, mix, &counters);
    for (const ImpactRecord& rec : mix.impacts) {
      answer += (answer.empty() ? "" : " ; ") + std::to_string(rec.body_origin.naif_id()) + " " +
                hex(rec.miss_distance_au) + " " + hex(rec.ip_linear) + " " + opt(rec.ip_second_order) + " " +
                opt(rec.nonlinearity) + " " + opt(rec.ip_agm) + " " +
                (rec.agm_n_components ? std::to_string(*rec.agm_n_components) : std::string("none")) + " " +
                (rec.agm_status ? std::to_string(static_cast<int>(*rec.agm_status)) : std::string("none"));
    }
  }
  const bool unchanged = clone_propagation_settings(ctx) == before && ctx.origin() == origin_before;
  answer += " | " + std::to_string(mix.impacts.size()) + " " + std::to_string(mix.mixtures.size()) + " " +
            std::to_string(mix.mixtures.empty() ? 0 : mix.mixtures[0].components.size()) + " " +
            std::to_string(counters.repropagations) + " " + (unchanged ? "1" : "0") + " " +
            (origin_before ? std::to_string(origin_before->naif_id()) : std::string("none"));
  if (q.count("show") && q.at("show") == "1") {
    // The first mixture's recorded components, and the split form of the
    // first impact record's close approach (the split direction's input).
    answer += " |";
    if (!mix.mixtures.empty())
      for (const EncounterComponent& c : mix.mixtures[0].components) {
        answer += " " + std::to_string(c.origin.naif_id()) + " " + std::to_string(static_cast<int>(c.frame)) + " " +
                  hex(c.weight);
        for (const double x : c.mean) answer += " " + hex(x);
        for (const double x : c.covariance) answer += " " + hex(x);
      }
    answer += " |";
    for (const auto& e : mix.impacts.empty() ? decltype(out->close_approaches){} : out->close_approaches) {
      const auto* ca = std::get_if<typed_events::CloseApproach<J>>(&e.value);
      if (ca == nullptr || ca->body_origin != mix.impacts[0].body_origin) continue;
      SecondOrderPicture picture;
      component_impact_probability<J::order, n_vars>(*ca, std::span<const double, std::size_t(n_vars) * n_vars>(cov),
                                                     "probe", std::nullopt, &picture);
      for (const double x : picture.split_form) answer += " " + hex(x);
      break;
    }
  }
  if (q.count("resume")) {
    auto more = integrate(integrator, out->final_state, ctx, IntegrateOptions{},
                          std::strtod(q.at("resume").c_str(), nullptr));
    if (!more) return "error: " + more.error().message();
    answer += " |";
    for (const auto& x : more->final_state.position) answer += " " + hex(x.value());
    for (const auto& x : more->final_state.velocity) answer += " " + hex(x.value());
  }
  return answer;
}

std::string tensors(const Words& q) {
  auto out = run<tavik::Jet3<6>>(q);
  if (!out) return "error: " + out.error();
  CartesianState<tavik::Jet3<6>> state;
  state.epoch = Epoch{out->final_state.t, TimeScale::TDB};
  state.position = out->final_state.position;
  state.velocity = out->final_state.velocity;
  const auto t = extract_third_order_tensors(state, Matrix6{});
  std::string s;
  for (const double x : t.stt2) s += (s.empty() ? "" : " ") + hex(x);
  for (const double x : t.stt3) s += " " + hex(x);
  return s;
}

std::string stt2(const Words& q) {
  auto out = run<tavik::Jet2<6>>(q);
  if (!out) return "error: " + out.error();
  std::string s;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& x = i < 3 ? out->final_state.position[i] : out->final_state.velocity[i - 3];
    for (std::size_t j = 0; j < 6; ++j)
      for (std::size_t k = 0; k < 6; ++k) s += (s.empty() ? "" : " ") + hex(x.hessian(j, k));
  }
  return s;
}

std::string answer(const std::string& line) {
  std::string verb;
  const Words q = parse(line, verb);
  if (verb == "plain") return plain(q);
  if (verb == "state") return state(q);
  if (verb == "jet1") return jet1(q);
  if (verb == "jet2") return jet2(q);
  if (verb == "phi") return phi(q);
  if (verb == "jet9") return jet9(q);
  if (verb == "stats") return stats(q);
  if (verb == "split") return split(q);
  if (verb == "partials") return partials(q);
  if (verb == "agm") {
    if (q.count("order") && q.at("order") == "3") return agm_run<tavik::Jet3<6>>(q);
    if (q.count("vars") && q.at("vars") == "9") return agm_run<tavik::Jet2<9>>(q);
    return agm_run<tavik::Jet2<6>>(q);
  }
  if (verb == "tensors") return tensors(q);
  if (verb == "stt2") return stt2(q);
  return "error: unknown request";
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
