# Sourced by the project's scripts: ensure_packages PKG... installs the Debian packages that are
# missing when running as root, and otherwise prints the command that would and stops.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "${missing[@]}" >&2 ||
    { apt-get update -q >&2 && apt-get install -y -q "${missing[@]}" >&2; }
}

# ensure_architecture ARCH adds a foreign architecture to dpkg (for its ARCH development packages)
# when running as root, and otherwise prints the command that would and stops.
ensure_architecture() {
  local arch="$1"
  [ "$(dpkg --print-architecture)" = "$arch" ] && return 0
  dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "dpkg does not take $arch packages yet; add the architecture with:" >&2
    echo "  sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
    exit 1
  fi
  echo "adding the $arch architecture to dpkg" >&2
  dpkg --add-architecture "$arch"
  apt-get update -q >&2
}

# What every build needs.
BUILD_PACKAGES=(g++ cmake ninja-build libcli11-dev nlohmann-json3-dev libfmt-dev zlib1g-dev)
# What the tests and benchmarks add.
TEST_PACKAGES=(libgtest-dev libbenchmark-dev librsvg2-bin bsdutils)
# The cluster program is built wherever MPI is found; the tests build and run it, under mpirun
# and under a Slurm of one node that they start themselves.
MPI_PACKAGES=(libopenmpi-dev openmpi-bin slurm-wlm munge)
# The cross build for aarch64 on another host (the aarch64 preset): the cross compiler, the
# emulator that runs its tests, and the target's libraries and run-time (after ensure_architecture
# arm64). CLI11 and nlohmann-json are headers alone, the same for every architecture.
AARCH64_PACKAGES=(g++-aarch64-linux-gnu qemu-user-static libc6:arm64 libstdc++6:arm64
                  libfmt-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64 libbenchmark-dev:arm64)
