# SPDX-License-Identifier: Apache-2.0
# make test-arm64: the numeric core and its GoogleTest suite cross-compiled for 64-bit ARM with
# Debian's aarch64 toolchain and run under qemu user emulation (the Python module is not built:
# there is no PyTorch for arm64 to link on an x86-64 machine).
#
# The arm64 libraries are unpacked into a sysroot under the build directory rather than installed:
# multiarch co-installation demands the same version of every shared package on both
# architectures, so apt would upgrade amd64 libraries (libc6, systemd, ...) along with them.
ARM64_BUILD_DIR ?= build-arm64
ARM64_SYSROOT = $(abspath $(ARM64_BUILD_DIR))/sysroot
ARM64_HOST_PACKAGES := cmake ninja-build g++-aarch64-linux-gnu qemu-user
# OpenCV's library packages carry its version in their names (libopencv-core406 in Debian 12,
# ...410 in 13): the names are those the release's -dev packages depend on.
ARM64_OPENCV_LIBRARIES = $(shell apt-cache show --no-all-versions libopencv-core-dev \
	libopencv-imgproc-dev 2>/dev/null | sed -n 's/^Depends: //p' | tr ',' '\n' | \
	sed -n 's/^ *\(libopencv-\(core\|imgproc\)[0-9][^ ]*\).*/\1/p' | sort -u)
# OpenCV core and imgproc, every library they load (the C and C++ runtime excepted, which comes
# with the cross toolchain), and GoogleTest.
ARM64_TARGET_PACKAGES = libopencv-core-dev libopencv-imgproc-dev $(ARM64_OPENCV_LIBRARIES) \
	libtbb12 liblapack3 libblas3 libgfortran5 zlib1g libglx0 libglvnd0 libx11-6 libxcb1 libxau6 \
	libxdmcp6 libbsd0 libmd0 libgtest-dev

.PHONY: deps-arm64 test-arm64

deps-arm64:
	@$(call apt_install,$(ARM64_HOST_PACKAGES))
	@# The architecture has to be known before the update that fetches its package lists.
	@dpkg --print-foreign-architectures | grep -qx arm64 || \
	  { echo "adding the arm64 architecture"; $(SUDO) dpkg --add-architecture arm64; }
	@apt-cache show libopencv-core-dev:arm64 >/dev/null 2>&1 || $(SUDO) apt-get update
	@[ -n "$(ARM64_OPENCV_LIBRARIES)" ] || \
	  { echo "deps-arm64: apt knows no OpenCV library package behind libopencv-core-dev"; exit 1; }
	@if [ "$$(cat $(ARM64_SYSROOT)/.packages 2>/dev/null)" != "$(ARM64_TARGET_PACKAGES)" ]; then \
	  echo "unpacking the arm64 libraries into $(ARM64_SYSROOT)"; \
	  rm -rf $(ARM64_SYSROOT) $(ARM64_SYSROOT).debs && \
	  mkdir -p $(ARM64_SYSROOT) $(ARM64_SYSROOT).debs && \
	  { [ "$$(id -u)" != 0 ] || chown _apt $(ARM64_SYSROOT).debs 2>/dev/null || true; } && \
	  ( cd $(ARM64_SYSROOT).debs && apt-get download -q $(addsuffix :arm64,$(ARM64_TARGET_PACKAGES)) ) && \
	  for deb in $(ARM64_SYSROOT).debs/*.deb; do dpkg-deb -x "$$deb" $(ARM64_SYSROOT) || exit 1; done && \
	  for lib in lapack/liblapack.so.3 blas/libblas.so.3; do \
	    ln -s "$$lib" $(ARM64_SYSROOT)/usr/lib/aarch64-linux-gnu/ || exit 1; \
	  done && \
	  echo "$(ARM64_TARGET_PACKAGES)" > $(ARM64_SYSROOT)/.packages; \
	fi

test-arm64: deps-arm64
	cmake -S . -B $(ARM64_BUILD_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-aarch64.cmake \
	  -DPEAKWISE_AARCH64_SYSROOT=$(ARM64_SYSROOT) -DPEAKWISE_BUILD_MODULE=OFF $(CMAKE_FLAGS)
	cmake --build $(ARM64_BUILD_DIR) --parallel $(JOBS)
	ctest --test-dir $(ARM64_BUILD_DIR) --output-on-failure
	@echo "smoothing modes on arm64 against the x86-64 results:"
	@ctest --test-dir $(ARM64_BUILD_DIR) -R SmoothedVectors --verbose | sed -n 's/^[0-9]*: measured /  /p'
