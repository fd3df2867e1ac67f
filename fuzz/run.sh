#!/bin/sh
# Runs every fuzz target for a bounded time over a fresh seed corpus.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# Corpora grow under BUILD_DIR/fuzz-corpus/<target>/; crash inputs land in BUILD_DIR/fuzz-artifacts/.
# Exits non-zero when a target finds a crash.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1 secs=$2
shift 2
[ $# -gt 0 ] || set -- fuzz_parse fuzz_pages fuzz_resolve fuzz_values
corpus=$build/fuzz-corpus art=$build/fuzz-artifacts
mkdir -p "$corpus" "$art"
python3 "$here/make_corpus.py" "$corpus/seeds"
status=0
for t in "$@"; do
    seeds=$corpus/seeds/${t#fuzz_}
    mkdir -p "$corpus/$t" "$seeds"
    dict=""
    [ -f "$here/$t.dict" ] && dict="-dict=$here/$t.dict"
    echo "== $t for ${secs}s"
    # -rss_limit_mb: the parser's own limits keep it far below this.
    if ! "$build/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 -max_len=1048576 \
        -print_final_stats=1 -artifact_prefix="$art/$t-" $dict "$corpus/$t" "$seeds" 2>"$build/fuzz-$t.log"; then
        status=1
        echo "$t FAILED; see $build/fuzz-$t.log and $art/"
        tail -n 40 "$build/fuzz-$t.log"
    fi
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+.*DONE)" "$build/fuzz-$t.log" || true
done
exit $status
