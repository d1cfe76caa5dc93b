# shellcheck shell=bash
# The programs around the order dialog on one machine: the print service glimmerprints, a
# private X server, the browser stand-in and headless Chromium. Sourced by scripts/demo,
# scripts/bench, scripts/screenshots, the real-window tests and the account page's browser test. The programs' output goes into the folder DIR
# given to them (service.out, service.log, display, xvfb.log). A start that fails says why on
# stderr and returns 1; the caller decides how to end. road_stop ends what was started.

# The processes road_stop ends: every one started here, and any the caller adds.
road_pids=()

# Starts glimmerprints on a free port, data in DIR/data; sets service (HOST:PORT), service_pid.
# shellcheck disable=SC2034  # service is for the caller
road_start_service() {  # GLIMMERPRINTS DIR [OPTION...]
  local program=$1 dir=$2 line="" i why log
  shift 2
  # A file left by an earlier service would be read before the new one empties it.
  rm -f "$dir/service.out"
  "$program" --listen 127.0.0.1:0 --data "$dir/data" "$@" >"$dir/service.out" 2>"$dir/service.log" &
  service_pid=$!
  road_pids+=("$service_pid")
  # Its first line, once written whole, says where it listens.
  for ((i = 0; i < 100; i++)); do
    IFS= read -r line 2>/dev/null <"$dir/service.out" && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  case $line in
    "listening on http://"*:*)
      service=${line#listening on http://}
      return 0
      ;;
  esac
  if ! kill -0 "$service_pid" 2>/dev/null; then
    why="it ended"
  elif [ -n "$line" ]; then
    why="its first line was '$line'"
  else
    why="no address within 10 s"
  fi
  log=$(cat "$dir/service.log" 2>/dev/null)
  echo "glimmerprints did not start ($why)${log:+: $log}" >&2
  return 1
}

# Starts a private X server on a display it picks itself; sets and exports DISPLAY, sets xvfb_pid.
road_start_xvfb() {  # DIR
  local dir=$1 number="" i log
  # -noreset: the server keeps its state when the last window of one order has gone.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" \
    >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  road_pids+=("$xvfb_pid")
  # The display's number, with its newline, comes once the server takes clients.
  for ((i = 0; i < 100; i++)); do
    IFS= read -r number 2>/dev/null <"$dir/display" && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$number" ]; then
    export DISPLAY=":$number"
    return 0
  fi
  log=$(cat "$dir/xvfb.log" 2>/dev/null)
  echo "Xvfb did not start${log:+: $log}" >&2
  return 1
}

# Writes SCRIPT, a browser stand-in that records its address in RECORD (--time: "NS ADDRESS";
# --open: then hands the address to xdg-open, the user's own browser).
# shellcheck disable=SC2016  # $1 and $(date) are the stand-in's, expanded when it runs
road_write_browser() {  # SCRIPT RECORD [--time | --open]
  local script=$1 record=$2 format='%s\n' args='"$1"' open=""
  case ${3:-} in
    "") ;;
    --time) format='%s %s\n' args='"$(date +%s%N)" "$1"' ;;
    --open) open='exec xdg-open "$1"\n' ;;
    *) echo "road_write_browser: unknown option '$3'" >&2; return 1 ;;
  esac
  # Written beside RECORD, then renamed: a reader sees the whole line or no file. NS is the
  # arrival time in nanoseconds since the epoch.
  printf '#!/bin/sh\nprintf %s %s >%s && mv %s %s\n'"$open" "'$format'" "$args" \
    "$(road_quote "$record.part")" "$(road_quote "$record.part")" "$(road_quote "$record")" >"$script" &&
    chmod 755 "$script"
}

# Sets chromium_options: Chromium without a screen, its profile in DIR/chromium-profile.
# shellcheck disable=SC2034  # chromium_options is for the caller
road_chromium_options() {  # DIR
  chromium_options=(--headless=new --disable-gpu --hide-scrollbars --no-first-run
    --no-default-browser-check --disable-extensions --user-data-dir="$1/chromium-profile")
  # Chromium's sandbox does not run as root (a container, CI); it then needs to be told.
  if [ "$(id -u)" -eq 0 ]; then chromium_options+=(--no-sandbox); fi
}

# Takes a screenshot of the page at URL, WIDTHxHEIGHT pixels (default 1000x1000), into OUT
# with headless Chromium; DIR holds its profile and output. Says why on stderr and returns 1
# when Chromium is missing or makes no picture.
road_screenshot_page() {  # URL OUT DIR [WIDTHxHEIGHT]
  local url=$1 out=$2 dir=$3 size=${4:-1000x1000}
  if ! command -v chromium >/dev/null; then
    echo "chromium is not installed (scripts/install-deps)" >&2
    return 1
  fi
  road_chromium_options "$dir"
  rm -f "$out"
  timeout 60 chromium "${chromium_options[@]}" --window-size="${size%x*},${size#*x}" \
    --screenshot="$out" "$url" >"$dir/chromium.log" 2>&1 || true
  if [ ! -s "$out" ]; then
    echo "chromium made no screenshot of the page: $(tail -n 3 "$dir/chromium.log")" >&2
    return 1
  fi
}

# TEXT as one single-quoted word of sh.
road_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }  # TEXT

# Ends these processes, waits for those that are this shell's children, drops them from road_pids.
road_stop_pid() {  # PID...
  local pid kept=()
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
  for pid in "${road_pids[@]}"; do
    [[ " $* " == *" $pid "* ]] || kept+=("$pid")
  done
  road_pids=("${kept[@]}")
}

# Ends every process in road_pids: the cleanup of a script that uses this file.
road_stop() { road_stop_pid "${road_pids[@]}"; }
