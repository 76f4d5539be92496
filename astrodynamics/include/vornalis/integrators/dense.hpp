// Dense output of one accepted integration step: the interpolant that gives
// position, velocity and acceleration anywhere inside the step.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

// The process-wide DOP853 dense-output weights: row i holds the coefficients of
// s^0 .. s^6 of stage i's weight polynomial (twelve stages and the derivative
// at the new state).
using Dop853WeightTable = std::array<std::array<double, 7>, 13>;

// A GR15 step's series, stored inline. Vectors are ecliptic-J2000 Cartesian
// triples relative to `origin` (AU, AU/day, AU/day^2).
template <class T>
struct Gr15Series {
  std::optional<Origin> origin;  // none: as the step wrote it, or barycentric
  double start = 0.0;            // MJD TDB
  double step = 0.0;             // days, signed
  std::array<T, 3> p0{};
  std::array<T, 3> v0{};
  std::array<T, 3> a0{};
  std::array<std::array<T, 3>, 7> b{};  // B0 .. B6, AU/day^2
  // Compensation terms of the step's summed position and velocity as they stood
  // at the start of the step; evaluation subtracts them.
  std::array<T, 3> cp{};
  std::array<T, 3> cv{};
};

template <class T>
struct Dop853DenseRecord {
  std::optional<Origin> origin;
  const Dop853WeightTable* weights = nullptr;  // shared, never owned or freed
  double start = 0.0;
  double step = 0.0;
  std::array<T, 3> p0{};
  std::array<T, 3> v0{};
  std::array<T, 3> a0{};  // kept with the step; no evaluator reads it
  std::array<std::array<T, 3>, 13> kp{};  // stage velocities
  std::array<std::array<T, 3>, 13> kv{};  // stage accelerations
};

// A DOP853 step's dense output: owns its heap record (13 stage pairs would make
// every segment of a list that large); a copy allocates a record of its own,
// and an assignment writes over the record it has, so that the driver's
// segment of the last step takes each step's record without allocating.
template <class T>
class Dop853Dense {
 public:
  explicit Dop853Dense(const Dop853DenseRecord<T>& record)
      : record_(std::make_unique<Dop853DenseRecord<T>>(record)) {}
  Dop853Dense(const Dop853Dense& other) : record_(std::make_unique<Dop853DenseRecord<T>>(*other.record_)) {}
  Dop853Dense& operator=(const Dop853Dense& other) {
    if (this == &other) return *this;
    if (record_ != nullptr)
      *record_ = *other.record_;
    else
      record_ = std::make_unique<Dop853DenseRecord<T>>(*other.record_);
    return *this;
  }
  Dop853Dense(Dop853Dense&&) noexcept = default;
  Dop853Dense& operator=(Dop853Dense&&) noexcept = default;
  ~Dop853Dense() = default;

  const Dop853DenseRecord<T>& record() const { return *record_; }
  Dop853DenseRecord<T>& record() { return *record_; }
  // False only once the segment has been moved from.
  bool has_record() const noexcept { return record_ != nullptr; }

 private:
  std::unique_ptr<Dop853DenseRecord<T>> record_;
};

// One accepted step's interpolant. `fraction` is (t - start)/step: 0 at the
// start and 1 at the end; it is not clamped, so values outside [0, 1]
// extrapolate.
template <class T>
struct DenseSegment {
  std::variant<Gr15Series<T>, Dop853Dense<T>> value;

  double start_epoch() const;  // MJD TDB
  double step() const;         // days, signed
  std::array<T, 3> position(double fraction) const;
  std::array<T, 3> velocity(double fraction) const;
  std::array<T, 3> acceleration(double fraction) const;
  // NAIF id of the recorded origin, none when there is none. An observatory
  // origin is an internal stop.
  std::optional<std::int32_t> origin_naif_id() const;

  const std::optional<Origin>& origin() const;
  void set_origin(const std::optional<Origin>& origin);
};

#define VORNALIS_DENSE_EXTERN(T) extern template struct DenseSegment<T>;
VORNALIS_PROPAGATION_SCALARS(VORNALIS_DENSE_EXTERN)
#undef VORNALIS_DENSE_EXTERN

}  // namespace vornalis
