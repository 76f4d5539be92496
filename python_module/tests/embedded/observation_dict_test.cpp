// The observation and radar dictionaries in an embedded interpreter: built
// from engine records, read back into engine records, and the refusals.
#include "lib/binding.hpp"
// (binding.hpp first: Python.h and the NumPy array API.)

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "lib/observation_dict.hpp"
#include "embedded_python.hpp"

namespace vornalis::py {
namespace {

// Runs Python source with `text` bound to ADES text and returns its `d`.
Ref run(const std::string& source) {
  // A fresh namespace for each call, so names set by one source cannot leak into the next.
  Ref globals = Ref::steal(PyDict_New());
  const std::string code = "import numpy as np\n" + source;
  // Py_file_input runs statements and yields None rather than a value, which is why the result is
  // fetched from the namespace by name.
  Ref result = Ref::steal(PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
  if (!result) PyErr_Print();
  // The dictionary lookup gives a borrowed reference and the namespace is released on return, so
  // the Ref has to hold a count of its own.
  return Ref::borrow(PyDict_GetItemString(globals.get(), "d"));
}

// The second permID header starts the radar block. The first optical row fills all 33 columns; the
// second stops after dec, leaving the last 16 absent. The radar rows hold one delay and one
// Doppler measurement, and the second leaves com empty.
constexpr const char* kPsv =
    "# version=2022\n"
    "permID|provID|trkSub|obsID|obsSubID|trkID|mode|stn|prog|sys|ctr|pos1|pos2|pos3|obsTime|ra|dec|rmsRA|rmsDec|"
    "rmsCorr|astCat|mag|rmsMag|band|photCat|photAp|logSNR|seeing|exp|rmsFit|nStars|notes|remarks\n"
    "433|2004 MN4|t1|o1|s1|k1|CCD|C51|01|ICRF_KM|399|1.5|-2.5|3e3|2024-01-15T12:00:00Z|187.5|-0.5|0.1|0.2|-0.3|"
    "Gaia2|18.5|0.05|V|Gaia3|1.5|2.25|1.1|30|0.12|17|K|first\n"
    "||X1|||||F51|||||||2024-01-16T00:00:00Z|10|20\n"
    "permID|trx|rcv|obsTime|delay|rmsDelay|doppler|rmsDoppler|frq|com|logSNR|remarks\n"
    "433|253|251|2011-09-21T06:40:00Z|1222.5|1.0|||8560|1|3.5|echo\n"
    "433|253|253|2011-09-21T06:50:00Z|||-4.25|0.25|2380|||\n";

// A parse failure is recorded without ending the test and gives empty arrays, so callers check the
// row count before they index.
ObservationArrays read(const char* text) {
  auto arrays = engine_read_ades(text);
  EXPECT_TRUE(arrays.has_value()) << (arrays ? "" : arrays.error().message);
  return arrays ? std::move(*arrays) : ObservationArrays{};
}

// A null pointer equals only another null pointer, never the empty text; strcmp is reached only
// when both are set.
bool same_text(const char* a, const char* b) { return (a == nullptr) == (b == nullptr) && (!a || std::strcmp(a, b) == 0); }
// Comparing bits lets an absent NaN equal itself, and also tells 0.0 from -0.0 and one NaN payload
// from another.
bool same_number(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Covers 15 texts, 16 doubles, the station and the star count, 33 fields in all, as many as the
// text above has optical columns. A field added to the record has to be added here too, or a loss
// in the round trip would go unnoticed.
void expect_same(const VornalisObservation& a, const VornalisObservation& b) {
  for (auto field : {&VornalisObservation::perm_id, &VornalisObservation::prov_id, &VornalisObservation::trk_sub,
                     &VornalisObservation::obs_id, &VornalisObservation::obs_sub_id, &VornalisObservation::trk_id,
                     &VornalisObservation::mode, &VornalisObservation::prog, &VornalisObservation::sys,
                     &VornalisObservation::obs_time, &VornalisObservation::ast_cat, &VornalisObservation::band,
                     &VornalisObservation::phot_cat, &VornalisObservation::notes, &VornalisObservation::remarks})
    EXPECT_TRUE(same_text(a.*field, b.*field)) << (a.*field ? a.*field : "NULL") << " / " << (b.*field ? b.*field : "NULL");
  // The station is a four-byte field that may lack a terminator, so it is compared as bytes and
  // not as a string.
  EXPECT_EQ(std::memcmp(a.stn, b.stn, 4), 0);
  for (auto field : {&VornalisObservation::ctr, &VornalisObservation::pos1, &VornalisObservation::pos2,
                     &VornalisObservation::pos3, &VornalisObservation::ra, &VornalisObservation::dec,
                     &VornalisObservation::rms_ra, &VornalisObservation::rms_dec, &VornalisObservation::rms_corr,
                     &VornalisObservation::mag, &VornalisObservation::rms_mag, &VornalisObservation::phot_ap,
                     &VornalisObservation::log_snr, &VornalisObservation::seeing, &VornalisObservation::exp,
                     &VornalisObservation::rms_fit})
    EXPECT_TRUE(same_number(a.*field, b.*field)) << a.*field << " / " << b.*field;
  EXPECT_EQ(a.n_stars, b.n_stars);
}

TEST(ObservationDict, ReadDictConvertsBackToTheSameRecords) {
  const ObservationArrays original = read(kPsv);
  ASSERT_EQ(original.optical().size(), 2u);
  // With true the dictionary also carries the nested radar entry that is taken out further down.
  auto dict = observations_to_dict(original, true);
  ASSERT_TRUE(dict.has_value());
  auto again = obs_dict_to_c(dict->get());
  ASSERT_TRUE(again.has_value()) << raised(again.error()).second;
  ASSERT_EQ(again->optical().size(), 2u);
  EXPECT_TRUE(again->radar().empty());  // the nested radar entry is not read
  for (std::size_t i = 0; i < 2; ++i) expect_same(original.optical()[i], again->optical()[i]);

  // Radar rows come back with their kinds, values and sigmas; com -1 is unknown.
  PyObject* radar = PyDict_GetItemString(dict->get(), "radar");
  // The nested entry is a borrowed reference, valid only while the outer dictionary lives.
  auto records = radar_records_from_dict(radar);
  ASSERT_TRUE(records.has_value()) << raised(records.error()).second;
  // The optical list is left empty, so the result holds radar rows alone.
  auto radar_again = observations_to_c({}, *records);
  ASSERT_TRUE(radar_again.has_value());
  ASSERT_EQ(radar_again->radar().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& a = original.radar()[i];
    const auto& b = radar_again->radar()[i];
    EXPECT_EQ(a.kind, b.kind);
    for (auto field : {&VornalisRadarObservation::delay, &VornalisRadarObservation::rms_delay,
                       &VornalisRadarObservation::doppler, &VornalisRadarObservation::rms_doppler,
                       &VornalisRadarObservation::frq, &VornalisRadarObservation::log_snr})
      EXPECT_TRUE(same_number(a.*field, b.*field));
    EXPECT_EQ(a.com, b.com);
    EXPECT_EQ(std::memcmp(a.trx, b.trx, 4), 0);
    EXPECT_TRUE(same_text(a.remarks, b.remarks) && same_text(a.perm_id, b.perm_id) && same_text(a.obs_time, b.obs_time));
  }
  // An unknown com is 255 in the C record and -1 in the dictionary's int8 column, the same eight
  // bits.
  EXPECT_EQ(radar_again->radar()[1].com, 255);

  // The "ades" short-cut reads both sides of the text.
  Ref ades = run(std::string("d = {'ades': '''") + kPsv + "''', 'stn': 'ignored'}\n");
  // A plain string under 'stn' is a TypeError when columns are read, so success here shows that
  // 'ades' takes precedence and the other keys are not looked at.
  auto both = obs_dict_to_c(ades.get());
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->optical().size(), 2u);
  EXPECT_EQ(both->radar().size(), 2u);
}

// Engine-owned copies of hand-built records, for the reading side.
ObservationArrays library_copy(VornalisObservation record) {
  // The record's texts point at string literals, so the wrapper is given the engine's array and
  // not the record itself.
  VornalisObservation* out = nullptr;
  std::size_t n = 0;
  EXPECT_EQ(vornalis_observations_from_array(&record, 1, &out, &n), 0);
  return ObservationArrays(out, n, nullptr, 0);
}

TEST(ObservationDict, HandBuiltRecordsToColumns) {
  // A quiet NaN with a marked payload: afterwards the bits tell whether a column passed the value
  // through or replaced it with the standard NaN.
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7FF800000000BEEF});
  VornalisObservation r{};
  std::memcpy(r.stn, "ABCD", 4);
  r.obs_time = nullptr;
  // The byte 0xff is invalid in UTF-8. The literal is split because a hex escape takes as many
  // digits as follow, and the b would be read as one of them.
  r.remarks = const_cast<char*>("a\xff" "b");
  r.prov_id = const_cast<char*>("");
  // The zeroed record holds 0.0 in these fields, which counts as a real value; NaN is what marks
  // them absent.
  for (double* x : {&r.ctr, &r.pos1, &r.pos2, &r.pos3, &r.rms_corr, &r.rms_mag, &r.phot_ap, &r.log_snr, &r.seeing,
                    &r.exp, &r.rms_fit})
    *x = std::numeric_limits<double>::quiet_NaN();
  r.mag = payload_nan;
  r.ra = payload_nan;
  // Other negative counts than -1 also mean absent, and come out as -1 in the column.
  r.n_stars = -7;
  const ObservationArrays arrays = library_copy(r);
  auto dict = observations_to_dict(arrays, false);
  ASSERT_TRUE(dict.has_value());
  // One key for each optical column; with false there is no radar entry.
  EXPECT_EQ(PyDict_Size(dict->get()), 33);
  // Returns the raw bits of the first element, since comparing the doubles would fail for a NaN.
  const auto first_double = [&](const char* key) {
    auto* array = reinterpret_cast<PyArrayObject*>(PyDict_GetItemString(dict->get(), key));
    return std::bit_cast<std::uint64_t>(*static_cast<double*>(PyArray_DATA(array)));
  };
  const auto first_text = [&](const char* key) {
    return std::string(PyUnicode_AsUTF8(PyList_GetItem(PyDict_GetItemString(dict->get(), key), 0)));
  };
  // The optional magnitude is normalised to the standard NaN, while the right ascension next to it
  // keeps its payload.
  EXPECT_EQ(first_double("mag"), 0x7FF8000000000000u);
  EXPECT_EQ(first_double("ra"), 0x7FF800000000BEEFu);
  EXPECT_EQ(first_text("stn"), "ABCD");
  EXPECT_EQ(first_text("remarks"), "a\xEF\xBF\xBD" "b");
  // A null text and an empty one both become '' in the list, so the dictionary cannot tell them
  // apart.
  EXPECT_EQ(first_text("obs_time"), "");
  EXPECT_EQ(first_text("prov_id"), "");
  auto* counts = reinterpret_cast<PyArrayObject*>(PyDict_GetItemString(dict->get(), "n_stars"));
  EXPECT_EQ(*static_cast<std::int32_t*>(PyArray_DATA(counts)), -1);

  // Back to C: the NULL time is now "", the station cut to three bytes.
  auto back = obs_dict_to_c(dict->get());
  ASSERT_TRUE(back.has_value()) << raised(back.error()).second;
  EXPECT_STREQ(back->optical()[0].obs_time, "");
  EXPECT_EQ(std::string(back->optical()[0].stn, 4), std::string("ABC\0", 4));
  // On the way back an empty optional id turns into a null pointer, whereas the observation time
  // stays an empty text.
  EXPECT_EQ(back->optical()[0].prov_id, nullptr);
}

// The functions build a new dictionary on every call, so a case can delete or replace columns
// freely. base() has two optical rows without optional columns such as mag; radar() has three
// rows, with com given as 1, 0 and -1 for true, false and unknown.
constexpr const char* kColumns =
    "n = 2\n"
    "def base():\n"
    "    return {'perm_id': ['433', None], 'prov_id': ['', 'X'], 'stn': ['F51', 'G96'],\n"
    "            'obs_time': ['2024-01-15T00:00:00Z', '2024-01-16T00:00:00Z'],\n"
    "            'ra': np.array([1.0, 2.0]), 'dec': np.array([3.0, 4.0]), 'rms_ra': np.array([0.1, 0.2]),\n"
    "            'rms_dec': np.array([0.1, 0.2])}\n"
    "def radar():\n"
    "    return {'obs_time': ['t0', 't1', 't2'], 'observable': ['delay', 'doppler', 'delay'],\n"
    "            'trx': ['253'] * 3, 'rcv': ['253'] * 3, 'perm_id': ['1'] * 3, 'prov_id': [''] * 3,\n"
    "            'trk_sub': [None] * 3, 'remarks': [''] * 3, 'delay': np.ones(3), 'rms_delay': np.ones(3),\n"
    "            'doppler': np.ones(3), 'rms_doppler': np.ones(3), 'frq': np.ones(3),\n"
    "            'com': np.array([1, 0, -1], np.int8)}\n";

TEST(ObservationDict, ColumnsAndTheirRefusals) {
  struct Case {
    const char* source;
    const char* type;  // empty: accepted
    // A null text means that only the exception type is compared.
    const char* text;
  };
  // The required dec must match the row count exactly, but the optional mag may be longer: with
  // two rows, one value is refused and five are accepted. The doubled backslashes leave the escape
  // to Python, because a real NUL would end the source handed to the interpreter. A path under
  // 'ades' is parsed as observation text and not opened, hence the complaint about a bad year.
  const Case cases[] = {
      {"d = base()", "", ""},
      {"d = base(); del d['stn']", "RuntimeError", "missing 'stn'"},
      {"d = base(); del d['perm_id']", "RuntimeError", "missing 'perm_id'"},
      {"d = base(); del d['rms_dec']", "RuntimeError", "missing 'rms_dec'"},
      {"d = base(); d['dec'] = np.zeros(3)", "RuntimeError", "observations dict has mismatched column lengths"},
      {"d = base(); d['mag'] = np.zeros(1)", "RuntimeError", "observations dict has mismatched column lengths"},
      {"d = base(); d['mag'] = np.zeros(5); d['notes'] = ['a'] * 5", "", ""},
      {"d = base(); d['n_stars'] = np.array([1, 2], np.int64)", "TypeError", nullptr},
      {"d = base(); d['mag'] = [1.0, 2.0]", "TypeError", nullptr},
      {"d = base(); d['stn'] = 'F51G96'", "TypeError", nullptr},
      {"d = {'ades': b'# version=2022'}", "TypeError", nullptr},
      {"d = base(); d['perm_id'] = ['4\\x003', None]", "RuntimeError", "perm_id contains a NUL byte (code -1)"},
      {"d = base(); d['obs_time'][1] = 'x\\x00'", "RuntimeError", "obs_time contains a NUL byte (code -1)"},
      {"d = {'ades': 'obs/x.psv'}", "RuntimeError",
       "ADES parse error: Invalid argument: MPC80 parse error: MPC 80-col line 1: bad year: '    ' (code -2)"},
  };
  for (const auto& c : cases) {
    Ref dict = run(std::string(kColumns) + c.source + "\n");
    ASSERT_TRUE(dict) << c.source;
    auto arrays = obs_dict_to_c(dict.get());
    // An empty type marks a source that has to be accepted; there is then no error to look at.
    if (*c.type == '\0') {
      EXPECT_TRUE(arrays.has_value()) << c.source << ": " << (arrays ? "" : raised(arrays.error()).second);
      continue;
    }
    ASSERT_FALSE(arrays.has_value()) << c.source;
    const auto [type, text] = raised(arrays.error());
    EXPECT_EQ(type, c.type) << c.source;
    if (c.text) {
      EXPECT_EQ(text, c.text) << c.source;
    }
  }
  // Accepted values: empty and None absent, NaN absent, a negative count absent.
  Ref dict = run(std::string(kColumns) + "d = base(); d['mag'] = np.array([np.nan, 7.0])\n"
                                         "d['n_stars'] = np.array([-5, 3], np.int32)\n");
  // Each absent form is paired with a present value in the same column, so a conversion that
  // dropped or shifted a whole column would show.
  auto arrays = obs_dict_to_c(dict.get());
  ASSERT_TRUE(arrays.has_value());
  const auto rows = arrays->optical();
  EXPECT_STREQ(rows[0].perm_id, "433");
  // None and the empty string both end as a null pointer, unlike an empty observation time.
  EXPECT_EQ(rows[1].perm_id, nullptr);
  EXPECT_EQ(rows[0].prov_id, nullptr);
  EXPECT_TRUE(std::isnan(rows[0].mag));
  EXPECT_EQ(rows[1].mag, 7.0);
  EXPECT_EQ(rows[0].n_stars, -1);
  EXPECT_EQ(rows[1].n_stars, 3);
}

TEST(ObservationDict, RadarColumnsAndTheirRefusals) {
  struct Case {
    const char* source;
    const char* type;  // empty: accepted
    const char* text;
    std::size_t n;
  };
  // The obs_time column sets the row count. Without it, or with an empty one, the remaining keys
  // are not checked and the result is zero rows. Otherwise texts such as 'trx' and 'remarks' are
  // required, while 'com' and 'delay' may be missing; a numeric column may be longer than the row
  // count but not shorter. The observable is matched with its case, and the row in the message
  // counts from 0.
  const Case cases[] = {
      {"d = radar()", "", "", 3},
      {"d = None", "", "", 0},
      {"d = {'observable': 5, 'trx': None}", "", "", 0},  // no obs_time: ignored
      {"d = radar(); d['obs_time'] = []; del d['observable']", "", "", 0},
      {"d = radar(); del d['observable']", "RuntimeError", "missing radar 'observable'", 0},
      {"d = radar(); del d['trx']", "RuntimeError", "missing radar 'trx'", 0},
      {"d = radar(); del d['remarks']", "RuntimeError", "missing radar 'remarks'", 0},
      {"d = radar(); d['observable'][2] = 'Delay'", "ValueError",
       "radar row 2: unknown observable 'Delay' (expected 'delay' or 'doppler')", 0},
      {"d = radar(); d['com'] = np.array([1, 0, 1])", "TypeError", nullptr, 0},
      {"d = radar(); d['com'] = np.array([1, 0], np.int8)", "RuntimeError", "radar dict has mismatched column lengths",
       0},
      {"d = radar(); d['frq'] = np.ones(2)", "RuntimeError", "radar dict has mismatched column lengths", 0},
      {"d = radar(); d['frq'] = np.ones(4); del d['com']; del d['delay']", "", "", 3},
  };
  for (const auto& c : cases) {
    Ref dict = run(std::string(kColumns) + c.source + "\n");
    auto records = radar_records_from_dict(dict.get());
    if (*c.type == '\0') {
      // A fatal check, because the size is read through the result on the next step.
      ASSERT_TRUE(records.has_value()) << c.source << ": " << raised(records.error()).second;
      EXPECT_EQ(records->size(), c.n) << c.source;
      continue;
    }
    ASSERT_FALSE(records.has_value()) << c.source;
    const auto [type, text] = raised(records.error());
    EXPECT_EQ(type, c.type) << c.source;
    if (c.text) {
      EXPECT_EQ(text, c.text) << c.source;
    }
  }
  Ref dict = run(std::string(kColumns) + "d = radar()\n");
  const auto records = radar_records_from_dict(dict.get()).value();
  EXPECT_EQ(records[1].kind, RadarKind::Doppler);
  EXPECT_EQ(records[0].com, true);
  EXPECT_EQ(records[1].com, false);
  // The com column has three states: 1 is true, 0 is false and -1 is no value.
  EXPECT_EQ(records[2].com, std::nullopt);
  // The empty text is already absent in the record, before the conversion to C.
  EXPECT_EQ(records[0].prov_id, std::nullopt);
  EXPECT_EQ(records[0].perm_id, "1");
  // A NUL on the way to C is refused with the key.
  Ref nul = run(std::string(kColumns) + "d = radar(); d['perm_id'][0] = '1\\x00'\n");
  // Reading the dictionary accepts the NUL; the refusal comes from the conversion to C, as an
  // engine error and not as a Python exception.
  const auto bad = observations_to_c({}, radar_records_from_dict(nul.get()).value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "perm_id contains a NUL byte (code -1)");
}

}  // namespace
}  // namespace vornalis::py
