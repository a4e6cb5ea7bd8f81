#!/usr/bin/env bash
# The exe and the MSI that the build signed carry Authenticode signatures, SHA-256,
# that osslsigncode accepts against the build's certificate; and a copy of each
# changed after signing (a byte of the exe, a value in the MSI's tables) is refused.
# Needs no Wine. Reported as skipped when the build was given no certificate.
#   signatures.sh EXE MSI CERTIFICATE
set -uo pipefail
exe=$1 msi=$2 cert=$3
if [ -z "$cert" ]; then
  echo "SKIPPED: the build was given no certificate (ZELVO_SIGNING_CERT), so nothing is signed"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zelvo-signatures-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# Changes a byte in the middle of the exe: inside its sections, all of which the
# signature's digest covers.
change_exe() { local size; size=$(stat -c %s "$1"); printf '\x5a' | dd of="$1" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null; }
# Renames the product in the MSI's Property table, as someone repackaging it would.
change_msi() { msibuild "$1" -q "UPDATE \`Property\` SET \`Value\` = 'Other Updater' WHERE \`Property\` = 'ProductName'"; }

check() {  # NAME FILE WANT(accepted|refused)
  local name=$1 file=$2 want=$3 got code
  osslsigncode verify -CAfile "$cert" -in "$file" >"$work/verify.out" 2>&1
  code=$?
  if [ $code -eq 0 ] && grep -qx 'Signature verification: ok' "$work/verify.out" &&
     grep -Eq '^Message digest algorithm +: SHA256' "$work/verify.out"; then
    got=accepted
  else
    got=refused
  fi
  printf '%-28s %-8s (osslsigncode verify exit %s)\n' "$name" "$got" "$code"
  if [ "$got" != "$want" ]; then
    echo "FAILED: $name: $got, want $want"
    sed 's/^/   /' "$work/verify.out"
    failures=$((failures + 1))
  fi
}

#     name                      file  change      want
rows='exe-as-built              exe   -           accepted
msi-as-built                    msi   -           accepted
exe-changed-after-signing       exe   change_exe  refused
msi-changed-after-signing       msi   change_msi  refused'
while read -r name which change want; do
  if [ "$which" = exe ]; then source_file=$exe; else source_file=$msi; fi
  copy=$work/$name.$which
  cp "$source_file" "$copy"
  if [ "$change" != - ]; then
    "$change" "$copy"
    cmp -s "$source_file" "$copy" && { echo "FAILED: $name: the copy did not change"; failures=$((failures + 1)); }
  fi
  check "$name" "$copy" "$want"
done <<<"$rows"
[ $failures -eq 0 ] && echo "signatures: all rows passed" || exit 1
