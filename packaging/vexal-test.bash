# bash completion for vexal-test: its options, reporters, and folders or .js files as paths.
_vexal_test() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    -j|--jobs|--timeout|--pattern|--shard|--retries)
      return 0 ;;
    --reporter)
      mapfile -t COMPREPLY < <(compgen -W 'tap spec junit json' -- "$cur")
      return 0 ;;
    --artifacts)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0 ;;
    --vexal)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0 ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-j --jobs --timeout --pattern --list --reporter
      --artifacts --shard --retries --vexal -h --help --version --no-fork-server --' -- "$cur")
    return 0
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.js' -- "$cur")
}
complete -F _vexal_test vexal-test
