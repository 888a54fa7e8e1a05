#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's `make test`, unchanged, inside a Debian root filesystem of another release or
# architecture; mk/distro.mk calls it as
#
#   test-distro.sh rootfs|test <suite> <architecture> <directory> <mirror> <packages...>
#
# The root filesystem is built with mmdebstrap from <mirror> and kept in <directory>; <packages>
# is what `make deps-test` installs as this checkout names them, so a changed list rebuilds it.
# The packages are installed by the checkout's own `make deps-test` run inside the new root
# filesystem, which is what proves that the verb works in that release. `test` then runs
# `make test` in a fresh copy of the working tree inside it, with the host's /proc and /dev
# mounted for the run.
set -euo pipefail

step=$1 suite=$2 arch=$3 directory=$4 mirror=$5
shift 5
packages="$*"
source_dir=$(pwd)
rootfs=$directory/rootfs
# The package source's Release files may be past their validity date (a frozen mirror).
apt_option='Acquire::Check-Valid-Until "false"'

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
    local key="$suite $arch $mirror $packages"
    if [ -d "$rootfs" ] && [ "$(cat "$directory/rootfs.key" 2>/dev/null)" = "$key" ]; then
        return
    fi
    echo "test-distro: building the $suite $arch root filesystem in $rootfs"
    unmount_below "$rootfs"
    unmount_below "$rootfs.partial"
    rm -rf --one-file-system "$rootfs" "$rootfs.partial" "$directory/rootfs.key"
    mkdir -p "$directory"
    local checkout=$directory/deps-source
    copy_working_tree "$checkout"
    local install
    install="cp -a $(printf %q "$checkout") \"\$1/root/peakwise\" &&"
    install+=" chroot \"\$1\" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root"
    install+=" make -C /root/peakwise deps-test && rm -rf \"\$1/root/peakwise\""
    mmdebstrap --variant=apt --arch="$arch" --include=make --aptopt="$apt_option" \
        --customize-hook="$install" "$suite" "$rootfs.partial" "$mirror"
    rm -rf "$checkout"
    mv "$rootfs.partial" "$rootfs"
    echo "$key" >"$directory/rootfs.key"
}

mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -R "${mounted[i]}" || echo "test-distro: could not unmount ${mounted[i]}" >&2
    done
}

run_make_test() {
    unmount_below "$rootfs"
    copy_working_tree "$rootfs/root/peakwise"
    cp -L --remove-destination /etc/resolv.conf "$rootfs/etc/resolv.conf"
    trap unmount_all EXIT
    local point
    for point in proc dev; do
        mount --rbind "/$point" "$rootfs/$point"
        mounted+=("$rootfs/$point")
        # Unmounting the copy must not reach the host's own mounts below it.
        mount --make-rslave "$rootfs/$point"
    done
    chroot "$rootfs" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} \
        make -C /root/peakwise test
}

# All of it in one function, read whole before it runs: editing this file during a run (it is
# long) must not change what the running shell reads next.
main() {
    if [ "$arch" != "$(dpkg --print-architecture)" ]; then check_emulation; fi
    build_rootfs
    case $step in
        rootfs) ;;
        test) run_make_test ;;
        *) fail "unknown step $step" ;;
    esac
}

main; exit
