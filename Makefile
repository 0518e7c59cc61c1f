# Two commands do all set-up on a fresh Debian 12 machine:
#   make run    install what is missing, build, start Vantrel
#   make test   install what is missing, build with sanitizers, run every test
JOBS ?= $(shell nproc)

.PHONY: run test deps build-release build-test build-tsan bench package clean

deps:
	tools/install-deps

build-release: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-release -j$(JOBS) --target vantrel

run: build-release
	tools/run-app build-release/vantrel

build-test: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON >/dev/null
	cmake --build build -j$(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_TSAN=ON >/dev/null
	cmake --build build-tsan -j$(JOBS)

# The end-to-end scenarios (tests/e2e) drive build-release/vantrel.
test: build-test build-tsan build-release
	tools/run-tests build build-tsan

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build-bench -j$(JOBS) --target benchmarks
	tools/run-benchmarks build-bench

# A Debian package (vantrel_VERSION_ARCH.deb here) for `apt-get install ./vantrel_*.deb`.
# Only the program is built; installing does not wait for the tests.
package: deps
	cmake -S . -B build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_BENCH=OFF \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
	cmake --build build-package -j$(JOBS) --target vantrel
	cd build-package && cpack -G DEB
	cp build-package/vantrel_*.deb .

clean:
	rm -rf build build-release build-tsan build-bench build-package
