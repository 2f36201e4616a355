#!/usr/bin/env bash
# `cmake --install` lays out one self-contained folder, refuses a folder that holds anything else,
# and install-desktop-files makes it known to the desktop from wherever it lies.
set -u
build=$1
app_id=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() { # check <description> <command...>
    local what=$1
    shift
    if ! "$@"; then
        echo "FAIL: $what"
        fail=1
    fi
}

# A path that needs every kind of quoting a desktop entry's Exec knows (CMake itself takes no
# backslash in a prefix: the moved copy below has one).
folder="$work/Apps \"1\" \$HOME \`x\`/Pellwick"
if ! cmake --install "$build" --prefix "$folder" >"$work/install.log" 2>&1; then
    echo "FAIL: cmake --install:"; cat "$work/install.log"; exit 1
fi
for f in pellwick install-desktop-files; do
    check "$f is an executable of the folder" test -x "$folder/$f"
done
check "web process extension" test -f "$folder/web-extensions/libpellwick-frames.so"
check "update engine" test -f "$folder/lib/pellwick-update-engine.so"
# The marker an update looks for before it replaces a folder: the application id.
check "the program's own folder is marked" test "$(cat "$folder/.pellwick-folder")" = "$app_id"
check "desktop entry" test -f "$folder/share/applications/$app_id.desktop"
check "metainfo" test -f "$folder/share/metainfo/$app_id.metainfo.xml"
for size in 16 24 32 48 64 128 256 512; do
    png="$folder/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    check "icon $size" sh -c "file -b '$png' 2>/dev/null | grep -q '$size x $size' || \
        identify -format '%wx%h' '$png' | grep -qx '${size}x$size'"
done
check "scalable icon" test -f "$folder/share/icons/hicolor/scalable/apps/$app_id.svg"
# The swap helper's polkit actions name the helper where it was installed, each with its command.
# action_runs POLICY ACTION HELPER COMMAND
action_runs() {
    local text
    text=$(sed -n "/<action id=\"$app_id.$2\">/,/<\/action>/p" "$1")
    grep -qF "<annotate key=\"org.freedesktop.policykit.exec.path\">$3</annotate>" <<<"$text" &&
        grep -qF "<annotate key=\"org.freedesktop.policykit.exec.argv1\">$4</annotate>" <<<"$text"
}
if [ -e "$folder/pellwick-swap" ]; then
    policy="$folder/share/polkit-1/actions/$app_id.update-swap.policy"
    check "swap helper" test -x "$folder/pellwick-swap"
    check "polkit's install action names the installed helper" \
        action_runs "$policy" update-swap "$folder/pellwick-swap" install
    check "polkit's restore action names the kept folder's helper" action_runs "$policy" \
        update-restore "$(dirname "$folder")/Pellwick (previous version)/pellwick-swap" restore
    check "polkit's settle action names the installed helper" \
        action_runs "$policy" update-settle "$folder/pellwick-swap" settle
fi
check "installed entry validates" desktop-file-validate "$folder/share/applications/$app_id.desktop"
# Nothing outside the folder: no bin/, lib/ or share/ beside it.
check "only the folder was written" test "$(ls -A "$(dirname "$folder")")" = "Pellwick"

# A folder that holds something else is never made the program's (an update replaces it whole).
mkdir -p "$work/busy"
touch "$work/busy/other-program"
if cmake --install "$build" --prefix "$work/busy" >"$work/busy.log" 2>&1; then
    echo "FAIL: installed into a folder holding other files"; fail=1
elif ! grep -q "holds other files" "$work/busy.log"; then
    echo "FAIL: no clear message for a busy folder:"; cat "$work/busy.log"; fail=1
fi
check "the busy folder is untouched" test "$(ls -A "$work/busy")" = "other-program"
# Installing again over the program's own folder is fine.
check "reinstall" cmake --install "$build" --prefix "$folder" >/dev/null

# Per user: the entry is written for the folder's place, the rest linked.
moved="$work/moved \$ back\\slash/Pellwick"
mkdir -p "$(dirname "$moved")"
cp -a "$folder" "$moved"
data="$work/data"
export XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$work/config" HOME="$work/home"
check "install-desktop-files" "$moved/install-desktop-files"
entry="$data/applications/$app_id.desktop"
check "user entry validates" desktop-file-validate "$entry"
# (How GLib reads the command back is checked where the program is launched, tests/e2e.)
check "Exec names the moved folder" grep -q "^Exec=\"$work/moved " "$entry"
check "icon linked" test "$(readlink "$data/icons/hicolor/32x32/apps/$app_id.png")" = \
    "$moved/share/icons/hicolor/32x32/apps/$app_id.png"
check "metainfo linked" test -L "$data/metainfo/$app_id.metainfo.xml"
check "scheme handler" sh -c "gio mime x-scheme-handler/pellwick | grep -q '$app_id.desktop'"
check "remove" "$moved/install-desktop-files" --remove
check "entry removed" test ! -e "$entry"
check "icon removed" test ! -e "$data/icons/hicolor/32x32/apps/$app_id.png"
# It made every folder and the handler list, so nothing is left.
check "the folders it made removed" test ! -e "$data"
check "the handler list it made removed" test ! -e "$work/config"

# Exec quotes only what the Desktop Entry Specification requires, so launchers that split it at
# spaces (xdg-open outside the big desktops) find the program; a path it cannot name is refused.
#   folder | Exec of the entry (empty: refused, nothing written)
while IFS='|' read -r place expected; do
    place="$work/places/$place/Pellwick"
    expected=${expected//@/$work/places}
    rm -rf "$work/places" "$data"
    mkdir -p "$(dirname "$place")"
    log="$work/place.log"
    if [ -z "$expected" ]; then
        # cmake --install refuses it before installing anything, install-desktop-files too.
        if cmake --install "$build" --prefix "$place" >"$log" 2>&1 ||
            ! grep -q "cannot name" "$log"; then
            echo "FAIL: installed into $place:"; cat "$log"; fail=1
        fi
        check "nothing installed in $place" test ! -e "$place"
        cp -a "$folder" "$place"
        if "$place/install-desktop-files" >"$log" 2>&1 || ! grep -q "cannot name" "$log"; then
            echo "FAIL: install-desktop-files in $place:"; cat "$log"; fail=1
        fi
        check "no entry for $place" test ! -e "$data"
        continue
    fi
    check "install into $place" cmake --install "$build" --prefix "$place" >"$log"
    check "its entry names it so: $expected" \
        grep -qxF "Exec=$expected %u" "$place/share/applications/$app_id.desktop"
    check "install-desktop-files in $place" "$place/install-desktop-files"
    check "the user's entry names it so: $expected" grep -qxF "Exec=$expected %u" "$entry"
    check "user entry validates" desktop-file-validate "$entry"
done <<'CASES'
plain|@/plain/Pellwick/pellwick
50%|@/50%%/Pellwick/pellwick
a b|"@/a b/Pellwick/pellwick"
50% off|
CASES

# The handler list the user had keeps its other lines; only the folders made go.
rm -rf "$data" "$work/config"
mkdir -p "$work/config" "$data/icons"
printf '[Default Applications]\nx-scheme-handler/other=other.desktop\nx-scheme-handler/pellwick=%s.desktop\n\n[Added Associations]\nx-scheme-handler/pellwick=other.desktop;%s.desktop;\n' \
    "$app_id" "$app_id" >"$work/config/mimeapps.list"
check "install-desktop-files again" "$moved/install-desktop-files"
check "remove again" "$moved/install-desktop-files" --remove
check "the other handlers kept" test "$(cat "$work/config/mimeapps.list")" = "$(printf '[Default Applications]\nx-scheme-handler/other=other.desktop\n\n[Added Associations]\nx-scheme-handler/pellwick=other.desktop;')"
check "the folders that were there kept" test "$(ls -A "$data")" = icons
check "the folders it made removed" test -z "$(ls -A "$data/icons")"

# System-wide, in a mount namespace of its own whose system data folders are empty and private
# (root only, as CI runs): the entry and polkit's copy of the action name the folder's place.
if [ "$(id -u)" = 0 ] && [ -d /usr/share/polkit-1/actions ] && unshare -m true 2>/dev/null; then
    system_folder="$work/system & co/Pellwick"
    mkdir -p "$(dirname "$system_folder")"
    cp -a "$folder" "$system_folder"
    if ! unshare -m bash -c '
        set -e
        mount --make-rprivate /
        mount -t tmpfs tmpfs /usr/local/share
        mount -t tmpfs tmpfs /usr/share/polkit-1/actions
        "$1/install-desktop-files" --system
        desktop-file-validate "/usr/local/share/applications/$2.desktop"
        grep -qF "Exec=\"$1/pellwick\" %u" "/usr/local/share/applications/$2.desktop"
        grep -qF ">${1//&/&amp;}/pellwick-swap</annotate>" \
            "/usr/share/polkit-1/actions/$2.update-swap.policy"
        grep -qF ">${1//&/&amp;} (previous version)/pellwick-swap</annotate>" \
            "/usr/share/polkit-1/actions/$2.update-swap.policy"
        settle() { sed -n "/<action id=\"$2.update-settle\">/,/<\/action>/p" \
            "/usr/share/polkit-1/actions/$2.update-swap.policy"; }
        settle "$@" | grep -qF ">${1//&/&amp;}/pellwick-swap</annotate>"
        # Below a folder others may write to (the temporary folder), the helper could be anyone'"'"'s.
        settle "$@" | grep -qF "<allow_active>no</allow_active>"
        "$1/install-desktop-files" --system --remove
        test ! -e "/usr/local/share/applications/$2.desktop"
        test ! -e "/usr/share/polkit-1/actions/$2.update-swap.policy"
        # Where only root may change anything on the way to the helper, no password is needed.
        mount -t tmpfs -o mode=0755 tmpfs /mnt
        cp -a "$1" /mnt/Pellwick
        /mnt/Pellwick/install-desktop-files --system
        settle /mnt/Pellwick "$2" | grep -qF "<allow_active>yes</allow_active>"
    ' sh "$system_folder" "$app_id" >"$work/system.log" 2>&1; then
        echo "FAIL: install-desktop-files --system:"; cat "$work/system.log"; fail=1
    fi
fi
exit $fail
