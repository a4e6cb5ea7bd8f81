#!/usr/bin/env bash
# The Group Policy templates that admins copy into PolicyDefinitions: every string
# and presentation the ADMX names is in the ADML (the editor refuses the pair
# otherwise), every element has its place in the presentation, and the key, the value
# names and the proxy modes are those the updater reads.
#   policy_templates.sh SOURCE-DIR
set -uo pipefail
top=$1
admx=$top/platform/windows/policy/Zelvo.admx
adml=$top/platform/windows/policy/en-US/Zelvo.adml
# The policy's reading moved from the record's file to a file of its own; either
# holds it, so the text of both is what the updater reads.
reader_text=$(cat "$top/install/InstalledProduct.cpp" "$top/updater/Policy.cpp" 2>/dev/null)
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

for kind in string presentation; do
  for id in $(grep -o "\$($kind\.[A-Za-z0-9_]*)" "$admx" | sed "s/^\$($kind\.//; s/)$//" | sort -u); do
    grep -q "<$kind id=\"$id\"" "$adml" || fail "$kind $id is named in Zelvo.admx but missing from Zelvo.adml"
  done
done
for id in $(grep -o '<string id="[A-Za-z0-9_]*"' "$adml" | sed 's/.*id="//; s/"$//'); do
  grep -q "\$(string\.$id)" "$admx" || fail "string $id of Zelvo.adml is named nowhere in Zelvo.admx"
done
# An element the presentation leaves out cannot be set in the editor.
for id in $(grep -oE '<(text|enum|decimal|boolean|list) id="[A-Za-z0-9_]*"' "$admx" | sed 's/.*id="//; s/"$//'); do
  grep -q "refId=\"$id\"" "$adml" || fail "element $id of Zelvo.admx has no place in Zelvo.adml's presentation"
done

keys=$(grep -o 'key="[^"]*"' "$admx" | sort -u)
[ "$keys" = 'key="SOFTWARE\Policies\Kestrine\Zelvo"' ] || fail "the policies' keys are $keys"
grep -q 'kPolicyKey\[\] = "SOFTWARE\\\\Policies\\\\Kestrine\\\\Zelvo"' <<<"$reader_text" ||
  fail "the updater reads another policy key"
for value in UpdatesEnabled TargetVersionPrefix ProxyMode ProxyPacUrl ProxyServer UpdatesSuppressedStartHour \
  UpdatesSuppressedStartMin UpdatesSuppressedDurationMin; do
  grep -q "valueName=\"$value\"" "$admx" || fail "Zelvo.admx sets no $value"
  grep -q "\"$value\"" <<<"$reader_text" || fail "the updater reads no $value"
done
# The proxy's mode list offers exactly the modes the updater knows, each as the
# updater spells it: a mode of another spelling would be ignored on every machine.
modes=$(sed -n '/<enum id="ProxyModeList"/,/<\/enum>/p' "$admx" | grep -o '<string>[^<]*</string>' |
  sed 's/<string>//; s/<\/string>//' | sort | tr '\n' ' ')
[ "$modes" = "auto_detect direct fixed_servers pac_script system " ] ||
  fail "the ProxyMode list offers: $modes"
for mode in $modes; do
  grep -q "mode == \"$mode\"" <<<"$reader_text" || fail "the updater knows no ProxyMode $mode"
done
# The window's numbers: the editor lets through only what the updater takes (a length
# of 0, which the editor never writes, is no window), and the updater's reason for a
# number out of range names the same top.
for bounds in "UpdatesSuppressedStartHour 0 23" "UpdatesSuppressedStartMin 0 59" "UpdatesSuppressedDurationMin 1 960"; do
  read -r value least most <<<"$bounds"
  element=$(grep -A1 "<decimal id=\"[A-Za-z0-9_]*\" valueName=\"$value\"" "$admx" | tr -d '\n')
  [[ "$element" == *"minValue=\"$least\" maxValue=\"$most\""* ]] ||
    fail "Zelvo.admx's $value is not a decimal from $least to $most"
  [[ "$element" == *'required="true"'* ]] || fail "Zelvo.admx's $value may be left empty"
  grep -q "\"not from 0 to $most\"" <<<"$reader_text" || fail "the updater takes no $value up to $most"
done
# Disabling "Allow Zelvo updates" must write the 0 that turns updates off.
sed -n '/name="UpdatesEnabled"/,/<\/policy>/p' "$admx" | tr -d '\n ' | grep -q '<disabledValue><decimalvalue="0"/></disabledValue>' ||
  fail "disabling UpdatesEnabled does not write 0"
[ $failures -eq 0 ] && echo "policy templates: all agree"
exit $((failures > 0))
