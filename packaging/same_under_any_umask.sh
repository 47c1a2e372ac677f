#!/bin/sh
# packaging/same_under_any_umask.sh [COMMIT]: clones the repository this
# script is in twice, at COMMIT (HEAD by default), once under umask 077 and
# once under 022, builds each clone and makes its packages (the .deb, the
# binary archive and the source package), and checks that each package is
# the same bytes both times: neither the umask of the checkout nor that of
# the build and of cpack may reach a package. The test run's own check
# (packages.same_under_umask_077_and_022) varies cpack's alone.
set -eu
source=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
commit=$(git -C "$source" rev-parse "${1:-HEAD}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_packages() (
  umask "$1"
  git clone -q --no-checkout "$source" "$work/$1"
  cd "$work/$1"
  git checkout -q "$commit"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRDISCLM_TESTS=OFF >/dev/null
  cmake --build build -j 4 >/dev/null
  cd build
  cpack >/dev/null
  cpack --config CPackSourceConfig.cmake >/dev/null
)
make_packages 077 & first=$!
make_packages 022 & second=$!
wait $first
wait $second
status=0
count=0
for package in "$work"/022/build/*.deb "$work"/022/build/*.tar.gz; do
  name=$(basename "$package")
  count=$((count + 1))
  if cmp -s "$package" "$work/077/build/$name"; then
    echo "same bytes: $name"
  else
    echo "differs under umask 077 and 022: $name" >&2
    status=1
  fi
done
if [ "$count" -ne 3 ]; then
  echo "not the three packages ($count)" >&2
  status=1
fi
exit $status
