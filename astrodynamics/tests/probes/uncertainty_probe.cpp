// The retained-uncertainty handle for the Python cross-checks. One request per
// line, numbers as Python writes them:
//   quality A(36)                      -> failed min_eig
//   mixture n w(n) means(6n) covs(36n) -> the 36 entries of the mixture
//                                         covariance at a one-epoch chain
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "probe_text.hpp"
#include "vornalis/uncertainty/uncertainty_handle.hpp"

namespace {

using namespace vornalis;

// Throws instead of handing back the initial 0.0, so a request that is cut short ends as an error
// line from main, not as a result computed from zeros.
double next(std::istringstream& in) {
  double x = 0.0;
  if (!probe::read(in, x)) throw std::runtime_error("bad or missing number");
  return x;
}

// Both branches read and compute everything before the first printf, so a throw never leaves half
// an answer ahead of the error line.
void run(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  if (op == "quality") {
    Matrix6 a;
    for (double& x : a) x = next(in);
    const CovarianceQualityCheck q = covariance_quality(a);
    std::printf("%d %.17g\n", q.failed ? 1 : 0, q.min_eigenvalue);
  } else if (op == "mixture") {
    const auto n = static_cast<std::size_t>(next(in));
    std::vector<MixtureComponent> parts(n);
    // Weights, means and covariances arrive as three whole blocks, hence three passes over the
    // parts: for n = 2 that is 2, then 12, then 72 numbers.
    for (MixtureComponent& c : parts) c.weight = next(in);
    for (MixtureComponent& c : parts)
      for (double& x : c.mean) x = next(in);
    for (MixtureComponent& c : parts)
      for (double& x : c.covariance) x = next(in);
    // The smallest input the handle takes here: one chain with one epoch, marked as Mixture. The
    // mixture series repeats the chain's epoch 60000.0, so change both together.
    SensitivityTables chain;
    chain.epochs = {60000.0};
    chain.stms.emplace_back();
    chain.resolved = {ResolvedKind::Mixture};
    const std::vector<SensitivityTables> chains{chain};
    const std::vector<std::optional<MixtureSeries>> mixtures{MixtureSeries{{60000.0}, {parts}}};
    const std::vector<OrbitChainSlice> orbits{{0, 0, 1}};
    const UncertaintyHandle handle(chains, mixtures, orbits);
    const auto cov = UncertaintyHandle::covariance_at(*handle.locate_epoch(0, 0));
    if (!cov) throw std::runtime_error(cov.error().message());
    for (std::size_t i = 0; i < 36; ++i) std::printf(i ? " %.17g" : "%.17g", cov->matrix[i]);
    std::printf("\n");
  } else {
    throw std::runtime_error("unknown request " + op);
  }
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    try {
      run(line);
    } catch (const std::exception& e) {
      std::printf("error %s\n", e.what());
    }
    // Stdout is usually block-buffered on a pipe, so without the flush a caller waiting for each
    // answer could hang.
    std::fflush(stdout);
  }
  return 0;
}
