#!/usr/bin/env bash
# Signs copies of the Windows test setup program for this run
# (tools/signing/zelvo-signed-setups) and runs the signature table under Wine
# against them; the table trusts the run's test root in the prefix while it runs.
#   signature_table.sh SIGNATURE-TEST-EXE SETUP-EXE
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine.sh
source "$here/wine.sh"
test_exe=$1 setup_exe=$2
work=$(mktemp -d "${ZELVO_WINE_WORK:-${TMPDIR:-/tmp}}/signature-table-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/../../tools/signing/zelvo-signed-setups" "$work" "$setup_exe" || exit 1
ZELVO_SIGNED_SETUPS=$(winpath "$work") "$here/wine-run" "$test_exe"
