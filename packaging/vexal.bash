# bash completion for vexal: its options, and .js files (and folders) as the scenario.
_vexal() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    -p|--debugger_port|-e|--eval|--timeout)
      return 0 ;;
    --log-file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0 ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-d --debugger_agent -p --debugger_port --debug-brk
      -s --scandeps -e --eval -w --wait -h --help --version --log-file --fail-on-error
      --timeout --backtrace --no-code-cache' -- "$cur")
    return 0
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.js' -- "$cur")
}
complete -F _vexal vexal
