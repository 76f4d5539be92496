/*
 * Builds a readable failure message by putting a fixed prefix before the text the error stores.
 */
#include "vornalis/od/od_error.hpp"

namespace vornalis {

std::string OdError::message() const {
  if (const auto* e = std::get_if<ObservationConversion>(&value)) return "observation conversion failed: " + e->text;
  return "ephemeris generation failed: " + std::get<EphemerisGeneration>(value).text;
}

}  // namespace vornalis
