# make accuracy: decodes synthetic training-style targets with every mode, prints the error tables
# (Markdown, as the README shows them) and writes the plot; fails when the modes do not rank as
# their known limits say. The seed is fixed, so a rerun rewrites the same plot.
# The other packages are for the typing and packaging tests under make test: mypy on the stub,
# and a pip install into a virtual environment with Debian's setuptools and wheel.
APT_PACKAGES += python3-matplotlib python3-mypy python3-venv python3-pip python3-setuptools \
	python3-wheel

ACCURACY_PLOT ?= bench/results/accuracy.png

.PHONY: accuracy
accuracy: build
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/accuracy.py --plot $(ACCURACY_PLOT)
