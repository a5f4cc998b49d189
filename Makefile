# The two commands a new user needs:
#   make demo   Java talking to a real peer (arrives with the peer program)
#   make test   every test, in the normal and the sanitizer build
# Both install what is missing first (Debian packages, as root).

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JVM_ASAN_BUILD ?= build-jvm-asan
FUZZ_SECONDS ?= 300
JOBS       ?= $(shell nproc)

# Debian packages the build and the tests need.
PACKAGES := cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev openjdk-17-jdk-headless junit5 \
            clang libclang-rt-14-dev

.PHONY: all deps build build-asan build-fuzz test test-asan test-jvm-asan fuzz fuzz-short bench demo clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing packages. Install them with:"; \
	    echo "  sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZUN_SANITIZE=ON

# The fuzz harnesses: clang, libFuzzer and the sanitizers (fuzz/).
$(FUZZ_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZUN_FUZZ=ON

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-jvm-asan
	$(MAKE) fuzz-short

# libzunjava.so again with ASan and UBSan, and the JUnit suite against it in
# a JVM with the sanitizer runtime preloaded (tests/java/run_junit_sanitized.sh).
$(JVM_ASAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(JVM_ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZUN_SANITIZE_JVM=ON

test-jvm-asan: deps $(JVM_ASAN_BUILD)/CMakeCache.txt
	cmake --build $(JVM_ASAN_BUILD) -j $(JOBS)
	cd $(JVM_ASAN_BUILD) && ctest --output-on-failure

build-fuzz: deps $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# Each fuzz harness for FUZZ_SECONDS; fuzz-short, for make test, 30 s each.
# What they find is kept in $(FUZZ_BUILD)/fuzz-corpus, a failing input in
# $(FUZZ_BUILD)/fuzz-artifacts.
fuzz: build-fuzz
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-short: build-fuzz
	fuzz/run.sh $(FUZZ_BUILD) 30

# Java as server and as client of the C++ peer, every value type both ways.
# DUMPIT=1 make demo shows the wire trace of both sides.
demo: build
	rm -rf $(BUILD)/examples && mkdir -p $(BUILD)/examples
	javac -Xlint:all -Werror --release 17 -d $(BUILD)/examples -cp $(BUILD)/zunjava.jar examples/Demo.java
	java -cp $(BUILD)/zunjava.jar:$(BUILD)/examples Demo $(BUILD)/tools/zunpeer

bench: build
	$(BUILD)/bench/run_bench.sh $(BUILD)/bench.csv

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(JVM_ASAN_BUILD)
