#!/usr/bin/env bash
# Installs, with apt-get and only when missing, what building qarn needs (`deps.sh build`: the compiler, CMake,
# Ninja and the xxHash header), what building the Python module and installing it into a virtual environment need
# (`deps.sh python`: that, and Debian's Python headers, venv and setuptools), or what building and testing it all
# needs (no argument), plus any packages named.
set -euo pipefail
build=(cmake ninja-build g++ libxxhash-dev)
# The Python module is built for Debian's own /usr/bin/python3, and installed without a package index.
python=(python3-dev python3-venv python3-setuptools python3-wheel)
tests=(libgtest-dev libbenchmark-dev libssl-dev pkg-config strace file
  python3-pytest python3-hypothesis python3-numpy python3-zstandard)
case "${1:-}" in
  build) shift; wanted=("${build[@]}" "$@") ;;
  python) shift; wanted=("${build[@]}" "${python[@]}" "$@") ;;
  *) wanted=("${build[@]}" "${python[@]}" "${tests[@]}" "$@") ;;
esac
need=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing ${need[*]}"
  SUDO=; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
