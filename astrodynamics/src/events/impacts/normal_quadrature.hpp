// Quadrature under the normal distribution, shared by the target plane's
// disc integrals: the band probability of a standard normal (a short erf
// series near the centre, the library's erfc beyond), the adaptive
// Gauss-Kronrod rule and its nested extension to 31 and 63 points, and the
// Gauss-Hermite tables. Inline: each runs at every node of the second-order
// probability's quadrature.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>

#include "vornalis/events/impacts/target_plane.hpp"

namespace vornalis::impacts_detail {

// erf(x) for |x| <= kErfSeriesReach as x P(x^2), P the Chebyshev fit of
// degree 13 to erf(sqrt(u)) / sqrt(u) on [0, kErfSeriesReach^2] (mpmath's
// chebyfit at 50 digits), summed by Estrin's scheme (its short chains of
// products overlap the node's other work): within 4.9e-16 of erf (relative)
// there against mpmath, at under half the library erfc's time.
inline constexpr double kErfSeriesReach = 1.25;
inline constexpr std::array<double, 14> kErfSeries = {
    1.1283791670955126,     -0.3761263890318373,   0.11283791670954209,    -0.02686617064498058,
    0.005223977624149488,   -0.0008548326956926665, 0.00012055330760279799, -1.4925599893253706e-05,
    1.6461312961700254e-06, -1.635683699479465e-07, 1.473560215188159e-08,  -1.1894502173635332e-09,
    7.950926967407615e-11,  -3.275693198242207e-12};

inline double erf_near_zero(double x) noexcept {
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
inline double band_probability(double near, double far) noexcept {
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
inline double half_width_probability(double mean, double sigma, double s) noexcept {
  const double m = std::fabs(mean);
  if (!(sigma > 0.0)) return m < s ? 1.0 : 0.0;
  return band_probability((s - m) / sigma, (s + m) / sigma);
}

// Gauss-Kronrod 7-15 nodes and weights on [-1, 1] (positive half, centre last).
inline constexpr std::array<double, 8> kDiscKronrodNodes = {
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851, 0.864864423359769072789712788640926,
    0.741531185599394439863864773280788, 0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.0};
inline constexpr std::array<double, 8> kDiscKronrodWeights = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204, 0.104790010322250183839876322541518,
    0.140653259715525918745189590510238, 0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
// The 7-point Gauss weights of the odd Kronrod nodes 1, 3, 5 and the centre.
inline constexpr std::array<double, 4> kDiscGaussWeights = {0.129484966168869693270611432679082,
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
inline constexpr std::size_t kMaxPanels = 64;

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
inline constexpr std::array<double, 8> kNodes31 = {
    0.998687109678466729791, 0.975383588208893369675, 0.912204882783262878351, 0.807688939172437509088,
    0.667348098104300175431, 0.498636786552832004293, 0.3085792479105877789,   0.104528273810780713401};
inline constexpr std::array<double, 8> kWeights31 = {
    0.00363493119504988385607, 0.0210394462587267956071, 0.0421935005845465944848, 0.0618219856454498564315,
    0.0778753471152459964212,  0.0902618021465586023101, 0.0991968576674329124898, 0.104099955472697355015};
inline constexpr std::array<double, 8> kWeights31At15 = {
    0.0113194684446834351075, 0.0315777062170458572738, 0.0523843708209826924725, 0.070332046410400650935,
    0.0844987653012430211951, 0.0951780299318306801211, 0.102214180005702743916,  0.104743213564805844728};
inline constexpr std::array<double, 16> kNodes63 = {
    0.999809214198043517684, 0.996040238625968543069, 0.984637143875644179797, 0.963564953613396169949,
    0.931984657380665140627, 0.889809364874942640041, 0.837456832560144586521, 0.775673908358334814098,
    0.705382409374850309142, 0.627545421382293261364, 0.543082350986701131147, 0.452855632849607231382,
    0.357714831586033270409, 0.258559618754472473546, 0.156392640336081401531, 0.0523446654598305066631};
inline constexpr std::array<double, 16> kWeights63 = {
    0.000539407286658021770227, 0.00355774055713203639847, 0.00800887752811837292181, 0.0131297134744272109029,
    0.0184559160998846398039,   0.0236831525807520002057,  0.0286058574904982959438,  0.0330990929074002322601,
    0.0371114049103971917591,   0.0406488757885710241072,  0.0437427484189250438263,  0.0464137308130324351479,
    0.0486525550418511856809,   0.0504193378290278826373,  0.0516532560127002887883,  0.0522908324576140244655};
inline constexpr std::array<double, 8> kWeights63At15 = {
    0.00566086772509531275649, 0.0157888727792154239528, 0.0261921868807105674494, 0.0351660235245539842721,
    0.0422493827810317585137,  0.0475890150386026805584, 0.051107090052427067322,  0.0523716068254537417554};
inline constexpr std::array<double, 8> kWeights63At31 = {
    0.00180393938944590732856, 0.0105196004882547085426, 0.0210967457151992435641, 0.0309109922059389843438,
    0.0389376733643536568977,  0.0451309009785205312078, 0.0495984287752194252811, 0.0520499776917139905125};

// A panel of the nested rule: its 15 values, the 16 that extend them to 31
// (f(c - h y_i), f(c + h y_i) at 2i and 2i + 1), and how far it is extended
// (0, 1, 2 for 15, 31, 63 points). NOTE: the values are left
// uninitialized: each is written before it is read (values15 as the panel
// starts, values31 as it is extended to 31), and zeroing the table of 64
// panels, 18 kB, would take 18,000 instructions a call.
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
inline double stored_sum(const std::array<double, 15>& v, const std::array<double, 8>& weights) noexcept {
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

// Gauss-Hermite nodes and weights for the weight exp(-z^2 / 2) / sqrt(2 pi),
// 20 points, positive half: numpy.polynomial.hermite_e.hermegauss(20), the
// weights divided by sqrt(2 pi).
inline constexpr std::array<double, 10> kHermiteNodes = {
    0.3469641570813559, 1.042945348802751, 1.7452473208141268, 2.458663611172368, 3.1890148165533896,
    3.9439673506573163, 4.734581334046055, 5.5787388058932015, 6.510590157013654, 7.619048541679758};
inline constexpr std::array<double, 10> kHermiteWeights = {
    0.2607930634495548,    0.16173933398400003,   0.06150637206397696,   0.013997837447100996,
    0.0018301031310804924, 0.00012882627996192942, 4.4021210902308646e-06, 6.127490259982928e-08,
    2.4820623623151797e-10, 1.2578006724379264e-13};
// Gauss-Hermite nodes and weights for the weight exp(-z^2 / 2) / sqrt(2 pi),
// 10 points, positive half: numpy.polynomial.hermite_e.hermegauss(10), the
// weights divided by sqrt(2 pi).
inline constexpr std::array<double, 5> kNarrowHermiteNodes = {0.48493570751549764, 1.4659890943911582, 2.4843258416389546,
                                                       3.581823483551927, 4.859462828332312};
inline constexpr std::array<double, 5> kNarrowHermiteWeights = {0.344642334932019, 0.1354837029802678,
                                                         0.019111580500770272, 0.0007580709343122172,
                                                         4.310652630718312e-06};

}  // namespace vornalis::impacts_detail
