#include "lib/observation_dict.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace vornalis::py {
namespace {

// Stands for an absent float in the columns going out. NaN compares unequal even to itself, so the
// way back has to detect it with std::isnan, as unless_nan does, and not with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The two builders differ only in their message. They are passed as function pointers to
// required_observation_column, so that one reader serves both dictionaries.
PyError missing(std::string_view key) { return PyError::runtime(fmt::format("missing '{}'", key)); }
PyError missing_radar(std::string_view key) { return PyError::runtime(fmt::format("missing radar '{}'", key)); }

// Each of these texts is raised from two places, the count before reading and the check after it,
// so a caller sees the same message whichever of them finds the mismatch.
const char* const kObservationsMismatch = "observations dict has mismatched column lengths";
const char* const kRadarMismatch = "radar dict has mismatched column lengths";

// ---- columns out ------------------------------------------------------------

// The optical columns in the order of insertion: strings, floats and the count.
enum class ColumnKind { Str, F64, I32 };
// One dict entry to write: its key, and the kind that decides which group of buffers its values
// are taken from.
struct ObservationColumn {
  const char* key;
  ColumnKind kind;
};
// The order is binding twice over: it is the insertion order of the dict, and the k-th entry of a
// kind takes the k-th buffer of that kind. "stn" is the seventh Str entry and so takes strings[6];
// "ra" is the fifth F64 entry and takes floats[4]. Moving or adding an entry means changing the
// index tables in append_record to match.
constexpr std::array<ObservationColumn, 33> kObservationColumns = {{
    {"perm_id", ColumnKind::Str},  {"prov_id", ColumnKind::Str},  {"trk_sub", ColumnKind::Str},
    {"obs_id", ColumnKind::Str},   {"obs_sub_id", ColumnKind::Str}, {"trk_id", ColumnKind::Str},
    {"stn", ColumnKind::Str},      {"mode", ColumnKind::Str},     {"prog", ColumnKind::Str},
    {"sys", ColumnKind::Str},      {"ctr", ColumnKind::F64},      {"pos1", ColumnKind::F64},
    {"pos2", ColumnKind::F64},     {"pos3", ColumnKind::F64},     {"obs_time", ColumnKind::Str},
    {"ra", ColumnKind::F64},       {"dec", ColumnKind::F64},      {"rms_ra", ColumnKind::F64},
    {"rms_dec", ColumnKind::F64},  {"rms_corr", ColumnKind::F64}, {"ast_cat", ColumnKind::Str},
    {"mag", ColumnKind::F64},      {"rms_mag", ColumnKind::F64},  {"band", ColumnKind::Str},
    {"phot_cat", ColumnKind::Str}, {"phot_ap", ColumnKind::F64},  {"log_snr", ColumnKind::F64},
    {"seeing", ColumnKind::F64},   {"exp", ColumnKind::F64},      {"rms_fit", ColumnKind::F64},
    {"n_stars", ColumnKind::I32},  {"notes", ColumnKind::Str},    {"remarks", ColumnKind::Str},
}};

// One row of the columns above from a record: the text of each string column
// (an absent one ""), each float (an absent one the quiet NaN) and the count.
void append_record(const ObservationRecord& r, std::array<std::vector<std::string>, 16>& strings,
                   std::array<std::vector<double>, 16>& floats, std::vector<std::int32_t>& counts) {
  // Positions follow the Str entries of kObservationColumns. The two null slots, 6 and 10, belong
  // to stn and obs_time, which are plain strings in the record and have no optional to point at.
  const std::optional<std::string>* optional_texts[] = {&r.perm_id, &r.prov_id, &r.trk_sub, &r.obs_id, &r.obs_sub_id,
                                                        &r.trk_id,  nullptr,    &r.mode,    &r.prog,   &r.sys,
                                                        nullptr,    &r.ast_cat, &r.band,    &r.phot_cat, &r.notes,
                                                        &r.remarks};
  for (std::size_t k = 0; k < strings.size(); ++k) {
    // Slots 6 and 10 must be caught before the last branch, which dereferences the pointer without
    // testing it.
    if (k == 6) {
      strings[k].push_back(r.stn);
    } else if (k == 10) {
      strings[k].push_back(r.obs_time);
    } else {
      strings[k].push_back(optional_texts[k]->value_or(std::string()));
    }
  }
  // Positions follow the F64 entries of kObservationColumns. A null slot means that the record
  // holds a plain double, taken from the same index of the array below; this works for slots 4 to
  // 7 only, as that array ends at index 7.
  const std::optional<double>* optional_numbers[] = {&r.ctr,     &r.pos1,   &r.pos2,    &r.pos3,    nullptr, nullptr,
                                                     nullptr,    nullptr,   &r.rms_corr, &r.mag,    &r.rms_mag,
                                                     &r.phot_ap, &r.log_snr, &r.seeing, &r.exp,     &r.rms_fit};
  // The four leading zeros are padding that keeps ra at index 4. They are not read, because slots
  // 0 to 3 have a pointer in the table above.
  const double plain[] = {0, 0, 0, 0, r.ra, r.dec, r.rms_ra, r.rms_dec};
  for (std::size_t k = 0; k < floats.size(); ++k)
    floats[k].push_back(optional_numbers[k] ? optional_numbers[k]->value_or(kNaN) : plain[k]);
  // -1 marks an absent count. The reading side takes every negative count as absent, so the mark
  // survives a round trip.
  counts.push_back(r.n_stars.value_or(-1));
}

// ---- columns in -------------------------------------------------------------

// A string column read as texts or absent entries, and whether it was given.
struct TextColumn {
  // Kept apart from the vector's size: a key given with an empty list is present and must pass the
  // length check, while a missing key is exempt from it.
  bool present = false;
  std::vector<std::optional<std::string>> values;
};

// A float column viewed as an array, and whether it was given. The view is meaningful only when
// `present` is true, which is why size() answers 0 without asking the view otherwise.
struct NumberColumn {
  bool present = false;
  ArrayView values;
  std::size_t size() const { return present ? static_cast<std::size_t>(values.size()) : 0; }
};

// Callers have two tests to make: the result itself for a failed lookup, then the Ref inside it,
// which is null when the key is absent.
PyResult<Ref> lookup(PyObject* dict, std::string_view key) { return dict_get_item(dict, key); }

// Only a missing key counts as absent. A key that holds None is passed to the extractor like any
// other value.
PyResult<TextColumn> optional_text_column(PyObject* dict, const char* key) {
  auto value = lookup(dict, key);
  if (!value) return std::unexpected(value.error());
  TextColumn out;
  if (!*value) return out;
  auto texts = extract_optional_str_sequence(value->get(), key);
  if (!texts) return std::unexpected(texts.error());
  out.present = true;
  out.values = std::move(*texts);
  return out;
}

// Counterpart of optional_text_column for floats, with the same rule: a missing key gives a column
// with `present` false, and anything else has to pass the extractor.
PyResult<NumberColumn> optional_number_column(PyObject* dict, const char* key) {
  auto value = lookup(dict, key);
  if (!value) return std::unexpected(value.error());
  NumberColumn out;
  if (!*value) return out;
  auto view = extract_f64_array_arg(value->get(), key);
  if (!view) return std::unexpected(view.error());
  out.present = true;
  out.values = std::move(*view);
  return out;
}

// Looks up a column that must exist and hands it to `read`, whose result type becomes this
// function's own. `absent` builds the error for a missing key. The local Ref holds the value while
// `read` runs on it.
template <class Read>
auto required_observation_column(PyObject* dict, const char* key, PyError (*absent)(std::string_view), Read&& read)
    -> decltype(read(std::declval<PyObject*>(), key)) {
  auto value = lookup(dict, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(absent(key));
  return read(value->get(), key);
}

// The number of items of a column value, told without reading any: none for
// a value whose length is not its item count (a str, a non-sequence), which
// the reading refuses on its own.
std::optional<std::size_t> counted_column_length(PyObject* value) {
  // A str passes PySequence_Check and its length counts characters, so it needs a test of its own:
  // "abc" would otherwise count as three rows.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) {
    // A failed PySequence_Size leaves a Python exception set. It has to be cleared, because the
    // caller goes on as if nothing had happened and a stale exception would surface in some later
    // call.
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

// Whether the columns' counted lengths already disagree with `n`: a column of
// `equal` of another length, or one of `at_least` shorter. A missing column of
// `equal` ends the comparison (the reading names it), as does a column whose
// length cannot be counted.
// NOTE: compared before any column is copied: a column of 10^6 long texts
// beside columns of 42 rows would otherwise be copied whole (22 GB) only to be
// refused.
PyResult<bool> counted_lengths_disagree(PyObject* dict, std::size_t n, std::span<const char* const> equal,
                                        std::span<const char* const> at_least) {
  // Gathered over the whole loop and not returned at once, since a missing column found later
  // takes precedence. With three stations, two values of "ra" and no "rms_dec", the flag is
  // already true when "rms_dec" is looked up, yet the answer is false and the reading then reports
  // the missing key.
  bool disagree = false;
  for (const char* key : equal) {
    auto value = lookup(dict, key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return false;
    const auto length = counted_column_length(value->get());
    disagree = disagree || (length && *length != n);
  }
  for (const char* key : at_least) {
    auto value = lookup(dict, key);
    if (!value) return std::unexpected(value.error());
    if (!*value) continue;
    const auto length = counted_column_length(value->get());
    // Longer columns pass here: for n = 3, a "mag" of 5 items agrees and one of 2 does not. A
    // length that cannot be counted never sets the flag.
    disagree = disagree || (length && *length < n);
  }
  return disagree;
}

// The length of the column that sets a dictionary's row count, when present
// and countable.
PyResult<std::optional<std::size_t>> leading_column_length(PyObject* dict, const char* key) {
  // An empty optional covers both a missing key and a value without a countable length. In either
  // case the caller skips the early comparison and leaves the error to the reading.
  auto value = lookup(dict, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::size_t>();
  return counted_column_length(value->get());
}

// Undoes the "" written for absent text. An empty string given by a caller therefore becomes an
// absent field as well.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Undoes the NaN written for absent floats, so a NaN given by a caller in an optional column also
// reads as absent.
std::optional<double> unless_nan(double x) {
  if (std::isnan(x)) return std::nullopt;
  return x;
}

}  // namespace

// Each record fills one row in every buffer, so all columns have the same length by construction.
// No records give a dict with all its keys and empty columns.
PyResult<Ref> radar_records_to_dict(const std::vector<RadarObservationRecord>& records) {
  const std::size_t n = records.size();
  std::array<std::vector<std::string>, 7> texts;  // perm_id prov_id trk_sub trx rcv obs_time observable
  std::vector<std::string> remarks;
  std::array<std::vector<double>, 6> numbers;  // delay rms_delay doppler rms_doppler frq log_snr
  std::vector<std::int8_t> com;
  for (auto& column : texts) column.reserve(n);
  for (auto& column : numbers) column.reserve(n);
  remarks.reserve(n);
  com.reserve(n);
  for (const auto& r : records) {
    // A radar record has a single value and sigma, and its kind decides which pair of columns gets
    // them. A Doppler row with value -5.0 and sigma 0.1 gives doppler -5.0 and rms_doppler 0.1,
    // with NaN in delay and rms_delay.
    const bool delay = r.kind == RadarKind::Delay;
    texts[0].push_back(r.perm_id.value_or(""));
    texts[1].push_back(r.prov_id.value_or(""));
    texts[2].push_back(r.trk_sub.value_or(""));
    texts[3].push_back(r.trx);
    texts[4].push_back(r.rcv);
    texts[5].push_back(r.obs_time);
    texts[6].push_back(delay ? "delay" : "doppler");
    numbers[0].push_back(delay ? r.value : kNaN);
    numbers[1].push_back(delay ? r.sigma : kNaN);
    numbers[2].push_back(delay ? kNaN : r.value);
    numbers[3].push_back(delay ? kNaN : r.sigma);
    numbers[4].push_back(r.frq);
    numbers[5].push_back(r.log_snr.value_or(kNaN));
    // Three states in one int8: 1 for true, 0 for false, -1 for absent. The inner test reads the
    // bool, the outer one whether there is a bool at all.
    com.push_back(r.com ? (*r.com ? 1 : 0) : -1);
    remarks.push_back(r.remarks.value_or(""));
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return pending_failure();
  constexpr const char* text_keys[] = {"perm_id", "prov_id", "trk_sub", "trx", "rcv", "obs_time", "observable"};
  constexpr const char* number_keys[] = {"delay", "rms_delay", "doppler", "rms_doppler", "frq"};
  // Starts as success. The loops and tests below run only while it stays so, which means that the
  // first failing column stops the filling and its error is the one returned.
  PyResult<void> ok;
  for (std::size_t k = 0; k < texts.size() && ok; ++k) ok = dict_set_str_list(dict.get(), text_keys[k], texts[k]);
  // Stops at 5 although there are six buffers: log_snr, the sixth, is inserted after "com" to keep
  // the key order. The buffers are moved out and must not be read again.
  for (std::size_t k = 0; k < 5 && ok; ++k) ok = dict_set_f64_array(dict.get(), number_keys[k], std::move(numbers[k]));
  if (ok) ok = dict_set_com(dict.get(), std::move(com));
  if (ok) ok = dict_set_f64_array(dict.get(), "log_snr", std::move(numbers[5]));
  if (ok) ok = dict_set_str_list(dict.get(), "remarks", remarks);
  if (!ok) return std::unexpected(ok.error());
  return dict;
}

// Fills the buffers row by row first and builds the dict column by column afterwards, since the
// engine's array holds whole records while the dict needs whole columns.
PyResult<Ref> observations_to_dict(const ObservationArrays& arrays, bool with_radar) {
  const auto optical = arrays.optical();
  std::array<std::vector<std::string>, 16> strings;
  std::array<std::vector<double>, 16> floats;
  std::vector<std::int32_t> counts;
  for (auto& column : strings) column.reserve(optical.size());
  for (auto& column : floats) column.reserve(optical.size());
  counts.reserve(optical.size());
  for (const auto& record : optical) append_record(observation_record_from_c(record), strings, floats, counts);

  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return pending_failure();
  // Separate cursors for the two groups of buffers. Each advances only on an entry of its own
  // kind, which is what ties kObservationColumns to the index order in append_record.
  std::size_t next_string = 0, next_float = 0;
  for (const auto& column : kObservationColumns) {
    PyResult<void> ok;
    switch (column.kind) {
      case ColumnKind::Str: ok = dict_set_str_list(dict.get(), column.key, strings[next_string++]); break;
      case ColumnKind::F64: ok = dict_set_f64_array(dict.get(), column.key, std::move(floats[next_float++])); break;
      // There is one count buffer and it is moved out here, so the table can hold only one I32
      // entry; a second would receive the emptied vector.
      case ColumnKind::I32: ok = dict_set_i32_array(dict.get(), column.key, std::move(counts)); break;
    }
    if (!ok) return std::unexpected(ok.error());
  }
  if (with_radar) {
    // Added after the optical columns, so "radar" is the last key of the dict.
    auto radar = radar_records_to_dict(radar_records_from_c(arrays.radar()));
    if (!radar) return std::unexpected(radar.error());
    if (auto ok = dict_set_dict(dict.get(), "radar", std::move(*radar)); !ok) return std::unexpected(ok.error());
  }
  return dict;
}

PyResult<std::vector<ObservationRecord>> observation_records_from_dict(PyObject* dict) {
  {
    // The required columns, which must match the station count exactly. The optional ones in the
    // next list may be longer, and their surplus items are ignored.
    constexpr const char* equal[] = {"perm_id", "prov_id", "stn", "obs_time", "ra", "dec", "rms_ra", "rms_dec"};
    constexpr const char* at_least[] = {"trk_sub", "mode",  "sys",    "ast_cat", "band",     "phot_cat", "obs_id",
                                        "obs_sub_id", "trk_id", "prog", "notes", "remarks", "ctr",      "pos1",
                                        "pos2",    "pos3",  "rms_corr", "mag",   "rms_mag", "phot_ap",  "log_snr",
                                        "seeing",  "exp",   "rms_fit",  "n_stars"};
    auto n = leading_column_length(dict, "stn");
    if (!n) return std::unexpected(n.error());
    // Without a countable "stn" there is nothing to compare with. The reading below then raises
    // the error for the missing or unsuitable column.
    if (*n) {
      auto disagree = counted_lengths_disagree(dict, **n, equal, at_least);
      if (!disagree) return std::unexpected(disagree.error());
      if (*disagree) return py_failure(PyError::runtime(kObservationsMismatch));
    }
  }
  const auto text_list = [](PyObject* o, const char* key) { return extract_optional_str_sequence(o, key); };
  const auto str_list = [](PyObject* o, const char* key) { return extract_str_sequence(o, key); };
  const auto f64_array = [](PyObject* o, const char* key) { return extract_f64_array_arg(o, key); };

  // The order of the reads decides which error is seen when several columns are at fault: an empty
  // dict is reported as missing 'perm_id'.
  auto perm_id = required_observation_column(dict, "perm_id", missing, text_list);
  if (!perm_id) return std::unexpected(perm_id.error());
  auto prov_id = required_observation_column(dict, "prov_id", missing, text_list);
  if (!prov_id) return std::unexpected(prov_id.error());
  auto stn = required_observation_column(dict, "stn", missing, str_list);
  if (!stn) return std::unexpected(stn.error());
  auto obs_time = required_observation_column(dict, "obs_time", missing, str_list);
  if (!obs_time) return std::unexpected(obs_time.error());
  std::array<ArrayView, 4> plain;  // ra dec rms_ra rms_dec
  // The order fixes the meaning of plain[0] to plain[3] in the row loop.
  constexpr const char* plain_keys[] = {"ra", "dec", "rms_ra", "rms_dec"};
  for (std::size_t k = 0; k < plain.size(); ++k) {
    auto view = required_observation_column(dict, plain_keys[k], missing, f64_array);
    if (!view) return std::unexpected(view.error());
    plain[k] = std::move(*view);
  }
  // In reading order; the record fields they fill follow below.
  constexpr const char* text_keys[] = {"trk_sub", "mode",   "sys",    "ast_cat", "band",  "phot_cat",
                                       "obs_id",  "obs_sub_id", "trk_id", "prog", "notes", "remarks"};
  // Index k here, in text_keys above and in text_fields in the row loop must mean the same column.
  // A new text column has to be added at the same place in both lists, and the array size raised.
  std::array<TextColumn, 12> texts;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    auto column = optional_text_column(dict, text_keys[k]);
    if (!column) return std::unexpected(column.error());
    texts[k] = std::move(*column);
  }
  constexpr const char* number_keys[] = {"ctr", "pos1",    "pos2",    "pos3",   "rms_corr", "mag",
                                         "rms_mag", "phot_ap", "log_snr", "seeing", "exp",      "rms_fit"};
  // The same agreement holds for number_keys, this array and number_fields in the row loop.
  std::array<NumberColumn, 12> numbers;
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    auto column = optional_number_column(dict, number_keys[k]);
    if (!column) return std::unexpected(column.error());
    numbers[k] = std::move(*column);
  }
  // Kept outside the arrays above because it is read as int32 and not as text or double.
  std::optional<ArrayView> n_stars;
  {
    auto value = lookup(dict, "n_stars");
    if (!value) return std::unexpected(value.error());
    if (*value) {
      auto view = extract_i32_array_arg(value->get(), "n_stars");
      if (!view) return std::unexpected(view.error());
      n_stars = std::move(*view);
    }
  }

  // The station column sets the number of rows, as in the early comparison.
  const std::size_t n = stn->size();
  const auto length = [](const ArrayView& v) { return static_cast<std::size_t>(v.size()); };
  // Measured again on the values actually read, since the early comparison passes over columns
  // whose length it cannot count. The row loop indexes every column up to n without a test of its
  // own, so this check must stay ahead of it.
  bool lengths_ok = perm_id->size() == n && prov_id->size() == n && obs_time->size() == n;
  for (const auto& view : plain) lengths_ok = lengths_ok && length(view) == n;
  for (const auto& column : texts) lengths_ok = lengths_ok && (!column.present || column.values.size() >= n);
  for (const auto& column : numbers) lengths_ok = lengths_ok && (!column.present || column.size() >= n);
  if (n_stars) lengths_ok = lengths_ok && length(*n_stars) >= n;
  if (!lengths_ok) return py_failure(PyError::runtime(kObservationsMismatch));

  // The records start with default fields, and columns that were not given leave those defaults
  // untouched.
  std::vector<ObservationRecord> records(n);
  for (std::size_t i = 0; i < n; ++i) {
    ObservationRecord& r = records[i];
    const auto row = static_cast<npy_intp>(i);
    r.perm_id = non_empty((*perm_id)[i]);
    r.prov_id = non_empty((*prov_id)[i]);
    r.stn = (*stn)[i];
    r.obs_time = (*obs_time)[i];
    r.ra = plain[0].at<double>(row);
    r.dec = plain[1].at<double>(row);
    r.rms_ra = plain[2].at<double>(row);
    r.rms_dec = plain[3].at<double>(row);
    // The pointers refer to the current record, so the table is rebuilt for each row.
    std::optional<std::string>* text_fields[] = {&r.trk_sub, &r.mode,       &r.sys,    &r.ast_cat, &r.band,  &r.phot_cat,
                                                 &r.obs_id,  &r.obs_sub_id, &r.trk_id, &r.prog,    &r.notes, &r.remarks};
    for (std::size_t k = 0; k < texts.size(); ++k)
      if (texts[k].present) *text_fields[k] = non_empty(texts[k].values[i]);
    std::optional<double>* number_fields[] = {&r.ctr,     &r.pos1,    &r.pos2,   &r.pos3, &r.rms_corr, &r.mag,
                                              &r.rms_mag, &r.phot_ap, &r.log_snr, &r.seeing, &r.exp,   &r.rms_fit};
    for (std::size_t k = 0; k < numbers.size(); ++k)
      if (numbers[k].present) *number_fields[k] = unless_nan(numbers[k].values.at<double>(row));
    if (n_stars) {
      const std::int32_t count = n_stars->at<std::int32_t>(row);
      // A negative count, such as the -1 written for an absent one, leaves the field unset; 0 is a
      // real count and is kept.
      if (count >= 0) r.n_stars = count;
    }
  }
  return records;
}

PyResult<ObservationArrays> obs_dict_to_c(PyObject* dict) {
  auto ades = lookup(dict, "ades");
  if (!ades) return std::unexpected(ades.error());
  // "ades" takes precedence: when it is present the column keys are not looked at, and text that
  // the engine refuses is an error with no fallback to the columns.
  if (*ades) {
    auto text = extract_str(ades->get(), "ades");
    if (!text) return std::unexpected(text.error());
    auto arrays = engine_read_ades(*text);
    if (!arrays) return py_failure(engine_error_to_pyerr(arrays.error()));
    return std::move(*arrays);
  }
  auto records = observation_records_from_dict(dict);
  if (!records) return std::unexpected(records.error());
  // The empty second argument stands for no radar records, which an `obs_dict` given as columns
  // cannot carry.
  auto arrays = observations_to_c(*records, {});
  if (!arrays) return py_failure(engine_error_to_pyerr(arrays.error()));
  return std::move(*arrays);
}

PyResult<std::vector<RadarObservationRecord>> radar_records_from_dict(PyObject* dict) {
  std::vector<RadarObservationRecord> records;
  if (dict == nullptr || dict == Py_None) return records;
  auto time_value = lookup(dict, "obs_time");
  if (!time_value) return std::unexpected(time_value.error());
  if (!*time_value) return records;
  // An empty "obs_time" skips the comparison, so it yields no records even when other columns have
  // items or are missing. The same holds for a value that cannot be counted, which is left to the
  // extractor below.
  if (const auto counted = counted_column_length(time_value->get()); counted && *counted > 0) {
    constexpr const char* equal[] = {"observable", "trx", "rcv", "perm_id", "prov_id", "trk_sub", "remarks"};
    constexpr const char* at_least[] = {"delay", "rms_delay", "doppler", "rms_doppler", "frq", "log_snr"};
    auto disagree = counted_lengths_disagree(dict, *counted, equal, at_least);
    if (!disagree) return std::unexpected(disagree.error());
    if (*disagree) return py_failure(PyError::runtime(kRadarMismatch));
  }
  auto obs_time = extract_str_sequence(time_value->get(), "obs_time");
  if (!obs_time) return std::unexpected(obs_time.error());
  const std::size_t n = obs_time->size();
  // Has to come before the required columns are read, or a dict with an empty "obs_time" and
  // nothing else would fail with a missing key.
  if (n == 0) return records;

  const auto str_list = [](PyObject* o, const char* key) { return extract_str_sequence(o, key); };
  const auto text_list = [](PyObject* o, const char* key) { return extract_optional_str_sequence(o, key); };
  auto observable = required_observation_column(dict, "observable", missing_radar, str_list);
  if (!observable) return std::unexpected(observable.error());
  auto trx = required_observation_column(dict, "trx", missing_radar, str_list);
  if (!trx) return std::unexpected(trx.error());
  auto rcv = required_observation_column(dict, "rcv", missing_radar, str_list);
  if (!rcv) return std::unexpected(rcv.error());
  // The keys must exist, unlike the optional text columns of the optical dictionary, but single
  // entries may be absent or "". The order is the index used for texts[0] to texts[3] in the row
  // loop.
  constexpr const char* text_keys[] = {"perm_id", "prov_id", "trk_sub", "remarks"};
  std::array<std::vector<std::optional<std::string>>, 4> texts;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    auto column = required_observation_column(dict, text_keys[k], missing_radar, text_list);
    if (!column) return std::unexpected(column.error());
    texts[k] = std::move(*column);
  }
  constexpr const char* number_keys[] = {"delay", "rms_delay", "doppler", "rms_doppler", "frq", "log_snr"};
  // Indices 0 and 1 hold the delay pair, 2 and 3 the Doppler pair, 4 frq and 5 log_snr; the row
  // loop uses these numbers directly.
  std::array<NumberColumn, 6> numbers;
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    auto column = optional_number_column(dict, number_keys[k]);
    if (!column) return std::unexpected(column.error());
    numbers[k] = std::move(*column);
  }
  std::optional<ArrayView> com;
  {
    auto value = lookup(dict, "com");
    if (!value) return std::unexpected(value.error());
    if (*value) {
      auto view = extract_array(value->get(), "com", NPY_INT8, 1);
      if (!view) return std::unexpected(view.error());
      com = std::move(*view);
    }
  }

  // "com" is measured only here, as the early comparison does not list it. It must match n
  // exactly, while the float columns may be longer.
  bool lengths_ok = observable->size() == n && trx->size() == n && rcv->size() == n;
  for (const auto& column : texts) lengths_ok = lengths_ok && column.size() == n;
  if (com) lengths_ok = lengths_ok && static_cast<std::size_t>(com->size()) == n;
  for (const auto& column : numbers) lengths_ok = lengths_ok && (!column.present || column.size() >= n);
  if (!lengths_ok) return py_failure(PyError::runtime(kRadarMismatch));

  // Item i of float column k, or NaN when the column was not given. A delay row in a dict without
  // "delay" therefore gets NaN as its value, and log_snr becomes absent through unless_nan.
  const auto number = [&](std::size_t k, std::size_t i) {
    return numbers[k].present ? numbers[k].values.at<double>(static_cast<npy_intp>(i)) : kNaN;
  };
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    RadarObservationRecord r;
    const std::string& kind = (*observable)[i];
    // The comparison is exact, so "Delay" or "DELAY" is refused as unknown. The row number in that
    // error counts from 0.
    if (kind == "delay") {
      r.kind = RadarKind::Delay;
      r.value = number(0, i);
      r.sigma = number(1, i);
    } else if (kind == "doppler") {
      r.kind = RadarKind::Doppler;
      r.value = number(2, i);
      r.sigma = number(3, i);
    } else {
      return py_failure(PyError::value(
          fmt::format("radar row {}: unknown observable '{}' (expected 'delay' or 'doppler')", i, kind)));
    }
    r.trx = (*trx)[i];
    r.rcv = (*rcv)[i];
    r.obs_time = (*obs_time)[i];
    r.perm_id = non_empty(texts[0][i]);
    r.prov_id = non_empty(texts[1][i]);
    r.trk_sub = non_empty(texts[2][i]);
    r.remarks = non_empty(texts[3][i]);
    r.frq = number(4, i);
    r.log_snr = unless_nan(number(5, i));
    if (com) {
      const std::int8_t flag = com->at<std::int8_t>(static_cast<npy_intp>(i));
      // Any flag other than 0 or 1, including the -1 written for an absent one, leaves the field
      // as the record was created.
      if (flag == 0) r.com = false;
      if (flag == 1) r.com = true;
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace vornalis::py
