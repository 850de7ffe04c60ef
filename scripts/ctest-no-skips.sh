#!/usr/bin/env bash
# ctest with the arguments given (its output and its status), failing besides on any test
# that did not run (one that skipped itself, or a disabled one) unless it is one of those
# below, which may skip for a reason of the moment. ctest counts a skipped test as
# passed: a test that skips where it should run (a locale that was not made, say) would
# otherwise pass in silence.
set -uo pipefail
# The tests that may skip, and why:
# - Logger.RepeatedTextRefreshesTheStamp, Logger.StampIsTheLocalTimeOfDay: they ran
#   across midnight (of the local time, or of the zone they set), where the time of day
#   starts again and their checks mean nothing.
# - Station.OnPort80TheHostWithoutThePortIsServed: port 80 stayed held by another program
#   (the same test of the other sanitizer tree, say) or is not this user's to bind.
may_skip='^(Logger\.RepeatedTextRefreshesTheStamp|Logger\.StampIsTheLocalTimeOfDay|Station\.OnPort80TheHostWithoutThePortIsServed)$'
log=$(mktemp)
trap 'rm -f "${log}"' EXIT
ctest "$@" 2>&1 | tee "${log}"
status=${PIPESTATUS[0]}
# After "The following tests did not run:", one line each: "<tab> 19 - NAME ... (Skipped)".
unexpected=$(sed -n '/^The following tests did not run:/,$p' "${log}" |
    sed -nE 's/^[[:space:]]+[0-9]+ - ([^[:space:]]+).*\((Skipped|Disabled)\)$/\1/p' |
    grep -Ev "${may_skip}")
if [ -n "${unexpected}" ]; then
    echo "FAILED: tests that did not run, which nothing here expects to skip:"
    echo "${unexpected}" | sed 's/^/    /'
    [ "${status}" -ne 0 ] || status=1
fi
exit "${status}"
