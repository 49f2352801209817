# Bash completion for zelaudio. The commands, their options and the values an
# option takes are read from the --help of the very program being completed,
# so that the completion always matches it.

# The commands of the tool: the first word of each line of "Commands:".
_zelaudio_commands() {
  "$1" --help 2>/dev/null | sed -n -E '/^Commands:/,/^$/s/^[[:space:]]+([a-z][a-z0-9-]*).*/\1/p'
}

# One line per option that a help text lists: the option, ';', the value it
# takes ("CODEC", "mu|a") or nothing for a flag, ';' and its description.
_zelaudio_options() {
  "$@" --help 2>/dev/null | sed -n -E \
    -e 's/^[[:space:]]+(-[[:alnum:]], )?(--[[:alnum:]][[:alnum:]-]*)[ =]([^[:space:]]+)[[:space:]]+(.*)$/\2;\3;\4/p' \
    -e 't' \
    -e 's/^[[:space:]]+(-[[:alnum:]], )?(--[[:alnum:]][[:alnum:]-]*)([[:space:]]+(.*))?$/\2;;\4/p'
}

# The values an option takes: "a|b|c" as its value, or a description that
# begins "a, b, c or d".
_zelaudio_values() {  # VALUE DESCRIPTION
  if [[ $1 == *'|'* ]]; then
    printf '%s\n' ${1//|/ }
  elif [[ $2 =~ ^([a-z0-9]+((, [a-z0-9]+)+( or [a-z0-9]+)?| or [a-z0-9]+))([^a-z0-9,]|$) ]]; then
    local list=${BASH_REMATCH[1]//,/}
    printf '%s\n' ${list// or / }
  fi
}

_zelaudio() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]} command= i word
  local -a used=()
  COMPREPLY=()

  # "--name=value" arrives as "--name", "=", "value" where '=' breaks words.
  local option=
  if [[ $cur == = ]]; then
    option=$prev
    cur=
  elif [[ $prev == = ]] && ((COMP_CWORD >= 2)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $prev == --* ]]; then
    option=$prev
  fi

  local after_dashes=
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -- ]]; then
      after_dashes=1
    elif [[ -z $command && $word != -* && $word != = ]]; then
      command=$word
    elif [[ $word == --* ]]; then
      used+=("$word")
    fi
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$(_zelaudio_options "$program" | cut -d';' -f1)" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$(_zelaudio_commands "$program")" -- "$cur"))
    fi
    return 0
  fi

  local options
  options=$(_zelaudio_options "$program" "$command")
  if [[ -z $after_dashes && -n $option ]]; then
    local name value description
    while IFS=';' read -r name value description; do
      [[ $name == "$option" && -n $value ]] || continue
      local values
      values=$(_zelaudio_values "$value" "$description")
      if [[ -n $values ]]; then
        COMPREPLY=($(compgen -W "$values" -- "$cur"))
      elif [[ $value == *PATH* || $value == *FILE* ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      return 0
    done <<<"$options"
  fi

  if [[ -z $after_dashes && $cur == -* ]]; then
    local -a offered=()
    for word in $(cut -d';' -f1 <<<"$options"); do
      [[ " ${used[*]} " == *" $word "* ]] || offered+=("$word")
    done
    COMPREPLY=($(compgen -W "${offered[*]}" -- "$cur"))
    return 0
  fi

  # Operands are files ("-" is standard input or output).
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _zelaudio zelaudio
