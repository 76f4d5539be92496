/*
 * Rebuilds dense segments with a simpler scalar, from jets to plain doubles or to first-order
 * jets, keeping the values and dropping the higher derivatives. Overloads of one scalar function
 * choose the reduction, the vector helpers apply it by component, and the segment routine applies
 * those to whichever integrator's data it finds.
 */
#include "vornalis/integrators/dense_conversion.hpp"

#include <algorithm>
#include <cstddef>

namespace vornalis {

namespace {

// The unnamed first argument only selects the overload by its type; its value is not read.
template <int Order, int N>
double reduce(double, const tavik::Jet<Order, N>& x) {
  return x.value();
}

// Keeps the value and the N first partials, so the source jet must be of order one or more.
template <int Order, int N>
tavik::Jet1<N> reduce(const tavik::Jet1<N>&, const tavik::Jet<Order, N>& x) {
  tavik::Jet1<N> out(x.value());
  std::copy_n(x.gradient_data(), N, out.gradient_data());
  return out;
}

template <class Out, class In>
std::array<Out, 3> reduce_vector(const std::array<In, 3>& v) {
  return {reduce(Out{}, v[0]), reduce(Out{}, v[1]), reduce(Out{}, v[2])};
}

template <class Out, class In, std::size_t K>
std::array<std::array<Out, 3>, K> reduce_vectors(const std::array<std::array<In, 3>, K>& v) {
  std::array<std::array<Out, 3>, K> out;
  for (std::size_t i = 0; i < K; ++i) out[i] = reduce_vector<Out>(v[i]);
  return out;
}

template <class Out, class In>
DenseSegment<Out> reduce_segment(const DenseSegment<In>& segment) {
  if (const auto* g = std::get_if<Gr15Series<In>>(&segment.value)) {
    // The braces fill the members by position, so this list has to follow their declared order.
    // Origin, start and step carry no derivatives and are copied unchanged.
    return DenseSegment<Out>{Gr15Series<Out>{g->origin, g->start, g->step, reduce_vector<Out>(g->p0),
                                             reduce_vector<Out>(g->v0), reduce_vector<Out>(g->a0),
                                             reduce_vectors<Out>(g->b), reduce_vector<Out>(g->cp),
                                             reduce_vector<Out>(g->cv)}};
  }
  const Dop853DenseRecord<In>& r = std::get<Dop853Dense<In>>(segment.value).record();
  // The weights are plain doubles for any scalar, so the handle to their table is passed on and
  // only the base vectors and stage slopes are reduced.
  return DenseSegment<Out>{Dop853Dense<Out>(Dop853DenseRecord<Out>{
      r.origin, r.weights, r.start, r.step, reduce_vector<Out>(r.p0), reduce_vector<Out>(r.v0),
      reduce_vector<Out>(r.a0), reduce_vectors<Out>(r.kp), reduce_vectors<Out>(r.kv)})};
}

}  // namespace

// Segments keep their order and the input is not modified; an empty span hands an empty vector to
// the trajectory builder.
template <class J>
DenseTrajectory<double> jet_segments_to_f64(std::span<const DenseSegment<J>> segments) {
  std::vector<DenseSegment<double>> plain;
  plain.reserve(segments.size());
  for (const DenseSegment<J>& s : segments) plain.push_back(reduce_segment<double>(s));
  return dense_trajectory_from_segments(std::move(plain));
}

// The source order is a template parameter, so this also serves order-three jets, as the instances
// at the end show.
template <int Order, int N>
DenseSegment<tavik::Jet1<N>> jet2_segment_to_jet1(const DenseSegment<tavik::Jet<Order, N>>& segment) {
  return reduce_segment<tavik::Jet1<N>>(segment);
}

#define VORNALIS_DENSE_CONVERSION_INSTANTIATE(J) \
  template DenseTrajectory<double> jet_segments_to_f64<J>(std::span<const DenseSegment<J>>);
VORNALIS_JET_SEGMENT_SCALARS(VORNALIS_DENSE_CONVERSION_INSTANTIATE)
#undef VORNALIS_DENSE_CONVERSION_INSTANTIATE

template DenseSegment<tavik::Jet1<6>> jet2_segment_to_jet1<2, 6>(const DenseSegment<tavik::Jet2<6>>&);
template DenseSegment<tavik::Jet1<9>> jet2_segment_to_jet1<2, 9>(const DenseSegment<tavik::Jet2<9>>&);
template DenseSegment<tavik::Jet1<6>> jet2_segment_to_jet1<3, 6>(const DenseSegment<tavik::Jet3<6>>&);
template DenseSegment<tavik::Jet1<9>> jet2_segment_to_jet1<3, 9>(const DenseSegment<tavik::Jet3<9>>&);

}  // namespace vornalis
