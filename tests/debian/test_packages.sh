#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages end to end: built from a copy of the tree, checked with
# lintian, then installed, used and purged in a chroot over an overlay of the
# root file system inside a private mount namespace, so that nothing of the
# machine changes. Needs root (mount namespaces, overlayfs, dpkg).
#
#   bash tests/debian/test_packages.sh
#
# Every module the build makes is in the modules' package. In the chroot, with
# no GCONV_PATH or other path set: the C library's iconv reads and writes
# ISO-2022-JP-2004, jisconv converts, a C program builds against the
# development package, the Python package decodes and encodes; libc6
# reinstalled from its own .deb (which brings back its own gconv-modules.cache)
# leaves the charset registered; after the removal, and again after the purge,
# gconv-modules.cache is byte-identical to the one before the install. After
# the purge so is the file system: every path under /usr and /etc with its
# type, mode, owner, link target and (files) size, the contents of /etc and of
# the gconv folder, and the names in /var/lib/dpkg/info. Not compared: dpkg's
# own database files (status, available, triggers), apt's state, logs, and
# /var/cache (man-db's index).
set -euo pipefail

fail() { echo "test_packages: FAIL: $*" >&2; exit 1; }

if [[ ${1-} == --in-namespace ]]; then
  work=$2
  ovl=$work/overlay
  mkdir -p "$ovl"
  mount -t tmpfs -o mode=0755 qeb-overlay "$ovl" || fail "cannot mount a tmpfs for the overlay's upper layer"
  mkdir "$ovl/upper" "$ovl/work" "$ovl/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$ovl/upper,workdir=$ovl/work" "$ovl/root" ||
    fail "cannot mount an overlay of / (the kernel needs overlayfs, and / must not be an overlay's upper layer)"
  r=$ovl/root
  # jisconv finds its modules through /proc/self/exe.
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mkdir -p "$r/tmp/qeb-debian"
  cp "$work"/debs/*.deb "$work/in_chroot.sh" "$work/input"/* "$r/tmp/qeb-debian/"
  exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    QEB_MULTIARCH="$QEB_MULTIARCH" chroot "$r" /bin/bash /tmp/qeb-debian/in_chroot.sh
fi

[[ $(id -u) -eq 0 ]] ||
  fail "needs root: it mounts an overlay of / in a private mount namespace and installs the packages there with dpkg"
for tool in dpkg-buildpackage lintian unshare chroot apt-get git readelf pkg-config cc; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/deps.sh installs what scripts/packages.txt lists)"
done

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
self=$here/$(basename "$0")
git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || fail "$root is not a git work tree (the tree is copied from git's list of files)"
jobs=$(nproc 2>/dev/null || echo 2)
arch=$(dpkg --print-architecture)
export QEB_MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

work=$(mktemp -d "${TMPDIR:-/tmp}/qeb-debian.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/src" "$work/debs" "$work/input"

# dpkg-buildpackage writes into the tree and its parent: a copy of the files
# git knows (and new ones it does not ignore), in a folder of its own.
echo "test_packages: building the packages in $work/build"
(cd "$root" && git ls-files -z --cached --others --exclude-standard) |
  tar -C "$root" --null --ignore-failed-read -T - -cf - | tar -C "$work/build/src" -xf -
if ! (cd "$work/build/src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) \
    >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  fail "dpkg-buildpackage -us -uc -b failed (the end of its output is above)"
fi
changes=$(ls "$work"/build/*.changes)

# Every module the build makes is in the package (dh_missing already fails the
# build for an installed file no package takes).
built=$(cd "$work"/build/src/obj-*/modules && ls *.so | LC_ALL=C sort)
packaged=$(dpkg-deb -c "$work"/build/qeb-iconv_*.deb | grep -o "usr/lib/$QEB_MULTIARCH/qeb-iconv/[^/]*\.so$" |
  sed 's|.*/||' | LC_ALL=C sort)
[[ -n $built && $built == "$packaged" ]] ||
  fail "the modules built ($(echo $built)) are not the ones qeb-iconv ships ($(echo $packaged)): install rules missing in cmake/install.cmake?"

echo "test_packages: lintian"
lintian --fail-on error "$changes" || fail "lintian reports errors"

find "$work/build" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' -exec cp {} "$work/debs/" \;
cp "$root/samples/sample.jis" "$root/samples/sample.utf8" "$root/tests/install/consumer/consumer.c" "$work/input/"

# The C library's package of the installed version: its reinstallation brings
# back the gconv-modules.cache it ships.
libc_version=$(dpkg-query -W -f='${Version}' "libc6:$arch")
cached=/var/cache/apt/archives/libc6_${libc_version//:/%3a}_${arch}.deb
if [[ -f $cached ]]; then
  cp "$cached" "$work/debs/"
else
  (cd "$work/debs" && apt-get download -q "libc6:$arch=$libc_version") >"$work/download.log" 2>&1 ||
    { cat "$work/download.log" >&2; fail "cannot fetch libc6 $libc_version, the installed version (apt-get download; when the archive has moved on, apt-get install libc6 brings the machine to its version)"; }
fi
ls "$work"/debs/libc6_*.deb >/dev/null 2>&1 || fail "no libc6 package in $work/debs"

cat >"$work/in_chroot.sh" <<'EOF'
set -euo pipefail
fail() { echo "test_packages: FAIL: $*" >&2; exit 1; }
cd /tmp/qeb-debian
gconv=/usr/lib/$QEB_MULTIARCH/gconv
cache=$gconv/gconv-modules.cache

manifest() {
  {
    find /usr /etc -xdev -type d -printf '%y %m %u:%g %p\n'
    find /usr /etc -xdev ! -type d -printf '%y %m %u:%g %s %p -> %l\n'
    find /etc "$gconv" -xdev -type f -exec sha256sum {} +
    ls /var/lib/dpkg/info
  } | LC_ALL=C sort
}
iso2022jp2004_known() { printf 'A' | iconv -f ISO-2022-JP-2004 -t UTF-8 >/dev/null 2>&1; }

[[ -z ${GCONV_PATH-} && -z ${LD_LIBRARY_PATH-} && -z ${LD_PRELOAD-} ]] || fail "a path variable is set in the chroot"
! iso2022jp2004_known || fail "the C library reads ISO-2022-JP-2004 before the packages are installed"
cp "$cache" cache.before
manifest >files.before

packages=(qeb-iconv jisconv libqeb-iconv-dev python3-qeb-iconv)
# As the README installs them.
apt-get install -y -q ./qeb-iconv_*.deb ./jisconv_*.deb ./libqeb-iconv-dev_*.deb ./python3-qeb-iconv_*.deb >install.log 2>&1 ||
  { cat install.log >&2; fail "apt-get install of the packages failed"; }

iconv -f ISO-2022-JP-2004 -t UTF-8 sample.jis | cmp -s - sample.utf8 ||
  fail "iconv -f ISO-2022-JP-2004 -t UTF-8 does not give the sample's UTF-8"
iconv -f UTF-8 -t ISO-2022-JP-2004 sample.utf8 >encoded.jis || fail "iconv -f UTF-8 -t ISO-2022-JP-2004 fails"
iconv -f ISO-2022-JP-2004 -t UTF-8 encoded.jis | cmp -s - sample.utf8 ||
  fail "iconv -f UTF-8 -t ISO-2022-JP-2004 does not give text that decodes to the sample"
jisconv -t UTF-8 sample.jis | cmp -s - sample.utf8 || fail "jisconv -t UTF-8 does not give the sample's UTF-8"
jisconv -f UTF-8 sample.utf8 | cmp -s - encoded.jis || fail "jisconv -f UTF-8 does not give the bytes iconv gives"
zcat /usr/share/man/man1/jisconv.1.gz | grep -q '^\.TH JISCONV 1' || fail "jisconv's manual page is not installed compressed"
for object in /usr/bin/jisconv /usr/lib/$QEB_MULTIARCH/qeb-iconv/*.so /usr/lib/$QEB_MULTIARCH/qeb-iconv/gconv/*.so; do
  ! readelf -S "$object" | grep -q '\.debug_info' || fail "$object is not stripped"
done
moduledir=$(pkg-config --variable=moduledir qeb-iconv)
cc consumer.c $(pkg-config --cflags --libs qeb-iconv) -DMODULE_DIR="\"$moduledir\"" -o consumer ||
  fail "a C program does not build with the development package's pkg-config file"
[[ $(./consumer $'\e$B0!\e(B') == "module $moduledir: FF FE 9C 4E" ]] ||
  fail "the program built against the development package does not convert through the installed module"
python3 -c '
import sys, qeb_iconv
jis, utf8 = (open(f, "rb").read() for f in sys.argv[1:])
mail = b"\x1b$B0!\x1b(B\n"
sys.exit(jis.decode("qeb_iso2022_jp_2004") != utf8.decode()
         or utf8.decode().encode("qeb_iso2022_jp_2004") != open("encoded.jis", "rb").read()
         or mail.decode("qeb_iso2022_jp") != "\u4e9c\n" or "\u4e9c\n".encode("qeb_iso2022_jp") != mail)
' sample.jis sample.utf8 ||
  fail "the Python package does not decode the sample or encode it as iconv does, or does not convert ISO-2022-JP"

dpkg -i libc6_*.deb >libc6.log 2>&1 || { cat libc6.log >&2; fail "reinstalling libc6 failed"; }
iconv -f ISO-2022-JP-2004 -t UTF-8 sample.jis | cmp -s - sample.utf8 ||
  fail "after libc6 is reinstalled, iconv no longer reads ISO-2022-JP-2004 (the gconv folder's trigger did not rebuild the cache)"

for step in remove purge; do
  dpkg --"$step" "${packages[@]}" >"$step.log" 2>&1 || { cat "$step.log" >&2; fail "dpkg --$step failed"; }
  cmp "$cache" cache.before || fail "gconv-modules.cache after dpkg --$step differs from the one before the install"
  ! iso2022jp2004_known || fail "the C library still reads ISO-2022-JP-2004 after dpkg --$step"
done
manifest >files.after
diff files.before files.after >&2 || fail "the purge leaves the file system otherwise than before the install (diff above: < before, > after)"
echo "test_packages: installed, used, libc6 reinstalled, purged: all as expected"
EOF

echo "test_packages: installing in a chroot over an overlay of /"
# The overlay shows the machine's root as it is now and as it changes: no dpkg
# may run on the machine meanwhile, so the test holds dpkg's frontend lock.
python3 -c '
import fcntl, os, subprocess, sys
lock = os.open("/var/lib/dpkg/lock-frontend", os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(lock, fcntl.LOCK_EX)
sys.exit(subprocess.call(sys.argv[1:]))
' unshare --mount --propagation private bash "$self" --in-namespace "$work" ||
  fail "the steps in the chroot failed (the reason is above)"
echo "test_packages: passed"
