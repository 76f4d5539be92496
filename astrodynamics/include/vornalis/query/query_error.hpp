// The failures of the catalogue and ephemeris queries: the JPL services
// (Horizons, the Small-Body Database, radar astrometry) and the Minor Planet
// Center observation service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vornalis/orbits/orbits.hpp"

namespace vornalis {

// The JSON reader's failure: its description, and where in the body it
// happened when it knows.
struct JsonReaderError {
  struct Position {
    std::uint64_t line;
    std::uint64_t column;
    friend bool operator==(const Position&, const Position&) = default;
  };
  std::string description;
  std::optional<Position> position;

  // "expected value at line 1 column 1", or the description alone.
  std::string message() const;

  friend bool operator==(const JsonReaderError&, const JsonReaderError&) = default;
};

struct JplQueryError {
  struct Http {
    std::string text;
    friend bool operator==(const Http&, const Http&) = default;
  };
  struct Json {
    JsonReaderError error;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct MissingField {
    std::string context;  // the service word: "horizons", "sbdb", "sb_radar"
    std::string field;
    friend bool operator==(const MissingField&, const MissingField&) = default;
  };
  struct Api {
    std::string text;
    friend bool operator==(const Api&, const Api&) = default;
  };
  struct Orbits {
    OrbitsBuildError error;
    friend bool operator==(const Orbits&, const Orbits&) = default;
  };
  // A number of the answer that reads but is not finite (nan, inf, a text
  // past the double's range): `value` as the answer wrote it.
  struct NotFinite {
    std::string context;  // the service word, as for MissingField
    std::string field;
    std::string value;
    friend bool operator==(const NotFinite&, const NotFinite&) = default;
  };
  std::variant<Http, Json, MissingField, Api, Orbits, NotFinite> value;

  // "horizons: missing field 'result'"
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const JplQueryError&, const JplQueryError&) = default;
};

struct MpcQueryError {
  struct Http {
    std::string text;
    friend bool operator==(const Http&, const Http&) = default;
  };
  struct Json {
    JsonReaderError error;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Xml {
    std::string text;
    friend bool operator==(const Xml&, const Xml&) = default;
  };
  struct UnexpectedResponse {
    std::string text;
    friend bool operator==(const UnexpectedResponse&, const UnexpectedResponse&) = default;
  };
  struct Api {
    std::string text;
    friend bool operator==(const Api&, const Api&) = default;
  };
  struct NotOnNeocp {
    std::string designation;
    friend bool operator==(const NotOnNeocp&, const NotOnNeocp&) = default;
  };
  struct RateLimited {
    std::optional<std::uint64_t> retry_after_s;
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
  };
  std::variant<Http, Json, Xml, UnexpectedResponse, Api, NotOnNeocp, RateLimited> value;

  // "HTTP 429: rate limited by MPC; retry after 30 s", or without the delay
  // "HTTP 429: rate limited by MPC".
  std::string message() const;
  std::string debug() const;

  friend bool operator==(const MpcQueryError&, const MpcQueryError&) = default;
};

}  // namespace vornalis
