# What the test stages print, sourced by scripts/test.sh, wine-tests.sh and arm64-tests.sh: one
# line per build, check and test program with its counts; a step's own output is kept in
# $report_logs and shown only when the step fails. Counts are added to $VARNEL_TEST_TALLY (one
# "passed failed" line per step) when it names a file, for the closing line of test.sh.
#   quiet_build LABEL COMMAND...   a build: its warnings and, on failure, its errors
#   run_check   LABEL COMMAND...   a script of checks: one test, its output on failure
#   run_gtest   LABEL COMMAND...   a GoogleTest program (also under Wine or qemu)
#   run_ctest   LABEL CTEST_ARGS...
#   run_pytest  LABEL COMMAND...   a command whose last lines are pytest's summary
report_logs=${report_logs:-$PWD/build-logs}
mkdir -p "$report_logs"

report_log() {  # LABEL -> the file its output goes to
    local name=${1//[^A-Za-z0-9._-]/_}
    printf '%s/%s.log' "$report_logs" "$name"
}
report_tally() {  # passed failed
    [[ -n ${VARNEL_TEST_TALLY:-} ]] && printf '%s %s\n' "$1" "$2" >>"$VARNEL_TEST_TALLY"
    return 0
}
report_line() {  # label passed failed seconds [note]
    printf '   %s: %s passed, %s failed (%s s)%s\n' "$1" "$2" "$3" "$4" "${5:+, $5}"
}
# Progress lines of Ninja and Make say nothing once the build has passed.
report_without_progress() {
    grep -vE '^\[[0-9]+/[0-9]+\] |^\[ *[0-9]+%\] |^make(\[[0-9]+\])?: (Entering|Leaving) directory' "$1"
}

quiet_build() {
    local label=$1 log start=$SECONDS
    shift
    log=$(report_log "build $label")
    if "$@" >"$log" 2>&1; then
        printf '   build %s (%s s)\n' "$label" "$((SECONDS - start))"
        grep -E 'warning:' "$log" | sort -u | sed 's/^/   /'
        return 0
    fi
    printf '** build %s failed (%s s), %s:\n' "$label" "$((SECONDS - start))" "$log" >&2
    report_without_progress "$log" | tail -n 300 >&2
    report_tally 0 1
    return 1
}

run_check() {
    local label=$1 log start=$SECONDS
    shift
    log=$(report_log "$label")
    if "$@" >"$log" 2>&1; then
        report_line "$label" 1 0 "$((SECONDS - start))"
        report_tally 1 0
        return 0
    fi
    report_line "$label" 0 1 "$((SECONDS - start))" "FAILED"
    sed 's/^/   | /' "$log" | tail -n 300 >&2
    report_tally 0 1
    return 1
}

# One test program's line and tally from the counts its summary gave: a run that failed without
# a failure counted (a crash, a time-out) counts as one failure more; a failed run shows its log.
#   report_counts LABEL PASSED FAILED STATUS LOG START
report_counts() {
    local label=$1 passed=$2 failed=$3 status=$4 log=$5 start=$6
    if ((status != 0 && failed == 0)); then
        failed=1
    fi
    if ((status == 0)); then
        report_line "$label" "$passed" "$failed" "$((SECONDS - start))"
    else
        report_line "$label" "$passed" "$failed" "$((SECONDS - start))" "exit status $status"
        sed 's/^/   | /' "$log" | tail -n 400 >&2
    fi
    report_tally "$passed" "$failed"
    return "$status"
}

# The counts of a GoogleTest run from its summary lines.
run_gtest() {
    local label=$1 log start=$SECONDS status passed failed
    shift
    log=$(report_log "$label")
    "$@" --gtest_brief=1 >"$log" 2>&1
    status=$?
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -n 1)
    failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$log" | tail -n 1)
    report_counts "$label" "${passed:-0}" "${failed:-0}" "$status" "$log" "$start"
}

run_ctest() {
    local label=$1 log start=$SECONDS status total failed summary
    shift
    log=$(report_log "$label")
    ctest --output-on-failure "$@" >"$log" 2>&1
    status=$?
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    total=$(sed -n 's/.* out of \([0-9]*\).*/\1/p' <<<"$summary")
    failed=$(sed -n 's/.*passed, \([0-9]*\) tests\? failed.*/\1/p' <<<"$summary")
    total=${total:-0} failed=${failed:-0}
    if ((status != 0 && failed == 0)); then
        failed=1
    fi
    report_line "$label" "$((total - failed))" "$failed" "$((SECONDS - start))"
    if ((status != 0)); then
        # The failing tests' output and ctest's list of them; not the passing ones' lines.
        grep -vE '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$log" |
            sed 's/^/   | /' | tail -n 400 >&2
    fi
    report_tally "$((total - failed))" "$failed"
    return "$status"
}

run_pytest() {
    local label=$1 log start=$SECONDS status summary passed failed errors
    shift
    log=$(report_log "$label")
    "$@" >"$log" 2>&1
    status=$?
    summary=$(grep -E '[0-9]+ (passed|failed|error)' "$log" | tail -n 1)
    passed=$(grep -oE '[0-9]+ passed' <<<"$summary" | grep -oE '[0-9]+')
    failed=$(grep -oE '[0-9]+ failed' <<<"$summary" | grep -oE '[0-9]+')
    errors=$(grep -oE '[0-9]+ errors?' <<<"$summary" | grep -oE '[0-9]+')
    passed=${passed:-0} failed=$((${failed:-0} + ${errors:-0}))
    if ((status != 0 && failed == 0)); then
        failed=1
    fi
    report_line "$label" "$passed" "$failed" "$((SECONDS - start))"
    ((status == 0)) || sed 's/^/   | /' "$log" | tail -n 400 >&2
    report_tally "$passed" "$failed"
    return "$status"
}
