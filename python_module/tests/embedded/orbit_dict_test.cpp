// The single-orbit dictionary read in an embedded interpreter: the first
// orbit only, the non-gravitational keys' rules, and the refusals.
#define VORNALIS_RS_IMPORTS_NUMPY
#include "lib/binding.hpp"
// (binding.hpp first: Python.h and the NumPy array API.)

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "lib/orbit_dict.hpp"
#include "embedded_python.hpp"

namespace vornalis::py {
namespace {

// Builds the dict by running Python source that assigns `d`.
Ref make_dict(const std::string& source) {
  // One dictionary serves as globals and locals, so the function base defined in the prefix is
  // visible to the appended source, and d can be fetched from it afterwards.
  Ref globals = Ref::steal(PyDict_New());
  // Elements and covariances count upwards, so a value tells where it was read: the first orbit
  // holds elements 0 to 5 and covariance entries 0 to 35, and the second starts at 6 and 36.
  const std::string code = "import numpy as np\n"
                           "def base(n=1):\n"
                           "    return {'epochs': np.full(n, 60000.5), 'elements': np.arange(6.0 * n).reshape(n, 6),\n"
                           "            'covariances': np.arange(36.0 * n).reshape(n, 6, 6),\n"
                           "            'has_covariance': np.ones(n, bool), 'representations': np.full(n, 1, np.int32),\n"
                           "            'frames': np.full(n, 1, np.int32), 'origins': np.full(n, 10, np.int32)}\n" +
                           source;
  // Py_file_input accepts statements, which the del and for lines of the tests need; an expression
  // could not hold them.
  Ref result = Ref::steal(PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
  if (!result) PyErr_Print();
  // PyDict_GetItemString lends its reference, so borrow is used here. The returned Ref has to keep
  // d alive after globals is released at the end of this function.
  return Ref::borrow(PyDict_GetItemString(globals.get(), "d"));
}

TEST(OrbitDict, FirstOrbitOnlyAndNoModelWithoutAllThreeAccelerations) {
  const auto r = orbit_record_from_dict(make_dict("d = base(3)\nd['a2s'] = np.ones(3)\n").get()).value();
  EXPECT_EQ(r.epoch.mjd, 60000.5);
  EXPECT_EQ(r.epoch.scale, kScaleTdb);
  EXPECT_EQ(r.elements, (std::array<double, 6>{0, 1, 2, 3, 4, 5}));
  // Entry 35 is the last of the first 6 by 6 block; reading on into the second orbit would give 36
  // or more.
  EXPECT_EQ((*r.covariance)[35], 35.0);
  EXPECT_EQ(r.representation, 1u);
  EXPECT_EQ(r.origin, (OriginCode{OriginCode::Sun, 0}));
  EXPECT_EQ(r.a2, 0.0);  // a2s alone: no model
  EXPECT_FALSE(r.non_grav_dt);
}

// The test passes by not failing: the string under ng_alphas would be a wrong type if it were
// read, and value() would then have no record to return.
TEST(OrbitDict, ZeroAccelerationsReadNothingFurther) {
  // The law keys hold the wrong dtype: never looked at when A1..A3 are zero.
  const auto r = orbit_record_from_dict(make_dict("d = base()\n"
                                                  "for k in ('a1s', 'a2s', 'a3s'): d[k] = np.zeros(1)\n"
                                                  "d['ng_alphas'] = 'not read'\n")
                                            .get())
                     .value();
  EXPECT_EQ(r.a1, 0.0);
}

TEST(OrbitDict, LawDelayAndCovarianceOfTheModel) {
  const auto r = orbit_record_from_dict(
                     make_dict("d = base()\nd['has_covariance'][0] = False\n"
                               "d['a1s'] = np.array([1e-9]); d['a2s'] = np.zeros(1); d['a3s'] = np.array([np.nan])\n"
                               "for k in ('ng_alphas', 'ng_ms', 'ng_ns', 'ng_ks'): d[k] = np.zeros(1)\n"
                               "d['ng_r0s'] = np.array([2.0])\n"
                               "d['non_grav_dts'] = np.array([np.nan])\n"
                               "d['has_non_grav_cov'] = np.array([True])\n")
                         .get())
                     .value();
  // The covariances key is present, but the cleared has_covariance flag decides.
  EXPECT_FALSE(r.covariance);
  EXPECT_EQ(r.a1, 1e-9);
  EXPECT_TRUE(std::isnan(r.a3));
  EXPECT_EQ(r.ng_alpha, 0.0);
  EXPECT_EQ(r.ng_r0, 2.0);
  EXPECT_FALSE(r.non_grav_dt);   // NaN: the same as no key
  EXPECT_FALSE(r.non_grav_cov);  // a true flag without the key
  KeptStrings kept;
  // A missing delay travels to the C record as NaN. Comparing bits is needed because NaN equals
  // nothing, and it also pins the exact pattern: a positive quiet NaN without payload.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(orbit_to_c(r, kept).value().non_grav_dt), 0x7FF8000000000000u);

  const auto with_cov = orbit_record_from_dict(
                            make_dict("d = base()\nd['a1s'] = np.ones(2); d['a2s'] = np.ones(2); d['a3s'] = np.ones(2)\n"
                                      "d['non_grav_dts'] = np.array([30.0])\n"
                                      "d['has_non_grav_cov'] = np.array([True])\n"
                                      "d['non_grav_cov'] = np.arange(18.0).reshape(2, 3, 3)\n")
                                .get())
                            .value();
  EXPECT_EQ(*with_cov.non_grav_dt, 30.0);
  // The array holds 0 to 17 in two 3 by 3 blocks, so 8 is the last entry of the first orbit's
  // block.
  EXPECT_EQ((*with_cov.non_grav_cov)[8], 8.0);
  EXPECT_EQ(with_cov.ng_r0, 0.0);  // no law keys: the engine's defaults
}

TEST(OrbitDict, Refusals) {
  struct Case {
    std::string source;
    std::string type;
    // A text ending in ": " is a prefix; what follows it is not pinned.
    std::string text;
  };
  // With both origins and frames deleted, frames is the one reported, which fixes the order of
  // lookup. The shape rows check that the first orbit is fully covered: (1, 5) has one element too
  // few, so the reader must refuse it instead of running past the buffer.
  const Case cases[] = {
      {"d = base(); del d['epochs']", "RuntimeError", "missing epochs"},
      {"d = base(); del d['origins']; del d['frames']", "RuntimeError", "missing frames"},
      {"d = base(); d['epochs'] = np.zeros(0)", "RuntimeError", "orbit dict is empty"},
      {"d = base(); d['elements'] = [[0.0] * 6]", "TypeError", "argument 'elements': "},
      {"d = base(); d['frames'] = None", "TypeError", "argument 'frames': "},
      {"d = base(); d['representations'][0] = 4", "RuntimeError", "unknown representation code: 4 (code -1)"},
      {"d = base(); d['frames'][0] = 3", "RuntimeError", "unknown frame code: 3 (code -1)"},
      {"d = base(); d['origins'][0] = 3", "ValueError", "unknown NAIF id for origin: 3"},
      {"d = base(); d['elements'] = np.zeros((1, 5))", "ValueError",
       "elements has shape (1, 5); the first orbit needs more"},
      {"d = base(); d['covariances'] = np.zeros((1, 5, 5))", "ValueError",
       "covariances has shape (1, 5, 5); the first orbit needs more"},
      {"d = base(); d['a1s'] = np.ones(1); d['a2s'] = np.zeros(0); d['a3s'] = np.ones(1)", "ValueError",
       "a2s has shape (0,); the first orbit needs more"},
      {"d = base(); d['a1s'] = np.ones(1); d['a2s'] = np.ones(1); d['a3s'] = np.ones(1)\n"
       "d['has_non_grav_cov'] = np.ones(1, bool); d['non_grav_cov'] = np.zeros((1, 2, 3))",
       "ValueError", "non_grav_cov has shape (1, 2, 3); the first orbit needs more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto r = orbit_record_from_dict(make_dict(c.source).get());
    // Stops before error() is called on a result that holds a record.
    ASSERT_FALSE(r);
    const auto [type, text] = raised(r.error());
    EXPECT_EQ(type, c.type);
    if (c.text.ends_with(": "))
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    else
      EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace vornalis::py

// The tests call Python and NumPy directly, so the interpreter and the NumPy function table must
// be ready before RUN_ALL_TESTS; hence a main of its own.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Py_Initialize();
  // PySys_GetObject lends its reference while PyUnicode_FromString creates one, which is why one
  // line borrows and the next steals.
  vornalis::py::Ref sys_path = vornalis::py::Ref::borrow(PySys_GetObject("path"));
  vornalis::py::Ref site = vornalis::py::Ref::steal(PyUnicode_FromString(VORNALIS_PYTHON_SITE));
  // Placed at the front of sys.path, and before the import below, so that NumPy is looked for in
  // this directory first.
  PyList_Insert(sys_path.get(), 0, site.get());
  // Fills the table of pointers through which NumPy's C functions are called. Without it the array
  // calls in the tests would go through an unset table, so a failure ends the program with code 1.
  if (PyArray_ImportNumPyAPI() < 0) {
    PyErr_Print();
    return 1;
  }
  return RUN_ALL_TESTS();
}
