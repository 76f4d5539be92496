// Errors of fetching, installing and loading ephemeris data. `DataError` is what
// the data directory reports; its loading case wraps a `LoadError`, which in
// turn carries the error of the reader that failed. Every text reaches the user
// unchanged, so each type renders one fixed message per case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vornalis {

// A failure of a NAIF DAF container read (SPK and binary PCK kernels).
struct DafError {
  // A summary record ran out of bytes; `additional` is the number of bytes
  // missing for the field being decoded.
  struct Decode {
    std::uint64_t additional;
    friend bool operator==(const Decode&, const Decode&) = default;
  };
  struct InvalidFormat {
    std::string text;
    friend bool operator==(const InvalidFormat&, const InvalidFormat&) = default;
  };
  // The operating system's description of the failure.
  struct Io {
    std::string description;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // A text field is not UTF-8: the valid text ends at `valid_up_to`; the
  // invalid sequence has `error_len` bytes, absent when the input ended inside it.
  struct Utf8 {
    std::size_t valid_up_to;
    std::optional<std::uint8_t> error_len;
    friend bool operator==(const Utf8&, const Utf8&) = default;
  };
  std::variant<Decode, InvalidFormat, Io, Utf8> value;

  std::string message() const;
  friend bool operator==(const DafError&, const DafError&) = default;
};

// A failure of the text PCK reader.
struct TpcError {
  struct Io {
    std::string description;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct InvalidHeader {
    std::string first_line;
    friend bool operator==(const InvalidHeader&, const InvalidHeader&) = default;
  };
  struct Parse {
    std::uint64_t line_number;
    std::string message;
    std::string line;
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  std::variant<Io, InvalidHeader, Parse> value;

  std::string message() const;
  friend bool operator==(const TpcError&, const TpcError&) = default;
};

// A failure of the observatory-code reader. It has only a debug form, which is
// also its message.
struct ObsCodeError {
  struct Io {
    std::string description;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Json {
    std::string message;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct InvalidCode {
    std::string code;
    friend bool operator==(const InvalidCode&, const InvalidCode&) = default;
  };
  struct MissingField {
    std::string code;
    std::string field;
    friend bool operator==(const MissingField&, const MissingField&) = default;
  };
  struct UnknownObservatory {
    std::string code;
    friend bool operator==(const UnknownObservatory&, const UnknownObservatory&) = default;
  };
  std::variant<Io, Json, InvalidCode, MissingField, UnknownObservatory> value;

  // MissingField { code: "X05", field: "Longitude" }
  std::string debug() const;
  friend bool operator==(const ObsCodeError&, const ObsCodeError&) = default;
};

// A failure of the ICGEM gravity-field reader.
struct IcgemError {
  struct Io {
    std::string description;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct InvalidHeader {
    std::string text;
    friend bool operator==(const InvalidHeader&, const InvalidHeader&) = default;
  };
  struct Parse {
    std::uint64_t line_number;
    std::string message;
    std::string line;
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  struct MissingHeaderField {
    std::string field;
    friend bool operator==(const MissingHeaderField&, const MissingHeaderField&) = default;
  };
  struct UnsupportedNormalization {
    std::string text;
    friend bool operator==(const UnsupportedNormalization&, const UnsupportedNormalization&) = default;
  };
  std::variant<Io, InvalidHeader, Parse, MissingHeaderField, UnsupportedNormalization> value;

  std::string message() const;
  friend bool operator==(const IcgemError&, const IcgemError&) = default;
};

// A failure of the PDS SHA spherical-harmonic table reader.
struct PdsShaError {
  struct Io {
    std::string description;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct InvalidHeader {
    std::string text;
    friend bool operator==(const InvalidHeader&, const InvalidHeader&) = default;
  };
  struct Parse {
    std::uint64_t line_number;
    std::string message;
    std::string line;
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  struct UnsupportedNormalizationState {
    std::int32_t state;
    friend bool operator==(const UnsupportedNormalizationState&, const UnsupportedNormalizationState&) = default;
  };
  std::variant<Io, InvalidHeader, Parse, UnsupportedNormalizationState> value;

  std::string message() const;
  friend bool operator==(const PdsShaError&, const PdsShaError&) = default;
};

// The reader that failed while ephemeris data was loaded, with its error.
struct LoadError {
  struct Spk {
    DafError error;
    friend bool operator==(const Spk&, const Spk&) = default;
  };
  struct Bpc {
    DafError error;
    friend bool operator==(const Bpc&, const Bpc&) = default;
  };
  struct Gm {
    TpcError error;
    friend bool operator==(const Gm&, const Gm&) = default;
  };
  struct ObservatoryCodes {
    ObsCodeError error;
    friend bool operator==(const ObservatoryCodes&, const ObservatoryCodes&) = default;
  };
  struct IcgemGravityField {
    IcgemError error;
    friend bool operator==(const IcgemGravityField&, const IcgemGravityField&) = default;
  };
  struct PdsShaGravityField {
    PdsShaError error;
    friend bool operator==(const PdsShaGravityField&, const PdsShaGravityField&) = default;
  };
  std::variant<Spk, Bpc, Gm, ObservatoryCodes, IcgemGravityField, PdsShaGravityField> value;

  std::string message() const;
  friend bool operator==(const LoadError&, const LoadError&) = default;
};

// The error of the data directory: downloads, sidecars, freshness checks and loading.
struct DataError {
  struct MissingFiles {
    std::vector<std::string> names;
    friend bool operator==(const MissingFiles&, const MissingFiles&) = default;
  };
  struct Http {
    std::string text;
    friend bool operator==(const Http&, const Http&) = default;
  };
  // An operating-system or decoder failure, by its description.
  struct Io {
    std::string description;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Load {
    LoadError error;
    friend bool operator==(const Load&, const Load&) = default;
  };
  struct UnknownSpaceObservatory {
    std::string code;
    friend bool operator==(const UnknownSpaceObservatory&, const UnknownSpaceObservatory&) = default;
  };
  // `name` is the spacecraft's fixed name, such as WISE.
  struct NoHostedSpk {
    std::string name;
    std::string code;
    friend bool operator==(const NoHostedSpk&, const NoHostedSpk&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  std::variant<MissingFiles, Http, Io, Load, UnknownSpaceObservatory, NoHostedSpk, Cancelled> value;

  std::string message() const;
  friend bool operator==(const DataError&, const DataError&) = default;
};

}  // namespace vornalis
