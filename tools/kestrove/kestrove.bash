# bash completion for kestrove
_kestrove() {
  local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD-1]}
  local shared="--fps --loop --no-delta --no-dither --dither-strength --global-palette --quality --max-size
    --high-fidelity --fast
    --keep-all-frames --no-skip-similar --comment --no-comment --threads --quiet --progress --help --version --output"
  local encode="--raw --pix-fmt --speed --start --duration --partial-ok --crop --width --height --no-sort --background"
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "encode demo help --version" -- "$current")
    return
  fi
  case $previous in
    --pix-fmt) mapfile -t COMPREPLY < <(compgen -W "bgra bgr24 rgba rgb24" -- "$current"); return ;;
    -o|--output) mapfile -t COMPREPLY < <(compgen -f -- "$current"); return ;;
    --raw|--speed|--start|--duration|--threads|--fps|--loop|--dither-strength|--quality|--max-size|--crop|--width|--height|--background|--comment) return ;;
  esac
  if [[ $current == -* ]]; then
    local options=$shared
    [ "${COMP_WORDS[1]}" = encode ] && options="$shared $encode"
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$current")
  fi
}
complete -o filenames -F _kestrove kestrove
