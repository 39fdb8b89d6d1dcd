#!/usr/bin/env bash
# Checks the exchange views on a long chain (100,050 blocks unless told
# otherwise): the tip block's transfer must be found as accepted, with one
# confirmation, by "/api/exchange/tx/", "/api/exchange/confirmations/" and
# "/api/records/hash/", and be the newest of the 500 deposits that
# "/api/exchange/deposits/" lists for its recipient. Prints "ok" or the
# failed checks (exit 1).
#
# Usage: bench/check_views_large.sh [build-dir] [blocks]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
blocks="${2:-100050}"
source bench/wrk_lib.sh

out=$(mktemp -d)
trap wrk_cleanup EXIT
cmake --build "$build" -j2 --target api_server >/dev/null
start_api_server "$blocks"
base="http://127.0.0.1:$api_port"
curl -fsS "$base/api/blocks/latest" >"$out/tip"
hash=$(python3 -c '
import re, sys
text = open(sys.argv[1]).read()
records = re.findall(r"\{\"record\":\{[^}]*\}\}", text)
transfer = [r for r in records if "\"typ\":\"2\"" in r][0]
print(re.search(r"\"hash\":\"([0-9a-f]+)\"", transfer).group(1))' "$out/tip")
recipient=$(python3 -c '
import re, sys
text = open(sys.argv[1]).read()
records = re.findall(r"\{\"record\":\{[^}]*\}\}", text)
transfer = [r for r in records if "\"typ\":\"2\"" in r][0]
print(re.search(r"\"rcvkey\":\"([0-9A-F]+)\"", transfer).group(1))' "$out/tip")
curl -sS "$base/api/exchange/tx/$hash" >"$out/tx"
curl -sS "$base/api/exchange/confirmations/$hash" >"$out/confirmations"
curl -sS "$base/api/records/hash/$hash" >"$out/record"
curl -sS "$base/api/exchange/deposits/$recipient" >"$out/deposits"
python3 - "$out" "$hash" "$blocks" <<'PY'
import re, sys
out, h, blocks = sys.argv[1], sys.argv[2], int(sys.argv[3])
read = lambda name: open(out + '/' + name).read()
tip = read('tip')
number = re.search(r'"number":"(\d+)"', tip).group(1)
problems = []
tx = read('tx')
for want in ['"status":"ok"', '"hash":"%s","status":"accepted","confirmations":"1","block":"%s"' % (h, number)]:
    if want not in tx:
        problems.append('tx lacks ' + want)
conf = read('confirmations')
want = '{"status":"ok","hash":"%s","transaction_status":"accepted","block":"%s","confirmations":"1"}' % (h, number)
if conf != want:
    problems.append('confirmations: ' + conf)
if '"hash":"%s"' % h not in read('record'):
    problems.append('records/hash: ' + read('record')[:200])
deposits = read('deposits')
hashes = re.findall(r'\{"hash":"([0-9a-f]+)"', deposits)
if len(hashes) != min(500, blocks) or not hashes or hashes[-1] != h or '"limit":"500"' not in deposits:
    problems.append('deposits: %d listed, last %s' % (len(hashes), hashes[-1] if hashes else '-'))
print('\n'.join(problems) if problems else 'ok: tip %s of %d blocks found by tx, confirmations, records/hash, deposits' % (number, blocks))
sys.exit(1 if problems else 0)
PY
