#!/usr/bin/env bash
# Sets up the machine, builds the program and starts its main job: one conversion job,
# run by the command-line driver until the desktop program arrives.
#
#   bash scripts/run.sh [--resume] REQUEST.json
#
# Without a request it converts a small generated sample into build/sample/out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
driver=build/release/libs/mirok-converter-core/mirok-convert
if [ "$#" -gt 0 ]; then
  exec "$driver" "$@"
fi

sample=build/sample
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
