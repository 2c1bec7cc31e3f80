#!/usr/bin/env bash
# The .NET binding against the C library alone, in one run: one varnel-sim with 200 tags on
# loopback, then REPEAT times in turn ROUNDS inventory rounds through the C library alone
# (inventory_c.c), through the first layer (Native, a delegate of its own), through
# Reader.Inventory() and through the TagReported event; the median tags per second of each, the
# binding's against the C library's, and the bytes allocated per tag.
#   bash bindings/dotnet/bench/run.sh [BUILD_DIR] [ROUNDS] [REPEAT]     (build, 500, 5)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=${1:-build}
[[ $build = /* ]] || build=$root/$build
rounds=${2:-500}
repeat=${3:-5}
out=$build/dotnet/bench
mkdir -p "$out"
[[ -f $build/dotnet/Varnel.dll ]] || { echo "build the assembly first: bash bindings/dotnet/tools/dotnet-tests.sh" >&2; exit 1; }
cc -O2 -I"$root/include" -I"$build/include" "$root/bindings/dotnet/bench/inventory_c.c" -L"$build" -l:libvarnel.so.1 \
   -Wl,-rpath,"$build" -o "$out/inventory_c"
mcs -langversion:7.2 -unsafe -optimize+ -nologo -r:"$build/dotnet/Varnel.dll" -out:"$out/InventoryBench.exe" \
    "$root/bindings/dotnet/bench/InventoryBench.cs"
cp "$build/dotnet/Varnel.dll" "$build/dotnet/Varnel.dll.config" "$out/"
export LD_LIBRARY_PATH=$build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

log=$out/sim.log
"$build/tools/sim/varnel-sim" --tcp 127.0.0.1:0 --tags 200 >"$log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*tcp 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -n 1)
  [[ -n $port ]] && break
  sleep 0.05
done

declare -A rates bytes
for ((i = 0; i < repeat; i++)); do
  for mode in c native inventory event; do
    if [[ $mode == c ]]; then
      line=$("$out/inventory_c" "$port" "$rounds")
    else
      line=$(mono "$out/InventoryBench.exe" "$port" "$rounds" "$mode")
    fi
    read -r _ tags _ seconds _ allocated <<<"$line"
    rates[$mode]+="$(awk -v t="$tags" -v s="$seconds" 'BEGIN { printf "%.0f", t / s }') "
    [[ -n ${allocated:-} && $allocated -ge 0 ]] && bytes[$mode]+="$(awk -v b="$allocated" -v t="$tags" 'BEGIN { printf "%.1f", b / t }') "
  done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
c=$(median <<<"${rates[c]}")
echo "varnel-sim 200 tags, $rounds rounds a run, median of $repeat runs each, one host"
printf '%-32s %10s %8s %14s\n' "path" "tags/s" "vs C" "bytes/tag"
for mode in c native inventory event; do
  rate=$(median <<<"${rates[$mode]}")
  per=$([[ -n ${bytes[$mode]:-} ]] && median <<<"${bytes[$mode]}" || echo "-")
  case $mode in
    c) name="C library alone" ;; native) name="Varnel.Native (first layer)" ;;
    inventory) name="Reader.Inventory()" ;; event) name="Reader.TagReported event" ;;
  esac
  printf '%-32s %10s %7.1f%% %14s\n' "$name" "$rate" "$(awk -v r="$rate" -v c="$c" 'BEGIN { print 100 * r / c }')" "$per"
done
