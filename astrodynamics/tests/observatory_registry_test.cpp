/*
 * These tests pin how observatory code JSON becomes a registry, from text through parse_obscodes
 * or from disk through read_obscodes. Both routes yield either a registry or an error, and the
 * tests check the kept sites as well as the exact error text. Entries that lack a usable code or
 * coordinate are mostly dropped quietly, while a broken document, or an array object with no text
 * code, fails the whole load. The inputs are small literals, so each expected count can be worked
 * out by hand from the text beside it.
 */
#include "vornalis/observers/observatory_registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace vornalis {
namespace {

// Four sites, one of them space-based (no coordinates), as the MPC lays them out.
constexpr const char* kObjectLayout = R"({
  "568": {"Longitude": 204.5278, "cos": 0.94171, "sin": 0.33725, "Name": "Maunakea"},
  "G96": {"Longitude": 249.21128, "cos": 0.845107, "sin": 0.533611, "Name": "Mt. Lemmon Survey"},
  "500": {"Longitude": 0.0, "cos": 0.0, "sin": 0.0, "Name": "Geocentric"},
  "C51": {"Name": "WISE"}
})";

// The same sites in another order, with integer zeros for the geocentre where the object layout
// has 0.0, so neither order nor number spelling may affect the result.
constexpr const char* kArrayLayout = R"([
  {"obscode": "C51", "Name": "WISE"},
  {"obscode": "G96", "Longitude": 249.21128, "cos": 0.845107, "sin": 0.533611, "Name": "Mt. Lemmon Survey"},
  {"obscode": "500", "Longitude": 0, "cos": 0, "sin": 0, "Name": "Geocentric"},
  {"obscode": "568", "Longitude": 204.5278, "cos": 0.94171, "sin": 0.33725, "Name": "Maunakea"}
])";

// Equal sizes are asserted first because the loop only looks up a's codes in b; with unique keys,
// equal sizes plus every code found means that neither side has an extra one. The numbers are
// compared exactly, since both layouts spell the same values.
void expect_same(const ObservatoryRegistry& a, const ObservatoryRegistry& b) {
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [code, site] : a.entries()) {
    const auto it = b.entries().find(code);
    // This must stop the helper before the lines below dereference the iterator. An ASSERT leaves
    // only this function, so the calling test carries on.
    ASSERT_NE(it, b.entries().end());
    EXPECT_EQ(site.name, it->second.name);
    EXPECT_EQ(site.longitude, it->second.longitude);
    EXPECT_EQ(site.rho_cos_phi, it->second.rho_cos_phi);
    EXPECT_EQ(site.rho_sin_phi, it->second.rho_sin_phi);
    EXPECT_EQ(site.code, it->second.code);
  }
}

TEST(ObservatoryRegistry, ObjectAndArrayLayoutsGiveTheSameRegistry) {
  const auto by_key = parse_obscodes(kObjectLayout);
  const auto by_element = parse_obscodes(kArrayLayout);
  ASSERT_TRUE(by_key.has_value()) << by_key.error().debug();
  ASSERT_TRUE(by_element.has_value()) << by_element.error().debug();
  EXPECT_EQ(by_key->size(), 3u);  // WISE has no coordinates
  EXPECT_EQ(by_key->get("C51"), nullptr);
  expect_same(*by_key, *by_element);

  const Observatory* mk = by_key->get("568");
  ASSERT_NE(mk, nullptr);
  EXPECT_EQ(mk->name, "Maunakea");
  // Exact equality holds because the JSON text and the C++ literal are the same decimal, rounded
  // to the same double.
  EXPECT_EQ(mk->longitude, 204.5278);
  EXPECT_EQ(mk->rho_cos_phi, 0.94171);
  EXPECT_EQ(mk->rho_sin_phi, 0.33725);
  EXPECT_EQ(mk->code, (std::array<std::uint8_t, 3>{'5', '6', '8'}));
}

TEST(ObservatoryRegistry, LookupIsByExactlyThreeBytes) {
  const auto r = parse_obscodes(kObjectLayout);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->get("G96"), nullptr);
  EXPECT_EQ(r->get("g96"), nullptr);
  EXPECT_EQ(r->get("50"), nullptr);
  EXPECT_EQ(r->get("5000"), nullptr);
  EXPECT_EQ(r->get(""), nullptr);
  // The explicit length makes the NUL a fourth byte of the code. Built from the bare literal, the
  // view would end at the NUL and match the geocentre.
  EXPECT_EQ(r->get(std::string_view("500\0", 4)), nullptr);
}

// Each entry tries one reading rule: trimming of codes, alternative key spellings, numbers given
// as text, or values of the wrong type. An entry that breaks a rule is left out without failing
// the others.
TEST(ObservatoryRegistry, FieldsAndCodesAsTheReaderTakesThem) {
  const auto r = parse_obscodes(R"({
    " 500": {"Longitude": 1, "cos": 2, "sin": 3},
    "5000": {"Longitude": 1, "cos": 2, "sin": 3},
    "": {"Longitude": 1, "cos": 2, "sin": 3},
    "   ": {"Longitude": 1, "cos": 2, "sin": 3},
    "A01": {"Longitude": "12.5", "Cos": "-1e-3", "rho_sin_phi": 0.25, "name": "lower-case name"},
    "A02": {"Longitude": null, "lon": 7, "cos": "abc", "rhocosphi": 0.5, "sin": true, "Sin": "-INF"},
    "A03": {"Longitude": " 12.5", "cos": 1, "sin": 1},
    "A04": {"Longitude": 1, "cos": 1},
    "A05": [1, 2, 3],
    "A06": {"Longitude": 1, "cos": 1, "sin": 1, "Name": 5, "name": "second key"},
    "A07": {"Longitude": 1, "cos": 1, "sin": 1, "Name": null},
    "A08": {"longitude": 18446744073709551615, "cos": -5, "sin": 1.5e308, "extra": {"x": 1}}
  })");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // Twelve entries go in and six stay: 500, A01, A02, A06, A07 and A08. "5000" is too long, the
  // empty and blank codes have nothing left after trimming, and A03, A04 and A05 each lack a
  // usable coordinate.
  EXPECT_EQ(r->size(), 6u);
  ASSERT_NE(r->get("500"), nullptr);
  EXPECT_EQ(r->get("500")->code, (std::array<std::uint8_t, 3>{'5', '0', '0'}));
  const Observatory* a01 = r->get("A01");
  ASSERT_NE(a01, nullptr);
  EXPECT_EQ(a01->longitude, 12.5);
  EXPECT_EQ(a01->rho_cos_phi, -1e-3);
  EXPECT_EQ(a01->rho_sin_phi, 0.25);
  EXPECT_EQ(a01->name, "lower-case name");
  const Observatory* a02 = r->get("A02");
  ASSERT_NE(a02, nullptr);
  // An unusable value does not end the search: null gives way to "lon", "abc" to "rhocosphi", and
  // true to "Sin", whose text "-INF" is accepted as an infinity.
  EXPECT_EQ(a02->longitude, 7.0);
  EXPECT_EQ(a02->rho_cos_phi, 0.5);
  EXPECT_EQ(a02->rho_sin_phi, -INFINITY);
  EXPECT_EQ(a02->name, std::nullopt);
  EXPECT_EQ(r->get("A03"), nullptr);  // " 12.5" does not parse whole
  EXPECT_EQ(r->get("A04"), nullptr);
  EXPECT_EQ(r->get("A05"), nullptr);
  ASSERT_NE(r->get("A06"), nullptr);
  // The number under "Name" is passed over just as an unusable coordinate is, so the lower-case
  // key supplies the name.
  EXPECT_EQ(r->get("A06")->name, "second key");
  ASSERT_NE(r->get("A07"), nullptr);
  EXPECT_EQ(r->get("A07")->name, std::nullopt);
  ASSERT_NE(r->get("A08"), nullptr);
  // 2^64 - 1 has no exact double; the parsed integer and this literal both round to 2^64, so they
  // compare equal.
  EXPECT_EQ(r->get("A08")->longitude, 18446744073709551615.0);
  EXPECT_EQ(r->get("A08")->rho_cos_phi, -5.0);
}

// The second X01 replaces the first even though its code is padded and its "obscode" is a number,
// because "Code" already gives usable text. Elements that are not objects, a two-character code
// and a site without "sin" are skipped rather than reported.
TEST(ObservatoryRegistry, ArrayElementsInOrderTheLaterWins) {
  const auto r = parse_obscodes(R"([
    {"obscode": "X01", "Longitude": 1, "cos": 1, "sin": 1, "Name": "first"},
    7, "text", null,
    {"Code": " X01 ", "obscode": 5, "Longitude": 2, "cos": 2, "sin": 2, "Name": "second"},
    {"code": "X0", "Longitude": 2, "cos": 2, "sin": 2},
    {"code": "X02", "Longitude": 2, "cos": 2}
  ])");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->size(), 1u);
  ASSERT_NE(r->get("X01"), nullptr);
  EXPECT_EQ(r->get("X01")->name, "second");
  EXPECT_EQ(r->get("X01")->longitude, 2.0);
}

// The last text is valid JSON whose only entry is a number instead of an object, so it is dropped
// and leaves nothing.
TEST(ObservatoryRegistry, EmptyDocumentsGiveEmptyRegistries) {
  for (const char* text : {"{}", " [ ] \r\n\t", R"({"500": 1})"}) {
    const auto r = parse_obscodes(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->size(), 0u);
  }
}

// Neither "longitude" (an array) nor "lon" (text that is no number) can be used, and the error
// names the head of the key list, although that key is absent from the entry.
TEST(ObservatoryRegistry, ReadNumberFieldNamesTheFirstKey) {
  const auto entry = nlohmann::json::parse(R"({"lon": "x", "longitude": [1]})");
  constexpr std::string_view keys[] = {"Longitude", "longitude", "lon"};
  const auto got = read_number_field(entry, keys, "Z99");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().debug(), "MissingField { code: \"Z99\", field: \"Longitude\" }");
}

TEST(ObservatoryRegistry, FailuresCarryTheExactMessage) {
  struct Case {
    std::string text;
    std::string message;  // as the data loading reports it
  };
  // Positions count from 1, so the stray x in "{} x" is at column 4. 1e400 lies beyond the largest
  // double, about 1.8e308, and is an error instead of becoming infinity.
  const Case cases[] = {
      {"42", "failed to load observatory codes: Json(\"expected JSON object or array\")"},
      {"\"568\"", "failed to load observatory codes: Json(\"expected JSON object or array\")"},
      {R"([{"Longitude": 1, "cos": 1, "sin": 1}])",
       "failed to load observatory codes: Json(\"array entry missing code field\")"},
      {R"([{"obscode": 568, "Longitude": 1, "cos": 1, "sin": 1}])",
       "failed to load observatory codes: Json(\"array entry missing code field\")"},
      {"{} x",
       "failed to load observatory codes: Json(\"syntax error while parsing value - invalid literal; last read: "
       "'{} x'; expected end of input at line 1 column 4\")"},
      {"{\"568\": {\"Longitude\": 1,\n",
       "failed to load observatory codes: Json(\"syntax error while parsing object key - unexpected end of input; "
       "expected string literal at line 2 column 1\")"},
      {"", "failed to load observatory codes: Json(\"syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal at line 1 column 1\")"},
      {R"({"568": {"Longitude": 1e400, "cos": 1, "sin": 1}})",
       "failed to load observatory codes: Json(\"number overflow parsing '1e400'\")"},
  };
  for (const auto& c : cases) {
    const auto r = parse_obscodes(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ((LoadError{LoadError::ObservatoryCodes{r.error()}}.message()), c.message);
  }
}

TEST(ObservatoryRegistry, ReadingTheFile) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vornalis_obs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(dir / "good.json", std::ios::binary) << kObjectLayout;
  // The byte e9 opens a multi-byte UTF-8 sequence, but the a after it cannot continue one. That a
  // is written as \x61 because a plain one would be taken as a further hex digit of the escape.
  std::ofstream(dir / "latin1.json", std::ios::binary) << "{\"568\": {\"Name\": \"Mauna K\xe9\x61\"}}";
  const auto good = read_obscodes(dir / "good.json");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 3u);
  const auto latin1 = read_obscodes(dir / "latin1.json");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().debug(), "Io(\"stream did not contain valid UTF-8\")");
  const auto missing = read_obscodes(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().debug(), "Io(\"No such file or directory\")");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornalis
