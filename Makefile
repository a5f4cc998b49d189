# The two commands a new user needs:
#   make demo   Java talking to a real peer (arrives with the peer program)
#   make test   every test: normal, sanitizer (C++ and in the JVM), fuzz and
#               aarch64 builds, then
#               one line "total: N passed, M failed"
# Both install what is missing first (Debian packages, as root).
#
# Each build tree is a CMake preset (CMakePresets.json), which holds its
# directory and its settings; this file brings what the trees need, picks
# the presets, and counts the tests.

FUZZ_SECONDS ?= 300
FUZZ_JOBS  ?= 1
JOBS       ?= $(shell nproc)

# The directory of preset $(1)'s tree: build/ for demo, default, dist and
# dist-local, build-bullseye/ARCH/ for bullseye-ARCH, build-NAME/ for any
# other preset NAME.
tree = $(if $(filter demo default dist dist-local,$(1)),build,$(if $(filter bullseye-%,$(1)),build-bullseye/$(1:bullseye-%=%),build-$(1)))
BUILD := $(call tree,default)
ARM   := $(call tree,aarch64)

# The jar's libraries are built in a Debian 11 root in build-bullseye/
# (tools/bullseye-root.sh), so that they load on glibc 2.28 and later: the
# release set's (make dist), and the jar's of make test, which tests them.
# The root takes root (debootstrap, chroot) on an x86-64 machine; elsewhere
# make test's jar carries this machine's libraries (preset dist-local),
# which need its glibc, the tests of the old root say why they skip, and
# make dist refuses.
OLD := build-bullseye
ifeq ($(shell id -u)-$(shell uname -m),0-x86_64)
  DIST_PRESET := dist
  JAR_AARCH64 := $(call tree,bullseye-aarch64)/libzunjava.so
else
  DIST_PRESET := dist-local
  JAR_AARCH64 := $(ARM)/libzunjava.so
endif

SHELL := /bin/bash
# No "Entering directory" lines from the sub-makes, ours or CMake's. CMake's
# builds get their own job count, apart from any -j of ours.
MAKEFLAGS += --no-print-directory
CMAKE_BUILD := MAKEFLAGS=--no-print-directory cmake --build

# Debian packages: what the demo needs, and what every test needs.
DEMO_PACKAGES := cmake make g++ openjdk-17-jdk-headless openssl libssl3
PACKAGES := $(DEMO_PACKAGES) libgtest-dev libgmock-dev googletest libbenchmark-dev junit5 \
            clang libclang-rt-14-dev pkgconf g++-aarch64-linux-gnu qemu-user clang-format libssl-dev openssl
# And what make bench needs besides: gnuplot, for the plot.
BENCH_PACKAGES := gnuplot-nox

# The suites make test runs, each a target test-NAME, and the counts they
# leave in $(RESULTS) (NAME.count, written by tests/tally.sh): a suite added
# here (such as a JUnit run against a sanitized library) shows in the
# closing line. SUITES run one after the other, then SIDE_SUITES side by
# side (the fuzzers keep two CPUs busy, the emulated JVM mostly waits on
# itself), each one's output shown when it ends.
SUITES      := cpp asan jvm-asan
SIDE_SUITES := fuzz aarch64
COUNTS      := cpp junit asan jvm-asan-junit fuzz aarch64 aarch64-junit
RESULTS := $(BUILD)/test-results

.PHONY: all deps deps-demo deps-bench build configure-tests configure-tested build-tested build-asan build-jvm-asan build-fuzz \
        build-aarch64 build-bullseye \
        dist test $(addprefix test-,$(SUITES) $(SIDE_SUITES)) fuzz fuzz-short bench demo clean

all: build

deps:
	@tools/prereqs.sh $(PACKAGES)

deps-demo:
	@tools/prereqs.sh $(DEMO_PACKAGES)

deps-bench:
	@tools/prereqs.sh $(PACKAGES) $(BENCH_PACKAGES)

# build/: the library, the jar, zunpeer. Configured without the tests when
# new (preset demo: the demo needs nothing more); make test, bench and dist
# add them.
$(BUILD)/CMakeCache.txt: | deps-demo
	cmake --preset demo

build: deps-demo $(BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) --preset default -j $(JOBS)

# build/ with the tests and the benchmarks (preset default); and with both
# architectures' libraries in the jar, for make test and make dist (preset
# dist: those built on Debian 11; dist-local: this machine's). A tree
# configured already is configured again only for what it lacks.
configure-tests: deps
	@grep -q '^BUILD_TESTING:BOOL=ON' $(BUILD)/CMakeCache.txt 2>/dev/null || cmake --preset default

configure-tested: configure-tests build-aarch64 $(if $(filter dist,$(DIST_PRESET)),build-bullseye)
	@grep -qx 'ZUN_AARCH64_LIBRARY:FILEPATH=$(CURDIR)/$(JAR_AARCH64)' $(BUILD)/CMakeCache.txt || \
	  cmake --preset $(DIST_PRESET)

build-tested: configure-tested
	@$(CMAKE_BUILD) --preset default -j $(JOBS)

# build-asan/, build-jvm-asan/ (libzunjava.so with ASan and UBSan, and the
# JUnit suite against it in a JVM with the sanitizer runtime preloaded:
# tests/java/run_junit_sanitized.sh), build-fuzz/ (the fuzz harnesses:
# clang, libFuzzer and the sanitizers), each from the preset of its name.
$(foreach p,asan jvm-asan fuzz,$(call tree,$(p))/CMakeCache.txt): $(call tree,%)/CMakeCache.txt: | deps
	cmake --preset $*

build-asan build-jvm-asan build-fuzz: build-%: deps $(call tree,%)/CMakeCache.txt
	@$(CMAKE_BUILD) --preset $* -j $(JOBS)

# build-aarch64/: the cross build, whose tests run under qemu-user. Its
# preset finds there GoogleTest built for aarch64 (from Debian's sources in
# /usr/src/googletest) and Debian's aarch64 JDK, unpacked
# (tools/aarch64-jdk.sh), for the tests that start a JVM; the JNI headers
# are the host JDK's, the same on both.
$(ARM)/gtest/lib/cmake/GTest/GTestConfig.cmake: | deps
	@echo "GoogleTest for aarch64"
	@cmake -S /usr/src/googletest -B $(ARM)/gtest-build -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(ARM)/gtest >/dev/null
	@$(CMAKE_BUILD) $(ARM)/gtest-build -j $(JOBS) >/dev/null
	@cmake --install $(ARM)/gtest-build >/dev/null

# Made again when the script changes (it unpacks what is missing, and
# rewrites java), so a tree unpacked before keeps up with what the JVM needs.
$(ARM)/jdk/java: tools/aarch64-jdk.sh | deps
	@tools/aarch64-jdk.sh $(ARM)/jdk

$(ARM)/CMakeCache.txt: | $(ARM)/gtest/lib/cmake/GTest/GTestConfig.cmake $(ARM)/jdk/java
	cmake --preset aarch64

build-aarch64: deps $(ARM)/CMakeCache.txt
	@$(CMAKE_BUILD) --preset aarch64 -j $(JOBS)

# build-bullseye/: the Debian 11 root, made once (about 1.7 GB; a minute
# or two, most of it fetching), then libzunjava.so built in it for x86-64
# and aarch64, each in its tree (presets bullseye-x86_64, bullseye-aarch64).
$(OLD)/bin/java-aarch64: tools/bullseye-root.sh | deps
	@tools/bullseye-root.sh make $(OLD)

$(foreach a,x86_64 aarch64,$(call tree,bullseye-$(a))/CMakeCache.txt): $(OLD)/%/CMakeCache.txt: | $(OLD)/bin/java-aarch64
	cmake --preset bullseye-$*

build-bullseye: deps $(OLD)/bin/java-aarch64 $(foreach a,x86_64 aarch64,$(call tree,bullseye-$(a))/CMakeCache.txt)
	@$(CMAKE_BUILD) --preset bullseye-x86_64 -j $(JOBS)
	@$(CMAKE_BUILD) --preset bullseye-aarch64 -j $(JOBS)

# build/dist/: the jar (both architectures' libraries, built on Debian 11),
# its sources and Javadoc, the pom.
dist: build-tested
	@[ "$(DIST_PRESET)" = dist ] || { echo "make dist builds the jar's libraries in a Debian 11 root," \
	  "which takes root on x86-64 (build/dist now carries this machine's libraries instead)"; exit 1; }
	@find $(BUILD)/dist -type f | sort

test: deps
	@rm -rf $(RESULTS)
	@$(MAKE) build-tested build-asan build-jvm-asan build-fuzz
	@tools/ticking.sh $(RESULTS) "$(SUITES)" sh -c 'for suite in $(SUITES); do $(MAKE) test-$$suite || true; done'
	@echo "== $(SIDE_SUITES), side by side"
	@tools/ticking.sh $(RESULTS) "$(SIDE_SUITES)" \
	  $(MAKE) -k -j $(words $(SIDE_SUITES)) --output-sync=target $(addprefix test-,$(SIDE_SUITES)) || true
	@tests/tally.sh summary $(RESULTS) $(COUNTS)

# A comma inside an argument of $(call ...), which would otherwise end it.
comma := ,

# A ctest run of a test preset, its counts as NAME: ctest's tests but the
# one named junit, whose JUnit tests count one by one as JUNIT_NAME.
#   $(call ctest-suite,PRESET,NAME,LABEL,JUNIT_NAME,JUNIT_LABEL)
define ctest-suite
	@rm -rf $(call tree,$(1))/junit-reports
	@echo "== $(3)"
	@ctest --preset $(1) -j $(JOBS) --output-junit $(abspath $(RESULTS))/$(2).xml; \
	rc=$$?; \
	tests/tally.sh ctest $(RESULTS) $(2) "$(3)" $(RESULTS)/$(2).xml $(if $(4),junit); \
	$(if $(4),junit_rc=1; grep -q '<testcase name="junit"[^>]*status="run"' $(RESULTS)/$(2).xml && junit_rc=0; \
	  tests/tally.sh junit $(RESULTS) $(4) "$(5)" $(call tree,$(1))/junit-reports/TEST-junit-jupiter.xml $$junit_rc;) \
	exit $$rc
endef

test-cpp: build-tested
	$(call ctest-suite,default,cpp,C++ suites and checks (build/),junit,JUnit (build/; -Xcheck:jni))

test-asan: build-asan
	$(call ctest-suite,asan,asan,C++ suites under ASan+UBSan (build-asan/))

test-jvm-asan: build-jvm-asan
	$(call ctest-suite,jvm-asan,jvm-asan,JUnit against the sanitized library (build-jvm-asan/),jvm-asan-junit,JUnit$(comma) ASan+UBSan library (build-jvm-asan/))

test-fuzz: build-fuzz
	@echo "== fuzzers, 30 s each (build-fuzz/)"
	@mkdir -p $(RESULTS)
	@fuzz/run.sh $(call tree,fuzz) 30 | tee $(RESULTS)/fuzz.log; rc=$${PIPESTATUS[0]}; \
	tests/tally.sh fuzz $(RESULTS) fuzz "fuzzers, 30 s each (build-fuzz/)" $(RESULTS)/fuzz.log $$rc; exit $$rc

test-aarch64: build-aarch64 build-tested
	$(call ctest-suite,aarch64,aarch64,C++ suites and checks for aarch64 (qemu),aarch64-junit,JUnit on the aarch64 JVM (qemu; -Xcheck:jni))

# Each fuzz harness for FUZZ_SECONDS, in FUZZ_JOBS processes (libFuzzer's
# -fork; 1, the default, runs one process); fuzz-short, 30 s each in one
# process (make test runs it as test-fuzz). What they find is kept in
# build-fuzz/fuzz-corpus, a failing input in build-fuzz/fuzz-artifacts.
fuzz: build-fuzz
	fuzz/run.sh $(call tree,fuzz) $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-short: build-fuzz
	fuzz/run.sh $(call tree,fuzz) 30

# Java as server and as client of the C++ peer, every value type both ways,
# and an array of each primitive type in bulk; then once more as client over
# a local socket.
# DUMPIT=1 make demo shows the wire trace of both sides.
demo: deps-demo $(BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) --preset demo -j $(JOBS)
	@rm -rf $(BUILD)/demo-classes && mkdir -p $(BUILD)/demo-classes
	@javac -Xlint:all -Werror --release 11 -d $(BUILD)/demo-classes -cp $(BUILD)/zunjava.jar examples/Demo.java
	@tests/tls/make-certs.sh $(BUILD)/demo-certs
	java -cp $(BUILD)/zunjava.jar:$(BUILD)/demo-classes Demo $(BUILD)/tools/zunpeer $(BUILD)/demo-certs

# The table, printed and written with its plot (bench.txt, bench.csv,
# bench.png) to BENCH_RESULTS: bench/results, the figures the README links,
# after a whole run; $(BUILD)/bench-results after one that BENCH_SECTIONS=2
# (or "1,2") or BENCH_ROWS=REGEX narrows (see bench/run_bench.sh.in).
BENCH_RESULTS ?= $(if $(BENCH_SECTIONS)$(BENCH_ROWS),$(BUILD)/bench-results,bench/results)

bench: deps-bench configure-tests
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS)
	$(BUILD)/bench/run_bench.sh $(BENCH_RESULTS)

clean:
	rm -rf $(foreach p,default asan jvm-asan fuzz aarch64,$(call tree,$(p))) $(OLD)
