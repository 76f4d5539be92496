/*
 * Checks the version texts the C interface hands out, as one block and as a record of separate
 * strings, and that the caller can release both through the matching free function.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lib/export_frame.hpp"
#include "vornalis.h"

namespace {

TEST(VersionString, FourLinesWithVersionsFromColumn15) {
  char* text = vornalis_version_string();
  ASSERT_NE(text, nullptr);
  // Names are padded to 14 characters, so "tavik" takes nine spaces and "vornalis-core" one; the
  // last line has no newline.
  EXPECT_STREQ(text,
               "vornalis-core 0.7.0\n"
               "dravenholt    1.14.0-dev+3f01d9e-dirty\n"
               "zelto         1.11.0-dev+c05e5fa-dirty\n"
               "tavik         1.9.0");
  vornalis_string_free(text);
}

TEST(Versions, FillsFourOwnedStringsAndFreeClearsThem) {
  VornalisVersions v{};
  ASSERT_EQ(vornalis_versions(&v), 0);
  EXPECT_STREQ(v.core_version, "0.7.0");
  EXPECT_STREQ(v.dravenholt_version, "1.14.0-dev+3f01d9e-dirty");
  EXPECT_STREQ(v.zelto_version, "1.11.0-dev+c05e5fa-dirty");
  EXPECT_STREQ(v.tavik_version, "1.9.0");
  vornalis_versions_free(&v);
  EXPECT_EQ(v.core_version, nullptr);
  EXPECT_EQ(v.tavik_version, nullptr);
  vornalis_versions_free(&v);  // twice: nothing left to release
  vornalis_versions_free(nullptr);
}

TEST(Versions, FreeReleasesOnlyTheFieldsThatAreSet) {
  VornalisVersions v{};
  // Allocated with the library's own helper because the free call releases it; the other fields
  // stay null from the braces above.
  v.zelto_version = vornalis::capi::new_c_string("z");
  vornalis_versions_free(&v);
  EXPECT_EQ(v.zelto_version, nullptr);
  EXPECT_EQ(v.core_version, nullptr);
}

TEST(Versions, NullRecordIsRefused) {
  EXPECT_EQ(vornalis_versions(nullptr), -1);
}

}  // namespace
