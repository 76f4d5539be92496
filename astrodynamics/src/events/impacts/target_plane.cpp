#include "vornalis/events/impacts/target_plane.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "tavik/linalg/eigen.hpp"
#include "vornalis/coordinates/covariance_map.hpp"

namespace vornalis {

namespace {

// The axes of a 2 x 2 covariance: standard deviations along the major and the
// minor axis and the major axis's angle from the first coordinate.
struct PlaneAxes {
  double sigma_major = 0.0;
  double sigma_minor = 0.0;
  double angle = 0.0;
};

PlaneAxes plane_axes(const std::array<double, 3>& c) noexcept {
  const double m = 0.5 * (c[0] + c[2]);
  const double r = std::hypot(0.5 * (c[0] - c[2]), c[1]);
  PlaneAxes a;
  a.sigma_major = std::sqrt(std::max(m + r, 0.0));
  a.sigma_minor = std::sqrt(std::max(m - r, 0.0));
  a.angle = 0.5 * std::atan2(2.0 * c[1], c[0] - c[2]);
  return a;
}

// erf(x) for |x| <= kErfSeriesReach as x P(x^2), P the Chebyshev fit of
// degree 13 to erf(sqrt(u)) / sqrt(u) on [0, kErfSeriesReach^2] (mpmath's
// chebyfit at 50 digits), summed by Estrin's scheme (its short chains of
// products overlap the node's other work): within 4.9e-16 of erf (relative)
// there against mpmath, at under half the library erfc's time.
constexpr double kErfSeriesReach = 1.25;
constexpr std::array<double, 14> kErfSeries = {
    1.1283791670955126,     -0.3761263890318373,   0.11283791670954209,    -0.02686617064498058,
    0.005223977624149488,   -0.0008548326956926665, 0.00012055330760279799, -1.4925599893253706e-05,
    1.6461312961700254e-06, -1.635683699479465e-07, 1.473560215188159e-08,  -1.1894502173635332e-09,
    7.950926967407615e-11,  -3.275693198242207e-12};

double erf_near_zero(double x) noexcept {
  const auto& a = kErfSeries;  // a[k] multiplies u^k
  const double u = x * x, u2 = u * u, u4 = u2 * u2, u8 = u4 * u4;
  const double low = (a[0] + a[1] * u) + (a[2] + a[3] * u) * u2;
  const double mid = (a[4] + a[5] * u) + (a[6] + a[7] * u) * u2;
  const double high = (a[8] + a[9] * u) + (a[10] + a[11] * u) * u2;
  const double top = a[12] + a[13] * u;
  return x * ((low + mid * u4) + (high + top * u4) * u8);
}

// Phi(near) - Phi(-far) for -far <= near <= far: the probability that a
// standard normal lies within [-far, near].
double band_probability(double near, double far) noexcept {
  // Both ends within the series' reach: (erf(near / sqrt 2) + erf(far / sqrt 2)) / 2.
  if (far <= kErfSeriesReach * 1.4142135623730950488)
    return 0.5 * (erf_near_zero(near * 0.70710678118654752440) + erf_near_zero(far * 0.70710678118654752440));
  // The far end's share is below 1e-16 of the near end's (Phi(-8.5) < 1e-17;
  // Phi(-far) / Phi(-near) < 2 exp(-(far^2 - near^2) / 2) < 3e-17): it is
  // left out.
  if (far > 8.5 && (near >= 0.0 || far * far - near * near > 78.0)) return normal_cdf(near);
  return normal_cdf(near) - normal_cdf(-far);
}

// P(|x| <= s) for x ~ N(mean, sigma), written with |mean| so that the two
// terms never cancel near 1.
double half_width_probability(double mean, double sigma, double s) noexcept {
  const double m = std::fabs(mean);
  if (!(sigma > 0.0)) return m < s ? 1.0 : 0.0;
  return band_probability((s - m) / sigma, (s + m) / sigma);
}

// Gauss-Kronrod 7-15 nodes and weights on [-1, 1] (positive half, centre last).
constexpr std::array<double, 8> kDiscKronrodNodes = {
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851, 0.864864423359769072789712788640926,
    0.741531185599394439863864773280788, 0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.0};
constexpr std::array<double, 8> kDiscKronrodWeights = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204, 0.104790010322250183839876322541518,
    0.140653259715525918745189590510238, 0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
// The 7-point Gauss weights of the odd Kronrod nodes 1, 3, 5 and the centre.
constexpr std::array<double, 4> kDiscGaussWeights = {0.129484966168869693270611432679082,
                                                     0.279705391489276667901467771423780,
                                                     0.381830050505118944950369775488975,
                                                     0.417959183673469387755102040816327};

struct DiscPanel {
  double lo = 0.0, hi = 0.0, value = 0.0, error = 0.0;
};

// A panel's 15 values: f(c - h x_i) and f(c + h x_i) at 2i and 2i + 1 for
// the Kronrod nodes x_i, f(c) last.
using PanelValues = std::span<double, 15>;

template <class F>
DiscPanel kronrod_panel(const F& f, double lo, double hi, PanelValues values) {
  const double c = 0.5 * (lo + hi);
  const double h = 0.5 * (hi - lo);
  const double fc = f(c);
  values[14] = fc;
  double kronrod = fc * kDiscKronrodWeights[7];
  double gauss = fc * kDiscGaussWeights[3];
  for (std::size_t i = 0; i < 7; ++i) {
    values[2 * i] = f(c - h * kDiscKronrodNodes[i]);
    values[2 * i + 1] = f(c + h * kDiscKronrodNodes[i]);
    const double sum = values[2 * i] + values[2 * i + 1];
    kronrod += kDiscKronrodWeights[i] * sum;
    if (i % 2 == 1) gauss += kDiscGaussWeights[i / 2] * sum;
  }
  return DiscPanel{lo, hi, kronrod * h, std::fabs((kronrod - gauss) * h)};
}

// Global adaptive quadrature over a list of spans, each its first panel: the
// panel with the largest error estimate is halved until the estimates add up
// to `tolerance` of the integral (or 1e-18), on a fixed table of panels.
constexpr std::size_t kMaxPanels = 64;

template <class F>
double adaptive_kronrod(const F& f, std::span<const std::array<double, 2>> spans, double tolerance) {
  std::array<DiscPanel, kMaxPanels> panels;
  std::array<double, 15> values;
  std::size_t n = 0;
  for (const auto& s : spans) panels[n++] = kronrod_panel(f, s[0], s[1], PanelValues(values));
  for (;;) {
    double value = 0.0, error = 0.0;
    std::size_t worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
      value += panels[i].value;
      error += panels[i].error;
      if (panels[i].error > panels[worst].error) worst = i;
    }
    if (!(error > std::max(tolerance * std::fabs(value), 1e-18)) || n == kMaxPanels) return value;
    const DiscPanel p = panels[worst];
    const double mid = 0.5 * (p.lo + p.hi);
    panels[worst] = kronrod_panel(f, p.lo, mid, PanelValues(values));
    panels[n++] = kronrod_panel(f, mid, p.hi, PanelValues(values));
  }
}

// The nested extensions of the Gauss-Kronrod 7-15 rule on [-1, 1] to 31
// and to 63 points, each keeping all nodes of the one before: the new nodes
// (positive half) and their weights, and each rule's weights at the nodes
// it keeps (in the order of the rule that brought them, centre last); exact
// to degree 47 and 95, all weights positive. The new nodes are the roots of
// the polynomial orthogonal to all of lower degree against the kept nodes'
// own polynomial; nodes and weights computed at 120 digits (mpmath).
constexpr std::array<double, 8> kNodes31 = {
    0.998687109678466729791, 0.975383588208893369675, 0.912204882783262878351, 0.807688939172437509088,
    0.667348098104300175431, 0.498636786552832004293, 0.3085792479105877789,   0.104528273810780713401};
constexpr std::array<double, 8> kWeights31 = {
    0.00363493119504988385607, 0.0210394462587267956071, 0.0421935005845465944848, 0.0618219856454498564315,
    0.0778753471152459964212,  0.0902618021465586023101, 0.0991968576674329124898, 0.104099955472697355015};
constexpr std::array<double, 8> kWeights31At15 = {
    0.0113194684446834351075, 0.0315777062170458572738, 0.0523843708209826924725, 0.070332046410400650935,
    0.0844987653012430211951, 0.0951780299318306801211, 0.102214180005702743916,  0.104743213564805844728};
constexpr std::array<double, 16> kNodes63 = {
    0.999809214198043517684, 0.996040238625968543069, 0.984637143875644179797, 0.963564953613396169949,
    0.931984657380665140627, 0.889809364874942640041, 0.837456832560144586521, 0.775673908358334814098,
    0.705382409374850309142, 0.627545421382293261364, 0.543082350986701131147, 0.452855632849607231382,
    0.357714831586033270409, 0.258559618754472473546, 0.156392640336081401531, 0.0523446654598305066631};
constexpr std::array<double, 16> kWeights63 = {
    0.000539407286658021770227, 0.00355774055713203639847, 0.00800887752811837292181, 0.0131297134744272109029,
    0.0184559160998846398039,   0.0236831525807520002057,  0.0286058574904982959438,  0.0330990929074002322601,
    0.0371114049103971917591,   0.0406488757885710241072,  0.0437427484189250438263,  0.0464137308130324351479,
    0.0486525550418511856809,   0.0504193378290278826373,  0.0516532560127002887883,  0.0522908324576140244655};
constexpr std::array<double, 8> kWeights63At15 = {
    0.00566086772509531275649, 0.0157888727792154239528, 0.0261921868807105674494, 0.0351660235245539842721,
    0.0422493827810317585137,  0.0475890150386026805584, 0.051107090052427067322,  0.0523716068254537417554};
constexpr std::array<double, 8> kWeights63At31 = {
    0.00180393938944590732856, 0.0105196004882547085426, 0.0210967457151992435641, 0.0309109922059389843438,
    0.0389376733643536568977,  0.0451309009785205312078, 0.0495984287752194252811, 0.0520499776917139905125};

// The error of the 31- (or 63-) point rule on x^k over [-1, 1], relative to
// its integral 2 / (k + 1) (k even; odd powers cancel by symmetry): the
// rules must take every even power up to their degree to rounding.
constexpr double extended_moment_error(std::size_t k, bool to63) {
  const auto power = [k](double x) {
    double r = 1.0;
    for (std::size_t i = 0; i < k; ++i) r *= x;
    return r;
  };
  const auto pairs = [&](const auto& nodes, const auto& weights) {
    double sum = 0.0;
    for (std::size_t i = 0; i < nodes.size(); ++i) sum += 2.0 * weights[i] * power(nodes[i]);
    return sum;
  };
  double sum = (to63 ? kWeights63At15[7] : kWeights31At15[7]) * (k == 0 ? 1.0 : 0.0);
  const std::array<double, 7> kept15 = {kDiscKronrodNodes[0], kDiscKronrodNodes[1], kDiscKronrodNodes[2],
                                        kDiscKronrodNodes[3], kDiscKronrodNodes[4], kDiscKronrodNodes[5],
                                        kDiscKronrodNodes[6]};
  const auto& at15 = to63 ? kWeights63At15 : kWeights31At15;
  const std::array<double, 7> w15 = {at15[0], at15[1], at15[2], at15[3], at15[4], at15[5], at15[6]};
  sum += pairs(kept15, w15);
  sum += to63 ? pairs(kNodes31, kWeights63At31) + pairs(kNodes63, kWeights63) : pairs(kNodes31, kWeights31);
  const double exact = 2.0 / double(k + 1);
  return (sum - exact) / exact;
}

constexpr bool extended_rules_exact() {
  for (std::size_t k = 0; k <= 94; k += 2) {
    const double e31 = extended_moment_error(k, false), e63 = extended_moment_error(k, true);
    if (k <= 46 && !(e31 < 1e-14 && e31 > -1e-14)) return false;
    if (!(e63 < 1e-14 && e63 > -1e-14)) return false;
  }
  return true;
}
static_assert(extended_rules_exact(), "the nested rules' nodes and weights");

// A panel of the nested rule: its 15 values, the 16 that extend them to 31
// (f(c - h y_i), f(c + h y_i) at 2i and 2i + 1), and how far it is extended
// (0, 1, 2 for 15, 31, 63 points). NOTE: the values are left
// uninitialized: each is written before it is read (values15 as the panel
// starts, values31 as it is extended to 31), and zeroing the table of 64
// panels, 18 kB, cost 18,000 instructions a call.
struct NestedPanel {
  DiscPanel panel;
  std::array<double, 15> values15;
  std::array<double, 16> values31;
  int level = 0;
};

// The sum of the weights times f over the symmetric nodes c -+ h x_i, the
// values stored where `values` is given.
template <class F, std::size_t N>
double symmetric_sum(const F& f, double c, double h, const std::array<double, N>& nodes,
                     const std::array<double, N>& weights, double* values) {
  double sum = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    const double lo = f(c - h * nodes[i]), hi = f(c + h * nodes[i]);
    if (values != nullptr) values[2 * i] = lo, values[2 * i + 1] = hi;
    sum += weights[i] * (lo + hi);
  }
  return sum;
}

// The weights times the stored values of a 15-point panel (centre last).
double stored_sum(const std::array<double, 15>& v, const std::array<double, 8>& weights) noexcept {
  double sum = weights[7] * v[14];
  for (std::size_t i = 0; i < 7; ++i) sum += weights[i] * (v[2 * i] + v[2 * i + 1]);
  return sum;
}

// Global adaptive quadrature whose refinement keeps every value taken: the
// panel with the largest error estimate is extended from 15 to 31 and then
// to 63 points, each rule's estimate its difference from the one before
// (the coarser rule's own error), and halved only once at 63; on a fixed
// table of panels, until the estimates add up to `tolerance` of the
// integral (or 1e-18). Halving a 15-point panel would throw its 15 values
// away; on the smooth probability given t, one extension mostly ends it.
template <class F>
double adaptive_nested(const F& f, std::span<const std::array<double, 2>> spans, double tolerance) {
  std::array<NestedPanel, kMaxPanels> panels;
  std::size_t n = 0;
  const auto start = [&](NestedPanel& p, double lo, double hi) {
    p.panel = kronrod_panel(f, lo, hi, PanelValues(p.values15));
    p.level = 0;
  };
  for (const auto& s : spans) start(panels[n++], s[0], s[1]);
  for (;;) {
    double value = 0.0, error = 0.0;
    std::size_t worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
      value += panels[i].panel.value;
      error += panels[i].panel.error;
      if (panels[i].panel.error > panels[worst].panel.error) worst = i;
    }
    if (!(error > std::max(tolerance * std::fabs(value), 1e-18))) return value;
    NestedPanel& p = panels[worst];
    const double lo = p.panel.lo, hi = p.panel.hi;
    const double c = 0.5 * (lo + hi), h = 0.5 * (hi - lo);
    double extended = 0.0;
    if (p.level == 0) {
      extended = stored_sum(p.values15, kWeights31At15) + symmetric_sum(f, c, h, kNodes31, kWeights31, p.values31.data());
    } else if (p.level == 1) {
      extended = stored_sum(p.values15, kWeights63At15) + symmetric_sum(f, c, h, kNodes63, kWeights63, nullptr);
      for (std::size_t i = 0; i < 8; ++i) extended += kWeights63At31[i] * (p.values31[2 * i] + p.values31[2 * i + 1]);
    } else {
      if (n == kMaxPanels) return value;
      start(p, lo, c);
      start(panels[n++], c, hi);
      continue;
    }
    p.panel.error = std::fabs(extended * h - p.panel.value);
    p.panel.value = extended * h;
    ++p.level;
  }
}

}  // namespace

double normal_cdf(double z) noexcept { return 0.5 * std::erfc(-z * 0.70710678118654752440); }

namespace {

// Gauss-Hermite nodes and weights for the weight exp(-z^2 / 2) / sqrt(2 pi),
// 20 points, positive half: numpy.polynomial.hermite_e.hermegauss(20), the
// weights divided by sqrt(2 pi).
constexpr std::array<double, 10> kHermiteNodes = {
    0.3469641570813559, 1.042945348802751, 1.7452473208141268, 2.458663611172368, 3.1890148165533896,
    3.9439673506573163, 4.734581334046055, 5.5787388058932015, 6.510590157013654, 7.619048541679758};
constexpr std::array<double, 10> kHermiteWeights = {
    0.2607930634495548,    0.16173933398400003,   0.06150637206397696,   0.013997837447100996,
    0.0018301031310804924, 0.00012882627996192942, 4.4021210902308646e-06, 6.127490259982928e-08,
    2.4820623623151797e-10, 1.2578006724379264e-13};

// `interior_rule`: where the minor axis's eight-sigma band lies within 0.8 R
// of the centre, the chord's half-width is smooth across it (its square-root
// end is at least 0.2 R away) and its probability along the major axis varies
// on no scale finer than the minor sigma, so the Gauss-Hermite rule takes the
// band with 20 points (within 1e-7 of the adaptive rule, relative, but for
// values below 1e-11; measured on 3,000 random ellipses against scipy's quad).
double disc_probability_within(const std::array<double, 2>& mean, const std::array<double, 3>& covariance,
                               double radius, double tolerance, bool interior_rule) noexcept {
  const double checks = mean[0] + mean[1] + covariance[0] + covariance[1] + covariance[2] + radius;
  if (std::isnan(checks)) return std::numeric_limits<double>::quiet_NaN();
  if (!(radius > 0.0)) return 0.0;
  const PlaneAxes axes = plane_axes(covariance);
  const double ca = std::cos(axes.angle), sa = std::sin(axes.angle);
  const double x = mean[0] * ca + mean[1] * sa;   // along the major axis
  const double y = -mean[0] * sa + mean[1] * ca;  // along the minor axis
  const double sx = axes.sigma_major, sy = axes.sigma_minor;
  // A thin ellipse is its major axis: the chord of the disc at y.
  if (!(sy > 1e-9 * radius)) {
    if (!(std::fabs(y) < radius)) return 0.0;
    return half_width_probability(x, sx, std::sqrt(radius * radius - y * y));
  }
  if (interior_rule && std::fabs(y) + 8.0 * sy < 0.8 * radius) {
    double sum = 0.0;
    for (std::size_t i = 0; i < kHermiteNodes.size(); ++i)
      for (const double side : {-1.0, 1.0}) {
        const double at = y + side * sy * kHermiteNodes[i];
        sum += kHermiteWeights[i] * half_width_probability(x, sx, std::sqrt(radius * radius - at * at));
      }
    return std::clamp(sum, 0.0, 1.0);
  }
  // Across the minor axis, y = R sin(theta) (the chord's half-width R cos(theta)
  // is then smooth at the disc's edge), over the ten-sigma band of y.
  const double lo = std::max(-radius, y - 10.0 * sy);
  const double hi = std::min(radius, y + 10.0 * sy);
  if (!(lo < hi)) return 0.0;
  const double t_lo = std::asin(std::clamp(lo / radius, -1.0, 1.0));
  const double t_hi = std::asin(std::clamp(hi / radius, -1.0, 1.0));
  const double norm = 1.0 / (sy * 2.5066282746310002);
  const auto integrand = [&](double theta) {
    const double c = radius * std::cos(theta);
    const double z = (radius * std::sin(theta) - y) / sy;
    return c * norm * std::exp(-0.5 * z * z) * half_width_probability(x, sx, c);
  };
  // For the quadrature of a quadratic point, the Gaussian's core and its two
  // tails are the first panels (fewer panels in all at its tolerances).
  std::array<std::array<double, 2>, 3> spans{};
  std::size_t n = 0;
  double from = t_lo;
  if (interior_rule)
    for (const double k : {-3.0, 3.0}) {
      const double at = y + k * sy;
      if (!(at > lo && at < hi)) continue;
      const double t_at = std::asin(std::clamp(at / radius, -1.0, 1.0));
      spans[n++] = {from, t_at};
      from = t_at;
    }
  spans[n++] = {from, t_hi};
  return std::clamp(adaptive_kronrod(integrand, std::span<const std::array<double, 2>>(spans.data(), n), tolerance),
                    0.0, 1.0);
}

}  // namespace

double disc_probability(const std::array<double, 2>& mean, const std::array<double, 3>& covariance,
                        double radius) noexcept {
  return disc_probability_within(mean, covariance, radius, 1e-9, false);
}

std::array<double, 2> miss_direction(const std::array<double, 2>& b, const std::array<double, 3>& covariance) noexcept {
  const double length = std::hypot(b[0], b[1]);
  if (length > 0.0) return {b[0] / length, b[1] / length};
  const double angle = plane_axes(covariance).angle;
  return {std::cos(angle), std::sin(angle)};
}

namespace {

// The edge's weight along the circle x = R (cos theta, sin theta), in the
// covariance's axes (sigmas sx, sy; the mean at (bx, by)): exp(-(q - q_ref)
// / 2), q the squared Mahalanobis distance of the edge point from the mean,
// a trigonometric polynomial of degree 2 in theta (two minima at most).
struct EdgeWeight {
  double radius = 0.0, bx = 0.0, by = 0.0, sx = 0.0, sy = 0.0, q_ref = 0.0;

  double q(double c, double s) const noexcept {
    const double u = (radius * c - bx) / sx, v = (radius * s - by) / sy;
    return u * u + v * v;
  }
  // dq/dtheta and d2q/dtheta2
  double slope(double theta) const noexcept {
    const double c = std::cos(theta), s = std::sin(theta);
    return 2.0 * radius * (-s * (radius * c - bx) / (sx * sx) + c * (radius * s - by) / (sy * sy));
  }
  double bend(double theta) const noexcept {
    const double c = std::cos(theta), s = std::sin(theta);
    return 2.0 * radius *
           ((radius * s * s - c * (radius * c - bx)) / (sx * sx) + (radius * c * c - s * (radius * s - by)) / (sy * sy));
  }
};

// The edge point at theta = peak + phi, written as offsets from the point at
// `peak`: by sin(phi) and the versine 1 - cos(phi), which carry phi to full
// precision. A line a millionth of the disc thin along the edge reads the
// edge's distance from it in millionths of the radius: R sin(theta) - b_y
// taken whole would lose ten digits to rounding, and the rules would not
// agree.
struct EdgeFrame {
  double c = 0.0, s = 0.0;  // cos and sin of the peak
  double u = 0.0, v = 0.0;  // the peak's offsets from the mean in sigmas

  EdgeFrame(const EdgeWeight& f, double peak) noexcept
      : c(std::cos(peak)), s(std::sin(peak)), u((f.radius * c - f.bx) / f.sx), v((f.radius * s - f.by) / f.sy) {}

  // q at sin(phi) = sn and 1 - cos(phi) = vn, and (cos, sin) of theta.
  double q(const EdgeWeight& f, double sn, double vn, double& cos_theta, double& sin_theta) const noexcept {
    const double dc = -c * vn - s * sn, ds = c * sn - s * vn;
    cos_theta = c + dc, sin_theta = s + ds;
    const double a = u + f.radius * dc / f.sx, b = v + f.radius * ds / f.sy;
    return a * a + b * b;
  }
  double q(const EdgeWeight& f, double phi) const noexcept {
    const double h = std::sin(0.5 * phi);
    double cos_theta = 0.0, sin_theta = 0.0;
    return q(f, std::sin(phi), 2.0 * h * h, cos_theta, sin_theta);
  }
};

// The sums of the weight and of the weight times cos and sin over nodes.
struct EdgeSums {
  double w = 0.0, c = 0.0, s = 0.0;
};

// exp(-kEdgeExponent) of the weight at the edge's densest point is where a
// window about a peak of the weight ends (the rest of the turn adds less than
// 1e-17 of the integral); the trapezoid rules are halved until two agree to
// kEdgeTolerance of the weight's integral.
constexpr double kEdgeExponent = 40.0;
constexpr double kEdgeTolerance = 1e-10;
constexpr std::size_t kEdgeSamples = 32;
constexpr std::size_t kEdgeMaxNodes = 4096;

// The trapezoid rule over phi in [from, from + length] about the frame's
// peak (the whole turn where `periodic`, its end then the start), from 16
// intervals, halved until two rules agree: the integrals of the weight and of
// the weight times cos and sin. The ends of a window carry exp(-kEdgeExponent)
// of the peak, so that, as over the whole turn, the rule converges
// geometrically on the smooth weight; the nodes of each rule are reused by
// the next, their sines and versines by turns of the spacing.
EdgeSums edge_trapezoid(const EdgeWeight& f, const EdgeFrame& frame, double from, double length,
                        bool periodic) noexcept {
  const auto versine = [](double x) {
    const double h = std::sin(0.5 * x);
    return 2.0 * h * h;
  };
  // the nodes from + first + k step, k = 0 .. count - 1, each with weight
  // `share`: sin and versine of phi by the angle-sum rules written in them
  // (sin(a + b) = sa + sb - sa vb - va sb, vers(a + b) = va + vb - va vb + sa sb)
  const auto add = [&](EdgeSums& sums, std::size_t count, double first, double step, double share) {
    double sn = std::sin(first), vn = versine(first);
    const double ts = std::sin(step), tv = versine(step);
    for (std::size_t k = 0; k < count; ++k) {
      double c = 0.0, s = 0.0;
      const double w = share * std::exp(-0.5 * (frame.q(f, sn, vn, c, s) - f.q_ref));
      sums.w += w, sums.c += w * c, sums.s += w * s;
      const double next = sn + ts - sn * tv - vn * ts;
      vn = vn + tv - vn * tv + sn * ts;
      sn = next;
    }
  };
  std::size_t n = 16;
  double h = length / double(n);
  EdgeSums sum;
  if (periodic) {
    add(sum, n, from, h, 1.0);
  } else {
    add(sum, 1, from, h, 0.5);
    add(sum, 1, from + length, h, 0.5);
    add(sum, n - 1, from + h, h, 1.0);
  }
  EdgeSums value = {sum.w * h, sum.c * h, sum.s * h};
  for (;;) {
    add(sum, n, from + 0.5 * h, h, 1.0);
    n *= 2;
    h *= 0.5;
    const EdgeSums previous = value;
    value = {sum.w * h, sum.c * h, sum.s * h};
    const double allowed = kEdgeTolerance * value.w;
    if ((std::fabs(value.w - previous.w) <= allowed && std::fabs(value.c - previous.c) <= allowed &&
         std::fabs(value.s - previous.s) <= allowed) ||
        n >= kEdgeMaxNodes)
      return value;
  }
}

}  // namespace

std::optional<std::array<double, 2>> disc_edge_centroid(const std::array<double, 2>& b,
                                                        const std::array<double, 3>& covariance,
                                                        double radius) noexcept {
  const double checks = b[0] + b[1] + covariance[0] + covariance[1] + covariance[2] + radius;
  if (std::isnan(checks) || !(radius > 0.0)) return std::nullopt;
  const PlaneAxes axes = plane_axes(covariance);
  const double ca = std::cos(axes.angle), sa = std::sin(axes.angle);
  // The minor variance as the determinant over the major one: the
  // difference of the two halves cancels for a thin spread (a line a
  // millionth of the disc wide along an axis loses a few percent of its
  // width). A thinner axis than 1e-9 of the radius is the limit of that width
  // (the disc integral's line, within 1e-9 of the radius).
  const double determinant = covariance[0] * covariance[2] - covariance[1] * covariance[1];
  const double minor = axes.sigma_major > 0.0 ? std::sqrt(std::max(determinant, 0.0)) / axes.sigma_major : 0.0;
  EdgeWeight f;
  f.radius = radius;
  f.bx = b[0] * ca + b[1] * sa;
  f.by = -b[0] * sa + b[1] * ca;
  f.sx = std::max(axes.sigma_major, 1e-9 * radius);
  f.sy = std::max(minor, 1e-9 * radius);
  if (!std::isfinite(f.sx)) return std::nullopt;
  // The peaks of the weight: the minima of q among kEdgeSamples angles,
  // refined by Newton's method within the samples about them; the maxima
  // between them bound the basins.
  constexpr double kTurn = 6.283185307179586;
  constexpr double spacing = kTurn / double(kEdgeSamples);
  std::array<double, kEdgeSamples> sampled{};
  {
    double c = 1.0, s = 0.0;
    const double tc = std::cos(spacing), ts = std::sin(spacing);
    for (std::size_t i = 0; i < kEdgeSamples; ++i) {
      sampled[i] = f.q(c, s);
      const double next = c * tc - s * ts;
      s = s * tc + c * ts;
      c = next;
    }
  }
  std::array<double, 2> peak{}, peak_q{}, top{}, top_q{};
  std::size_t n_peaks = 0, n_tops = 0;
  for (std::size_t i = 0; i < kEdgeSamples; ++i) {
    const double before = sampled[(i + kEdgeSamples - 1) % kEdgeSamples];
    const double after = sampled[(i + 1) % kEdgeSamples];
    if (sampled[i] <= before && sampled[i] < after && n_peaks < 2) {
      double theta = spacing * double(i);
      const double lo = theta - spacing, hi = theta + spacing;
      for (int step = 0; step < 40; ++step) {
        const double g = f.slope(theta), k = f.bend(theta);
        const double next =
            k > 0.0 ? std::clamp(theta - g / k, lo, hi) : (g > 0.0 ? 0.5 * (lo + theta) : 0.5 * (theta + hi));
        if (std::fabs(next - theta) <= 1e-15 * (1.0 + std::fabs(theta))) break;
        theta = next;
      }
      const double at = f.q(std::cos(theta), std::sin(theta));
      peak[n_peaks] = at <= sampled[i] ? theta : spacing * double(i);
      peak_q[n_peaks++] = std::min(at, sampled[i]);
    }
    if (sampled[i] >= before && sampled[i] > after && n_tops < 2) {
      top[n_tops] = spacing * double(i);
      top_q[n_tops++] = sampled[i];
    }
  }
  if (n_peaks == 0) {  // q constant over the turn: a mean at the centre of a round spread
    peak[0] = 0.0, peak_q[0] = sampled[0], n_peaks = 1;
  }
  const std::size_t densest = n_peaks > 1 && peak_q[1] < peak_q[0] ? 1 : 0;
  f.q_ref = peak_q[densest];
  // No density on the edge in doubles: the disc's probability is 0 or 1
  // there, whatever its radius.
  if (!(f.q_ref < 1400.0)) return std::nullopt;
  // Where every basin's rim rises 2 kEdgeExponent above the densest point
  // (each sampled maximum; the true one lies higher), each peak of the
  // weight is taken over its own window; otherwise the whole turn at once.
  const double level = f.q_ref + 2.0 * kEdgeExponent;
  bool apart = n_tops == n_peaks;
  for (std::size_t i = 0; i < n_tops; ++i) apart = apart && top_q[i] > level;
  EdgeSums sums;
  if (!apart) {
    sums = edge_trapezoid(f, EdgeFrame(f, peak[densest]), -0.5 * kTurn, kTurn, true);
  } else {
    for (std::size_t i = 0; i < n_peaks; ++i) {
      if (!(peak_q[i] < level)) continue;
      const EdgeFrame frame(f, peak[i]);
      // The window's ends: where q crosses `level` between the peak and the
      // sampled maxima on either side, bracketed by halving the distance to
      // the maximum and then bisected to a 256th of the bracket (the weight
      // there within a few percent of exp(-kEdgeExponent)).
      std::array<double, 2> ends{};
      for (std::size_t side = 0; side < 2; ++side) {
        double nearest = kTurn;
        for (std::size_t j = 0; j < n_tops; ++j) {
          double d = side == 1 ? top[j] - peak[i] : peak[i] - top[j];
          d -= kTurn * std::floor(d / kTurn);
          if (d > 0.0 && d < nearest) nearest = d;
        }
        const double sign = side == 1 ? 1.0 : -1.0;
        double in = 0.0, out = nearest;
        while (out > 1e-12 && frame.q(f, sign * 0.5 * out) > level) out *= 0.5;
        if (out > 1e-12) in = 0.5 * out;
        for (int step = 0; step < 8; ++step) {
          const double mid = 0.5 * (in + out);
          (frame.q(f, sign * mid) > level ? out : in) = mid;
        }
        ends[side] = sign * out;
      }
      const EdgeSums part = edge_trapezoid(f, frame, ends[0], ends[1] - ends[0], false);
      sums.w += part.w, sums.c += part.c, sums.s += part.s;
    }
  }
  if (!(sums.w > 0.0)) return std::nullopt;
  const double ex = radius * sums.c / sums.w, ey = radius * sums.s / sums.w;
  std::array<double, 2> e = {ex * ca - ey * sa, ex * sa + ey * ca};
  // A mean of edge points lies within the disc; rounding may carry it past.
  const double reach = std::hypot(e[0], e[1]);
  if (reach > radius)
    for (double& x : e) x *= radius / reach;
  return e;
}

}  // namespace vornalis

namespace vornalis {

namespace {

using Square6 = std::array<double, 36>;
using Column6 = std::array<double, 6>;

double dot6(const Column6& a, const Column6& b) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < 6; ++i) s += a[i] * b[i];
  return s;
}

// tr(A B) for 6 x 6 row-major A and B.
double trace_of_product(const Square6& a, const Square6& b) noexcept {
  double t = 0.0;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) t += a[i * 6 + j] * b[j * 6 + i];
  return t;
}

// The point given t = w^T delta / sigma_w, sigma_w^2 = w^T P w: with
// s = P w / sigma_w, delta = s t + rho and rho ~ N(0, P - s s^T) independent
// of t (the Gaussian's regression on t), so
//   b = b0 + J s t + (s^T H_k s)_k t^2 / 2 + (J + t (H_k s)^T) rho + rho^T H_k rho / 2,
// exact in t and linear in rho but for the last term, which enters by its mean
// and covariance: mean(t) = mean0 + slope t + curve t^2 / 2, covariance(t) =
// cov0 + cov1 t + cov2 t^2 (c_tt, c_tr, c_rr). `residual` is the squared root
// mean square of that last term in linear standard deviations (the
// nonlinearity index of what conditioning leaves).
struct ConditionedPoint {
  std::array<double, 2> mean0{}, slope{}, curve{};
  std::array<double, 3> cov0{}, cov1{}, cov2{};
  double residual = 0.0;

  std::array<double, 2> mean(double t) const noexcept {
    return {mean0[0] + t * (slope[0] + 0.5 * t * curve[0]), mean0[1] + t * (slope[1] + 0.5 * t * curve[1])};
  }
  std::array<double, 2> velocity(double t) const noexcept {
    return {slope[0] + t * curve[0], slope[1] + t * curve[1]};
  }
  std::array<double, 3> covariance(double t) const noexcept {
    return {cov0[0] + t * (cov1[0] + t * cov2[0]), cov0[1] + t * (cov1[1] + t * cov2[1]),
            cov0[2] + t * (cov1[2] + t * cov2[2])};
  }
};

// s = 0 conditions on nothing: the moments of the whole quadratic point.
ConditionedPoint conditioned_point(const QuadraticPoint& q, const Square6& p, const Column6& s,
                                   const std::array<double, 4>& precision) noexcept {
  Square6 rest = p;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) rest[i * 6 + j] -= s[i] * s[j];
  const std::array<Square6, 2> m = {mul_6x6(q.hessians[0], rest), mul_6x6(q.hessians[1], rest)};
  std::array<Column6, 2> c{}, rest_j{}, rest_c{};
  std::array<double, 2> shift{};
  for (std::size_t k = 0; k < 2; ++k) {
    c[k] = tavik::mat_vec_6x6(q.hessians[k], s);
    rest_j[k] = tavik::mat_vec_6x6(rest, q.jacobian[k]);
    rest_c[k] = tavik::mat_vec_6x6(rest, c[k]);
    for (std::size_t i = 0; i < 6; ++i) shift[k] += 0.5 * m[k][i * 7];
  }
  std::array<double, 4> t2{};  // tr(M_j M_l)
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t l = j; l < 2; ++l) t2[j * 2 + l] = t2[l * 2 + j] = trace_of_product(m[j], m[l]);
  ConditionedPoint out;
  for (std::size_t k = 0; k < 2; ++k) {
    out.mean0[k] = q.b0[k] + shift[k];
    out.slope[k] = dot6(q.jacobian[k], s);
    out.curve[k] = dot6(c[k], s);
  }
  // (j, l) = (0, 0), (0, 1), (1, 1)
  constexpr std::array<std::array<std::size_t, 2>, 3> kPairs = {{{0, 0}, {0, 1}, {1, 1}}};
  for (std::size_t e = 0; e < 3; ++e) {
    const auto [j, l] = kPairs[e];
    out.cov0[e] = dot6(q.jacobian[j], rest_j[l]) + 0.5 * t2[j * 2 + l];
    out.cov1[e] = dot6(q.jacobian[j], rest_c[l]) + dot6(q.jacobian[l], rest_c[j]);
    out.cov2[e] = dot6(c[j], rest_c[l]);
  }
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t l = 0; l < 2; ++l) out.residual += precision[j * 2 + l] * (shift[j] * shift[l] + 0.5 * t2[j * 2 + l]);
  return out;
}

// The conditioning direction for the covector w, s = P w / sigma_w (none
// without spread along w).
std::optional<Column6> regression_direction(const Square6& p, const Column6& w) noexcept {
  const Column6 pw = tavik::mat_vec_6x6(p, w);
  const double sigma2 = dot6(w, pw);
  if (!(sigma2 > 0.0) || !std::isfinite(sigma2)) return std::nullopt;
  Column6 s{};
  const double scale = 1.0 / std::sqrt(sigma2);
  for (std::size_t i = 0; i < 6; ++i) s[i] = pw[i] * scale;
  return s;
}

// The minimum over [lo, hi] of a + b x + g x^2 / 2, x = t - mid.
double quadratic_minimum(double a, double b, double g, double h) noexcept {
  double low = std::min(a - b * h + 0.5 * g * h * h, a + b * h + 0.5 * g * h * h);
  if (g > 0.0 && std::fabs(b) < g * h) low = std::min(low, a - 0.5 * b * b / g);
  return low;
}

// The maximum over [lo, hi] of a quadratic through its values at the ends and
// the middle.
double quadratic_maximum(double at_lo, double at_mid, double at_hi) noexcept {
  double high = std::max(at_lo, at_hi);
  const double g = at_lo - 2.0 * at_mid + at_hi;  // (second derivative) h^2
  const double b = 0.5 * (at_hi - at_lo);          // (first derivative) h
  if (g < 0.0 && std::fabs(b) < -g) high = std::max(high, at_mid - 0.5 * b * b / g);
  return std::max(high, at_mid);
}

double plane_variance(const std::array<double, 3>& c, const std::array<double, 2>& u) noexcept {
  return u[0] * u[0] * c[0] + 2.0 * u[0] * u[1] * c[1] + u[1] * u[1] * c[2];
}

// Distances below kReach conditional standard deviations from the disc count
// (the disc integral's own band across the minor axis).
constexpr double kReach = 10.0;
// The bend of the share of the conditioning direction's variance left out of
// t, in linear standard deviations.
constexpr double kBlurNonlinearity = 0.01;
constexpr double kInnerTolerance = 1e-7;
constexpr double kOuterTolerance = 1e-6;
// t beyond kSpanEnd carries less than 2e-23 of the probability.
constexpr double kSpanEnd = 10.0;
// Spans whose bounded share is below kNegligibleShare of all the spans'
// bounds are candidates for leaving out.
constexpr double kNegligibleShare = 1e-9;
constexpr double kNegligibleNode = 1e-13;

// Gauss-Hermite nodes and weights for the weight exp(-z^2 / 2) / sqrt(2 pi),
// 10 points, positive half: numpy.polynomial.hermite_e.hermegauss(10), the
// weights divided by sqrt(2 pi).
constexpr std::array<double, 5> kNarrowHermiteNodes = {0.48493570751549764, 1.4659890943911582, 2.4843258416389546,
                                                       3.581823483551927, 4.859462828332312};
constexpr std::array<double, 5> kNarrowHermiteWeights = {0.344642334932019, 0.1354837029802678,
                                                         0.019111580500770272, 0.0007580709343122172,
                                                         4.310652630718312e-06};
// exp(-kSureExponent) bounds the probability left outside a disc whose edge
// lies far from a point's mean (1.4e-11 of it).
constexpr double kSureExponent = 25.0;
// The chord rule's reach: the chord's square-root end at least
// kChordEndSigmas sigmas from the mean of the coordinate integrated, and a
// steepness (ChordRule) within kCoarseChordSteepness for the 10-point rule,
// kFineChordSteepness for the 20-point one, taken kChordSlopeSigmas sigmas
// toward the chord's end: within 1e-8 of the probability (relative, down to
// 1e-13) on some 130,000 random ellipses about the disc against the adaptive
// rule at 1e-12 (taken at the mean, 1.2e-4 where the chord shortens steeply
// within the Gaussian's tail).
constexpr double kChordEndSigmas = 6.0;
constexpr double kChordSlopeSigmas = 3.0;
constexpr double kCoarseChordSteepness = 0.5;
constexpr double kFineChordSteepness = 1.5;

// The disc probability of N(mean, covariance) as an integral across the
// unit direction q, closed-form along the other: given a = q . x, the other
// coordinate b is Gaussian (its regression on a) and the disc holds
// |b| < sqrt(R^2 - a^2). `steepness` is how fast the chord probability
// changes per sigma of a, in sigmas of b: the chord's and the regression's
// slopes and the chord's bend, each times how far the chord's end lies beyond
// b's mean (a tail steepens the probability's logarithm by as much); infinite
// where the chord's square-root end lies within kChordEndSigmas sigmas of a.
struct ChordRule {
  double mq = 0.0, mp = 0.0, sq = 0.0, sp = 0.0, beta = 0.0;
  double steepness = std::numeric_limits<double>::infinity();
};

ChordRule chord_rule(const std::array<double, 2>& mean, const std::array<double, 3>& covariance, double radius,
                     const std::array<double, 2>& q) noexcept {
  ChordRule r;
  r.mq = q[0] * mean[0] + q[1] * mean[1];
  r.mp = -q[1] * mean[0] + q[0] * mean[1];
  const double cqq = q[0] * q[0] * covariance[0] + 2.0 * q[0] * q[1] * covariance[1] + q[1] * q[1] * covariance[2];
  const double cpp = q[1] * q[1] * covariance[0] - 2.0 * q[0] * q[1] * covariance[1] + q[0] * q[0] * covariance[2];
  const double cpq = -q[0] * q[1] * (covariance[0] - covariance[2]) + (q[0] * q[0] - q[1] * q[1]) * covariance[1];
  if (!(cqq > 0.0)) return r;
  r.sq = std::sqrt(cqq);
  if (!(std::fabs(r.mq) + kChordEndSigmas * r.sq <= radius)) return r;
  r.beta = cpq / cqq;
  const double sp2 = cpp - cpq * r.beta;
  if (!(sp2 > 0.0)) return r;
  r.sp = std::sqrt(sp2);
  // The chord's slope and bend grow toward its end, and the rule must follow
  // them through the Gaussian's tail: they are taken kChordSlopeSigmas
  // sigmas from the mean toward the end.
  const double a = std::fabs(r.mq) + kChordSlopeSigmas * r.sq;
  const double chord = std::sqrt((radius - a) * (radius + a));
  const double out = std::max(1.0, (std::fabs(r.mp) - chord) / r.sp);
  const double slope = (a / chord + std::fabs(r.beta)) * r.sq / r.sp;
  const double bend = cqq * radius * radius / (chord * chord * chord * r.sp);
  r.steepness = std::max(slope, bend) * out;
  return r;
}

template <std::size_t N>
double chord_rule_probability(const ChordRule& r, double radius, const std::array<double, N>& nodes,
                              const std::array<double, N>& weights) noexcept {
  // p's standard deviation is the same at every node: its reciprocal, taken
  // once, spares two divisions a node.
  const double scale = 1.0 / r.sp;
  double sum = 0.0;
  for (std::size_t i = 0; i < N; ++i)
    for (const double side : {-1.0, 1.0}) {
      const double dz = side * r.sq * nodes[i];
      const double a = r.mq + dz;
      const double chord = std::sqrt(std::max((radius - a) * (radius + a), 0.0));
      const double m = std::fabs(r.mp + r.beta * dz);
      sum += weights[i] * band_probability((chord - m) * scale, (chord + m) * scale);
    }
  return std::clamp(sum, 0.0, 1.0);
}

// The chord rule about the point's most probable crossing where the chord's
// near end lies beyond the mean of p (the tail): given a = q . x, the disc
// holds p within u(a) sigmas of p's tail, so that the integrand is about the
// Gaussian N(a) phi(u(a)), peaked where the line of a meets the disc nearest
// the mean, far from a's own mean in a tail. Its peak and width (two Newton
// steps on the logarithm) place the Gauss-Hermite nodes, and the ratio of the
// integrand to that Gaussian, smooth where the peak is well placed, is
// integrated by the 10- and the 20-point rules; the 20-point value where they
// agree to `tolerance`, nothing otherwise.
std::optional<double> shifted_chord_probability(const ChordRule& r, double radius, double tolerance) noexcept {
  if (!(r.sp > 0.0 && r.sq > 0.0)) return std::nullopt;
  const double side = r.mp < 0.0 ? -1.0 : 1.0;
  // u and its first two derivatives in x = a - mq.
  const auto tail = [&](double x, double& d1, double& d2) {
    const double a = r.mq + x;
    const double c = std::sqrt(std::max((radius - a) * (radius + a), 0.0));
    d1 = (side * r.beta + a / c) / r.sp;
    d2 = radius * radius / (c * c * c * r.sp);
    return (side * (r.mp + r.beta * x) - c) / r.sp;
  };
  double d1 = 0.0, d2 = 0.0;
  if (!(tail(0.0, d1, d2) >= 1.0)) return std::nullopt;
  double x = 0.0, step = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double u = tail(x, d1, d2);
    step = (-x / (r.sq * r.sq) - u * d1) / (1.0 / (r.sq * r.sq) + d1 * d1 + u * d2);
    x += step;
  }
  // The peak must be found and lie in the tail (where the line of a reaches
  // the disc, the integrand is no peak but a step).
  const double u = tail(x, d1, d2);
  const double width = 1.0 / std::sqrt(1.0 / (r.sq * r.sq) + d1 * d1 + u * d2);
  if (!(u >= 1.0 && std::fabs(step) <= 1e-3 * width)) return std::nullopt;
  if (!(std::fabs(r.mq + x) + kHermiteNodes.back() * width < radius)) return std::nullopt;
  const auto rule = [&](const auto& nodes, const auto& weights) {
    double sum = 0.0;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      for (const double sign : {-1.0, 1.0}) {
        const double h = sign * nodes[i];
        const double at = x + width * h;
        const double a = r.mq + at;
        const double chord = std::sqrt(std::max((radius - a) * (radius + a), 0.0));
        const double ratio = std::exp(0.5 * h * h - 0.5 * at * at / (r.sq * r.sq));
        sum += weights[i] * ratio * half_width_probability(r.mp + r.beta * at, r.sp, chord);
      }
    return sum * width / r.sq;
  };
  const double coarse = rule(kNarrowHermiteNodes, kNarrowHermiteWeights);
  const double fine = rule(kHermiteNodes, kHermiteWeights);
  if (!(fine > 0.0 && std::fabs(fine - coarse) <= tolerance * fine)) return std::nullopt;
  return std::clamp(fine, 0.0, 1.0);
}

// The turn rule's first spacing: at most kTurnSpacing minor sigmas of the
// disc's angle (coarser rules can miss the Gaussian between their nodes and
// agree by chance), halved down to 2 pi / kTurnMaxNodes at the finest. Rules
// that agree to the inner tolerance held 1e-10 of the probability (relative,
// down to 1e-13) on some 130,000 random ellipses about the disc against the
// adaptive rule at 1e-12, the spreads it takes 0.01 R to 100 R wide.
constexpr double kTurnSpacing = 2.0;
constexpr std::size_t kTurnMaxNodes = 256;

// Whether the turn rule's finest spacing resolves the point's Gaussian by
// kTurnSpacing nodes a sigma: across the minor axis where the disc's angle
// changes least with y (sy / (R cos(theta)) radians a sigma), over the band
// of y that holds all but exp(-kSureExponent) of it, and along the major axis
// (sx / (R sin(theta)), at least sx / R). Where it does not, the rules seldom
// agree before the finest and the adaptive rule is cheaper.
bool turn_rule_reaches(double y, double sx, double sy, double radius) noexcept {
  const double reach = std::sqrt(2.0 * kSureExponent) * sy;
  const double lo = std::max(-radius, y - reach), hi = std::min(radius, y + reach);
  if (!(lo < hi)) return false;
  const double inner = lo < 0.0 && hi > 0.0 ? 0.0 : std::min(std::fabs(lo), std::fabs(hi));
  const double finest = std::min(sy / std::sqrt((radius - inner) * (radius + inner)), sx / radius);
  return kTurnSpacing * 6.283185307179586 <= finest * double(kTurnMaxNodes);
}

// The disc probability across the minor axis in the disc's angle theta,
// y = R sin(theta), x along the major axis: the integrand N(y) R cos(theta)
// P(|x| <= R cos(theta)) is unchanged by theta -> pi - theta (the chord's
// probability is odd in its half-width), so over the whole turn it is smooth
// and periodic, and the trapezoid rule converges on it geometrically, faster
// than any power of the spacing, wherever the disc's edge falls. The spacing
// is halved until two rules agree to `tolerance` of the value and the finer
// is kept (its error falls far below their difference at that rate); each
// rule reuses the nodes of the one before, half of them in
// (-pi/2, pi/2), the mirror image of the rest. Nothing where the finest
// spacing allowed does not reach that.
std::optional<double> turn_rule_probability(double x, double y, double sx, double sy, double radius,
                                            double tolerance) noexcept {
  const double norm = radius / (sy * 2.5066282746310002);
  // A node adds at most exp(-q / 2), q the squared Mahalanobis distance from
  // the mean to its chord; where q exceeds that of the disc's point nearest
  // the mean by 2 kSureExponent, it adds below exp(-kSureExponent) of the
  // density there, and it is left out (most of the turn, for a spread small
  // against the disc).
  const double distance = std::hypot(x, y);
  double limit = 2.0 * kSureExponent;
  if (distance > radius) {
    const double ex = x * (1.0 - radius / distance) / sx, ey = y * (1.0 - radius / distance) / sy;
    limit += ex * ex + ey * ey;
  }
  // The node's coordinates in sigmas, by products with reciprocals taken
  // once: divisions at each node were a tenth of the rule's time.
  const double rx = radius / sx, ry = radius / sy, x_s = std::fabs(x) / sx, y_s = y / sy;
  // The nodes at theta and -theta share their chord along x, and with it the
  // chord's probability: the pair is taken together, that probability once.
  const auto pair = [&](double c, double s) {
    const double beyond = std::max(x_s - rx * c, 0.0);
    const double above = ry * s - y_s, below = -ry * s - y_s;
    double density = 0.0;
    if (above * above + beyond * beyond <= limit) density += std::exp(-0.5 * above * above);
    if (below * below + beyond * beyond <= limit) density += std::exp(-0.5 * below * below);
    return density > 0.0 ? c * density * band_probability(rx * c - x_s, rx * c + x_s) : 0.0;
  };
  // n nodes over the turn, spacing 2 pi / n: (cos, sin) of the spacing, from
  // n = 4 by halving the angle.
  std::size_t n = 4;
  double cos_step = 0.0, sin_step = 1.0;
  double sum = 0.5 * pair(1.0, 0.0);
  double value = 1.5707963267948966 * sum * norm;
  for (;;) {
    if (n == kTurnMaxNodes) return std::nullopt;
    // The new nodes: odd multiples of the new spacing, by turns of twice it.
    const double turn_c = cos_step, turn_s = sin_step;
    cos_step = std::sqrt(0.5 * (1.0 + cos_step));
    sin_step = 0.5 * sin_step / cos_step;
    n *= 2;
    double c = cos_step, s = sin_step, added = 0.0;
    for (std::size_t k = 1; 4 * k < n; k += 2) {
      added += pair(c, s);
      const double next_c = c * turn_c - s * turn_s;
      s = s * turn_c + c * turn_s;
      c = next_c;
    }
    sum += added;
    const double previous = value;
    value = 6.283185307179586 / double(n) * sum * norm;
    const bool resolved = 6.283185307179586 / double(n) <= kTurnSpacing * sy / radius;
    if (resolved && std::fabs(value - previous) <= tolerance * std::fabs(value)) return std::clamp(value, 0.0, 1.0);
  }
}

struct TSpan {
  double lo = 0.0, hi = 0.0;
  bool resolved = false;
};

// How far the disc lies beyond the point given any t in [lo, hi], in its
// standard deviations (0 where it may come nearer than the disc's edge): the
// disc lies in the half-plane x . u <= R for the mean's direction u at the
// middle, so the disc's probability is below Phi((R - min x . u) / max
// sigma_u) over the span.
double span_clearance(const ConditionedPoint& c, const std::array<double, 3>& extra, double lo, double hi,
                      double radius) noexcept {
  const double mid = 0.5 * (lo + hi), h = 0.5 * (hi - lo);
  const std::array<double, 2> m = c.mean(mid);
  const double length = std::hypot(m[0], m[1]);
  if (!(length > radius)) return 0.0;
  const std::array<double, 2> u = {m[0] / length, m[1] / length};
  const std::array<double, 2> v = c.velocity(mid);
  const double nearest = quadratic_minimum(length, v[0] * u[0] + v[1] * u[1], c.curve[0] * u[0] + c.curve[1] * u[1], h);
  const auto variance = [&](double t) {
    const std::array<double, 3> cov = c.covariance(t);
    return plane_variance({cov[0] + extra[0], cov[1] + extra[1], cov[2] + extra[2]}, u);
  };
  const double widest = quadratic_maximum(variance(lo), variance(mid), variance(hi));
  if (!(nearest > radius)) return 0.0;
  return (nearest - radius) / std::sqrt(std::max(widest, 0.0));
}

// Whether the point given some t in [lo, hi] may come within kReach standard
// deviations of the disc.
bool span_reaches(const ConditionedPoint& c, const std::array<double, 3>& extra, double lo, double hi,
                  double radius) noexcept {
  return !(span_clearance(c, extra, lo, hi, radius) > kReach);
}

// The normal measure of [lo, hi], from the nearer tail (no cancellation far out).
double normal_mass(double lo, double hi) noexcept {
  if (lo >= 0.0) return normal_cdf(-lo) - normal_cdf(-hi);
  if (hi <= 0.0) return normal_cdf(hi) - normal_cdf(lo);
  return 1.0 - normal_cdf(lo) - normal_cdf(-hi);
}

// A span is resolved once the mean moves across it by no more than twice the
// disc's radius plus the spread along its motion: the probability given t then
// changes on the scale of the span, which the quadrature's first panel sees.
bool span_resolved(const ConditionedPoint& c, const std::array<double, 3>& extra, double lo, double hi,
                   double radius) noexcept {
  const double mid = 0.5 * (lo + hi), h = 0.5 * (hi - lo);
  if (!(h > 1e-13)) return true;
  const std::array<double, 2> v = c.velocity(mid);
  const double speed = std::hypot(v[0], v[1]);
  const double travel = speed * h + 0.5 * std::hypot(c.curve[0], c.curve[1]) * h * h;
  double blur = 0.0;
  if (speed > 0.0) {
    const std::array<double, 3> cov = c.covariance(mid);
    blur = std::sqrt(std::max(
        plane_variance({cov[0] + extra[0], cov[1] + extra[1], cov[2] + extra[2]}, {v[0] / speed, v[1] / speed}), 0.0));
  }
  return travel <= 2.0 * (radius + blur);
}

}  // namespace

// The disc probability of the point given t, N(mean, covariance): sure or
// nothing where the disc's edge lies far from the spread; otherwise by the
// chord rule across the minor axis or across the miss direction (along the
// disc's edge nearest the mean), whichever changes more slowly, where it is
// smooth enough for the 10- or 20-point Gauss-Hermite rule; by the turn rule
// where its spacing comes down to the minor sigma; and the adaptive rule
// where none of them holds.
double conditional_disc_probability(const std::array<double, 2>& mean, const std::array<double, 3>& covariance,
                                    double radius) noexcept {
  const double mid = 0.5 * (covariance[0] + covariance[2]);
  const double half = std::hypot(0.5 * (covariance[0] - covariance[2]), covariance[1]);
  const double major = mid + half;
  const double distance = std::hypot(mean[0], mean[1]);
  const double inside = radius - distance;
  // |e|^2 <= major chi^2_2, so P(|e| >= d) <= exp(-d^2 / (2 major)).
  if (inside > 0.0 && inside * inside > 2.0 * kSureExponent * major) return 1.0;
  if (distance > 0.0) {
    const std::array<double, 2> u = {mean[0] / distance, mean[1] / distance};
    // The disc lies in x . u <= R: its probability is below
    // Phi((R - |mean|) / sigma_u), what span_reaches leaves out.
    if (inside < 0.0 && inside * inside > kReach * kReach * plane_variance(covariance, u)) return 0.0;
  }
  if (std::isfinite(major) && half < major) {
    // The minor axis: across (major - c_rr, c_tr) or (c_tr, major - c_tt),
    // whichever is the longer (neither cancels there).
    std::array<double, 2> axis = covariance[0] >= covariance[2]
                                     ? std::array<double, 2>{major - covariance[2], covariance[1]}
                                     : std::array<double, 2>{covariance[1], major - covariance[0]};
    const double length = std::hypot(axis[0], axis[1]);
    axis = length > 0.0 ? std::array<double, 2>{-axis[1] / length, axis[0] / length} : std::array<double, 2>{0.0, 1.0};
    ChordRule rule = chord_rule(mean, covariance, radius, axis);
    ChordRule along_edge;
    if (rule.steepness > kCoarseChordSteepness && distance > 0.0) {
      along_edge = chord_rule(mean, covariance, radius, {-mean[1] / distance, mean[0] / distance});
      if (along_edge.steepness < rule.steepness) rule = along_edge;
    }
    if (rule.steepness <= kCoarseChordSteepness)
      return chord_rule_probability(rule, radius, kNarrowHermiteNodes, kNarrowHermiteWeights);
    if (rule.steepness <= kFineChordSteepness)
      return chord_rule_probability(rule, radius, kHermiteNodes, kHermiteWeights);
    if (const std::optional<double> p = shifted_chord_probability(along_edge, radius, kInnerTolerance)) return *p;
    const double sx = std::sqrt(major), sy = std::sqrt(mid - half);
    const double y = axis[0] * mean[0] + axis[1] * mean[1];
    const double x = axis[0] * mean[1] - axis[1] * mean[0];
    if (turn_rule_reaches(y, sx, sy, radius))
      if (const std::optional<double> p = turn_rule_probability(x, y, sx, sy, radius, kInnerTolerance)) return *p;
  }
  return disc_probability_within(mean, covariance, radius, kInnerTolerance, true);
}

std::array<double, 4> plane_precision(const std::array<double, 3>& covariance) noexcept {
  const double mid = 0.5 * (covariance[0] + covariance[2]);
  const double half = std::hypot(0.5 * (covariance[0] - covariance[2]), covariance[1]);
  const double angle = 0.5 * std::atan2(2.0 * covariance[1], covariance[0] - covariance[2]);
  const std::array<double, 2> lambda = {mid + half, mid - half};
  const std::array<std::array<double, 2>, 2> axis = {std::array<double, 2>{std::cos(angle), std::sin(angle)},
                                                     std::array<double, 2>{-std::sin(angle), std::cos(angle)}};
  std::array<double, 4> w{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!(lambda[0] > 0.0) || !(lambda[i] > 1e-20 * lambda[0])) continue;
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t l = 0; l < 2; ++l) w[j * 2 + l] += axis[i][j] * axis[i][l] / lambda[i];
  }
  return w;
}

double quadratic_disc_probability(const QuadraticPoint& point, const std::array<double, 36>& p,
                                  const std::array<double, 3>& extra, const std::array<double, 36>& split_form,
                                  double radius) noexcept {
  double checks = point.b0[0] + point.b0[1] + radius + extra[0] + extra[1] + extra[2];
  for (const double x : p) checks += x;
  for (std::size_t k = 0; k < 2; ++k) {
    for (const double x : point.jacobian[k]) checks += x;
    for (const double x : point.hessians[k]) checks += x;
  }
  if (std::isnan(checks)) return std::numeric_limits<double>::quiet_NaN();
  if (!(radius > 0.0)) return 0.0;
  std::array<double, 3> linear{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      linear[0] += point.jacobian[0][i] * p[i * 6 + j] * point.jacobian[0][j];
      linear[1] += point.jacobian[0][i] * p[i * 6 + j] * point.jacobian[1][j];
      linear[2] += point.jacobian[1][i] * p[i * 6 + j] * point.jacobian[1][j];
    }
  const std::array<double, 4> precision = plane_precision(linear);
  // Candidates: the covector of the linear major axis (a line of variations
  // bends along itself) and the direction along which the point bends most in
  // whitened variables (curvature in a direction that moves the point little).
  const double angle = 0.5 * std::atan2(2.0 * linear[1], linear[0] - linear[2]);
  const double ca = std::cos(angle), sa = std::sin(angle);
  std::array<Column6, 2> candidates{};
  for (std::size_t i = 0; i < 6; ++i) candidates[0][i] = ca * point.jacobian[0][i] + sa * point.jacobian[1][i];
  candidates[1] = tavik::power_iteration_6x6(mul_6x6(split_form, p), 200, 1e-12).vector;
  std::optional<ConditionedPoint> best;
  for (const Column6& w : candidates) {
    std::optional<Column6> s = regression_direction(p, w);
    if (!s) continue;
    // NOTE: t takes all of w's variance but a share that leaves the point
    // given t spread along its motion, so that the probability given t is
    // smooth where the mean crosses the disc's edge (with none, a thin line's
    // chord ends as a square root there, which the quadrature resolves only
    // by hundreds of panels). The share is kept so small that its own bend,
    // which enters by its moments, stays at kBlurNonlinearity linear
    // standard deviations: the bend along t stays exact to that.
    double bend2 = 0.0;
    std::array<double, 2> kappa{};
    for (std::size_t k = 0; k < 2; ++k) kappa[k] = dot6(*s, tavik::mat_vec_6x6(point.hessians[k], *s));
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t l = 0; l < 2; ++l) bend2 += 0.75 * precision[j * 2 + l] * kappa[j] * kappa[l];
    const double left = bend2 > 0.0 ? std::min(0.5, kBlurNonlinearity / std::sqrt(bend2)) : 0.5;
    for (double& x : *s) x *= std::sqrt(1.0 - left);
    const ConditionedPoint c = conditioned_point(point, p, *s, precision);
    if (!best || c.residual < best->residual) best = c;
  }
  if (!best) {
    // No spread to condition on: the moments of the point are all there is.
    const ConditionedPoint c = conditioned_point(point, p, Column6{}, precision);
    return disc_probability(c.mean0, {c.cov0[0] + extra[0], c.cov0[1] + extra[1], c.cov0[2] + extra[2]}, radius);
  }
  const ConditionedPoint& c = *best;
  // The spans of t from which the point may reach the disc, bisected until
  // each is resolved; a span that would overflow the table stays whole.
  constexpr std::size_t kMaxSpans = 16;
  std::array<TSpan, kMaxSpans> spans{};
  std::size_t n = 0;
  if (span_reaches(c, extra, -kSpanEnd, kSpanEnd, radius))
    spans[n++] = TSpan{-kSpanEnd, kSpanEnd, span_resolved(c, extra, -kSpanEnd, kSpanEnd, radius)};
  for (bool refined = true; refined;) {
    refined = false;
    std::array<TSpan, kMaxSpans> next{};
    std::size_t m = 0;
    bool full = false;
    for (std::size_t i = 0; i < n && !full; ++i) {
      const TSpan& s = spans[i];
      if (s.resolved) {
        if (m == kMaxSpans) {
          full = true;
          break;
        }
        next[m++] = s;
        continue;
      }
      const double mid = 0.5 * (s.lo + s.hi);
      for (const auto& [lo, hi] : {std::array<double, 2>{s.lo, mid}, std::array<double, 2>{mid, s.hi}}) {
        if (!span_reaches(c, extra, lo, hi, radius)) continue;
        if (m == kMaxSpans) {
          full = true;
          break;
        }
        next[m++] = TSpan{lo, hi, span_resolved(c, extra, lo, hi, radius)};
      }
      refined = true;
    }
    if (full) break;
    spans = next;
    n = m;
  }
  if (n == 0) return 0.0;
  // A node whose half-plane bound (the disc lies in x . u <= R, u along the
  // mean) is below kNegligibleNode of the largest value met so far is left
  // out: the quadrature's weights add up to the length of the spans, 20 at
  // most, so all such nodes together leave out less than 2e-12 of that value,
  // and the integral is that value times the width of its peak in t. Deep
  // tails of a point given t that passes far from the disc cost the disc
  // integral most and matter least.
  double largest = 0.0;
  const auto integrand = [&](double t) {
    const std::array<double, 2> m = c.mean(t);
    const std::array<double, 3> cov = c.covariance(t);
    const std::array<double, 3> total = {cov[0] + extra[0], cov[1] + extra[1], cov[2] + extra[2]};
    const double weight = std::exp(-0.5 * t * t) * 0.39894228040143267794;
    const double distance = std::hypot(m[0], m[1]);
    if (distance > radius) {
      const double sigma_u = std::sqrt(plane_variance(total, {m[0] / distance, m[1] / distance}));
      if (weight * normal_cdf((radius - distance) / sigma_u) <= kNegligibleNode * largest) return 0.0;
    }
    const double value = weight * conditional_disc_probability(m, total, radius);
    largest = std::max(largest, value);
    return value;
  };
  // A span's share is below its t mass times the disc's bound over it. The
  // spans whose bounds are below kNegligibleShare of all of them are left
  // out where, after the others, their bounds add up to less than a tenth
  // of the tolerance of the integral (the tails of a spread that lies
  // across the disc); otherwise all are taken.
  std::array<double, kMaxSpans> shares{};
  double all = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double clearance = span_clearance(c, extra, spans[i].lo, spans[i].hi, radius);
    shares[i] = normal_mass(spans[i].lo, spans[i].hi) * (clearance > 0.0 ? normal_cdf(-clearance) : 1.0);
    all += shares[i];
  }
  std::array<std::array<double, 2>, kMaxSpans> panels{};
  std::size_t kept = 0;
  double left_out = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (shares[i] > kNegligibleShare * all)
      panels[kept++] = {spans[i].lo, spans[i].hi};
    else
      left_out += shares[i];
  }
  double value =
      adaptive_nested(integrand, std::span<const std::array<double, 2>>(panels.data(), kept), kOuterTolerance);
  if (kept < n && !(left_out <= 0.1 * kOuterTolerance * value)) {
    for (std::size_t i = 0; i < n; ++i) panels[i] = {spans[i].lo, spans[i].hi};
    value = adaptive_nested(integrand, std::span<const std::array<double, 2>>(panels.data(), n), kOuterTolerance);
  }
  return std::clamp(value, 0.0, 1.0);
}

}  // namespace vornalis
