#!/usr/bin/env bash
# The man page and the bash completion name exactly the options the tool's help shows, so
# that neither can drift from the tool.
set -euo pipefail
tool=$1
source_dir=$2
work=$(mktemp)
trap 'rm -f "$work"*' EXIT
options_of() { grep -oE -- '--[a-z][a-z-]*' | sort -u; }
status=0
for command in encode demo; do
  "$tool" "$command" --help | options_of >"$work.$command"
done
shown=$(cat "$work".* | sort -u)
manual=$(sed 's/\\-/-/g' "$source_dir/docs/kestrove.1" | grep -E '^\.(TP|B|BI|BR)|^\.[A-Z]+ .*--' | options_of)
completion=$(options_of <"$source_dir/tools/kestrove/kestrove.bash")
for option in $shown; do
  grep -qx -- "$option" <<<"$manual" || { echo "the man page lacks $option"; status=1; }
  grep -qx -- "$option" <<<"$completion" || { echo "the completion lacks $option"; status=1; }
done
for option in $manual $completion; do
  [ "$option" = --version ] && continue  # the tool's own flag, on every command
  grep -qx -- "$option" <<<"$shown" || { echo "documented but not an option: $option"; status=1; }
done
# The completion loads and completes an option.
bash -c "source '$source_dir/tools/kestrove/kestrove.bash'; COMP_WORDS=(kestrove encode --high); COMP_CWORD=2; _kestrove; [ \"\${COMPREPLY[*]}\" = --high-fidelity ]" \
  || { echo "the completion does not complete --high"; status=1; }
exit $status
