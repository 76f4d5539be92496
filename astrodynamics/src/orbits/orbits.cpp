/*
 * Builds and grows a batch of orbits stored as parallel columns, where index k in each column
 * belongs to the same orbit. create() and push() keep two invariants: the columns have equal
 * length, and all states share the representation of the first. Bad input comes back as an
 * OrbitsBuildError before any column is touched, and that error renders itself as a sentence or as
 * a field dump.
 */
#include "vornalis/orbits/orbits.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/debug_render.hpp"

namespace vornalis {
using detail::Overloaded;

namespace {
// Guarantees one free slot, so that the next append does not reallocate. Capacity grows
// geometrically, 0 to 1, 1 to 3, 3 to 7, which keeps repeated pushes cheap; the + 1 is what gets
// an empty column started. Growth invalidates references into the column.
template <class T>
void make_room(std::vector<T>& column) {
  if (column.size() == column.capacity()) column.reserve(2 * column.size() + 1);
}
}  // namespace

std::string OrbitsBuildError::message() const {
  return std::visit(Overloaded{
                        [](const MixedRepresentation& e) {
                          return fmt::format("mixed representations: expected {}, got {}", debug_text(e.expected),
                                             debug_text(e.got));
                        },
                        [](const LengthMismatch& e) {
                          return fmt::format("length mismatch: {} orbit IDs but {} coordinates", e.ids, e.coords);
                        },
                        [](const Empty&) { return std::string("empty orbits collection"); },
                    },
                    value);
}

std::string OrbitsBuildError::debug() const {
  return std::visit(Overloaded{
                        [](const MixedRepresentation& e) {
                          return fmt::format("MixedRepresentation {{ expected: {}, got: {} }}",
                                             debug_text(e.expected), debug_text(e.got));
                        },
                        [](const LengthMismatch& e) {
                          return fmt::format("LengthMismatch {{ ids: {}, coords: {} }}", e.ids, e.coords);
                        },
                        [](const Empty&) { return std::string("Empty"); },
                    },
                    value);
}

// Two empty vectors are accepted and give an empty batch.
std::expected<Orbits, OrbitsBuildError> Orbits::create(std::vector<std::string> ids,
                                                       std::vector<OrbitState> states) {
  if (ids.size() != states.size())
    return std::unexpected(OrbitsBuildError{OrbitsBuildError::LengthMismatch{ids.size(), states.size()}});
  // Starts at 1 because state 0 is the reference, so zero or one state passes. The first state
  // that differs is the one reported.
  for (std::size_t k = 1; k < states.size(); ++k)
    if (states[k].representation != states[0].representation)
      return std::unexpected(OrbitsBuildError{
          OrbitsBuildError::MixedRepresentation{states[0].representation, states[k].representation}});
  Orbits batch;
  // The count is taken before the move, since a moved-from vector has no specified size.
  const std::size_t n = ids.size();
  batch.ids_ = std::move(ids);
  batch.states_ = std::move(states);
  // The remaining columns get n default entries each, so they line up with ids_ from the start.
  batch.object_ids_.resize(n);
  batch.non_grav_.resize(n);
  batch.photometry_.resize(n);
  batch.thrust_.resize(n);
  return batch;
}

// An empty batch takes any representation, and that first state then binds all later ones.
std::expected<void, OrbitsBuildError> Orbits::push(std::string id, OrbitState state) {
  if (!states_.empty() && state.representation != states_.front().representation)
    return std::unexpected(OrbitsBuildError{
        OrbitsBuildError::MixedRepresentation{states_.front().representation, state.representation}});
  // Room first, so that a failed allocation leaves every column as it was.
  make_room(ids_);
  make_room(object_ids_);
  make_room(states_);
  make_room(non_grav_);
  make_room(photometry_);
  make_room(thrust_);
  // Appending starts only after each column has its slot; reserving column by column between
  // appends could throw midway and leave the columns with different lengths.
  ids_.push_back(std::move(id));
  object_ids_.emplace_back();
  states_.push_back(state);
  non_grav_.emplace_back();
  photometry_.emplace_back();
  thrust_.emplace_back();
  return {};
}

}  // namespace vornalis
