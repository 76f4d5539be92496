# Sourced by the set-up, test and fuzzing scripts: the Debian packages vornalis
# builds with, and their installation (only of those missing).

# shellcheck source=scripts/logged_step.sh
source "$(dirname "${BASH_SOURCE[0]}")/logged_step.sh"

# What the component libraries need to build.
vornalis_build_packages=(
  build-essential cmake ninja-build ccache pkg-config
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev ca-certificates
  libarchive-dev libzstd-dev libsnappy-dev zlib1g-dev libssl-dev
  libtbb-dev libchealpix-dev
)
# What the set-up adds: the tests' and benchmarks' frameworks, the Python environment.
vornalis_setup_packages=(
  "${vornalis_build_packages[@]}" libgtest-dev libbenchmark-dev python3-venv python3-dev
)
# The sanitizer builds' and the fuzzers' compiler, with its sanitizer runtimes
# (clang 14 lacks the C++23 library support the sources need with libstdc++ 12).
vornalis_clang_packages=(clang-19 libclang-rt-19-dev)

install_debian_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  logged_step build/logs/apt-update.log "Updating the Debian package lists" "${sudo_cmd[@]}" apt-get update -qq
  logged_step build/logs/apt-install.log "Installing Debian packages: ${missing[*]}" \
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}
