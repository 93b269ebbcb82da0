#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it: the desktop window where there is
# a display; elsewhere it says so and converts a generated sample with the command-line
# driver instead.
#
#   bash scripts/run.sh                           the window (without a display: the sample)
#   bash scripts/run.sh [--resume] REQUEST.json   one conversion job through the driver
#
# A relative REQUEST.json, and relative paths inside it, are taken from the folder the
# script was called from. Set-up and build output go to standard error, so standard output
# carries only what the program prints (the driver: the report's path).
set -euo pipefail
caller_dir=$(pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
build() {
  (cd "$repo" && bash scripts/setup.sh && cmake --preset release >/dev/null &&
    cmake --build --preset release -j "$(nproc)" --target "$@") >&2
}
driver=$repo/build/release/libs/mirok-converter-core/mirok-convert
command_tool=$repo/build/release/apps/mirok-converter-desktop/mirok-command
window=$repo/build/release/apps/mirok-converter-desktop/shell/mirok-converter-desktop
if [ "$#" -gt 0 ]; then
  build mirok-convert
  cd "$caller_dir"
  exec "$driver" "$@"
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && build mirok-converter-desktop mirok-command &&
  [ -x "$window" ]; then
  exec "$window"
fi
build mirok-convert mirok-command
echo "No display here (neither DISPLAY nor WAYLAND_DISPLAY is set): the window cannot open." >&2
echo "The command-line tools work without one:" >&2
echo "  $driver [--resume] REQUEST.json   runs one conversion job" >&2
echo "  $command_tool [--data-dir DIR] NAME [ARGS-JSON]   runs one of the window's commands" >&2

sample=$repo/build/sample
rm -rf "$sample" && mkdir -p "$sample"
python3 - "$sample" <<'PY'
import datetime, json, os, random, sys
root = sys.argv[1]
random.seed(1)
t = datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc)
bid = 110000
with open(os.path.join(root, "EURUSD.csv"), "w", newline="\n") as f:
    f.write("Time,Bid,Ask,Volume\n")
    for _ in range(200000):
        t += datetime.timedelta(milliseconds=random.randint(1, 1500))
        bid = max(50000, bid + random.randint(-3, 3))
        ask = bid + random.randint(0, 19)
        f.write("%s.%03d,%d.%05d,%d.%05d,%d\n" % (t.strftime("%Y.%m.%d %H:%M:%S"), t.microsecond // 1000,
                bid // 100000, bid % 100000, ask // 100000, ask % 100000, random.randint(1, 5)))
profile = {"profileVersion": 1, "id": "sample", "encoding": "UTF-8", "bom": False, "delimiter": ",",
           "header": ["Time", "Bid", "Ask", "Volume"],
           "mapping": {"timestamp": "Time", "bid": "Bid", "ask": "Ask", "volume": "Volume"},
           "timestampFormat": "yyyy.MM.dd HH:mm:ss.SSS", "sourceTimezone": "UTC",
           "daylightSavingTime": False, "ordering": "ascending", "decimalSeparator": "."}
json.dump(profile, open(os.path.join(root, "sample-profile.json"), "w"), indent=2)
request = {"id": "sample", "input": os.path.abspath(os.path.join(root, "EURUSD.csv")),
           "profile": os.path.abspath(os.path.join(root, "sample-profile.json")),
           "outputDir": os.path.abspath(os.path.join(root, "out")), "symbol": "EURUSD",
           "currency": "USD", "digits": 5, "fxtTimeframes": ["M1", "H1"],
           "hstTimeframes": ["M1", "H1", "D1"],
           "settings": {"mt5TickCsv": True, "mt5BarCsv": True, "categorizedOutput": True}}
json.dump(request, open(os.path.join(root, "request.json"), "w"), indent=2)
PY
echo "Converting a generated sample: $sample/request.json" >&2
exec "$driver" "$sample/request.json"
