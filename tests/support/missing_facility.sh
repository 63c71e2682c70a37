# Sourced by the test wrappers. missing_facility <who> <what is missing>: under CI (the environment variable CI
# is set) a missing facility fails the test; elsewhere the test is skipped (exit 77, CTest's SKIP_RETURN_CODE).
missing_facility() {
  if [ -n "${CI:-}" ]; then
    echo "$1: $2; failing, as CI is set (scripts/install-deps.sh installs what the tests need)" >&2
    exit 1
  fi
  echo "$1: $2; skipped" >&2
  exit 77
}
