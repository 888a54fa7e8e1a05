# SPDX-License-Identifier: Apache-2.0
# make accuracy: decodes synthetic training-style targets with every mode, prints the error tables
# (Markdown, as the README shows them) and writes the plot; fails when the modes do not rank as
# their known limits say. The seed is fixed, so a rerun rewrites the same plot.
ACCURACY_PACKAGES := python3-numpy python3-matplotlib

ACCURACY_PLOT ?= bench/results/accuracy.png

.PHONY: deps-accuracy accuracy
deps-accuracy: deps
	@$(call apt_install,$(ACCURACY_PACKAGES))

accuracy: deps-accuracy build
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/accuracy.py --plot $(ACCURACY_PLOT)
