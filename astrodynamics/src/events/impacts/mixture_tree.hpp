// What the automatic method's pieces share over one record's mixture: the
// tree's scope and nodes, the component runs they keep, and how a refined
// answer is judged.
#pragma once

#include <array>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/events/impacts/component.hpp"
#include "vornalis/events/impacts/mixture_settings.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/integrator_error.hpp"
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis::mixture_detail {

using J2 = tavik::Jet2<6>;

// The settings and origin of the working context, put back after every run.
struct ContextSnapshot {
  PropagationSettings settings;
  std::optional<Origin> origin;
};

ContextSnapshot take_snapshot(const PropagationContextBase& context);
void put_back(PropagationContextBase& context, ContextSnapshot snapshot);

// The point of a picture at the deviation d from its mean, and its Jacobian
// there.
std::array<double, 2> point_at(const QuadraticPoint& q, const Vector6& d) noexcept;
std::array<Vector6, 2> jacobian_at(const QuadraticPoint& q, const Vector6& d) noexcept;

// What one record's mixture shares down its tree: the orbit's start (its
// origin, frame and TDB epoch), the working context and the configuration,
// the split settings and the budget of the orbit's component runs.
// A component run's start, its span and its pass by the parent's body (none
// where it met none), kept so that a deeper refinement of the same record
// reads the runs the shallower one made instead of making them again.
struct ComponentPass {
  Vector6 start{};
  double t_end = 0.0;
  double te = 0.0;
  std::optional<typed_events::CloseApproach<J2>> approach;
};

struct MixtureScope {
  const CartesianState<double>& s0;
  double t0 = 0.0;
  PropagationContext<J2>& context;
  const PropagationConfig& config;
  MixtureParameters params;
  MixtureCounters& counters;
  std::vector<ComponentPass> passes{};
};

// One Gaussian of the tree: its record and second-order picture, its mean
// at the initial epoch and its covariance, the deviation from its mean at
// which its picture's jets were taken, its depth, and (the root only) where
// the first split's components are recorded.
struct MixtureNode {
  const ImpactRecord& record;
  const SecondOrderPicture& picture;
  Vector6 mean{};
  const Matrix6& covariance;
  Vector6 hits{};
  std::size_t depth = 0;
  std::vector<MixtureComponent>* components = nullptr;
};

// The span a node's component runs re-propagate: from the initial epoch to
// a day past the node's encounter (te), in `days`.
struct NodeSpan {
  double te = 0.0;
  double t_end = 0.0;
  double days = 0.0;
};

NodeSpan node_span(const MixtureScope& scope, const ImpactRecord& record);

// The pass by the parent's body, nearest its encounter, of the component run
// from `start` over the node's span: the scope's own where it made that run
// already, else one run (its span spent from the budget; null where the
// budget cannot pay it). The context is put back right after the run (the
// run may have moved the integration origin), so that every later run, the
// deeper components' included, starts from it.
std::expected<const ComponentPass*, IntegratorError> component_pass(MixtureScope& scope, const ImpactRecord& parent,
                                                                    const Vector6& start, const NodeSpan& span);

// A record's refined answer, with how much its last refinement moved it
// (NaN where the method keeps no such measure).
struct RefinedAnswer {
  MixtureProbability answer;
  double change = std::numeric_limits<double>::quiet_NaN();
  // Whether the budget ended while the error still exceeded kReadableError
  // of the answer (the record's status then says so).
  bool budget_ended = false;
};

bool accepted(double change, double refined, double previous) noexcept;

// The candidate of `candidates` that the draws agree with (within three of
// their standard errors plus kAcceptedChange), in order, with its error.
std::optional<RefinedAnswer> agreeing(const HitFraction& draws,
                                      std::initializer_list<MixtureProbability> candidates) noexcept;

// Whether a node is read through each state's own conics at the start, and
// its answer then (no runs); the refinement across its conditioning
// residual that the automatic method makes of such a record, its mean and
// covariance given in `axes` (those the runs integrate in).
bool reads_start_conics(const MixtureNode& node) noexcept;
MixtureProbability start_conic_answer(const MixtureNode& node, double threshold) noexcept;
RefinedAnswer refine_across_the_residual(const MixtureNode& root, Frame axes, double second) noexcept;

// The factor the engine's draws colour whitened deviations u with: the
// Cholesky factor L of the root's covariance turned into ICRF axes, and the
// axes the runs integrate in (draw_axes.hpp), so that one u is one state in
// either frame: x = mean + R L u. None where the covariance has no Cholesky
// factor.
struct DrawFactor {
  Matrix6 l{};
  Frame axes = Frame::ICRF;
};
std::optional<DrawFactor> draw_factor(const Matrix6& covariance, Frame axes) noexcept;

// The record's picture taken where the engine's own runs put its hits: each
// of at most `steps` steps runs from the hits its last picture gives and
// takes the picture of that run, taken there, for the next (a picture taken
// at the mean misplaces them by several disc radii where the map bends by
// hundreds of the line's widths). `hits` and `seed` (where `picture` was
// taken) are deviations from the mean; l is the draws' factor of the
// root's covariance. The runs are the scope's, kept for later reads.
struct PictureAtHits {
  SecondOrderPicture picture;
  Vector6 hits{};
  Vector6 seed{};
  double te = 0.0;  // the epoch of the pass `picture` was taken at (MJD TDB)
};

std::expected<PictureAtHits, IntegratorError> picture_at_hits(MixtureScope& scope, const MixtureNode& root,
                                                              const DrawFactor& l, const NodeSpan& span, int steps);

// Draws of the engine's own runs about a record's hits: an importance-sampled
// Monte Carlo of its Gaussian N(mean, P) whose every draw is a plain run of
// the whole span, hit where it passes within the body's radius (or crosses
// its surface), drawn about where the record's picture, taken again at the
// engine's hits, puts them. Their share, its standard error, the draws and
// hits, and whether their standard error came down to a twelfth of the
// share, read from enough hits to tell (only such draws decide). None where
// the Gaussian or its picture has no spread to draw in.
struct EngineDraws {
  double p = 0.0;
  double standard_error = 0.0;
  std::uint64_t n = 0;
  std::uint64_t hits = 0;
  bool decisive = false;
};

std::expected<std::optional<EngineDraws>, IntegratorError> engine_draws(MixtureScope& scope, const MixtureNode& root);

// A mixture's refined answer where decisive draws agree with it (within
// three of their standard errors plus kAcceptedChange), its error the
// larger of the distance and their 95 % half-width; none otherwise.
std::optional<RefinedAnswer> confirmed_by_engine_draws(const std::optional<EngineDraws>& drawn,
                                                      const RefinedAnswer& refined) noexcept;

// A mixture's refined answer judged by the engine's draws (kept as it is
// where none could be made): where the draws have hit, the candidate they
// agree with or else their own share; where they never hit, the refined
// answer with an error that reaches down to zero.
RefinedAnswer judged_by_engine_draws(const std::optional<EngineDraws>& drawn, double second,
                                     const RefinedAnswer& refined) noexcept;

}  // namespace vornalis::mixture_detail
