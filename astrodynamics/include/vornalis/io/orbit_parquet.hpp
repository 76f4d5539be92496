// Orbit batches as Parquet files: one row per orbit, 72 columns in a fixed
// order, the Arrow schema stored beside them. The layout lives in
// io/orbit_parquet_layout.hpp; docs/files.md records the decisions.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis {

// The error of the orbit Parquet reader and writer. The texts inside Arrow,
// Parquet and Io are the container's and the system's own.
struct OrbitsError {
  struct Arrow {  // a data page, or a column the reader needs, is not as required
    std::string text;
    friend bool operator==(const Arrow&, const Arrow&) = default;
  };
  struct Parquet {  // the file's structure: magic, footer, schema, writer failures
    std::string text;
    friend bool operator==(const Parquet&, const Parquet&) = default;
  };
  struct Io {  // the operating system's error
    int code;
    std::string description;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct InvalidEnumValue {
    std::string field;
    std::string value;
    friend bool operator==(const InvalidEnumValue&, const InvalidEnumValue&) = default;
  };
  struct UnknownRepresentation {
    friend bool operator==(const UnknownRepresentation&, const UnknownRepresentation&) = default;
  };
  struct Build {  // rendered "OrbitsError(...)"
    OrbitsBuildError error;
    friend bool operator==(const Build&, const Build&) = default;
  };
  std::variant<Arrow, Parquet, Io, InvalidEnumValue, UnknownRepresentation, Build> value;

  // Io(Os { code: 2, message: "No such file or directory" }),
  // InvalidEnumValue { field: "cov_dim", value: "7 (expected 6 or 9 or null)" }, ...
  std::string debug() const;

  friend bool operator==(const OrbitsError&, const OrbitsError&) = default;
};

// Writes the batch (created or replaced; permission bits 0666 before the umask).
std::expected<void, OrbitsError> write_orbits(const std::string& path, const Orbits& orbits);

// An orbit Parquet file written as its rows are added, for a caller that
// holds its orbits in a form of its own; `write_orbits` is built on it. The
// rows go to the file a row group at a time, so that no more than one group's
// columns are held. Every state has the representation given at creation.
class OrbitParquetWriter {
 public:
  // Writes to a temporary file beside `path` (permission bits 0666 before the
  // umask) that `finish` renames over it: until then whatever was at `path`
  // stays as it was.
  static std::expected<OrbitParquetWriter, OrbitsError> create(const std::string& path, Representation representation);
  OrbitParquetWriter(OrbitParquetWriter&&) noexcept;
  OrbitParquetWriter& operator=(OrbitParquetWriter&&) noexcept;
  // Closes and removes the temporary file of a writer that was not finished.
  ~OrbitParquetWriter();

  void add(std::string_view id, std::optional<std::string_view> object_id, const OrbitState& state,
           const std::optional<NonGravModel>& non_grav, const std::optional<PhotometricModel>& photometry);
  // Writes the rows not yet written and the footer, closes the file and
  // moves it over the target.
  std::expected<void, OrbitsError> finish();

 private:
  struct Impl;
  explicit OrbitParquetWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads an orbit Parquet file. Writes one warning line to the standard error
// stream when the file holds fitted non-gravitational coefficients, which are
// not read.
std::expected<Orbits, OrbitsError> read_orbits(const std::string& path);

// What `read_orbits_into` hands over, for a caller that keeps the orbits in a
// form of its own: the row count once, then every row, then the photometry
// of every row, in order on the calling thread unless the sink takes them
// from several threads (below). A failed read may stop at any point after
// `begin`.
class OrbitRowSink {
 public:
  virtual ~OrbitRowSink() = default;
  virtual void begin(std::size_t n_rows) = 0;
  virtual void row(std::size_t index, std::string_view id, std::optional<std::string_view> object_id,
                   const OrbitState& state) = 0;
  virtual void photometry(std::size_t index, const PhotometricModel& model) = 0;
  // True when `row` and `photometry` may be called from several threads at
  // once (each index once): the reader then builds blocks of rows on the
  // batch pool. The calls of one index still come in the order above.
  virtual bool concurrent_rows() const noexcept { return false; }
  // Before the rows [first, last), on the thread that then hands them over.
  virtual void prepare(std::size_t first, std::size_t last) {
    (void)first;
    (void)last;
  }
};
// `read_orbits` without the `Orbits` batch: the same checks, errors and
// warning, with the rows handed to the sink.
std::expected<void, OrbitsError> read_orbits_into(const std::string& path, OrbitRowSink& sink);

// The text of the `origin` column: "Sun", "Asteroid(433)", "C51", ...
std::string origin_wire_name(const Origin& origin);

}  // namespace vornalis
