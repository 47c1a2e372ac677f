#!/bin/sh
# packaging/same_packages.sh [COMMIT]: the packages of COMMIT (HEAD by
# default) are the same bytes whatever they are made from and under. The
# repository this script is in is cloned twice, once under umask 077 and
# once under 022 (the checkout, the build and the packages each under it);
# the source package of the second is unpacked under umask 077 and built as
# well. Each of the three makes every package (the .deb, the binary archive
# and the source package), and each package must be the same in all three.
# The tests' own packages.contents checks the modes, owners and dates that a
# tree's packages hold; this checks that nothing else of the checkout, of a
# umask or of git reaches them. CI runs it (.ci/run).
set -eu
source=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
commit=$(git -C "$source" rev-parse "${1:-HEAD}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_packages FOLDER UMASK: builds the sources in FOLDER under UMASK and
# makes its packages in FOLDER/build/default.
make_packages() (
  umask "$2"
  cd "$1"
  cmake --preset default -DRDISCLM_TESTS=OFF >/dev/null
  cmake --build build/default -j 2 --target package >/dev/null
)
clone() (
  umask "$1"
  git clone -q --no-checkout "$source" "$work/$1"
  git -C "$work/$1" checkout -q "$commit"
  make_packages "$work/$1" "$1"
)
clone 077 & first=$!
clone 022 & second=$!
wait $first
wait $second
packages=$(cd "$work/022/build/default" && ls -- *.deb *.tar.gz)
top=$(dpkg-parsechangelog -l "$source/packaging/changelog" -SSource)-$(dpkg-parsechangelog -l "$source/packaging/changelog" -SVersion)
mkdir "$work/unpacked"
(umask 077 && tar -xzf "$work/022/build/default/$top.tar.gz" -C "$work/unpacked")
make_packages "$work/unpacked/$top" 077

status=0
count=0
for name in $packages; do
  count=$((count + 1))
  same=yes
  for other in "$work/077/build/default" "$work/unpacked/$top/build/default"; do
    if ! cmp -s "$work/022/build/default/$name" "$other/$name"; then
      echo "$name differs: ${other#"$work"/} and 022/build/default" >&2
      same=no status=1
    fi
  done
  [ $same = no ] || echo "the same three times: $name $(sha256sum <"$work/022/build/default/$name" | cut -c1-64)"
done
if [ "$count" -ne 3 ]; then
  echo "not the three packages: $packages" >&2
  status=1
fi
exit $status
