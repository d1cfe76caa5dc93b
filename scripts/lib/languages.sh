# shellcheck shell=bash
# The host's languages for the scripts, one LETTER:ID:CODE word each: the letter relax.ini
# names the language by, the catalogue's language id and the ISO 639-1 code, in the host's
# order. The same rows as kHostLanguages in src/host/Languages.h; host_tests checks that
# the two agree.
host_languages=(E:1033:en F:1036:fr G:1031:de I:1040:it S:1034:es)

# Prints the letters, SEPARATOR between them and LAST before the last one.
language_letters() {  # SEPARATOR LAST
  local row text="" i=0 count=${#host_languages[@]}
  for row in "${host_languages[@]}"; do
    i=$((i + 1))
    if [ $i -eq 1 ]; then text=${row%%:*}
    elif [ $i -eq "$count" ]; then text+="$2${row%%:*}"
    else text+="$1${row%%:*}"; fi
  done
  printf '%s\n' "$text"
}

# Succeeds when LETTER is one of the letters (upper case, as pvhost stores it).
is_language_letter() {  # LETTER
  local row
  for row in "${host_languages[@]}"; do
    [ "$1" = "${row%%:*}" ] && return 0
  done
  return 1
}
