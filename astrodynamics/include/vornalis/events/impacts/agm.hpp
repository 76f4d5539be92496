// The adaptive Gaussian-mixture impact probability: where the second-order
// statistics of an encounter's miss distance show the linear picture to be
// poor, the initial Gaussian is split along the direction in which the miss
// distance is most nonlinear, every component is propagated again on
// second-order jets from the initial epoch to one day past the encounter, its
// own impact record is made, components still nonlinear are split again,
// and the leaf probabilities are summed by weight. Also the step that turns
// the close approaches of a second- or third-order run into close-approach
// records and impact records with this refinement.
//
// NOTE: the components run on a working copy of the orbit's context, one per
// step; the copy's settings and origin are saved once and put back before
// every component run, with the origin set to that of the initial state (the
// orbit's own run may have left its context about another body) and the
// non-gravitational and thrust-correction jet variables cleared (components
// integrate six-variable jets). The orbit's context is never touched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/events/impacts/component.hpp"
#include "vornalis/events/impacts/mixture_settings.hpp"
#include "vornalis/events/impact_record.hpp"
#include "vornalis/events/typed_event.hpp"
#include "vornalis/integrators/integrator_error.hpp"
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

// One component of the first split mapped to its own close approach, and the
// mixture recorded for one impact record (the propagation result's types).
using EncounterComponent = MixtureComponent;
using EncounterMixture = MixtureEntry;

// The mixture settings of a method (mixture_settings.hpp); none for every
// other method.
std::optional<MixtureParameters> mixture_parameters(const UncertaintyMethod& method) noexcept;

// The gates on a record's nonlinearity. The step runs the mixture when the
// nonlinearity exceeds the threshold, or, for a record without one, when the
// threshold is negative; a NaN never opens it. The recursion refuses a parent
// whose nonlinearity (0 when absent) is not above the threshold, but lets a
// NaN pass; its components are split again only above the threshold (a NaN
// does not pass).
bool step_gate_open(const ImpactRecord& record, double threshold) noexcept;
bool recursion_entry_open(const ImpactRecord& parent, double threshold) noexcept;
bool component_gate_open(const ImpactRecord& component, double threshold) noexcept;

// n components that keep the parent's mean and covariance, and its density
// along the split: the scalar y = w^T x (w = v normalised, variance
// sigma^2 = w^T P w) is split into components of one standard deviation
// s sigma on an evenly spaced grid of means, s sigma apart, whose weights are
// Gaussian in the offset: component i (offset o_i = i - (n - 1)/2) has weight
// exp(-(o_i z)^2 / 2) / sum, z = 3 / sqrt(n), and s^2 = 1 / (1 + V), V the
// weighted mean of o_i^2, so that within and between components the variance
// of y adds up to sigma^2. The state follows y by its regression on it: the
// means lie along P w and the shared covariance is
// P - (1 - s^2) (P w)(P w)^T / sigma^2, positive semidefinite with P. When w
// is an eigenvector of P this is the split along w itself. For n = 1 the
// component is the parent.
//
// NOTE: a mixture's probability of a region is its density there, so the
// split must keep the density, not only the first two moments. Equal
// weights at means one sigma apart (n = 3) put 16 % less density than the
// parent's at its centre, and every split of a component repeats the
// deficit: the mixture's answer stops about 15 % low at any depth. Spaced
// one component width apart, the components' sum has no ripple (its
// relative size is exp(-2 pi^2) about 3e-9), and the Gaussian weights make
// that sum the parent's density to within about 1 % over +-2 sigma after
// three levels of splits into 3, 0.2 % for 6 and more. Each split leaves the
// components 1 / (1 + V) of the variance along y: 0.76 for n = 3, 0.5 for
// n = 9 (V is about n / 9 for larger n).
struct GaussianSplit {
  Vector6 mean{};       // the parent's
  Vector6 direction{};  // unit, along P w (w itself when P w = 0 or n = 1)
  Matrix6 covariance{};  // shared by the components
  double spacing = 0.0;  // distance between neighbouring means along `direction`
  double weight_slope = 0.0;  // z: component i's weight is exp(-(o_i z)^2 / 2) / weight_sum
  double weight_sum = 1.0;
  std::size_t n = 0;

  Vector6 component_mean(std::size_t i) const noexcept;
  double component_weight(std::size_t i) const noexcept;
};
// None for n = 0, a non-finite mean, covariance or direction, a direction
// of zero length or sigma^2 < 0. v need not be unit: it is normalised here.
// Allocates nothing.
std::optional<GaussianSplit> split_gaussian(const Vector6& mean, const Matrix6& covariance, const Vector6& v,
                                            std::size_t n) noexcept;

// Among a component run's close approaches, the one with `body` nearest in
// epoch to te (of equal gaps the earlier in the list); null when none meets
// the body. A NaN gap is an internal stop.
const typed_events::CloseApproach<tavik::Jet2<6>>* nearest_close_approach(
    const std::vector<TypedEvent<tavik::Jet2<6>>>& approaches, const Origin& body, double te);

// The automatic method's acceptance: its answer stands once a refinement
// (the quadrature across a record's conditioning residual, or a mixture one
// level deeper than the last) moves it by at most this share of the larger
// of the two answers. Until then it refines, as deep as the method's depth
// and the budget reach; the record keeps the last change it measured
// (`ip_agm_error`), so that an answer the budget stopped does not look
// converged. A mixture whose levels moved the answer, or whose first split
// moved nothing while second order read from the record's hits differs from
// it by more than this share, is then checked against draws of the engine's
// own runs, which decide where they disagree with it (the record's error
// then their distance or their 95 % half-width).
inline constexpr double kAcceptedChange = 0.02;
// The automatic method's error is a bound a reader can use where it is
// within this share of the answer: short of it, the engine's draws go on
// while the budget pays them, and an answer whose error the budget left
// beyond it says so on its record.
inline constexpr double kReadableError = 0.5;

// The automatic method's refinement floor: a record whose probability,
// error included, lies below it is not refined (its status says so). Before
// any refinement the record's error is read as the disagreement of its two
// orders, so the bound is the larger of ip_linear and ip_second_order plus
// their difference. Below 1e-10 no impact rates a concern: on the Palermo
// scale it stays under -2, the level that merits monitoring, even for a
// 10 km body a year out (a background rate of 1.2e-8 a year), and far under
// it for anything smaller or later, while its refinement costs what any
// record's does (a mixture of runs over the whole span, and draws): on a
// pass by the Earth and the Moon, the Moon's record of a few 1e-13 would
// cost more than the Earth's. Above the floor every record is refined,
// whatever its body.
inline constexpr double kRefinementFloor = 1e-10;
bool below_refinement_floor(const ImpactRecord& record) noexcept;

// Where a component of mean `mean` and covariance p (deviations from the
// parent's mean) meets the body in the parent's second-order picture, whose
// own jets were taken at the deviation `parent_hits`: the most likely
// deviation under N(mean, p) whose point lies at the centroid of the disc's
// edge (disc_edge_centroid) under the component's linear picture at the
// parent's hits, by Gauss-Newton steps (where the bent point does not pass
// through it, the state whose point comes nearest). `mean` itself where no
// density reaches the edge or the plane has no spread. No allocation.
Vector6 component_expansion(const SecondOrderPicture& parent, const Vector6& parent_hits, const Vector6& mean,
                            const Matrix6& p) noexcept;

// Whether a component's own picture about its mean (`own`, of the component
// at deviation `mean` from the parent's mean with covariance p) puts the
// component's hits (`hits`, component_expansion) where the parent's picture
// does, to kPictureAgreement of the point's spread there (in the component's
// linear covariance at the hits, whitened). Where they agree the map bends
// too little between the two for either picture's third-order term to
// matter. No allocation.
inline constexpr double kPictureAgreement = 0.01;
bool pictures_agree(const SecondOrderPicture& parent, const Vector6& hits, const SecondOrderPicture& own,
                    const Vector6& mean, const Matrix6& p) noexcept;

// The working context of the component runs of one orbit: a copy of the
// orbit's context about s0's origin with the jet variables beyond the state
// cleared.
PropagationContext<tavik::Jet2<6>> mixture_context(const PropagationContextBase& context,
                                                   const CartesianState<double>& s0);

// What the step appends to.
struct MixtureOutput {
  std::vector<EventRecord> close_approaches;  // periapsis records
  std::vector<ImpactRecord> impacts;
  std::vector<EncounterMixture> mixtures;
};

// The close approaches of a run on second- or third-order jets in 6 or 9
// variables: close-approach records, impact records (component impact
// probability with the N x N initial covariance) and, when the method asks
// for it and the record's nonlinearity exceeds the threshold, the mixture.
// Mixtures are appended only with `record_mixtures`. A mixture whose
// component run fails leaves the record without ip_agm.
//
// The mixture splits the initial Gaussian along P w, w the dominant
// eigenvector of the record's split form times P, and runs each component
// from where its Gaussian meets the body (component_expansion), its record
// read at its own mean; components still above the threshold split again,
// down to the method's depth. The first split's components that met the
// body are recorded, mapped from their means' own runs to their close
// approaches. A record read through each state's own conic at the start is
// not split: below the threshold in its conditioning residual it answers
// with its second order, at or above it with the bend across its
// conditioning direction taken by components along that bend read through
// the same conics, without runs (with its second order where one of them
// reads no finite probability). Every component run spends its span from
// `counters` (each mixture a budget of its own when null); a deeper split
// the budget cannot pay leaves its component whole; when a run of the first
// split would exceed the limit, the record gets no mixture (`exhausted` is
// set).
template <int Order, int N>
void agm_impact_probability_step(std::vector<TypedEvent<tavik::Jet<Order, N>>> close_approaches,
                                 const std::optional<std::vector<Origin>>& body_filter, std::string_view orbit_id,
                                 const std::optional<std::string>& object_id,
                                 std::span<const double, std::size_t(N) * N> covariance,
                                 const CartesianState<double>& initial, const PropagationContextBase& context,
                                 const PropagationConfig& config, bool record_mixtures, MixtureOutput& out,
                                 MixtureCounters* counters = nullptr);

#define VORNALIS_AGM_STEP_EXTERN(O, N)                                                                           \
  extern template void agm_impact_probability_step<O, N>(                                                      \
      std::vector<TypedEvent<tavik::Jet<O, N>>>, const std::optional<std::vector<Origin>>&, std::string_view,  \
      const std::optional<std::string>&, std::span<const double, std::size_t(N) * N>,                          \
      const CartesianState<double>&, const PropagationContextBase&, const PropagationConfig&, bool, MixtureOutput&, \
      MixtureCounters*);
VORNALIS_AGM_STEP_EXTERN(2, 6)
VORNALIS_AGM_STEP_EXTERN(2, 9)
VORNALIS_AGM_STEP_EXTERN(3, 6)
VORNALIS_AGM_STEP_EXTERN(3, 9)
#undef VORNALIS_AGM_STEP_EXTERN

}  // namespace vornalis
