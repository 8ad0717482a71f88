#!/usr/bin/env bash
# Model-checks barrier.pml, withdraw.pml, nested.pml, park.pml, openwork.pml
# and deque.pml with spin.
#
#   run-spin.sh [--model-dir DIR] CONFIG...
#
# CONFIG is one of:
#   N           barrier.pml, the correct protocol with N participants (2, 3,
#               ...): an exhaustive safety run (assertions and invalid end
#               states, i.e. lost wake-ups), then one run per LTL property.
#               Fails when pan reports any error.
#   broken      barrier.pml, every deliberately broken variant, with 2 and 3
#               participants. Fails when pan does NOT report an error for one
#               of them, which would mean the checks above could not catch
#               that fault.
#   withdraw-P  withdraw.pml, withdrawing starts with P pool threads (1 or
#               2): an exhaustive safety run.
#   withdraw-broken
#               withdraw.pml, every deliberately broken variant, with 1 and 2
#               pool threads; fails as "broken" does.
#   nested-H    nested.pml, helping nested loops with H helpers (1 or 2): an
#               exhaustive safety run.
#   nested-broken
#               nested.pml, every deliberately broken variant, with 1 and 2
#               helpers; fails as "broken" does.
#   park-resume park.pml, parking racing a resume: an exhaustive safety run.
#   park-cancel park.pml, parking racing a resume and a cancellation.
#   openwork-V  openwork.pml, the board of open work with V visiting threads (1
#               or 2): an exhaustive safety run.
#   openwork-broken
#               openwork.pml, every deliberately broken variant, with 1 and 2
#               visitors; each must be rejected.
#   park-broken park.pml, every deliberately broken variant, with and
#               without the cancellation; fails as "broken" does.
#   deque-T     deque.pml, the work-stealing deque with T thieves (1 or 2):
#               an exhaustive safety run.
#   deque-broken
#               deque.pml, every deliberately broken variant, with 1 and 2
#               thieves; each must be rejected.
#
# Prints one line per checked configuration; exits 1 on the first failure.
# SPIN and CC may name other binaries than spin and gcc; PAN_CFLAGS replaces
# the optimisation flags for pan. The state spaces here are small enough that
# compiling pan with -O2 costs several times more than the search it speeds
# up, so the default is -O0.
set -euo pipefail

model_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ ${1:-} == --model-dir ]]; then
    model_dir=$2
    shift 2
fi
if [[ $# -eq 0 ]]; then
    echo "usage: $0 [--model-dir DIR] CONFIG..." >&2
    exit 2
fi

spin=${SPIN:-spin}
cc=${CC:-gcc}
pan_cflags=${PAN_CFLAGS:--O0}
ltl_properties=(waiterFinishes wakesOnlyAtZero)
broken_variants=(BROKEN_WAKE_BEFORE_SWAP BROKEN_WAITER_NO_SIGN BROKEN_THROTTLE_LAST)
withdraw_broken_variants=(BROKEN_WITHDRAW_LOAD_STORE BROKEN_TAKE_LOAD_STORE
                          BROKEN_WITHDRAW_NO_UNREGISTER BROKEN_WITHDRAW_KEEPS_CLAIM
                          BROKEN_EXPIRY_NO_CLAIM)
nested_broken_variants=(BROKEN_NO_VISITOR_WAIT BROKEN_EXIT_BEFORE_WITHDRAW
                        BROKEN_LEAVE_BEFORE_JOIN BROKEN_LOAD_BEFORE_ANNOUNCE
                        BROKEN_VISITORS_BEFORE_EMPTY BROKEN_GIVE_UP_STAYS)
park_broken_variants=(BROKEN_NO_RECHECK BROKEN_LOAD_STORE BROKEN_WAKEUP_AFTER_LOOK)
openwork_broken_variants=(BROKEN_NO_JOINING_WAIT BROKEN_LOAD_BEFORE_ANNOUNCE
                          BROKEN_CLEAR_AFTER_LEAVE BROKEN_EXIT_BEFORE_CLOSE)
deque_broken_variants=(BROKEN_POP_STORE_BUFFERED BROKEN_STEAL_LOADS_SWAPPED
                       BROKEN_POP_NO_SWAP BROKEN_STEAL_NO_SWAP)

work=$(mktemp -d "${TMPDIR:-/tmp}/model-spin.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$model_dir"/*.pml "$model_dir"/*.pmh "$work/"
cd "$work"

# The model that build, search and show_trail work on.
model=

# build NAME CFLAGS DEFINES...: generates the verifier of $model for the
# given defines and compiles it into ./pan.
build() {
    local name=$1 cflags=$2
    shift 2
    rm -f pan pan.c pan.[bhmpt] "$model.trail"
    "$spin" "$@" -a "$model" >"$name.spin" 2>&1 || {
        cat "$name.spin" >&2
        echo "$name: spin -a failed" >&2
        exit 1
    }
    # shellcheck disable=SC2086 # the flags are word lists
    "$cc" $pan_cflags $cflags -o pan pan.c 2>"$name.cc" || {
        cat "$name.cc" >&2
        echo "$name: compiling pan failed" >&2
        exit 1
    }
}

# search NAME PAN_ARGS: runs ./pan exhaustively. Leaves its output in
# $work/NAME.out and the number of errors it reported in $errors.
errors=
search() {
    local name=$1 pan_args=$2
    rm -f "$model.trail"
    # pan's exit status does not tell whether it found an error; its summary
    # does. A search cut short by the depth limit proves nothing.
    # shellcheck disable=SC2086
    ./pan -m100000 $pan_args >"$name.out" 2>&1 || true
    if grep -q "depth too small\|out of memory" "$name.out"; then
        cat "$name.out" >&2
        echo "$name: the search was not exhaustive" >&2
        exit 1
    fi
    errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' "$name.out" | tail -n 1)
    if [[ -z $errors ]]; then
        cat "$name.out" >&2
        echo "$name: no \"errors:\" line in pan's output" >&2
        exit 1
    fi
}

# Prints the counterexample pan found, for a run that should have had none.
show_trail() {
    local name=$1
    shift
    grep "^pan:" "$name.out" >&2 || true
    if [[ -f $model.trail ]]; then
        echo "--- counterexample (spin -t -p, last steps) ---" >&2
        "$spin" "$@" -t -p "$model" 2>&1 | tail -n 60 >&2 || true
    fi
}

states() { sed -n 's/^ *\([0-9][0-9]*\) states, stored.*/\1/p' "$1.out" | head -n 1; }

# safety_run NAME RUN DEFINES...: the exhaustive safety run of $model, which
# must find nothing. Without a never claim, so that invalid end states (a
# waiter that never wakes) are reported; a claim would disable that check.
safety_run() {
    local name=$1 run=$2
    shift 2
    build "$run" "-DSAFETY -DNOCLAIM" "$@"
    search "$run" ""
    if [[ $errors != 0 ]]; then
        show_trail "$run" "$@"
        echo "$name: FAILED, $errors error(s) in the safety run (assertions, invalid end states)"
        exit 1
    fi
}

check_correct() {
    local n=$1
    local name="barrier_model_$n" defs=(-DPARTICIPANTS="$n") checked
    model=barrier.pml
    safety_run "$name" "$name.safety" "${defs[@]}"
    checked="safety: $(states "$name.safety") states"
    build "$name.ltl" "" "${defs[@]}"
    for property in "${ltl_properties[@]}"; do
        search "$name.$property" "-a -N $property"
        if [[ $errors != 0 ]]; then
            show_trail "$name.$property" "${defs[@]}" -N "$property"
            echo "$name: FAILED, LTL property $property violated"
            exit 1
        fi
        checked+=", $property"
    done
    echo "$name: ok ($checked)"
}

# expect_rejected NAME DEFINES...: a safety run that must report an error.
expect_rejected() {
    local name=$1
    shift
    build "$name" "-DSAFETY -DNOCLAIM" "$@"
    search "$name" ""
    if [[ $errors == 0 ]]; then
        echo "$name: FAILED, spin accepted a model that is broken on purpose (${1#-D})"
        exit 1
    fi
    echo "$name: rejected as expected ($(grep -m1 '^pan:1:' "$name.out" | sed 's/^pan:1: //'))"
}

# reject_each MODEL PREFIX SIZE_DEFINE "SIZES" VARIANT...: every broken
# variant of MODEL, at every size, must be rejected.
reject_each() {
    local prefix=$2 size_define=$3 sizes=$4 variant n name
    model=$1
    shift 4
    for variant in "$@"; do
        for n in $sizes; do
            name="${prefix}_${variant#BROKEN_}_$n"
            expect_rejected "${name,,}" -D"$variant" -D"$size_define=$n"
        done
    done
}

check_broken() {
    reject_each barrier.pml barrier_model_broken PARTICIPANTS "2 3" "${broken_variants[@]}"
}

# withdraw.pml, nested.pml and park.pml have no LTL properties: an owner whose wait()
# never returns (or, in nested.pml, that waits for ever on the visitors) is
# an invalid end state of the safety run, since every loop there is bounded.
#   check_safety_only MODEL NAME DEFINE
check_safety_only() {
    local name=$2
    model=$1
    safety_run "$name" "$name" "$3"
    echo "$name: ok (safety: $(states "$name") states)"
}

check_withdraw_broken() {
    reject_each withdraw.pml withdraw_model_broken POOL "1 2" "${withdraw_broken_variants[@]}"
}

check_nested_broken() {
    reject_each nested.pml nested_model_broken HELPERS "1 2" "${nested_broken_variants[@]}"
}

check_openwork_broken() {
    reject_each openwork.pml openwork_model_broken VISITORS "1 2" "${openwork_broken_variants[@]}"
}

check_deque_broken() {
    reject_each deque.pml deque_model_broken THIEVES "1 2" "${deque_broken_variants[@]}"
}

check_park_broken() {
    reject_each park.pml park_model_broken CANCEL "0 1" "${park_broken_variants[@]}"
}

for config in "$@"; do
    case $config in
        broken) check_broken ;;
        [2-9]) check_correct "$config" ;;
        withdraw-[12]) check_safety_only withdraw.pml "withdraw_model_${config#withdraw-}" -DPOOL="${config#withdraw-}" ;;
        withdraw-broken) check_withdraw_broken ;;
        nested-[12]) check_safety_only nested.pml "nested_model_${config#nested-}" -DHELPERS="${config#nested-}" ;;
        nested-broken) check_nested_broken ;;
        park-resume) check_safety_only park.pml park_model_resume -DCANCEL=0 ;;
        park-cancel) check_safety_only park.pml park_model_cancel -DCANCEL=1 ;;
        park-broken) check_park_broken ;;
        openwork-[12]) check_safety_only openwork.pml "openwork_model_${config#openwork-}" -DVISITORS="${config#openwork-}" ;;
        openwork-broken) check_openwork_broken ;;
        deque-[12]) check_safety_only deque.pml "deque_model_${config#deque-}" -DTHIEVES="${config#deque-}" ;;
        deque-broken) check_deque_broken ;;
        *)
            echo "unknown configuration: $config" >&2
            exit 2
            ;;
    esac
done
