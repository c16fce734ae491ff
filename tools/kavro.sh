#!/usr/bin/env bash
# Sets up a fresh Debian machine for Kavro and runs it.
#   bash tools/kavro.sh example [plot.png]  # install, then run the worked example
#   bash tools/kavro.sh test                # install, then run the tests
# The example's plots go to plot.png and plot-intervals.png, a relative
# path taken from the directory the command was run in (kavro-example.png
# there by default). Missing Debian packages are installed with apt-get
# (through sudo for a user who is not root). Run as root, the package goes
# into the site library; any other user gets it in their own library,
# R_LIBS_USER (created when missing), which the run then uses. Either way
# one line says where.
set -euo pipefail
start=$PWD
cd "$(dirname "$0")/.."

debs=(r-base-dev r-cran-rcpp r-cran-testthat r-cran-coda r-cran-survey
      r-cran-knitr r-cran-rmarkdown r-cran-posterior r-cran-rstantools
      r-cran-bayesplot r-cran-future r-cran-generics r-cran-broom
      r-cran-emmeans r-cran-insight r-cran-parameters r-cran-bayestestr
      r-cran-loo r-cran-dbi r-cran-rsqlite pandoc)

fail() { echo "kavro.sh: $*" >&2; exit 1; }

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

need_debs() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
    fail "installing the missing Debian packages (${missing[*]}) needs root or sudo"
  fi
  echo "installing: ${missing[*]}"
  as_root apt-get update -qq || echo "kavro.sh: apt-get update failed; trying the install anyway" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null ||
    fail "apt-get install failed for: ${missing[*]}"
}

setup() {
  need_debs "${debs[@]}"
  local lib log
  if [ "$(id -u)" -ne 0 ]; then
    lib=$(Rscript -e 'cat(path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1]))')
    [ -n "$lib" ] || fail "R_LIBS_USER is empty; set it to a library you can write"
    mkdir -p "$lib" || fail "cannot create the library $lib"
    export R_LIBS_USER="$lib"
  else
    # The library R CMD INSTALL writes to by default: the first of R's.
    lib=$(Rscript -e 'cat(.libPaths()[1])')
  fi
  log=$(mktemp)
  if ! R CMD INSTALL --preclean --clean --no-test-load -l "$lib" . >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    fail "R CMD INSTALL failed"
  fi
  rm -f "$log"
  echo "kavro.sh: installed Kavro into $lib"
}

# A path as the user gave it, made absolute from the directory they ran
# the command in.
from_start() {
  case "$1" in
    /*) echo "$1" ;;
    *) echo "$start/$1" ;;
  esac
}

case "${1:-}" in
  example) setup; Rscript inst/examples/worked_fit.R "$(from_start "${2:-kavro-example.png}")" ;;
  test) setup; Rscript tools/run-tests.R ;;
  *) echo "usage: bash tools/kavro.sh example [plot.png] | test" >&2; exit 2 ;;
esac
