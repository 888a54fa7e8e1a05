# SPDX-License-Identifier: Apache-2.0
# make test-distro DIST=<suite> [ARCH=<architecture>]: the README's make test, unchanged, inside a
# Debian root filesystem of that suite, built with mmdebstrap from the package source this machine
# uses and cached outside the checkout under DISTRO_CACHE (rebuilt when make test's package list
# changes); each run's copy of the working tree and its build stay under the build directory. A
# foreign architecture (ARCH=arm64) runs under qemu's user emulation, with its own packages:
# torch and all. mk/test-distro.sh does the work.
DIST ?= bookworm
HOST_ARCH := $(shell dpkg --print-architecture)
ARCH ?= $(HOST_ARCH)
# The Debian archive this machine installs from (not its security archive).
DISTRO_MIRROR ?= $(or $(firstword $(shell apt-get indextargets --format '$$(REPO_URI)' \
	'Origin: Debian' 'Label: Debian' 'Identifier: Packages' 2>/dev/null)),http://deb.debian.org/debian)
DISTRO_CACHE ?= /var/cache/peakwise/distro
DISTRO_DIR = $(BUILD_DIR)/distro/$(DIST)-$(ARCH)
DISTRO_PACKAGES := mmdebstrap $(if $(filter-out $(HOST_ARCH),$(ARCH)),qemu-user-static binfmt-support arch-test)
DISTRO_RUN = $(SUDO) env CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) PYTEST_ADDOPTS="$(PYTEST_ADDOPTS)" \
	mk/test-distro.sh $(1) $(DIST) $(ARCH) \
	$(abspath $(DISTRO_CACHE))/$(DIST)-$(ARCH) $(abspath $(DISTRO_DIR)) $(DISTRO_MIRROR) \
	$(BUILD_PACKAGES) $(TEST_PACKAGES)

.PHONY: deps-distro distro-rootfs test-distro

deps-distro:
	@$(call apt_install,$(DISTRO_PACKAGES))

# Only the root filesystem, for building several of them ahead of the runs.
distro-rootfs: deps-distro
	$(call DISTRO_RUN,rootfs)

test-distro: deps-distro
	$(call DISTRO_RUN,test)
