/*
 * Builds error values of the data-loading kinds by hand and compares the text each one renders
 * with a literal, so no file or network is touched. A single table drives the test: each row
 * renders its error while the table is being built, and one loop at the end compares the pairs.
 * The later rows nest errors inside LoadError and then DataError, which checks that an outer text
 * is its own prefix followed by the inner text. The comparison is exact, so a change to
 * punctuation, spacing or a line break in a message has to be made here as well.
 */
#include "vornalis/data/data_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vornalis::DafError;
using vornalis::DataError;
using vornalis::IcgemError;
using vornalis::LoadError;
using vornalis::ObsCodeError;
using vornalis::PdsShaError;
using vornalis::TpcError;

// ObsCodeError is checked through debug() and the other kinds through message(). The observatory
// row of LoadError shows the two meeting: its text ends in the debug form, InvalidCode("X0"),
// quotes included.
TEST(DataError, Messages) {
  // Shared by four rows: rendered alone, inside LoadError as Spk and as Bpc, and two levels deep
  // in DataError, where the prefixes add up to "failed to load ephemeris data: failed to load SPK:
  // Invalid Format: ...".
  const DafError bad_format{DafError::InvalidFormat{"PRENUL is not all zeros."}};
  // Rows are filled by position and both members are strings, so swapping them would still compile
  // and pass, but would mislabel a failure.
  struct Row {
    // Owns its text, because the error it was rendered from is a temporary that is gone once the
    // table is built.
    std::string got;
    std::string want;
  };
  const Row rows[] = {
      {DafError{DafError::Decode{8}}.message(), "Decode Error: UnexpectedEnd { additional: 8 }"},
      {bad_format.message(), "Invalid Format: PRENUL is not all zeros."},
      {DafError{DafError::Io{"No such file or directory"}}.message(), "IO Error: No such file or directory"},
      {DafError{DafError::Utf8{3, 1}}.message(), "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 3"},
      {DafError{DafError::Utf8{7, std::nullopt}}.message(), "UTF-8 Error: incomplete utf-8 byte sequence from index 7"},
      {TpcError{TpcError::Io{"Permission denied"}}.message(), "TPC I/O error: Permission denied"},
      {TpcError{TpcError::InvalidHeader{"KPL/FK"}}.message(), "TPC invalid header: expected KPL/PCK, got \"KPL/FK\""},
      {TpcError{TpcError::InvalidHeader{"a\"b\\c\td\x01"}}.message(),
       "TPC invalid header: expected KPL/PCK, got \"a\\\"b\\\\c\\td\\u{1}\""},
      {TpcError{TpcError::Parse{12, "bad value", "BODY3_GM = ( x )"}}.message(),
       "TPC parse error at line 12: bad value\n  line: BODY3_GM = ( x )"},
      {ObsCodeError{ObsCodeError::Io{"not found"}}.debug(), "Io(\"not found\")"},
      {ObsCodeError{ObsCodeError::Json{"EOF while parsing"}}.debug(), "Json(\"EOF while parsing\")"},
      {ObsCodeError{ObsCodeError::InvalidCode{"X0"}}.debug(), "InvalidCode(\"X0\")"},
      {ObsCodeError{ObsCodeError::MissingField{"X05", "Longitude"}}.debug(),
       "MissingField { code: \"X05\", field: \"Longitude\" }"},
      {ObsCodeError{ObsCodeError::UnknownObservatory{"Z99"}}.debug(), "UnknownObservatory(\"Z99\")"},
      {IcgemError{IcgemError::Io{"gone"}}.message(), "I/O error: gone"},
      {IcgemError{IcgemError::InvalidHeader{"no end_of_head"}}.message(), "Invalid header: no end_of_head"},
      {IcgemError{IcgemError::Parse{4, "bad degree", "gfc x"}}.message(), "Parse error at line 4: bad degree\n  gfc x"},
      {IcgemError{IcgemError::MissingHeaderField{"radius"}}.message(), "Missing required header field: radius"},
      {IcgemError{IcgemError::UnsupportedNormalization{"unnormalized"}}.message(),
       "Unsupported normalization: \"unnormalized\" (only \"fully_normalized\" is supported)"},
      {PdsShaError{PdsShaError::Io{"gone"}}.message(), "I/O error: gone"},
      {PdsShaError{PdsShaError::InvalidHeader{"short"}}.message(), "Invalid header: short"},
      {PdsShaError{PdsShaError::Parse{2, "bad", "1, x"}}.message(), "Parse error at line 2: bad\n  1, x"},
      {PdsShaError{PdsShaError::UnsupportedNormalizationState{0}}.message(),
       "Unsupported normalization state: 0 (only 1 = fully normalized is supported)"},
      {LoadError{LoadError::Spk{bad_format}}.message(), "failed to load SPK: Invalid Format: PRENUL is not all zeros."},
      {LoadError{LoadError::Bpc{bad_format}}.message(), "failed to load BPC: Invalid Format: PRENUL is not all zeros."},
      {LoadError{LoadError::Gm{TpcError{TpcError::Io{"x"}}}}.message(), "failed to load GM: TPC I/O error: x"},
      {LoadError{LoadError::ObservatoryCodes{ObsCodeError{ObsCodeError::InvalidCode{"X0"}}}}.message(),
       "failed to load observatory codes: InvalidCode(\"X0\")"},
      {LoadError{LoadError::IcgemGravityField{IcgemError{IcgemError::MissingHeaderField{"radius"}}}}.message(),
       "failed to load ICGEM gravity field: Missing required header field: radius"},
      {LoadError{LoadError::PdsShaGravityField{PdsShaError{PdsShaError::InvalidHeader{"h"}}}}.message(),
       "failed to load PDS SHA gravity field: Invalid header: h"},
      {DataError{DataError::MissingFiles{{"de440.bsp", "gm_de440.tpc"}}}.message(),
       "missing data files: de440.bsp, gm_de440.tpc"},
      {DataError{DataError::MissingFiles{{"de440.bsp"}}}.message(), "missing data files: de440.bsp"},
      {DataError{DataError::Http{"GET failed"}}.message(), "HTTP error: GET failed"},
      {DataError{DataError::Io{"disk full"}}.message(), "I/O error: disk full"},
      {DataError{DataError::Load{LoadError{LoadError::Spk{bad_format}}}}.message(),
       "failed to load ephemeris data: failed to load SPK: Invalid Format: PRENUL is not all zeros."},
      {DataError{DataError::UnknownSpaceObservatory{"500"}}.message(),
       "MPC code 500 is not a registered space-based observatory"},
      {DataError{DataError::NoHostedSpk{"WISE", "C51"}}.message(),
       "WISE (MPC code C51) has no hosted SPK; see docs/spacecraft_kernels.md for the WISE hosting plan"},
      {DataError{DataError::Cancelled{}}.message(), "download cancelled"},
  };
  // EXPECT_EQ does not stop at a mismatch, so one run reports all the differing rows; the printed
  // strings identify the row, as no index is given.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

}  // namespace
