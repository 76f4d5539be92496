/*
 * Pins the JSON sidecar format that stores a download's metadata: the exact text written, the
 * forms read back, and the error text for refused input. Writer and reader are checked against
 * each other by round trip, then the reader is run over tables of accepted and refused texts. The
 * last test takes the same text through a real file. The tests share only the constant record
 * below, so they can run in any order.
 */
#include "vornalis/data/file_meta.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace vornalis {
namespace {

// Has both optional fields set, so the exact-text, round-trip and disk tests cover the form
// without nulls.
const FileMeta kFull{"https://example.invalid/de440.bsp", 1700000000, 119700000, "Tue, 01 Jul 2025 12:00:00 GMT",
                     "0123456789abcdef0123456789abcdef"};

TEST(FileMeta, WritesSevenLinesInFieldOrderWithoutFinalLineFeed) {
  EXPECT_EQ(write_file_meta(kFull),
            "{\n"
            "  \"url\": \"https://example.invalid/de440.bsp\",\n"
            "  \"downloaded_at\": 1700000000,\n"
            "  \"content_length\": 119700000,\n"
            "  \"last_modified\": \"Tue, 01 Jul 2025 12:00:00 GMT\",\n"
            "  \"md5\": \"0123456789abcdef0123456789abcdef\"\n"
            "}");
  // Absent optionals are written as null rather than dropped, so the line count stays at seven; an
  // empty md5 stays an empty string.
  FileMeta bare{"u", 0, std::nullopt, std::nullopt, ""};
  EXPECT_EQ(write_file_meta(bare),
            "{\n  \"url\": \"u\",\n  \"downloaded_at\": 0,\n  \"content_length\": null,\n"
            "  \"last_modified\": null,\n  \"md5\": \"\"\n}");
}

TEST(FileMeta, EscapesOnlyWhatJsonRequires) {
  // Holds the largest 64-bit values, which a detour through double would round, and an empty
  // last_modified, which must come back as empty text and not as absent.
  FileMeta m{"a\"b\\c\b\f\n\r\t\x01\x1f\x7f\xc3\xa9/", UINT64_MAX, UINT64_MAX, "", "x"};
  const std::string text = write_file_meta(m);
  EXPECT_NE(text.find(R"("url": "a\"b\\c\b\f\n\r\t\u0001\u001f)" "\x7f\xc3\xa9/\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"downloaded_at\": 18446744073709551615,"), std::string::npos);
  const auto back = parse_file_meta(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  ASSERT_TRUE(parse_file_meta(write_file_meta(kFull)).has_value());
  EXPECT_EQ(*parse_file_meta(write_file_meta(kFull)), kFull);
}

// Optional fields may be null or left out, and keys may come in any order. Unknown keys are
// skipped with their whole value, so the url and md5 nested inside "comment" must not count as
// fields or duplicates. An array is read by position and -0 reads as 0.
TEST(FileMeta, ReadsEveryAcceptedForm) {
  const FileMeta bare{"u", 5, std::nullopt, std::nullopt, "m"};
  const FileMeta with{"u", 5, 7, "d", "m"};
  const struct {
    const char* text;
    FileMeta expected;
  } cases[] = {
      {R"({"url":"u","downloaded_at":5,"content_length":null,"last_modified":null,"md5":"m"})", bare},
      {R"({"url":"u","downloaded_at":5,"md5":"m"})", bare},
      {" \t\r\n{\"md5\":\"m\",\"downloaded_at\":5,\"url\":\"u\"}\n \t", bare},
      {R"({"comment":{"a":[1,{"url":2}],"md5":null},"url":"u","downloaded_at":5,"x":[],"md5":"m","y":1.5})", bare},
      {R"({"url":"u","downloaded_at":5,"content_length":7,"last_modified":"d","md5":"m","comment":"x","comment":1})",
       with},
      {R"(["u",5,null,null,"m"])", bare},
      {R"(["u",5,7,"d","m"])", with},
      {R"({"url":"u","downloaded_at":-0,"md5":"m"})", FileMeta{"u", 0, std::nullopt, std::nullopt, "m"}},
  };
  for (const auto& c : cases) {
    const auto got = parse_file_meta(c.text);
    // Stops the test before the dereference below, which needs a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

// Unlike unknown keys, a repeated known key is an error. Positions count from 1: in the first text
// the closing brace is character 29, where the missing md5 is noticed. 18446744073709551616 is one
// above the 64-bit maximum and is reported as a floating point number. A sixth array element
// counts as trailing characters, while a four-element array is a length error.
TEST(FileMeta, RefusesMalformedSidecars) {
  // The texts are the reader's; each must name what is wrong.
  const struct {
    const char* text;
    const char* starts_with;
  } cases[] = {
      {R"({"url":"u","downloaded_at":5})", "I/O error: missing field `md5` at line 1 column 29"},
      {"{\n  \"url\": \"u\",\n  \"md5\": \"m\"\n}", "I/O error: missing field `downloaded_at` at line 4 column 1"},
      {R"({"url":"u","url":"v","downloaded_at":5,"md5":"m"})", "I/O error: duplicate field `url`"},
      {R"({"url":"u","downloaded_at":5,"md5":"m","md5":"m"})", "I/O error: duplicate field `md5`"},
      {R"({"url":"u","downloaded_at":-5,"md5":"m"})", "I/O error: invalid type: integer `-5`, expected u64"},
      {R"({"url":"u","downloaded_at":1.5,"md5":"m"})", "I/O error: invalid type: floating point `1.5`, expected u64"},
      {R"({"url":"u","downloaded_at":1e3,"md5":"m"})", "I/O error: invalid type: floating point `1e3`"},
      {R"({"url":"u","downloaded_at":"5","md5":"m"})", "I/O error: invalid type: string \"5\", expected u64"},
      {R"({"url":"u","downloaded_at":18446744073709551616,"md5":"m"})", "I/O error: invalid type: floating point"},
      {R"({"url":"u","downloaded_at":5,"content_length":-1,"md5":"m"})", "I/O error: invalid type: integer `-1`"},
      {R"({"url":"u","downloaded_at":5,"md5":null})", "I/O error: invalid type: null, expected a string"},
      {R"({"url":"u","downloaded_at":5,"md5":7})", "I/O error: invalid type: integer `7`, expected a string"},
      {R"({"url":["u"],"downloaded_at":5,"md5":"m"})", "I/O error: invalid type: sequence, expected a string"},
      {R"({"url":"u","downloaded_at":5,"md5":"m"} x)", "I/O error: trailing characters"},
      {R"({"url":"u","downloaded_at":5,"md5":"m"}{})", "I/O error: trailing characters"},
      {R"(["u",5,null,"m"])", "I/O error: invalid length 4, expected struct FileMeta with 5 elements"},
      {R"(["u",5,null,null,"m",1])", "I/O error: trailing characters"},
      {R"(["u",5,null,null,"m",[]])", "I/O error: trailing characters"},
      {R"(["u",null,null,null,"m"])", "I/O error: invalid type: null, expected u64"},
      {R"("u")", "I/O error: invalid type: string \"u\", expected struct FileMeta"},
      {"", "I/O error: "},
      {"{", "I/O error: "},
  };
  for (const auto& c : cases) {
    const auto got = parse_file_meta(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    ASSERT_TRUE(std::holds_alternative<DataError::Io>(got.error().value)) << c.text;
    // Compares only the beginning, so rows may leave out the position at the end; the last two
    // rows fix nothing beyond the error kind.
    EXPECT_TRUE(got.error().message().starts_with(c.starts_with)) << c.text << " gave " << got.error().message();
  }
}

TEST(FileMeta, ReadsFromDiskAndReportsAMissingFile) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "file_meta_test";
  std::filesystem::create_directories(dir);
  // The suffix goes after the full file name, so .bsp is kept.
  const auto path = sidecar_path(dir / "de440.bsp");
  EXPECT_EQ(path.filename(), "de440.bsp.meta.json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read. The added line feed checks that trailing white space is accepted.
  std::ofstream(path, std::ios::binary) << write_file_meta(kFull) << "\n";
  const auto got = read_file_meta(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, kFull);
  const auto missing = read_file_meta(dir / "absent.meta.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory");
  // Skipped when an assertion above ends the test early; a later run copes, since
  // create_directories accepts an existing directory and the stream truncates the old file.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornalis
