/*
 * Pins how temporary file names are derived from a target path: same directory, last extension
 * swapped, or appended when there is none.
 */
#include "data/file_io.hpp"

#include <gtest/gtest.h>

namespace vornalis {
namespace {

TEST(Download, TemporaryNamesReplaceTheExtension) {
  using data_detail::with_extension;
  EXPECT_EQ(with_extension("/d/de440.bsp", "tmp"), "/d/de440.tmp");
  EXPECT_EQ(with_extension("/d/bias.dat", "extract.tmp"), "/d/bias.extract.tmp");
  EXPECT_EQ(with_extension("/d/leapseconds", "tmp"), "/d/leapseconds.tmp");
  // A leading dot belongs to the name, so nothing is cut.
  EXPECT_EQ(with_extension("/d/.hidden", "tmp"), "/d/.hidden.tmp");
  EXPECT_EQ(with_extension("/d/a.b.c", "tmp"), "/d/a.b.tmp");
  // Only the text after the last dot goes: ".json", not ".meta.json".
  EXPECT_EQ(with_extension("de440.bsp.meta.json", "tmp"), "de440.bsp.meta.tmp");
}

}  // namespace
}  // namespace vornalis
