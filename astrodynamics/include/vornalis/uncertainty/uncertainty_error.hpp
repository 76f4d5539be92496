// The failures of asking a retained propagation result for a covariance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"

namespace vornalis {

// The expansion order of a covariance mapped from the initial one.
enum class CovarianceOrder : std::uint8_t { Linear = 0, SecondOrder = 1, ThirdOrder = 2 };

// "Linear", "SecondOrder", "ThirdOrder".
constexpr std::string_view debug_text(CovarianceOrder order) noexcept {
  switch (order) {
    case CovarianceOrder::Linear: return "Linear";
    case CovarianceOrder::SecondOrder: return "SecondOrder";
    case CovarianceOrder::ThirdOrder: return "ThirdOrder";
  }
  return "CovarianceOrder(?)";
}

struct UncertaintyError {
  struct NoInitialCovariance {
    friend bool operator==(const NoInitialCovariance&, const NoInitialCovariance&) = default;
  };
  struct NoStm {
    friend bool operator==(const NoStm&, const NoStm&) = default;
  };
  struct OrderUnavailable {
    CovarianceOrder order;
    std::string reason;
    friend bool operator==(const OrderUnavailable&, const OrderUnavailable&) = default;
  };
  struct WidthUnavailable {
    std::size_t width;
    std::size_t max_width;
    std::string reason;
    friend bool operator==(const WidthUnavailable&, const WidthUnavailable&) = default;
  };
  struct MixtureEmpty {
    friend bool operator==(const MixtureEmpty&, const MixtureEmpty&) = default;
  };
  struct MonteCarloEpoch {
    friend bool operator==(const MonteCarloEpoch&, const MonteCarloEpoch&) = default;
  };
  struct BasisMismatch {
    Frame component_frame;
    Origin component_origin;
    Frame chain_frame;
    Origin chain_origin;
    friend bool operator==(const BasisMismatch&, const BasisMismatch&) = default;
  };
  std::variant<NoInitialCovariance, NoStm, OrderUnavailable, WidthUnavailable, MixtureEmpty, MonteCarloEpoch,
               BasisMismatch>
      value;

  // "mixture component basis (EclipticJ2000/Sun) does not match the chain basis (ICRF/SolarSystemBarycenter)"
  std::string message() const;
  // "OrderUnavailable { order: SecondOrder, reason: \"...\" }"
  std::string debug() const;

  friend bool operator==(const UncertaintyError&, const UncertaintyError&) = default;
};

}  // namespace vornalis
