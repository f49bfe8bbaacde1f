#!/usr/bin/env bash
# Sets everything up, builds the test flavour, and runs every suite:
# native unit and application tests (CTest), interface and service tests (Vitest),
# the end-to-end journeys against the real executable under Xvfb (WebDriver), and the Debian
# package: built, checked, installed with apt, started under Xvfb, removed (needs root).
set -uo pipefail
cd "$(dirname "$0")/.."
export NO_COLOR=1 FORCE_COLOR=0

scripts/setup.sh || exit 1
scripts/build.sh test || exit 1

results=build-test/test-results
rm -rf "$results" && mkdir -p "$results"
status=0

echo "== native tests (ctest)"
(cd build-test && ctest --output-on-failure --timeout 300 -j2 --output-junit "test-results/ctest.xml") || status=1

echo "== interface tests (vitest)"
(cd ui && npx vitest run --reporter=default --reporter=json --outputFile.json="../$results/ui.json") || status=1

echo "== substitute service tests (vitest)"
(cd service && npx vitest run --reporter=default --reporter=json --outputFile.json="../$results/service.json") || status=1

echo "== end-to-end tests (WebDriver, real executable)"
(cd e2e && npx vitest run --reporter=default --reporter=json --outputFile.json="../$results/e2e.json") || status=1

echo "== installed package (Debian package, apt, the installed executable under Xvfb)"
(scripts/package.sh && node --test --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=junit --test-reporter-destination="$results/package.xml" tests/package/) || status=1

node scripts/summarize-results.mjs "$results" || status=1
exit $status
