#!/usr/bin/env bash
# Sets up a fresh Debian machine for Kavro and runs it.
#   bash tools/kavro.sh example   # install, then run the worked example
#   bash tools/kavro.sh test      # install, then run the tests
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

need_debs() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

setup() {
  need_debs r-base-dev r-cran-rcpp r-cran-testthat r-cran-coda
  R CMD INSTALL --preclean --no-test-load . >/dev/null 2>install.log || { cat install.log; exit 1; }
  rm -f install.log
}

case "${1:-}" in
  example) setup; Rscript inst/examples/worked_fit.R "${2:-kavro-example.png}" ;;
  test) setup; Rscript tools/run-tests.R ;;
  *) echo "usage: bash tools/kavro.sh example|test" >&2; exit 2 ;;
esac
