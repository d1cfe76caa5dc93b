# shellcheck shell=bash
# --help and usage errors of the project's scripts, the same way for all of them. A script's
# NAME is its path in the repository (scripts/demo), where the scripts run from; its help is
# its header: the comment block after the "#!" line, starting "Usage: NAME ...".

# Prints the header of the script NAME on stdout.
usage_help() {  # NAME
  awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$1"
}

# Says MESSAGE as one line from NAME and where the help is, on stderr; exits with 2.
usage_error() {  # NAME MESSAGE
  printf "%s: %s\nTry '%s --help' for more information.\n" "$1" "$2" "$1" >&2
  exit 2
}
