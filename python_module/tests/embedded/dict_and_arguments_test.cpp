// The shared result-dictionary setters and argument extractors, in an
// embedded interpreter, with the edge cases their callers rely on.
#include "lib/binding.hpp"
// (binding.hpp first: Python.h and the NumPy array API.)
#include "embedded_python.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vornalis::py {
namespace {

// Checks the setters that fill result dictionaries and the extractors that read Python arguments.
// The setters all write into one dictionary, whose repr is compared as a whole; it follows
// insertion order, so the calls and the expected text have to change together. Absent entries
// print as None while a NaN stays nan, and the largest 64-bit value shows that nothing passes
// through a signed type. The extractors get values from eval, first accepted ones and then a table
// of refusals with the exception type and text.
TEST(DictSetters, ValuesAsCallersRelyOnThem) {
  Ref d = Ref::steal(PyDict_New());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(dict_set_optional_f64_list(d.get(), "a", {1.5, std::nullopt, nan}));
  ASSERT_TRUE(dict_set_u64_array(d.get(), "b", {std::numeric_limits<std::uint64_t>::max()}));
  ASSERT_TRUE(dict_set_u64_built_key(d.get(), std::string("c_") + "d", std::numeric_limits<std::uint64_t>::max()));
  ASSERT_TRUE(dict_set_empty_str_built_key(d.get(), std::string("e_") + "f"));
  ASSERT_TRUE(dict_set_optional_str_list(d.get(), "g", {std::string("x"), std::nullopt}));
  const std::vector<double> h{1.0, -std::numeric_limits<double>::infinity()};
  ASSERT_TRUE(dict_set(d.get(), "h", Ref::steal(f64_list(h))));
  ASSERT_TRUE(dict_set_converged(d.get(), true));
  ASSERT_TRUE(dict_set_u32(d.get(), "i", 4294967295u));
  ASSERT_TRUE(dict_set_stts(d.get(), std::vector<double>(216 * 2, 0.5), 2));
  ASSERT_TRUE(dict_set_non_grav(d.get(), {1, 0, 1}, 1));
  ASSERT_TRUE(dict_set_com(d.get(), {-1, 0, 1}));
  EXPECT_EQ(repr(d.get()),
            "{'a': [1.5, None, nan], 'b': array([18446744073709551615], dtype=uint64), "
            "'c_d': 18446744073709551615, 'e_f': '', 'g': ['x', None], 'h': [1.0, -inf], 'converged': True, "
            "'i': 4294967295, 'stts': " + repr(PyDict_GetItemString(d.get(), "stts")) +
                ", 'non_grav': array([[ True, False,  True]]), 'com': array([-1,  0,  1], dtype=int8)}");
  // The stts array was spliced into the expected text from its own repr, so its shape is checked
  // here: 2 rows of 216 values, spread over the other three axes.
  auto* stts = reinterpret_cast<PyArrayObject*>(PyDict_GetItemString(d.get(), "stts"));
  EXPECT_EQ(PyArray_NDIM(stts), 4);
  EXPECT_EQ(PyArray_DIM(stts, 0), 2);
}

TEST(Extractors, AcceptedAndRefused) {
  EXPECT_EQ(extract_obs_codes(eval("('F51', 'X05')").get()).value(), (std::vector<std::string>{"F51", "X05"}));
  EXPECT_EQ(extract_method_tags(eval("[0, 4, -1]").get()).value(), (std::vector<std::int32_t>{0, 4, -1}));
  EXPECT_FALSE(extract_num_threads(eval("None").get()).value());
  EXPECT_EQ(*extract_num_threads(eval("np.uint64(2**64 - 1)").get()).value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(extract_with_tagged_covariance(eval("np.bool_(True)").get()).value());
  // A null pointer stands for an argument that was not given and yields the default, here false
  // and below 0; an explicit None for the uncertainty method is refused in the table.
  EXPECT_FALSE(extract_with_tagged_covariance(nullptr).value());
  EXPECT_EQ(extract_uncertainty_method(nullptr).value(), 0);

  // Every second element of 0 to 9 is 0, 2, 4, 6, 8, so the last epoch is 8.0; a reader that
  // ignored the stride would find 4.0.
  const Ref strided = eval("np.arange(10.0)[::2]");
  const auto epochs = epochs_from_mjd_tdb(extract_f64_array_arg(strided.get(), "times_mjd_tdb").value());
  ASSERT_EQ(epochs.size(), 5u);
  EXPECT_EQ(epochs[4].mjd, 8.0);
  EXPECT_EQ(epochs[4].scale, kScaleTdb);
  EXPECT_TRUE(epochs_from_mjd_tdb(extract_f64_array_arg(eval("np.zeros(0)").get(), "t").value()).empty());

  struct Case {
    std::string value;
    std::function<PyError(PyObject*)> extract;
    std::string type, text;
  };
  // The extractors return results of different value types; taking just the error lets one table
  // hold them all.
  const auto error_of = [](auto r) { return r.error(); };
  // Arrays must already have the exact dtype, and a list is not converted. A lone string is
  // refused although Python could iterate over it, 2**31 is one above the largest 32-bit signed
  // value, and the integer 1 does not pass for a bool.
  const Case cases[] = {
      {"'F51'", [&](PyObject* o) { return error_of(extract_obs_codes(o)); }, "TypeError", "argument 'obs_codes': "},
      {"np.zeros(2, np.float32)", [&](PyObject* o) { return error_of(extract_f64_array_arg(o, "a1s")); }, "TypeError",
       "argument 'a1s': "},
      {"[1.0, 2.0]", [&](PyObject* o) { return error_of(extract_f64_array_arg(o, "a1s")); }, "TypeError",
       "argument 'a1s': "},
      {"[0, 2**31]", [&](PyObject* o) { return error_of(extract_method_tags(o)); }, "OverflowError",
       "out of range integral type conversion attempted"},
      {"'04'", [&](PyObject* o) { return error_of(extract_method_tags(o)); }, "TypeError", "argument 'method_tags': "},
      {"-1", [&](PyObject* o) { return error_of(extract_num_threads(o)); }, "OverflowError",
       "can't convert negative int to unsigned"},
      {"1", [&](PyObject* o) { return error_of(extract_with_tagged_covariance(o)); }, "TypeError",
       "argument 'with_tagged_covariance': "},
      {"None", [&](PyObject* o) { return error_of(extract_uncertainty_method(o)); }, "TypeError",
       "argument 'uncertainty_method': "},
      {"np.zeros(2, np.int64)", [&](PyObject* o) { return error_of(extract_i32_array_arg(o, "phot_system")); },
       "TypeError", "argument 'phot_system': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Held in a named Ref because the extractor gets only a bare pointer.
    const Ref value = eval(c.value);
    const auto [type, text] = raised(c.extract(value.get()));
    EXPECT_EQ(type, c.type);
    // An expected text ending in ": " is a prefix: only the argument's name is fixed, and the rest
    // of the message is left open.
    if (c.text.ends_with(": "))
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    else
      EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace vornalis::py
