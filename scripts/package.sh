#!/usr/bin/env bash
# Makes the Debian package quillory_VERSION_ARCH.deb.
#   package.sh [--build-dir DIR] [--output DIR] [--version VERSION]
# Without --build-dir it installs what is missing (scripts/deps.sh), configures a Release tree in
# build-package/ and builds what the package carries. With --build-dir it packages that configured
# and built tree as it is, without building again. --version VERSION configures and builds a
# tree of that version instead of the project's (in --build-dir, default build-package-VERSION/),
# as a later release of the same sources. The package goes to --output (default: the build
# tree's package/ folder); lintian checks it when it is installed, and its path is the last line
# printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=""
output=""
version=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build=$(realpath -m "${2:?--build-dir needs a folder}"); shift ;;
    --output) output=$(realpath -m "${2:?--output needs a folder}"); shift ;;
    --version) version=${2:?--version needs a version}; shift ;;
    -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 64 ;;
  esac
  shift
done

if [[ -n "$version" ]]; then
  [[ "$version" =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || { echo "package.sh: $version is no version" >&2; exit 64; }
  build=${build:-$root/build-package-$version}
  configure=1
elif [[ -z "$build" ]]; then
  build=$root/build-package
  configure=1
else
  configure=0
fi

if (( configure )); then
  bash "$root/scripts/deps.sh"
  # Debian's hardening (fortified calls, stack protector, read-only relocations bound at start);
  # the optimisation stays Release's.
  flags() { (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1") | tr ' ' '\n' | grep -vxE -- '-g|-O[0-9s]?' | paste -sd ' '; }
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr ${version:+-DQUILLORY_VERSION="$version"} \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target quillory_installed
elif [[ ! -f "$build/CPackConfig.cmake" ]]; then
  echo "package.sh: $build is not a configured build tree of this project" >&2
  exit 1
else
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [[ "$type" == Release ]] || echo "package.sh: note: $build is a $type build, not Release" >&2
fi
output=${output:-$build/package}
mkdir -p "$output"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
rm -f "$output"/quillory_"$version"_*.deb
(cd "$build" && cpack --config CPackConfig.cmake -G DEB -B "$output" >"$output/cpack.log") || {
  cat "$output/cpack.log" >&2
  exit 1
}
deb=$(ls "$output"/quillory_"$version"_*.deb)

if command -v lintian >/dev/null; then
  lintian --fail-on error --info "$deb" >&2
fi
echo "$deb"
