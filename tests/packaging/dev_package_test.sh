#!/usr/bin/env bash
# The dev update offer that scripts/package made: the update package format (a gzip-compressed tar
# whose entries all lie under one top-level folder, the application folder), signed with the
# version in its trusted comment, listed for this platform only, and accepted by pellwick-release
# verify as the program would.
set -u
release_tool=$1 pubkey=$2 dir=$3 version=$4 running=$5
package=$(ls "$dir"/Pellwick-"$version"-linux-*.tar.gz 2>/dev/null | head -n 1)
fail=0
[ -n "$package" ] || { echo "FAIL: no package for $version in $dir"; exit 1; }
gzip -t "$package" || { echo "FAIL: not gzip"; fail=1; }
top=$(tar tzf "$package" | cut -d/ -f1 | sort -u)
[ "$top" = Pellwick ] || { echo "FAIL: top-level entries: $top"; fail=1; }
for f in pellwick install-desktop-files share/applications/ share/icons/hicolor/32x32/apps/; do
    tar tzf "$package" | grep -qx "Pellwick/$f" || { echo "FAIL: Pellwick/$f missing"; fail=1; }
done
grep -qx "trusted comment: version:$version" "$package.minisig" ||
    { echo "FAIL: the signature's trusted comment does not name $version"; fail=1; }
# Under this build's platform key alone, so no other platform's build takes it.
grep -q "\"linux-$(uname -m)-folder\": {" "$dir/latest.json" && ! grep -q '^  "url"' "$dir/latest.json" ||
    { echo "FAIL: not a manifest for linux-$(uname -m)-folder:"; cat "$dir/latest.json"; fail=1; }
"$release_tool" verify --pubkey "$pubkey" --manifest "$dir/latest.json" --package "$package" \
    --running "$running" || { echo "FAIL: pellwick-release verify refused it"; fail=1; }
exit $fail
