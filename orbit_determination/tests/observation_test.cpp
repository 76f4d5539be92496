/*
 * Checks how optical and radar input rows become Observation values, and how those values answer
 * accessors, seed residual rows and are searched for repeats. Small builders make a valid row, a
 * test changes the fields it cares about, and the row goes through the conversion functions before
 * its measurement variant is unpacked and compared. Most numbers are compared exactly, so the
 * expected values repeat the arithmetic that the conversion has to perform. Failures come back in
 * two ways: bad input as an error value, and an accessor called on the wrong kind of observation
 * as an InternalStop exception. The tests share no mutable state and can run in any order.
 */
#include "vornalis/observation/observation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/time/iso8601.hpp"

namespace vornalis {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN compares unequal to itself, so a plain equality check would fail where NaN is the expected
// answer. Two NaNs count as the same here, while 0.0 and -0.0 are equal as usual.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Runs f and returns the text of the InternalStop it throws. An empty result means that nothing
// was thrown, so comparing with a non-empty message also proves that the stop happened. Any other
// exception type passes through and fails the test.
std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalStop& stop) {
    return stop.what();
  }
  return "";
}

// A row that converts as it stands: station, time and both angles in degrees, with identifiers,
// sigmas, catalogue, mode and site left for the test to set. Tests of absent fields rely on this,
// so a new default here could hide what they check.
ObservationRow optical_row(const std::string& time = "2024-01-15T12:00:00Z") {
  ObservationRow row;
  row.stn = "G96";
  row.obs_time = time;
  row.ra = 187.5;
  row.dec = -12.25;
  return row;
}

// Both accessors return references into the observation passed in, and std::get throws if it holds
// the other kind. With a temporary argument the reference lasts to the end of the full expression,
// so a value needed later has to be copied out.
const OpticalObservation& optical(const Observation& o) { return std::get<OpticalObservation>(o.measurement); }
const RadarObservation& radar(const Observation& o) { return std::get<RadarObservation>(o.measurement); }

// Converts a single row and returns its observation from whichever of the three result lists
// received it, so callers need not care about the mode. The row must be convertible, since the
// result is used after the first expectation whether or not that passed.
Observation convert_one(const ObservationRow& row) {
  auto converted = observations_from_rows(std::span(&row, 1));
  EXPECT_TRUE(converted.has_value()) << converted.error().text();
  auto all = std::move(converted->observations);
  // The two set-aside lists are appended to the ordinary one, and the size check then proves that
  // the row landed in one list and was neither lost nor duplicated.
  for (auto* list : {&converted->rad_mode, &converted->occ_mode})
    all.insert(all.end(), list->begin(), list->end());
  EXPECT_EQ(all.size(), 1u);
  return all.front();
}

TEST(OpticalConversion, AnglesSigmasAndSites) {
  ObservationRow row = optical_row();
  // This is the largest double below 360. It shows that an angle just short of a full turn is
  // neither rounded up nor wrapped to zero. The exact comparison below also requires radians to
  // come from one multiplication by this factor.
  row.ra = 359.99999999999994;
  row.dec = -89.123456789;
  row.rms_ra = 0.25;
  row.rms_dec = 0.5;
  row.rms_corr = -0.3;
  row.ast_cat = "Gaia2";
  Observation o = convert_one(row);
  EXPECT_EQ(optical(o).ra, 359.99999999999994 * 0.017453292519943295);
  EXPECT_EQ(optical(o).dec, -89.123456789 * 0.017453292519943295);
  EXPECT_EQ(optical(o).sigma, (std::array<double, 2>{0.25, 0.5}));
  EXPECT_EQ(optical(o).rms_corr, -0.3);
  EXPECT_EQ(optical(o).ast_cat, "Gaia2");
  EXPECT_EQ(optical(o).stn, "G96");
  EXPECT_FALSE(optical(o).site.has_value());

  // Either rms alone gives no pair.
  for (const auto& [ra, dec] : {std::pair{std::optional<double>(0.2), std::optional<double>()},
                                std::pair{std::optional<double>(), std::optional<double>(0.2)}}) {
    // Changes one row repeatedly, so rms_corr is still set here. A correlation without both sigmas
    // must not bring a pair into being.
    row.rms_ra = ra;
    row.rms_dec = dec;
    EXPECT_FALSE(optical(convert_one(row)).sigma.has_value());
  }

  // The int32 limits are held as doubles, which represent both exactly, and are cast back in the
  // table without loss.
  const double kMax = std::numeric_limits<std::int32_t>::max(), kMin = std::numeric_limits<std::int32_t>::min();
  // The centre arrives as a double and becomes an int32 by truncation toward zero, so 399.9 gives
  // 399 and -399.9 gives -399. Values out of range stop at the limits, as 1e10 gives 2147483647,
  // and NaN gives 0. An absent centre stays absent but the site remains, whereas a missing pos3
  // removes the whole site.
  const struct {
    std::optional<double> ctr;
    bool with_pos3;
    std::optional<std::int32_t> expected_ctr;
    bool has_site;
  } sites[] = {
      {399.9, true, 399, true},   {-399.9, true, -399, true}, {1e10, true, static_cast<std::int32_t>(kMax), true},
      {-1e10, true, static_cast<std::int32_t>(kMin), true},   {kNaN, true, 0, true},
      {std::nullopt, true, std::nullopt, true},               {399.0, false, std::nullopt, false},
  };
  for (const auto& s : sites) {
    ObservationRow r = optical_row();
    r.sys = "ICRF_KM";
    r.ctr = s.ctr;
    r.pos1 = 1.5;
    r.pos2 = -2.5;
    if (s.with_pos3) r.pos3 = 3e3;
    // Copies the site, because the observation it sits in is a temporary that ends with this
    // statement.
    const std::optional<RovingSite> site = optical(convert_one(r)).site;
    ASSERT_EQ(site.has_value(), s.has_site);
    if (!site) continue;
    EXPECT_EQ(*site, (RovingSite{"ICRF_KM", s.expected_ctr, 1.5, -2.5, 3e3}));
  }
  // Three coordinates without a named system cannot be placed, so no site results.
  ObservationRow no_sys = optical_row();
  no_sys.pos1 = no_sys.pos2 = no_sys.pos3 = 1.0;
  EXPECT_FALSE(optical(convert_one(no_sys)).site.has_value());
}

TEST(OpticalConversion, ModesSortIntoThreeListsInOrder) {
  // The mode is matched as a whole word without regard to case: "RaD" counts as RAD, while "RADAR"
  // and "OCCX" do not match by prefix. Absent, empty and unrecognised modes go to the ordinary
  // list.
  const struct {
    std::optional<std::string> mode;
    int list;  // 0 observations, 1 rad_mode, 2 occ_mode
  } modes[] = {{"RAD", 1}, {"rad", 1}, {"RaD", 1}, {"RADAR", 0}, {"OCCX", 0}, {"OCC", 2},
               {"oCc", 2}, {"CCD", 0}, {std::nullopt, 0}, {"", 0}, {" RA", 0}};
  std::vector<ObservationRow> rows;
  for (const auto& m : modes) {
    ObservationRow row = optical_row();
    row.mode = m.mode;
    // The row's index serves as its identifier, so the output shows both which list a row reached
    // and its place there. For this table the expected lists are 3, 4, 7, 8, 9, 10, then 0, 1, 2,
    // then 5, 6.
    row.obs_id = std::to_string(rows.size());
    rows.push_back(row);
  }
  const auto converted = observations_from_rows(rows).value();
  std::vector<std::string> lists[3];
  for (std::size_t k = 0; k < rows.size(); ++k) lists[modes[k].list].push_back(std::to_string(k));
  const std::vector<Observation>* got[3] = {&converted.observations, &converted.rad_mode, &converted.occ_mode};
  for (int l = 0; l < 3; ++l) {
    std::vector<std::string> ids;
    for (const auto& o : *got[l]) ids.push_back(o.obs_id);
    EXPECT_EQ(ids, lists[l]) << l;
  }
}

// The choice depends on whether a field is present, not on whether it has text: an empty obs_id is
// kept, and obs_sub_id is used once obs_id is absent. With neither, the identifier joins the
// station, the time text exactly as given, and four hex digits taken from the bits of the angles
// in degrees.
TEST(OpticalConversion, IdentifierFallsBackToStationTimeAndAngleMix) {
  ObservationRow row = optical_row("2024-01-15T12:00:00.5Z");
  row.obs_id = "";
  row.obs_sub_id = "sub";
  EXPECT_EQ(convert_one(row).obs_id, "");
  row.obs_id.reset();
  EXPECT_EQ(convert_one(row).obs_id, "sub");
  row.obs_sub_id.reset();
  // 0.1 deg has low word 0x9999999a, 2 deg high word 0x40000000: mix 0x999a.
  row.ra = 0.1;
  // The four digits are the low 16 bits of the mix. 0x9999999a ends in 999a, and 0x40000000 has
  // zeros there, so the declination leaves them unchanged.
  row.dec = 2.0;
  EXPECT_EQ(convert_one(row).obs_id, "G96_2024-01-15T12:00:00.5Z_999a");
  // Whole angles have empty low words; a zero Dec an empty high word.
  row.ra = 10.0;
  // The mix is zero here and is still printed at full width as 0000, which keeps the suffix at a
  // fixed length.
  row.dec = 0.0;
  EXPECT_EQ(convert_one(row).obs_id, "G96_2024-01-15T12:00:00.5Z_0000");
}

TEST(TimeConversion, EpochIsTheTdbDateOfTheUtcText) {
  for (const char* text : {"2024-01-15T12:00:00Z", "2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.5Z"}) {
    const Observation o = convert_one(optical_row(text));
    EXPECT_EQ(o.epoch, (Epoch{parse_iso8601_mjd_tdb(text).value(), TimeScale::TDB})) << text;
  }
  // The instant inside the leap second is one second before the same clock
  // reading of the next day.
  const double inside = convert_one(optical_row("2016-12-31T23:59:60.5Z")).epoch.mjd;
  const double after = convert_one(optical_row("2017-01-01T00:00:00.5Z")).epoch.mjd;
  // Near MJD 57754 neighbouring doubles are about 7e-12 days, or 0.6 microseconds, apart. The
  // difference therefore cannot be exactly one second, and the tolerance of 10 microseconds leaves
  // room for rounding while still telling one second from zero or two.
  EXPECT_NEAR((after - inside) * 86400.0, 1.0, 1e-5);
}

// A row that cannot be dated makes the call return an error in place of a partial result. The
// error keeps the offending time text, so the caller can find the row.
TEST(TimeConversion, OneBadRowFailsTheWholeCall) {
  const struct {
    const char* text;
    std::string expected;
  } rows[] = {
      {"2024-x-01T00:00:00Z",
       "time conversion failed for '2024-x-01T00:00:00Z': cannot parse time: invalid month in '2024-x-01T00:00:00Z'"},
      {"1971-06-01T00:00:00Z", " is before leap second era (1972-01-01)"},
  };
  for (const auto& r : rows) {
    // The bad row stands between two good ones, so the failure cannot depend on its being first or
    // last.
    const std::vector<ObservationRow> three = {optical_row(), optical_row(r.text), optical_row()};
    const auto converted = observations_from_rows(three);
    ASSERT_FALSE(converted.has_value()) << r.text;
    EXPECT_EQ(converted.error().obs_time, r.text);
    const std::string text = converted.error().text();
    EXPECT_TRUE(text.starts_with(std::string("time conversion failed for '") + r.text + "': "));
    // The first table entry is a complete message and the second just the tail of one. A suffix
    // comparison serves both, and leaves the computed Julian date in the second message unpinned.
    EXPECT_TRUE(text.ends_with(r.expected)) << text;
    RadarObservationRow radar_row;
    radar_row.obs_time = r.text;
    // Radar rows must report a bad time with an error equal to the one from optical rows.
    EXPECT_EQ(observation_from_radar_row(radar_row).error(), converted.error());
  }
  EXPECT_TRUE(observations_from_rows(std::vector<ObservationRow>{optical_row("1971-06-01T00:00:00Z")})
                  .error()
                  .text()
                  .starts_with("time conversion failed for '1971-06-01T00:00:00Z': date JD "));
}

// A delay or Doppler row in the units of the input. The values differ in sign and size between the
// two kinds, so a mix-up would show. The com flag and the object identifiers keep the row's
// defaults.
RadarObservationRow radar_row(RadarObservable observable) {
  RadarObservationRow row;
  row.observable = observable;
  row.value = observable == RadarObservable::Delay ? 12.345 : -1.5e4;
  row.sigma = observable == RadarObservable::Delay ? 2.0 : 0.5;
  row.trx = "253";
  row.rcv = "251";
  row.obs_time = "2024-01-15T12:00:00Z";
  row.frq = 8560.0;
  return row;
}

TEST(RadarConversion, UnitsFlagAndIdentifiers) {
  const Observation delay = observation_from_radar_row(radar_row(RadarObservable::Delay)).value();
  // The delay value passes through unchanged while its sigma is scaled by 1e-6, so 2.0 becomes
  // 2.0e-6, and the frequency by 1e6, so 8560 becomes 8.56e9. The row did not set com, and the
  // result is true.
  EXPECT_EQ(radar(delay), (RadarObservation{RadarKind::Delay, "253", "251", true, 12.345, 2.0e-6, 8.56e9}));
  EXPECT_EQ(delay.epoch, (Epoch{parse_iso8601_mjd_tdb("2024-01-15T12:00:00Z").value(), TimeScale::TDB}));
  RadarObservationRow doppler_row = radar_row(RadarObservable::Doppler);
  doppler_row.com = false;
  const Observation doppler = observation_from_radar_row(doppler_row).value();
  // A Doppler sigma keeps its number, unlike a delay sigma. Scaling both alike would turn 0.5 into
  // 5e-7.
  EXPECT_EQ(radar(doppler), (RadarObservation{RadarKind::Doppler, "253", "251", false, -1.5e4, 0.5, 8.56e9}));

  RadarObservationRow row = radar_row(RadarObservable::Delay);
  row.perm_id = "433";
  row.prov_id = "2004 MN4";
  row.trk_sub = "t1";
  const char* expected[] = {"433_253_251_2024-01-15T12:00:00Z_delay", "2004 MN4_253_251_2024-01-15T12:00:00Z_delay",
                            "t1_253_251_2024-01-15T12:00:00Z_delay", "radar_253_251_2024-01-15T12:00:00Z_delay"};
  // Each pass checks the identifier and then removes the highest-ranking name still present, which
  // walks the fallback from perm_id through prov_id and trk_sub to the fixed word "radar". The
  // order of the resets must match the order of the expected strings.
  for (const char* id : expected) {
    EXPECT_EQ(observation_from_radar_row(row).value().obs_id, id);
    if (row.perm_id) row.perm_id.reset();
    else if (row.prov_id) row.prov_id.reset();
    else row.trk_sub.reset();
  }
  EXPECT_EQ(doppler.obs_id, "radar_253_251_2024-01-15T12:00:00Z_doppler");
}

// Element k of requests, values, kinds and sigmas must describe observation k. The second row
// differs in transmitter, epoch and kind, so swapped or misaligned entries would be noticed. Kinds
// are coded 0 for delay and 1 for Doppler.
TEST(RadarConversion, InputsStayParallelAndRefuseOpticalObservations) {
  RadarObservationRow second = radar_row(RadarObservable::Doppler);
  second.trx = "-14";
  second.obs_time = "2024-01-16T00:00:00Z";
  const std::vector<Observation> list = {observation_from_radar_row(radar_row(RadarObservable::Delay)).value(),
                                         observation_from_radar_row(second).value()};
  const RadarInputs inputs = radar_inputs_from_radar_observations(list).value();
  ASSERT_EQ(inputs.requests.size(), 2u);
  EXPECT_EQ(inputs.requests[0], (RadarRequest{StationSpec{StationSpec::Code{"253"}},
                                              StationSpec{StationSpec::Code{"251"}}, list[0].epoch, 8.56e9}));
  EXPECT_EQ(inputs.requests[1].transmitter, StationSpec{StationSpec::Code{"-14"}});
  EXPECT_EQ(inputs.requests[1].epoch, list[1].epoch);
  EXPECT_EQ(inputs.values, (std::vector<double>{12.345, -1.5e4}));
  EXPECT_EQ(inputs.kinds, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(inputs.sigmas, (std::vector<double>{2.0e-6, 0.5}));

  // A valid radar observation comes first, yet the single optical one still refuses the whole
  // list.
  const std::vector<Observation> mixed = {list[0], convert_one(optical_row())};
  const auto refused = radar_inputs_from_radar_observations(mixed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "ephemeris generation failed: RadarInputs::from_radar_observations received an optical observation");
  // An empty list is valid input and gives empty results, not an error.
  EXPECT_TRUE(radar_inputs_from_radar_observations({}).value().requests.empty());
}

// Asking a radar observation for an optical quantity stops with a message naming the accessor and
// the kind. In the covariance text the literal is split after the multiplication sign, because a
// hex escape takes in every hex digit that follows and would otherwise swallow the "2".
TEST(ObservationAccessors, RadarObservationsAreRefused) {
  for (const auto kind : {RadarObservable::Delay, RadarObservable::Doppler}) {
    const Observation o = observation_from_radar_row(radar_row(kind)).value();
    const std::string name = kind == RadarObservable::Delay ? "radar delay" : "radar Doppler";
    EXPECT_EQ(o.kind_name(), name);
    EXPECT_EQ(stop_message([&] { (void)o.ra(); }), "ra() is optical-only; called on a " + name + " observation");
    EXPECT_EQ(stop_message([&] { (void)o.dec(); }), "dec() is optical-only; called on a " + name + " observation");
    EXPECT_EQ(stop_message([&] { (void)o.sigma(); }), "sigma() is optical-only; called on a " + name + " observation");
    EXPECT_EQ(stop_message([&] { (void)o.sigma_corr(); }),
              "sigma_corr() is optical-only; called on a " + name + " observation");
    // "2×2" with the multiplication sign's two UTF-8 bytes.
    EXPECT_EQ(stop_message([&] { (void)o.covariance(); }),
              "covariance() is the 2\xC3\x97"
              "2 optical form; called on a " + name + " observation");
  }
}

TEST(ObservationAccessors, OpticalValuesAndCovariance) {
  ObservationRow row = optical_row();
  // One sigma alone is not enough for a covariance, as it gives no sigma pair.
  row.rms_ra = 0.3;
  EXPECT_FALSE(convert_one(row).covariance().has_value());
  row.rms_dec = 0.7;
  // Sigmas are given in arcseconds and the covariance is in square radians, so each is scaled
  // first. The right ascension term has no cosine of declination factor, although the declination
  // here is -12.25 degrees.
  const double sa = 0.3 * 4.84813681109536e-6, sd = 0.7 * 4.84813681109536e-6;
  for (const std::optional<double> corr : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(0.3)}) {
    row.rms_corr = corr;
    const Observation o = convert_one(row);
    EXPECT_EQ(o.ra(), 187.5 * 0.017453292519943295);
    EXPECT_EQ(o.dec(), -12.25 * 0.017453292519943295);
    // A missing correlation reads as 0.0, so the absent and the explicit zero case must give the
    // same matrix.
    EXPECT_EQ(o.sigma_corr(), corr.value_or(0.0));
    const Matrix2x2 c = o.covariance().value();
    const double r = corr.value_or(0.0);
    EXPECT_DOUBLE_EQ(c[0][0], sa * sa);
    EXPECT_DOUBLE_EQ(c[1][1], sd * sd);
    EXPECT_DOUBLE_EQ(c[0][1], r * sa * sd);
    // The two off-diagonal entries must be identical. The products above are compared to within a
    // few units in the last place, since another order of multiplication may round differently.
    EXPECT_EQ(c[0][1], c[1][0]);
  }
}

// An observation that takes no part in the fit still gets a row. Its identity and epoch are filled
// in, the computed quantities are NaN or absent, and the rejection holds the reason code passed in
// with kept set to false.
TEST(ResidualRows, InitialRowOfASetAsideObservation) {
  ObservationRow row = optical_row();
  row.obs_id = "a1";
  row.ast_cat = "UCAC4";
  const Observation o = convert_one(row);
  const ResidualRow r = residual_row_for_observation(o, 8);
  EXPECT_EQ(r.obs_id, "a1");
  EXPECT_EQ(r.stn, "G96");
  EXPECT_EQ(r.ast_cat, "UCAC4");
  EXPECT_EQ(r.obs_epoch, o.epoch.mjd);
  EXPECT_FALSE(r.residual_cov.has_value());
  EXPECT_TRUE(std::isnan(r.ra_residual) && std::isnan(r.dec_residual) && std::isnan(r.chi2) && std::isnan(r.probability));
  // The degrees of freedom are already 2 although no residual has been computed.
  EXPECT_EQ(r.dof, 2u);
  EXPECT_FALSE(r.influence.has_value());
  EXPECT_FALSE(r.track.has_value());
  EXPECT_FALSE(r.selected);
  ASSERT_TRUE(r.rejection.has_value());
  EXPECT_FALSE(r.rejection->information_loss.has_value() || r.rejection->effective_threshold.has_value());
  EXPECT_TRUE(std::isnan(r.rejection->criterion) && std::isnan(r.rejection->threshold));
  EXPECT_FALSE(r.rejection->kept);
  EXPECT_EQ(r.rejection->reason, 8);
  EXPECT_EQ(rejection_reason_name(r.rejection->reason), "occultation_observations_unsupported");

  const ResidualRow radar_residual =
      residual_row_for_observation(observation_from_radar_row(radar_row(RadarObservable::Delay)).value(), 7);
  // A radar row is filed under its receiver, 251, not its transmitter, 253, and has no catalogue.
  EXPECT_EQ(radar_residual.stn, "251");
  EXPECT_FALSE(radar_residual.ast_cat.has_value());

  // A UTC epoch given directly is brought to TDB.
  Observation utc = o;
  utc.epoch = Epoch{60000.25, TimeScale::UTC};
  EXPECT_EQ(residual_row_for_observation(utc, 6).obs_epoch, mjd_tdb(utc.epoch));
}

TEST(ResidualRows, ReasonNames) {
  // A name's position is its numeric code, so inserting or reordering entries changes the meaning
  // of codes such as the 6, 7 and 8 used above.
  const char* names[] = {"accepted", "chi_squared", "sigma_clip", "cmc2003", "cooks_distance", "adaptive",
                         "unsupported_observatory", "radar_observations_unsupported",
                         "occultation_observations_unsupported", "outside_arc", "tracklet_trial", "lone_row_trial",
                         "night_trial", "not_evaluated"};
  for (std::uint8_t code = 0; code < 14; ++code) EXPECT_EQ(rejection_reason_name(code), names[code]);
  // A code far beyond the table falls back to the name of the last entry.
  EXPECT_EQ(rejection_reason_name(255), "not_evaluated");
}

TEST(ResidualRows, DerivedCovarianceValues) {
  ResidualRow row;
  EXPECT_TRUE(std::isnan(row.residual_cov_ra()) && std::isnan(row.residual_cov_dec()) &&
              std::isnan(row.residual_cov_corr()));
  const double inf = std::numeric_limits<double>::infinity();
  // The correlation is the off-diagonal term over the square root of the product of the variances:
  // 1.2 / sqrt(4 * 9) = 0.2. The product is formed before the root, which is why the 1e200 row is
  // undefined. Separate roots of 1e100 each would have given a finite answer.
  const struct {
    std::array<double, 4> cov;
    double corr;  // NaN: not defined
  } rows[] = {
      {{4.0, 1.2, 1.2, 9.0}, 0.2},
      {{0.0, 0.0, 0.0, 9.0}, kNaN},     // zero product
      {{-4.0, 1.0, 1.0, 9.0}, kNaN},    // negative product
      {{kNaN, 1.0, 1.0, 9.0}, kNaN},    // NaN product
      {{inf, 1.0, 1.0, 9.0}, kNaN},     // infinite root
      {{1e200, 1.0, 1.0, 1e200}, kNaN}, // product overflows to infinity
      {{1e-200, 0.0, 0.0, 1e-200}, kNaN},  // product underflows to zero
  };
  for (const auto& r : rows) {
    row.residual_cov = r.cov;
    // The diagonal is returned unchanged even when negative, infinite or NaN. Elements 0 and 3 are
    // the two variances of the row-major matrix.
    EXPECT_TRUE(same(row.residual_cov_ra(), r.cov[0]));
    EXPECT_TRUE(same(row.residual_cov_dec(), r.cov[3]));
    if (std::isnan(r.corr)) EXPECT_TRUE(std::isnan(row.residual_cov_corr())) << r.cov[0];
    else EXPECT_DOUBLE_EQ(row.residual_cov_corr(), r.corr);
  }
}

// One measurement given under a second identifier is caught whatever the two
// rows' other fields, and only where station, epoch, catalogue and angles all
// agree; rows that share an identifier are named once, as such.
TEST(RepeatedRows, OneMeasurementUnderTwoIdentifiers) {
  using Pairs = std::vector<std::array<std::string, 2>>;
  // Starts from one fixed measurement named "b" and applies the change last, so a change may also
  // replace the identifier or the catalogue.
  const auto with = [](const std::function<void(ObservationRow&)>& change) {
    ObservationRow row = optical_row();
    row.obs_id = "b";
    row.ast_cat = "Gaia2";
    change(row);
    return row;
  };
  const struct {
    const char* name;
    ObservationRow second;
    Pairs same;
  } cases[] = {
      {"a copy under another identifier", with([](ObservationRow&) {}), {{"a", "b"}}},
      {"the same instant written otherwise", with([](ObservationRow& r) { r.obs_time = "2024-01-15T12:00:00.000Z"; }),
       {{"a", "b"}}},
      {"other sigmas", with([](ObservationRow& r) { r.rms_ra = r.rms_dec = 1.0; }), {{"a", "b"}}},
      {"another station", with([](ObservationRow& r) { r.stn = "F51"; }), {}},
      {"a millisecond later", with([](ObservationRow& r) { r.obs_time = "2024-01-15T12:00:00.001Z"; }), {}},
      {"a digit more in right ascension", with([](ObservationRow& r) { r.ra = 187.50000001; }), {}},
      {"a digit more in declination", with([](ObservationRow& r) { r.dec = -12.25000001; }), {}},
      {"another catalogue", with([](ObservationRow& r) { r.ast_cat = "UCAC4"; }), {}},
      {"another roving site", with([](ObservationRow& r) {
         r.sys = "WGS84";
         r.pos1 = 10.0;
         r.pos2 = 20.0;
         r.pos3 = 0.1;
       }), {}},
  };
  for (const auto& c : cases) {
    // The first row is the unmodified measurement under the identifier "a", so a case's outcome
    // depends just on what its second row changes.
    const auto converted = observations_from_rows(std::vector<ObservationRow>{with([](ObservationRow& r) {
                                                                               r.obs_id = "a";
                                                                             }),
                                                                             c.second});
    const OdError::DuplicateObsIds repeats = repeated_rows(converted.value().observations);
    EXPECT_TRUE(repeats.ids.empty()) << c.name;
    EXPECT_EQ(repeats.same_measurement, c.same) << c.name;
  }

  // A zero declination is one angle whatever its sign.
  ObservationRow north = optical_row(), south = optical_row();
  // The two zeros differ in their sign bit, so comparing or hashing raw bits would miss this pair.
  // Neither row names a catalogue, and two absent catalogues count as agreeing.
  north.dec = 0.0;
  south.dec = -0.0;
  north.obs_id = "n";
  south.obs_id = "s";
  EXPECT_EQ(repeated_rows(observations_from_rows(std::vector{north, south}).value().observations).same_measurement,
            (Pairs{{"n", "s"}}));

  // A radar echo at the epoch and receiver of an optical row is a measurement
  // of its own; a third copy pairs with the first row; a shared identifier is
  // named as such and not again as a pair.
  std::vector<Observation> rows = observations_from_rows(std::vector{with([](ObservationRow& r) { r.obs_id = "a"; }),
                                                                     with([](ObservationRow&) {}),
                                                                     with([](ObservationRow& r) { r.obs_id = "c"; }),
                                                                     with([](ObservationRow& r) { r.obs_id = "a"; })})
                                      .value()
                                      .observations;
  // The echo shares station G96 and the epoch with the optical rows, so it would show up in the
  // result if the kind of measurement were ignored.
  RadarObservationRow echo = radar_row(RadarObservable::Delay);
  echo.rcv = "G96";
  rows.push_back(observation_from_radar_row(echo).value());
  const OdError::DuplicateObsIds repeats = repeated_rows(rows);
  EXPECT_EQ(repeats.ids, std::vector<std::string>{"a"});
  // Copies are paired with the first occurrence and not with one another, so there is no b and c
  // pair. The second "a" appears under ids alone.
  EXPECT_EQ(repeats.same_measurement, (Pairs{{"a", "b"}, {"a", "c"}}));
  EXPECT_EQ(OdError{repeats}.message(),
            "duplicate obs_ids: a; one measurement under two obs_ids: a and b, a and c (same station, epoch and "
            "angles)");
}

}  // namespace
}  // namespace vornalis
