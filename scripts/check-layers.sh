#!/usr/bin/env bash
# Every quoted include in src/ and services/ must point to the file's own layer or one below it
# (earlier in LAYERS). Prints each offending line and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
LAYERS=(common rfb viewer/core ui viewer/gui ftp chat directory app)

rank() {  # rank of a path relative to src/, or -1 when it is not in a layer
    local p=$1 i best=-1 len=0
    for i in "${!LAYERS[@]}"; do
        local l=${LAYERS[$i]}
        if [[ $p == "$l"/* && ${#l} -gt $len ]]; then best=$i; len=${#l}; fi
    done
    echo "$best"
}

bad=0
while IFS= read -r file; do
    rel=${file#src/}
    if [[ $file == services/* ]]; then own=services; else own=$(rank "$rel"); fi
    while IFS= read -r inc; do
        target=$(rank "$inc")
        [[ $target == -1 ]] && continue  # generated headers (ui_*.h), local includes
        if [[ $own == services ]]; then
            # Headless programs: the bottom layers only, never widgets.
            if [[ ${LAYERS[$target]} != common && ${LAYERS[$target]} != rfb && $inc != directory/proto/* ]]; then
                echo "$file: includes $inc"; bad=1
            fi
        elif (( target > own )); then
            echo "$file: includes $inc (layer ${LAYERS[$target]} above ${LAYERS[$own]})"; bad=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src services -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)
if (( bad )); then exit 1; fi
echo "layers: every include points downward"
