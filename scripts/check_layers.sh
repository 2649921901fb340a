#!/usr/bin/env bash
# Fails when a folder includes a header of a folder it may not use. The layers, bottom up:
#   common                                 shared helpers
#   certificador facturador sheet pdf sim  components: only common and themselves
#   actions                                every button, over the components
#   cli app                                the two front ends, over actions and components
# and only facturador/journal/ includes the headers of the emission record's back ends.
set -eu
cd "$1"
declare -A allowed=(
    [common]="common"
    [certificador]="common certificador"
    [facturador]="common facturador"
    [sheet]="common sheet"
    [pdf]="common pdf"
    [sim]="common sim"
    [actions]="common certificador facturador sheet pdf actions"
    [cli]="common certificador facturador sheet pdf actions cli"
    [app]="common certificador facturador sheet pdf actions app"
)
status=0
for folder in "${!allowed[@]}"; do
    while IFS= read -r hit; do
        used=$(sed -E 's/.*#\s*include\s*"([a-z_]+)\/.*/\1/' <<<"$hit")
        if ! grep -qw -- "$used" <<<"${allowed[$folder]}"; then
            echo "$folder may not include $used/: $hit"
            status=1
        fi
    done < <(grep -rnE '^\s*#\s*include\s*"[a-z_]+/' --include='*.h' --include='*.cpp' "$folder" || true)
done
# The emission record's back end is chosen in one place, facturador::open_journal: outside
# facturador/journal/ (tests and benches apart) no file includes a back end's header.
while IFS= read -r hit; do
    echo "only facturador/journal/ may include a journal back end: $hit"
    status=1
done < <(grep -rnE '^\s*#\s*include\s*"facturador/journal/(sqlite|pg)_journal\.h"' \
    --include='*.h' --include='*.cpp' "${!allowed[@]}" | grep -v '^facturador/journal/' || true)
[ $status -eq 0 ] && echo "every folder includes only the layers below it"
exit $status
