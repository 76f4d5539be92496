// The JPL Small-Body Database: the current orbit solution of named objects,
// with covariance, non-gravitational model and photometry, as heliocentric
// cometary states on the ecliptic of J2000.
//
// NOTE: an answer is stored in the cache only once its orbit was read and
// appended. One without a full name, without an element or with an unreadable
// covariance value is not kept, so that a later call asks the service again
// instead of replaying the unusable answer for ever. A cached answer is read
// as it stands (no check for a "code" member).
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "vornalis/orbits/orbits.hpp"
#include "vornalis/query/query_error.hpp"
#include "vornalis/query/query_transport.hpp"
#include "vornalis/query/response_cache.hpp"

namespace vornalis {

// One request per object, in order ("sstr" is the identifier as given); the
// first failing object fails the whole call. An orbit covariance of fewer
// than six rows, a row of fewer than six values, or a row too short for a
// non-gravitational parameter's index is `MissingField` "covariance.data row".
std::expected<Orbits, JplQueryError> fetch_sbdb_orbits(const QueryTransport& transport,
                                                      std::span<const std::string_view> object_ids,
                                                      const ResponseCache* cache);

}  // namespace vornalis
