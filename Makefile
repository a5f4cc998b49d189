# The two commands a new user needs:
#   make demo   Java talking to a real peer (arrives with the peer program)
#   make test   every test: normal, sanitizer (C++ and in the JVM), fuzz and
#               aarch64 builds, then
#               one line "total: N passed, M failed"
# Both install what is missing first (Debian packages, as root).

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
ARM_BUILD  ?= build-aarch64
JVM_ASAN_BUILD ?= build-jvm-asan
FUZZ_SECONDS ?= 300
FUZZ_JOBS  ?= 1
JOBS       ?= $(shell nproc)

SHELL := /bin/bash
# No "Entering directory" lines from the sub-makes, ours or CMake's. CMake's
# builds get their own job count, apart from any -j of ours.
MAKEFLAGS += --no-print-directory
CMAKE_BUILD := MAKEFLAGS=--no-print-directory cmake --build

# Debian packages: what the demo needs, and what every test needs.
DEMO_PACKAGES := cmake make g++ openjdk-17-jdk-headless
PACKAGES := $(DEMO_PACKAGES) libgtest-dev libgmock-dev googletest libbenchmark-dev junit5 \
            clang libclang-rt-14-dev pkgconf g++-aarch64-linux-gnu qemu-user
# And what make bench needs besides: gnuplot, for the plot.
BENCH_PACKAGES := gnuplot-nox

# The suites make test runs, each a target test-NAME, and the counts they
# leave in $(RESULTS) (NAME.count, written by tests/tally.sh): a suite added
# here (such as a JUnit run against a sanitized library) shows in the
# closing line. SUITES run one after the other, then SIDE_SUITES side by
# side (the fuzzers take two CPUs for a minute, the emulated JVM waits on
# itself), each one's output shown when it ends.
SUITES      := cpp asan jvm-asan
SIDE_SUITES := fuzz aarch64
COUNTS      := cpp junit asan jvm-asan-junit fuzz aarch64 aarch64-junit
RESULTS := $(BUILD)/test-results

ARM_TOOLCHAIN := $(CURDIR)/cmake/aarch64-linux-gnu.cmake
ARM_JDK       := $(CURDIR)/$(ARM_BUILD)/jdk
ARM_GTEST     := $(CURDIR)/$(ARM_BUILD)/gtest

.PHONY: all deps deps-demo deps-bench build configure-tests configure-tested build-tested build-asan build-jvm-asan build-fuzz \
        build-aarch64 \
        dist test $(addprefix test-,$(SUITES) $(SIDE_SUITES)) fuzz fuzz-short bench demo clean

all: build

deps:
	@tools/prereqs.sh $(PACKAGES)

deps-demo:
	@tools/prereqs.sh $(DEMO_PACKAGES)

deps-bench:
	@tools/prereqs.sh $(PACKAGES) $(BENCH_PACKAGES)

# build/: the library, the jar, zunpeer. Configured without the tests when
# new (the demo needs nothing more); make test, bench and dist add them.
$(BUILD)/CMakeCache.txt: | deps-demo
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF

build: deps-demo $(BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS)

# build/ with the tests and the benchmarks; and with the aarch64 library in
# the jar, for make test and make dist.
configure-tests: deps
	@grep -q '^BUILD_TESTING:BOOL=ON' $(BUILD)/CMakeCache.txt 2>/dev/null || \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON

configure-tested: configure-tests build-aarch64
	@grep -qx 'ZUN_AARCH64_LIBRARY:FILEPATH=$(CURDIR)/$(ARM_BUILD)/libzunjava.so' $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DZUN_AARCH64_LIBRARY=$(CURDIR)/$(ARM_BUILD)/libzunjava.so

build-tested: configure-tested
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZUN_SANITIZE=ON

build-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) $(ASAN_BUILD) -j $(JOBS)

# build-jvm-asan/: libzunjava.so again with ASan and UBSan, and the JUnit
# suite against it in a JVM with the sanitizer runtime preloaded
# (tests/java/run_junit_sanitized.sh).
$(JVM_ASAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(JVM_ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZUN_SANITIZE_JVM=ON

build-jvm-asan: deps $(JVM_ASAN_BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) $(JVM_ASAN_BUILD) -j $(JOBS)

# The fuzz harnesses: clang, libFuzzer and the sanitizers (fuzz/).
$(FUZZ_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZUN_FUZZ=ON

build-fuzz: deps $(FUZZ_BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) $(FUZZ_BUILD) -j $(JOBS)

# build-aarch64/: the cross build, whose tests run under qemu-user. It needs
# GoogleTest built for aarch64 (from Debian's sources in /usr/src/googletest)
# and Debian's aarch64 JDK, unpacked (tools/aarch64-jdk.sh), for the tests
# that start a JVM; the JNI headers are the host JDK's, the same on both.
$(ARM_GTEST)/lib/cmake/GTest/GTestConfig.cmake: | deps
	@echo "GoogleTest for aarch64"
	@cmake -S /usr/src/googletest -B $(ARM_BUILD)/gtest-build -DCMAKE_TOOLCHAIN_FILE=$(ARM_TOOLCHAIN) \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(ARM_GTEST) >/dev/null
	@$(CMAKE_BUILD) $(ARM_BUILD)/gtest-build -j $(JOBS) >/dev/null
	@cmake --install $(ARM_BUILD)/gtest-build >/dev/null

$(ARM_JDK)/java: | deps
	@tools/aarch64-jdk.sh $(ARM_JDK)

$(ARM_BUILD)/CMakeCache.txt: | $(ARM_GTEST)/lib/cmake/GTest/GTestConfig.cmake $(ARM_JDK)/java
	@jdk=$$(dirname "$$(dirname "$$(readlink -f "$$(command -v javac)")")"); \
	cmake -S . -B $(ARM_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(ARM_TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DGTest_DIR=$(ARM_GTEST)/lib/cmake/GTest \
	  -DJAVA_INCLUDE_PATH=$$jdk/include -DJAVA_INCLUDE_PATH2=$$jdk/include/linux -DJAVA_AWT_INCLUDE_PATH=$$jdk/include \
	  -DJAVA_JVM_LIBRARY=$$(cat $(ARM_JDK)/java-home)/lib/server/libjvm.so \
	  -DZUN_TARGET_LIBRARY_PATH=$$(cat $(ARM_JDK)/library-path) \
	  -DZUN_TEST_JAVA=$(ARM_JDK)/java -DZUN_TEST_JAR=$(CURDIR)/$(BUILD)/zunjava.jar

build-aarch64: deps $(ARM_BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) $(ARM_BUILD) -j $(JOBS)

# build/dist/: the jar (both architectures), its sources and Javadoc, the pom.
dist: build-tested
	@find $(BUILD)/dist -type f | sort

test: deps
	@rm -rf $(RESULTS)
	@$(MAKE) build-tested build-asan build-jvm-asan build-fuzz
	@for suite in $(SUITES); do $(MAKE) test-$$suite || true; done
	@echo "== $(SIDE_SUITES), side by side"
	@$(MAKE) -k -j $(words $(SIDE_SUITES)) --output-sync=target $(addprefix test-,$(SIDE_SUITES)) || true
	@tests/tally.sh summary $(RESULTS) $(COUNTS)

# A comma inside an argument of $(call ...), which would otherwise end it.
comma := ,

# A ctest run, its counts as NAME: ctest's tests but the one named junit,
# whose JUnit tests count one by one as JUNIT_NAME.
#   $(call ctest-suite,BUILD_DIR,NAME,LABEL,JUNIT_NAME,JUNIT_LABEL,ENV)
define ctest-suite
	@rm -rf $(1)/junit-reports
	@echo "== $(3)"
	@cd $(1) && $(6) ctest --output-on-failure -j $(JOBS) --output-junit $(abspath $(RESULTS))/$(2).xml; \
	rc=$$?; cd $(CURDIR); \
	tests/tally.sh ctest $(RESULTS) $(2) "$(3)" $(RESULTS)/$(2).xml $(if $(4),junit); \
	$(if $(4),junit_rc=1; grep -q '<testcase name="junit"[^>]*status="run"' $(RESULTS)/$(2).xml && junit_rc=0; \
	  tests/tally.sh junit $(RESULTS) $(4) "$(5)" $(1)/junit-reports/TEST-junit-jupiter.xml $$junit_rc;) \
	exit $$rc
endef

test-cpp: build-tested
	$(call ctest-suite,$(BUILD),cpp,C++ suites and checks (build/),junit,JUnit (build/; -Xcheck:jni))

test-asan: build-asan
	$(call ctest-suite,$(ASAN_BUILD),asan,C++ suites under ASan+UBSan (build-asan/),,,ASAN_OPTIONS=detect_leaks=1)

test-jvm-asan: build-jvm-asan
	$(call ctest-suite,$(JVM_ASAN_BUILD),jvm-asan,JUnit against the sanitized library (build-jvm-asan/),jvm-asan-junit,JUnit$(comma) ASan+UBSan library (build-jvm-asan/))

test-fuzz: build-fuzz
	@echo "== fuzzers, 30 s each (build-fuzz/)"
	@mkdir -p $(RESULTS)
	@fuzz/run.sh $(FUZZ_BUILD) 30 | tee $(RESULTS)/fuzz.log; rc=$${PIPESTATUS[0]}; \
	tests/tally.sh fuzz $(RESULTS) fuzz "fuzzers, 30 s each (build-fuzz/)" $(RESULTS)/fuzz.log $$rc; exit $$rc

test-aarch64: build-aarch64 build-tested
	$(call ctest-suite,$(ARM_BUILD),aarch64,C++ suites and checks for aarch64 (qemu),aarch64-junit,JUnit on the aarch64 JVM (qemu; -Xcheck:jni))

# Each fuzz harness for FUZZ_SECONDS, in FUZZ_JOBS processes (libFuzzer's
# -fork; 1, the default, runs one process); fuzz-short, 30 s each in one
# process (make test runs it as test-fuzz). What they find is kept in
# $(FUZZ_BUILD)/fuzz-corpus, a failing input in $(FUZZ_BUILD)/fuzz-artifacts.
fuzz: build-fuzz
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-short: build-fuzz
	fuzz/run.sh $(FUZZ_BUILD) 30

# Java as server and as client of the C++ peer, every value type both ways,
# and an array of each primitive type in bulk; then once more as client over
# a local socket.
# DUMPIT=1 make demo shows the wire trace of both sides.
demo: deps-demo $(BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS) --target zunjava_jar zunpeer
	@rm -rf $(BUILD)/demo-classes && mkdir -p $(BUILD)/demo-classes
	@javac -Xlint:all -Werror --release 11 -d $(BUILD)/demo-classes -cp $(BUILD)/zunjava.jar examples/Demo.java
	java -cp $(BUILD)/zunjava.jar:$(BUILD)/demo-classes Demo $(BUILD)/tools/zunpeer

# The table, printed and written with its plot (bench.txt, bench.csv,
# bench.png) to BENCH_RESULTS: bench/results, the figures the README links,
# after a whole run; $(BUILD)/bench-results after one that BENCH_SECTIONS=2
# (or "1,2") or BENCH_ROWS=REGEX narrows (see bench/run_bench.sh.in).
BENCH_RESULTS ?= $(if $(BENCH_SECTIONS)$(BENCH_ROWS),$(BUILD)/bench-results,bench/results)

bench: deps-bench configure-tests
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS)
	$(BUILD)/bench/run_bench.sh $(BENCH_RESULTS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(JVM_ASAN_BUILD) $(FUZZ_BUILD) $(ARM_BUILD)
