#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop finds there: the program,
# its menu entry (valid, naming the installed program and icon) and the icon at every size, and
# nothing else (the icon-drawing helper stays in the build).
#
#   check_install.sh CMAKE BUILD_DIR
set -euo pipefail

cmake=$1 build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

sizes=(16 24 32 48 64 128 256)
expected=(bin/vire share/applications/vire.desktop)
for n in "${sizes[@]}"; do expected+=("share/icons/hicolor/${n}x${n}/apps/vire.png"); done
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$prefix" && find . -type f -printf '%P\n' | sort) ||
    fail "the installed files (>) differ from the expected ones (<)"
[[ -x $prefix/bin/vire ]] || fail "bin/vire is not executable"

entry=$prefix/share/applications/vire.desktop
report=$(desktop-file-validate "$entry") || fail "desktop-file-validate rejects the entry: $report"
# Hints (such as a second main category) are advice; warnings are not accepted.
if grep -q 'warning:' <<<"$report"; then fail "$report"; fi

key() { sed -n "s/^$1=//p" "$entry"; }
exec=$(key Exec)
[[ -x $prefix/bin/${exec%% *} ]] || fail "Exec=$exec does not start the installed program"
for n in "${sizes[@]}"; do
    png=$prefix/share/icons/hicolor/${n}x${n}/apps/$(key Icon).png
    [[ -f $png && $(file -b "$png") == "PNG image data, $n x $n,"* ]] ||
        fail "Icon=$(key Icon) has no ${n}x$n PNG: $(file -b "$png")"
done
echo "installed and checked: ${#expected[@]} files"
