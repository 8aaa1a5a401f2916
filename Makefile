# The two commands a newcomer needs: `make demo` and `make test`.
# Each installs what it needs first.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CMAKE_GEN := -G Ninja

.PHONY: deps build build-asan build-fuzz test test-asan fuzz bench clean ui test-ui test-ui-browser demo demo-screens test-e2e bench-launcher bench-ui lint

deps:
	@scripts/install-deps.sh

# The launcher against the loopback test service with signed sample games (scripts/demo.sh).
# The script installs what is missing and builds the page itself, only while no demo is open
# (a second run brings the open one forward) and the page only when its sources changed.
demo:
	@scripts/demo.sh

build: deps
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release -j $(JOBS)

# The sanitizer build is Clang's (as the fuzzing build is): unoptimised and instrumented, it
# compiles the suites in under half GCC's time, and the plain build keeps GCC, what ships.
build-asan: deps
	@cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_BENCH=OFF >/dev/null
	@cmake --build build/asan -j $(JOBS)

build-fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)

test-asan: build-asan
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

fuzz: build-fuzz
	@scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

# The page: npm ci only when node_modules is missing or the lock file changed, then the build
# (ui/dist, content-hashed asset names) and its unit tests.
ui/node_modules/.package-lock.json: ui/package-lock.json
	@echo "ui: installing the page's npm packages (npm ci: React, Vite, the test tools; a minute or two, once)"
	@cd ui && npm ci --no-audit --no-fund --loglevel=error
	@touch $@

ui: deps ui/node_modules/.package-lock.json
	@echo "ui: building the page (type check, then Vite into ui/dist; a few seconds)"
	@cd ui && npm run --silent build

test-ui: ui
	@cd ui && npm test --silent

# The built page (a test build with the development fake, in ui/dist-fake) in Chromium, under the
# page's security policy; screenshots of every screen go to build/ui-screens.
test-ui-browser: ui
	@cd ui && npm run --silent build:fake >/dev/null
	@cd ui && node tests/browser/run.mjs dist-fake

# The launcher end to end in its real window under Xvfb, driven by WebKitWebDriver, against the
# loopback service (test builds of the launcher in build/release/src/e2e, sharing the plain
# build's objects; keys and certificates in build/e2e, screenshots in build/e2e-screens).
test-e2e: ui
	@scripts/e2e.sh

# The demo headless: its catalog, games and pace in the end-to-end test build under Xvfb;
# screenshots of home, the grid, a game and a download in progress in build/e2e-screens.
demo-screens: ui
	@scripts/e2e.sh --demo-screens

# The launcher's start time and idle memory with 200 games, against Chromium with the same page.
bench-launcher: ui
	@cd ui && npm run --silent build:fake >/dev/null
	@scripts/e2e.sh --bench

# The page's tests, the lint (a layout difference or a new finding fails the run), the
# end-to-end run, the sanitizer run and fuzzing first, the plain run last (with a short run of
# every bench, bench/CMakeLists.txt): the output ends on CTest's summary. The end-to-end test
# (label e2e) sits in the plain build's tree but has had its run in test-e2e.
test: test-ui lint test-ui-browser test-e2e test-asan fuzz build
	@cd build/release && ctest --output-on-failure -j $(JOBS) -LE '^e2e$$'

# Every bench runs, and the run fails when one of them did not reach its end.
bench: build bench-ui
	@status=0; for b in build/release/bench/*_bench; do echo "== $$b"; $$b || { echo "$$b: FAILED"; status=1; }; done; \
	  exit $$status

# The page's figures in Chromium: first screen with 5,000 games, frames under progress events,
# module sizes.
bench-ui: ui
	@cd ui && npm run --silent build:fake >/dev/null && node bench/ui_bench.mjs

# The C++ layout (.clang-format), clang-tidy's checks over the core and the shell, and the page's
# strict type check and ESLint; every part runs, and the run fails when any part finds something.
lint: ui
	@scripts/lint.sh

clean:
	rm -rf build
