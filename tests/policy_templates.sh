#!/usr/bin/env bash
# The Group Policy templates that admins copy into PolicyDefinitions: every string
# and presentation the ADMX names is in the ADML (the editor refuses the pair
# otherwise), and the key and value names are those the updater reads.
#   policy_templates.sh SOURCE-DIR
set -uo pipefail
top=$1
admx=$top/platform/windows/policy/Zelvo.admx
adml=$top/platform/windows/policy/en-US/Zelvo.adml
reader=$top/install/InstalledProduct.cpp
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

keys=$(grep -o 'key="[^"]*"' "$admx" | sort -u)
[ "$keys" = 'key="SOFTWARE\Policies\Kestrine\Zelvo"' ] || fail "the policies' keys are $keys"
grep -q 'kPolicyKey\[\] = "SOFTWARE\\\\Policies\\\\Kestrine\\\\Zelvo"' "$reader" || fail "the updater reads another policy key"
for value in UpdatesEnabled TargetVersionPrefix; do
  grep -q "valueName=\"$value\"" "$admx" || fail "Zelvo.admx sets no $value"
  grep -q "\"$value\"" "$reader" || fail "the updater reads no $value"
done
# Disabling "Allow Zelvo updates" must write the 0 that turns updates off.
sed -n '/name="UpdatesEnabled"/,/<\/policy>/p' "$admx" | tr -d '\n ' | grep -q '<disabledValue><decimalvalue="0"/></disabledValue>' ||
  fail "disabling UpdatesEnabled does not write 0"
[ $failures -eq 0 ] && echo "policy templates: all agree"
exit $((failures > 0))
