#!/bin/bash
# The house's floors (docs/internals.md): every quoted include names its
# folder from the tree's root ("sim/board.h"), and a folder includes only
# from its own files and from the floors below it; folders on one floor
# stand beside each other, not on each other. The examples are clients,
# with the installed header's own name, and are not held to it.
#   floors.sh SOURCE_DIR
. "$(dirname "$0")/../support/lib.sh"
src=$1
cd "$src" || die "cd $src"

# floor FOLDER: its floor, from the bottom; nothing for no folder of ours.
floor() {
    case $1 in
    toolkit) echo 0 ;;
    library) echo 1 ;;
    sim) echo 2 ;;
    emulator) echo 3 ;;
    tester | tools | python | demo | velmod) echo 4 ;;
    bench | tests) echo 5 ;;
    esac
}

checked=0
while IFS= read -r file; do
    own=${file%%/*}
    own_floor=$(floor "$own")
    checked=$((checked + 1))
    while IFS=: read -r line include; do
        name=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$include")
        folder=${name%%/*}
        if [ "$folder" = "$name" ]; then
            fail "$file:$line includes \"$name\" without its folder"
            continue
        fi
        other_floor=$(floor "$folder")
        if [ -z "$other_floor" ] || [ ! -e "$name" ]; then
            fail "$file:$line includes \"$name\", which is no file of the tree"
        elif [ "$other_floor" -gt "$own_floor" ] || { [ "$other_floor" -eq "$own_floor" ] && [ "$folder" != "$own" ] && [ "$own_floor" -lt 5 ]; }; then
            fail "$file:$line: $own (floor $own_floor) includes $name from $folder (floor $other_floor)"
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file")
done < <(find toolkit library sim emulator tester tools python demo velmod bench tests \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -type f | sort)
[ "$checked" -gt 100 ] || fail "only $checked sources found"
echo "$checked sources: every include names its folder, and none reaches up"
finish
