/*
 * Joins blocks of ephemeris rows and turns finished rows into results whose sensitivities are
 * grouped by observatory, and by orbit where several are present. Blocks are joined column by
 * column, so that index i keeps meaning the same row everywhere. The two assembling functions
 * check the sensitivity lengths, walk the rows into groups held in ordered maps, and build each
 * group through EphemerisSensitivity::create, which checks the lengths again. A row that cannot be
 * grouped yields a note instead of a sensitivity and does not end the assembly.
 */
#include "vornalis/ephemeris_result/ephemeris_result.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/utf8.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

namespace {

// NOTE: room grows geometrically, never to the exact size: appending the
// blocks of a batch one by one with exact reservations copied every earlier
// row again at each block (510 ms of a 7 s batch of 64 orbits x 2000 rows,
// on one thread after the pool). A column reserved for all rows keeps its room.
template <class T>
void append_column(std::vector<T>& into, std::vector<T>&& from) {
  // An empty column with too little room takes over the incoming buffer instead of moving
  // elements. One reserved for 2000 rows that receives 100 skips this branch, since taking the
  // buffer would throw the larger room away.
  if (into.empty() && into.capacity() < from.size()) {
    into = std::move(from);
    return;
  }
  grow_for(into, from.size());
  std::move(from.begin(), from.end(), std::back_inserter(into));
}

}  // namespace

// Counts the rows present in all four columns. A column that is too long does not show in this
// minimum, which is why the assembling functions also compare the jacobian length by itself.
std::size_t RowSensitivities::size() const noexcept {
  return std::min({jacobian.size(), jacobian_wide.size(), hessian.size(), hessian_wide.size()});
}

void RowSensitivities::append(const RowSensitivities& other) {
  jacobian.append(other.jacobian);
  jacobian_wide.append(other.jacobian_wide);
  hessian.append(other.hessian);
  hessian_wide.append(other.hessian_wide);
}

void EphemerisRows::append(EphemerisRows&& other) {
  // Columns are paired by the helper, so one it does not visit would be lost when blocks are
  // joined. The two covariance columns are outside it and are appended separately.
  for_each_dense_row_column([](auto& into, auto& from) { append_column(into, std::move(from)); }, *this, other);
  covariance.append(other.covariance);
  retarded_covariance.append(other.retarded_covariance);
}

void EphemerisRows::reserve(std::size_t rows) {
  // Room is made only in the columns the helper visits; the covariance columns are left as they
  // are.
  for_each_dense_row_column([&](auto& column) { column.reserve(rows); }, *this);
}

void EphemerisBlock::append(EphemerisBlock&& other) {
  // The move is only a cast, and the base append works on the EphemerisRows part alone, so the
  // sensitivity rows and notes of other are still intact for the next two lines.
  EphemerisRows::append(std::move(other));
  sensitivity_rows.append(other.sensitivity_rows);
  append_column(notes, std::move(other.notes));
}

// Element i of each array belongs to epochs[i]. A length mismatch is treated as an internal error
// and stops instead of being returned, and all lengths are checked before anything is moved.
EphemerisSensitivity EphemerisSensitivity::create(std::string orbit_id, std::optional<std::string> object_id,
                                                  std::string obs_code, std::vector<double> epochs,
                                                  Matrix6x6Blocks jacobians, Matrix6x9Blocks jacobians_wide,
                                                  Tensor6x6x6Blocks hessians, Tensor6x9x9Blocks hessians_wide,
                                                  Frame frame, Origin origin) {
  const std::size_t n = epochs.size();
  if (jacobians.size() != n) internal_stop("jacobians length must match epochs");
  if (jacobians_wide.size() != n) internal_stop("jacobians_wide length must match epochs");
  if (hessians.size() != n) internal_stop("hessians length must match epochs");
  if (hessians_wide.size() != n) internal_stop("hessians_wide length must match epochs");
  EphemerisSensitivity s;
  s.orbit_id = std::move(orbit_id);
  s.obs_code = std::move(obs_code);
  s.epochs = std::move(epochs);
  s.jacobians = std::move(jacobians);
  s.jacobians_wide = std::move(jacobians_wide);
  s.hessians = std::move(hessians);
  s.hessians_wide = std::move(hessians_wide);
  s.object_id = std::move(object_id);
  s.origin = origin;
  s.frame = frame;
  return s;
}

EphemerisResult assemble_ephemeris_result(EphemerisBlock block, const Orbits& orbits) {
  const std::size_t m = block.orbit_id.size();
  const RowSensitivities& rows = block.sensitivity_rows;
  // Taken separately from rows.size(), which is a minimum. For 5 ephemeris rows, a hessian column
  // of 4 is reported as 4, while a jacobian column of 6 leaves the minimum at 5 and is caught and
  // reported through this value.
  const std::size_t n = rows.jacobian.size();
  // NOTE: all four sensitivity columns are held to the row count, not only the
  // first: a short column would be read past its end below.
  if (n != m || rows.size() != m)
    internal_stop("sensitivities length (" + std::to_string(rows.size() != m ? rows.size() : n) +
                  ") must match ephemeris rows (" + std::to_string(m) + ")");

  struct Basis {
    Frame frame;
    const std::optional<std::string>* object_id;
  };
  const std::size_t n_orbits = std::min({orbits.ids().size(), orbits.object_ids().size(), orbits.states().size()});
  // Keys are views into orbits.ids() and the values point into orbits.object_ids(), so the table
  // is usable only while orbits stays unchanged. When an id occurs twice, the later orbit supplies
  // the frame and object id.
  std::unordered_map<std::string_view, Basis> basis;
  basis.reserve(n_orbits);
  for (std::size_t k = 0; k < n_orbits; ++k)
    basis.insert_or_assign(std::string_view(orbits.ids()[k]), Basis{orbits.states()[k].frame, &orbits.object_ids()[k]});

  struct Group {
    std::optional<std::string> object_id;
    Frame frame = Frame::ICRF;
    std::vector<double> epochs;
    Matrix6x6Blocks jacobians;
    Matrix6x9Blocks jacobians_wide;
    Tensor6x6x6Blocks hessians;
    Tensor6x9x9Blocks hessians_wide;
  };
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  std::map<std::pair<std::string, std::string>, Group> groups;
  std::vector<DiagnosticNote> new_notes;
  // Insertions into a std::map do not move existing nodes, so this pointer stays valid as new
  // groups are added.
  Group* last = nullptr;
  std::size_t last_row = 0;

  for (std::size_t i = 0; i < m; ++i) {
    const std::string& orbit_id = block.orbit_id[i];
    // A skipped row leaves last and last_row alone, so the rows on either side of it can still
    // share a group without a search. The row itself remains in the result.
    if (i >= block.observer.size() || !block.observer[i]) {
      new_notes.push_back(DiagnosticNote{DiagnosticNote::Row{orbit_id, std::nullopt, "row has no observer"}});
      continue;
    }
    const auto& code = block.observer[i]->code;
    const std::string_view code_text(reinterpret_cast<const char*>(code.data()), code.size());
    if (detail::utf8_error(code_text)) internal_stop("observatory code is valid UTF-8");
    // This lookup comes before the shortcut because a new group needs the orbit's frame and object
    // id, and a row of an unknown orbit must end in a note.
    const auto found = basis.find(orbit_id);
    if (found == basis.end()) {
      new_notes.push_back(DiagnosticNote{DiagnosticNote::Row{orbit_id, std::string(code_text),
                                                             "orbit_id not present in input Orbits (no basis lookup)"}});
      continue;
    }
    const double epoch = mjd_tdb(block.state[i].epoch);
    // Rows of one orbit and observatory usually come one after another: the
    // previous group is reused without a map search.
    Group* group = nullptr;
    if (last != nullptr && block.orbit_id[last_row] == orbit_id && block.observer[last_row]->code == code) {
      group = last;
    } else {
      // try_emplace leaves an existing group untouched; only a fresh one takes its frame and
      // object id from the orbit, replacing the default ICRF.
      auto [it, inserted] = groups.try_emplace({orbit_id, std::string(code_text)});
      if (inserted) {
        it->second.object_id = *found->second.object_id;
        it->second.frame = found->second.frame;
      }
      group = &it->second;
    }
    // The five lists grow together, which is what lets the length checks in create pass.
    group->epochs.push_back(epoch);
    group->jacobians.push(rows.jacobian.get(i));
    group->jacobians_wide.push(rows.jacobian_wide.get(i));
    group->hessians.push(rows.hessian.get(i));
    group->hessians_wide.push(rows.hessian_wide.get(i));
    last = group;
    last_row = i;
  }

  EphemerisResult result;
  // Only the EphemerisRows part is moved out; the notes still sit in block and are taken further
  // down.
  static_cast<EphemerisRows&>(result) = std::move(static_cast<EphemerisRows&>(block));
  result.sensitivities.reserve(groups.size());
  // Groups come out sorted by orbit id and then observatory code, whatever the input order: rows
  // for orbit "b" followed by rows for "a" give "a" first. Within a group, epochs keep row order.
  for (auto& [key, g] : groups)
    result.sensitivities.push_back(EphemerisSensitivity::create(
        key.first, std::move(g.object_id), key.second, std::move(g.epochs), std::move(g.jacobians),
        std::move(g.jacobians_wide), std::move(g.hessians), std::move(g.hessians_wide), g.frame,
        Origin::SolarSystemBarycenter));
  result.notes = std::move(block.notes);
  result.notes.insert(result.notes.end(), std::make_move_iterator(new_notes.begin()),
                      std::make_move_iterator(new_notes.end()));
  return result;
}

// Single-orbit variant that only reads its rows and returns sensitivities and notes. The caller's
// orbit id, object id and frame apply to all rows; the ids stored in the block serve only for the
// row count.
OrbitSensitivities assemble_ephemeris_result_od(const EphemerisRows& block, const RowSensitivities& rows,
                                                const std::string& orbit_id,
                                                const std::optional<std::string>& object_id, Frame frame) {
  const std::size_t m = block.orbit_id.size();
  if (rows.jacobian.size() != m || rows.size() != m)
    internal_stop("sensitivities length (" + std::to_string(rows.size() != m ? rows.size() : rows.jacobian.size()) +
                  ") must match ephemeris rows (" + std::to_string(m) + ")");
  struct Group {
    std::vector<double> epochs;
    Matrix6x6Blocks jacobians;
    Matrix6x9Blocks jacobians_wide;
    Tensor6x6x6Blocks hessians;
    Tensor6x9x9Blocks hessians_wide;
  };
  std::map<std::string, Group> groups;
  OrbitSensitivities out;
  for (std::size_t i = 0; i < m; ++i) {
    if (i >= block.observer.size() || !block.observer[i]) {
      out.notes.push_back(DiagnosticNote{DiagnosticNote::Row{orbit_id, std::nullopt, "row has no observer"}});
      continue;
    }
    const auto& code = block.observer[i]->code;
    const std::string_view code_text(reinterpret_cast<const char*>(code.data()), code.size());
    if (detail::utf8_error(code_text)) internal_stop("observatory code is valid UTF-8");
    // The first row of an observatory creates its empty group here.
    Group& g = groups[std::string(code_text)];
    g.epochs.push_back(mjd_tdb(block.state[i].epoch));
    g.jacobians.push(rows.jacobian.get(i));
    g.jacobians_wide.push(rows.jacobian_wide.get(i));
    g.hessians.push(rows.hessian.get(i));
    g.hessians_wide.push(rows.hessian_wide.get(i));
  }
  out.sensitivities.reserve(groups.size());
  // Orbit and object ids are copied for each observatory because later groups need them too, while
  // the numeric arrays are moved.
  for (auto& [code, g] : groups)
    out.sensitivities.push_back(EphemerisSensitivity::create(
        orbit_id, object_id, code, std::move(g.epochs), std::move(g.jacobians), std::move(g.jacobians_wide),
        std::move(g.hessians), std::move(g.hessians_wide), frame, Origin::SolarSystemBarycenter));
  return out;
}

}  // namespace vornalis
