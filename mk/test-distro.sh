#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's `make test`, unchanged, inside a Debian root filesystem of another release or
# architecture; mk/distro.mk calls it as
#
#   test-distro.sh rootfs|test <suite> <architecture> <cache> <run> <mirror> <packages...>
#
# The root filesystem is built with mmdebstrap from <mirror> and kept in <cache>, outside the
# checkout, so that a machine that keeps it builds it once per package list; <packages> is what
# `make deps-test` installs as this checkout names them, so a changed list rebuilds it. The
# packages are installed by the checkout's own `make deps-test` run inside the new root
# filesystem, which is what proves that the verb works in that release. `test` then runs
# `make test` in a fresh copy of the working tree inside it, in a mount namespace of its own
# where <run> (in the checkout) stands for the root filesystem's /root and /tmp, and the host's
# /proc, /sys and /dev are mounted (torch reads the processors from /sys): the cached root
# filesystem itself stays as it was built, and runs from several checkouts can share it.
#
# For another architecture the root filesystem also holds the release's cross compiler for it,
# built for this machine, and `make test` builds with it (CC and CXX): the compilers run at
# native speed, the rest (cmake, Python, every test) under emulation.
set -euo pipefail

step=$1 suite=$2 arch=$3 cache=$4 run=$5 mirror=$6
shift 6
packages="$*"
source_dir=$(pwd)
rootfs=$cache/rootfs
host_arch=$(dpkg --print-architecture)
# The package source's Release files may be past their validity date (a frozen mirror).
apt_option='Acquire::Check-Valid-Until "false"'

# The GNU triplet of a Debian architecture, which also names its cross compilers and its
# directory of libraries.
gnu_triplet() {
    case $1 in
        amd64) echo x86_64-linux-gnu ;;
        arm64) echo aarch64-linux-gnu ;;
        armhf) echo arm-linux-gnueabihf ;;
        armel) echo arm-linux-gnueabi ;;
        ppc64el) echo powerpc64le-linux-gnu ;;
        *) echo "$1-linux-gnu" ;;
    esac
}
cross="" cross_root=/opt/cross-compiler
[ "$arch" = "$host_arch" ] || cross=$(gnu_triplet "$arch")

fail() {
    echo "test-distro: $*" >&2
    exit 1
}

# The working tree as git sees it (tracked and untracked files that are not ignored), so that
# no build tree, module or virtual environment of the host's reaches the copy.
copy_working_tree() {
    rm -rf "$1"
    mkdir -p "$1"
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
        (cd "$source_dir" && while IFS= read -r -d '' f; do
            if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
        done) |
        tar -C "$source_dir" --null -T - -cf - | tar -C "$1" -xf -
}

# Programs of another architecture run under qemu's user emulation through binfmt_misc; the
# registration needs the F flag, which keeps the emulator usable inside the root filesystem.
check_emulation() {
    local qemu binfmt=/proc/sys/fs/binfmt_misc
    case $arch in
        arm64) qemu=aarch64 ;;
        armhf | armel) qemu=arm ;;
        ppc64el) qemu=ppc64le ;;
        *) qemu=$arch ;;
    esac
    if [ ! -e "$binfmt/status" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" ||
            fail "cannot mount binfmt_misc on $binfmt, which running $arch programs needs: the" \
                "kernel must have binfmt_misc (CONFIG_BINFMT_MISC) and this process the right" \
                "to mount it (in a container, a privileged one)"
    fi
    [ "$(cat "$binfmt/status")" = enabled ] ||
        fail "binfmt_misc is disabled ($binfmt/status); enable it with: echo 1 > $binfmt/status"
    if [ ! -e "$binfmt/qemu-$qemu" ]; then
        update-binfmts --import "qemu-$qemu" >/dev/null 2>&1 || true
        update-binfmts --enable "qemu-$qemu" ||
            fail "cannot register qemu-$qemu with binfmt_misc (packages qemu-user-static and" \
                "binfmt-support provide it)"
    fi
    head -n 1 "$binfmt/qemu-$qemu" | grep -qx enabled ||
        fail "qemu-$qemu is registered with binfmt_misc but disabled ($binfmt/qemu-$qemu)"
    grep -q '^flags:.*F' "$binfmt/qemu-$qemu" ||
        fail "qemu-$qemu is registered without the F (fix binary) flag, so the emulator cannot" \
            "run inside the root filesystem; register it from qemu-user-static"
}

# Mounts that a killed run left below a directory: deleting the directory through them would
# delete the host's own /dev.
unmount_below() {
    awk -v below="$1/" 'index($5 "/", below) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
        while read -r point; do
            umount -l "$point" || fail "cannot unmount $point, left mounted by an earlier run"
        done
}

build_rootfs() {
    echo "test-distro: building the $suite $arch root filesystem in $rootfs"
    unmount_below "$rootfs"
    unmount_below "$rootfs.partial"
    rm -rf --one-file-system "$rootfs" "$rootfs.partial" "$cache/rootfs.key"
    mkdir -p "$cache"
    local checkout=$cache/deps-source
    copy_working_tree "$checkout"
    local install
    install="cp -a $(printf %q "$checkout") \"\$1/root/peakwise\" &&"
    install+=" chroot \"\$1\" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root"
    install+=" make -C /root/peakwise deps-test && rm -rf \"\$1/root/peakwise\""
    mmdebstrap --variant=apt --arch="$arch" --include="make ${cross:+python3-pytest-xdist}" \
        --aptopt="$apt_option" --customize-hook="$install" "$suite" "$rootfs.partial" "$mirror"
    if [ -n "$cross" ]; then
        # A root filesystem of this machine's architecture inside the other, holding the
        # release's cross compiler. Links lead there from where its programs look for their
        # loader and libraries, and its C library's link scripts for the other architecture's.
        mmdebstrap --variant=apt --include="g++-$cross" --aptopt="$apt_option" "$suite" \
            "$rootfs.partial$cross_root" "$mirror"
        local libraries
        for libraries in lib64 "usr/lib/$(gnu_triplet "$host_arch")" "usr/$cross"; do
            if [ -e "$rootfs.partial$cross_root/$libraries" ]; then
                ln -s "$cross_root/$libraries" "$rootfs.partial/$libraries"
            fi
        done
    fi
    rm -rf "$checkout"
    mv "$rootfs.partial" "$rootfs"
    echo "$key" >"$cache/rootfs.key"
}

# What the root filesystem is made of, and how: a changed recipe rebuilds it too.
key="$suite $arch $mirror $packages${cross:+ cross $host_arch $cross}"
key+=" recipe $(declare -f build_rootfs | sha256sum | cut -c1-16)"
rootfs_is_current() {
    [ -d "$rootfs" ] && [ "$(cat "$cache/rootfs.key" 2>/dev/null)" = "$key" ]
}

# The run's /root (with the copy of the working tree) and /tmp live in <run>, bound over the
# root filesystem's in a private mount namespace, which takes every mount of the run with it
# when the run ends, however it ends.
run_make_test() {
    rm -rf --one-file-system "$run"
    mkdir -p "$run/root" "$run/tmp"
    chmod 1777 "$run/tmp"
    cp -a "$rootfs/root/." "$run/root/"
    copy_working_tree "$run/root/peakwise"
    cp -L --remove-destination /etc/resolv.conf "$rootfs/etc/resolv.conf"
    # Under emulation each test runs several times slower than natively, and one at a time it
    # uses about one core: both suites run one test per build job there.
    local jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} pytest_options=${PYTEST_ADDOPTS:-}
    [ -z "$cross" ] || pytest_options="-n $jobs --dist loadfile $pytest_options"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private -- /bin/sh -c '
        rootfs=$1 run=$2
        shift 2
        mount --bind "$run/root" "$rootfs/root" && mount --bind "$run/tmp" "$rootfs/tmp" &&
            mount --rbind /proc "$rootfs/proc" && mount --rbind /sys "$rootfs/sys" &&
            mount --rbind /dev "$rootfs/dev" && exec chroot "$rootfs" "$@"' sh "$rootfs" "$run" \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} \
        ${pytest_options:+"PYTEST_ADDOPTS=$pytest_options"} \
        ${cross:+CTEST_PARALLEL_LEVEL=$jobs} \
        ${cross:+CC=$cross_root/usr/bin/$cross-gcc CXX=$cross_root/usr/bin/$cross-g++} \
        make -C /root/peakwise test
}

# All of it in one function, read whole before it runs: editing this file during a run (it is
# long) must not change what the running shell reads next.
main() {
    if [ "$arch" != "$host_arch" ]; then check_emulation; fi
    # Runs share a root filesystem; it is rebuilt by one builder alone, while no run uses it.
    mkdir -p "$(dirname "$cache")"
    exec {lock}>"$cache.lock"
    flock --shared "$lock"
    if ! rootfs_is_current; then
        flock "$lock"
        rootfs_is_current || build_rootfs
        flock --shared "$lock"
    fi
    case $step in
        rootfs) ;;
        test) run_make_test ;;
        *) fail "unknown step $step" ;;
    esac
}

main; exit
