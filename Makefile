# Thin wrapper around CMake: `make run` converts the sample scan, `make test`
# runs every test, `make quality` judges the levelling methods on synthetic
# scans. Each installs the Debian packages it misses, then builds into build/.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The benchmark's peers want numpy and Pillow: Debian's Python has them.
BENCH_PYTHON ?= /usr/bin/python3
# bench/bench.py's own options: BENCH_FLAGS=--scan-files measures only the scan files.
BENCH_FLAGS ?=
# The quality check wants numpy too; AGAINST=path/to/an/older/stm2bmp compares
# the two builds, QUALITY_FLAGS adds the tool's own options (--help).
QUALITY_PYTHON ?= /usr/bin/python3
AGAINST ?=
QUALITY_FLAGS ?=

.PHONY: all configure build run test bench bench-python quality clean windows windows-test python

all: build

# `make run` and `make quality` need neither the tests nor what they need;
# `make bench` needs the peers and the measuring tools.
PURPOSE = $(or $(firstword $(filter run bench quality python,$(MAKECMDGOALS))),test)

# The Python module is asked for by name wherever the tests are: a build
# folder first made by `make run` has it cached as off.
configure:
	tools/install-deps $(PURPOSE)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSTM2BMP_TESTS=$(if $(filter run quality python,$(PURPOSE)),OFF,ON) \
	  $(if $(filter run quality,$(PURPOSE)),,-DSTM2BMP_PYTHON_MODULE=ON) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Writes the sample scan number 1 into build/sample and starts the converter
# there: type 1, then f or b.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target stm2bmp make_sample
	$(BUILD)/make_sample $(BUILD)/sample
	cd $(BUILD)/sample && ../stm2bmp

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Conversion speed against the copy floor of the same file traffic.
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target stm2bmp make_sample copy_floor png_encode make_scan_files inflate_floor make_steps
	$(BENCH_PYTHON) bench/bench.py $(BUILD) $(BENCH_FLAGS)

# The Python module, built and installed for Debian's python3: into this
# user's site-packages, or PYTHON_SITE=/usr/local/lib/python3/dist-packages
# (as root) for every user.
PYTHON_SITE ?= $(shell /usr/bin/python3 -m site --user-site 2>/dev/null)
python: configure
	cmake --build $(BUILD) -j $(JOBS) --target stm2bmp_python
	install -d $(PYTHON_SITE)/stm2bmp
	install -m 644 $(BUILD)/python/stm2bmp/*.py $(BUILD)/python/stm2bmp/_core*.so $(PYTHON_SITE)/stm2bmp/
	@echo "stm2bmp installed in $(PYTHON_SITE)/stm2bmp: python3 -c 'import stm2bmp'"

# read + level + picture of a 4096 x 4096 scan file in Python against the
# command line's conversion of it, and level()'s memory.
bench-python: configure
	cmake --build $(BUILD) -j $(JOBS) --target stm2bmp stm2bmp_python make_sample make_scan_files
	PYTHONPATH=$(BUILD)/python $(BENCH_PYTHON) bench/python_bench.py $(BUILD)

# The levelling methods on synthetic scans with a known truth: a scoreboard
# and properties, each on 200 random cases (tools/quality/quality.py).
quality: configure
	cmake --build $(BUILD) -j $(JOBS) --target stm2bmp
	$(QUALITY_PYTHON) tools/quality/quality.py --exe $(BUILD)/stm2bmp --jobs $(JOBS) \
	  $(if $(AGAINST),--against $(AGAINST)) $(QUALITY_FLAGS)

# The Windows console program, cross-built with MinGW-w64, and its zip:
# build-windows/stm2bmp-<version>-win64.zip.
WINDOWS_BUILD ?= build-windows
windows:
	tools/install-deps windows
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DSTM2BMP_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	cd $(WINDOWS_BUILD) && cpack -G ZIP

# The Windows program's suite under wine, and the differential against the
# Linux build in $(BUILD).
windows-test: build
	tools/install-deps windows
	tests/windows/check.sh $(BUILD) $(WINDOWS_BUILD)-tests
