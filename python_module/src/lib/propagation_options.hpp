// The propagation settings dictionary laid over a `PropagationOptions` that
// its caller has filled, with the readers of one key of a dict. Runs with the
// interpreter lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/binding.hpp"
#include "native/propagation.hpp"

namespace vornalis::py {

// Reads the keys the settings dictionary names, in their fixed order, and
// writes each value found; the first refusal returns its exception at once
// (the fields written before it keep their new values). Keys it does not
// name are never read.
PyResult<void> parse_propagation_options(PyObject* dict, PropagationOptions& options);

// Readers of one key: no value when absent. A wrong type is a TypeError
// naming the key; float and unsigned keys take None as absent.
PyResult<std::optional<std::string>> config_get_str(PyObject* dict, std::string_view key);
PyResult<std::optional<bool>> config_get_bool(PyObject* dict, std::string_view key);
PyResult<std::optional<double>> config_get_f64(PyObject* dict, std::string_view key);
PyResult<std::optional<std::uint64_t>> config_get_u64(PyObject* dict, std::string_view key);
// A dict or dict subclass (a new reference).
PyResult<Ref> config_get_dict(PyObject* dict, std::string_view key);

// The text as the integrator refusal shows it: inside double quotes, with
// quotes, backslashes and control characters escaped.
std::string quoted_for_message(std::string_view text);

}  // namespace vornalis::py
