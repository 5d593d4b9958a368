#!/usr/bin/env bash
# Runs the README's two Quick start commands on freshly bootstrapped Debian 12 roots, to prove
# that each installs what it needs, in either order: on one root the main job first and then
# the tests, on another the tests alone. Needs root and Debian's package mirror. FRESH_TESTS
# names the test stages to run there (default: all but this one).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine-check: needs root (debootstrap, chroot)" >&2; exit 1; }
bash scripts/install-deps.sh debootstrap git

roots=()
cleanup() {
  for root in "${roots[@]}"; do
    for m in dev/pts dev proc sys; do umount -l "$root/$m" 2>/dev/null || true; done
    rm -rf --one-file-system "$root"
  done
}
trap cleanup EXIT

# A minimal Debian 12 with a clone of this tree in /kestrove; its path in $root.
fresh_root() {
  root=$(mktemp -d /tmp/kestrove-fresh.XXXXXX)
  roots+=("$root")
  echo "bootstrapping a minimal Debian 12 into $root"
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$root.log" 2>&1 ||
    { tail -n 20 "$root.log"; exit 1; }
  rm -f "$root.log"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  for m in proc sys dev dev/pts; do mount --bind "/$m" "$root/$m"; done
  git clone -q . "$root/kestrove"
}

in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  bash -c "cd /kestrove && $1"; }

main_job="bash scripts/demo.sh /tmp/demo.gif && test \"\$(head -c 6 /tmp/demo.gif)\" = GIF89a"
tests="bash scripts/test.sh ${FRESH_TESTS:-}"

fresh_root
echo "main job on a fresh machine"
in_root "$main_job"
echo "test command after it"
in_root "$tests"
# The main job's build as a Debian package, installed with dpkg and used from /usr: the tool on
# the demo and on a video (its reader is found beside it), with the man page and completion.
package="bash scripts/install-deps.sh dpkg-dev file && cd build/release && cpack -G DEB >/dev/null && \
  dpkg -i kestrove_*.deb >/dev/null && cd / && kestrove demo -q -o /tmp/pkg.gif && \
  test \"\$(head -c 6 /tmp/pkg.gif)\" = GIF89a && \
  ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v ffv1 /tmp/clip.mkv && \
  kestrove encode -q -o /tmp/clip.gif /tmp/clip.mkv && test \"\$(head -c 6 /tmp/clip.gif)\" = GIF89a && \
  test -f /usr/share/man/man1/kestrove.1 && test -f /usr/share/bash-completion/completions/kestrove"
echo "the Debian package, installed with dpkg -i"
in_root "$package"

fresh_root
echo "test command alone on another fresh machine"
in_root "$tests"
echo "fresh machines: both commands passed, in either order"
