# Sourced by the Windows scripts (test-windows.sh, windows-window-tests.sh,
# screenshots.sh, bench/windows/flash_wine_bench.sh): a wine prefix of the tree's own,
# and device twins (doz-sim on Linux) offered to Windows programs through the stand-in
# FTD2XX.DLL.
#
# How a twin reaches a Windows program: doz-sim registers its pseudo-terminal in a
# private Linux registry, ${twin_tmp}/d2xx (so that a Linux program started with
# XDG_RUNTIME_DIR=${twin_tmp} finds the same twin); the port COMn of the prefix (a link in its dosdevices
# folder) is made to point at that terminal; and the stand-in's registry,
# %LOCALAPPDATA%\d2xx, gets a file named after the device (DESCRIPTION or
# DESCRIPTION#SERIAL) that holds "COMn".

# wine64 is not on PATH; without WINEDEBUG=-all wine prints hints on every start.
export PATH="/usr/lib/wine:${PATH}"
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$(pwd)/build/wine-prefix}"

twin_tmp=""
twin_pids=()
twin_ports=()
twin_entries=()
standin_registry=""

# Creates the prefix when missing (about 15 s), then starts a persistent wineserver
# and wine's services with every output closed (started by a test instead, they would
# inherit ctest's pipe and hold it open), and readies the twins (twins_up).
wine_up() {
    if [ ! -f "${WINEPREFIX}/system.reg" ]; then
        echo "creating the wine prefix ${WINEPREFIX}"
        wineboot -i >/dev/null 2>&1 </dev/null
        # The server that wineboot started lingers a few seconds; a persistent one can
        # start only after it has gone (wineserver -p fails while it runs).
        wineserver -w >/dev/null 2>&1 </dev/null || true
    fi
    # Its output closed too: it writes a dump of its objects when a twin's terminal
    # hangs up.
    wineserver -p >/dev/null 2>&1 </dev/null
    wine cmd /c exit >/dev/null 2>&1 </dev/null
    # A program that crashes ends at once with a failing status (the exception's code):
    # wine's debugger, started on a crash by default, would print its report and let
    # the program's status be 0, or hold the stage.
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
        /v Debugger /d doz-no-debugger /f >/dev/null 2>&1 </dev/null
    twins_up
}

# Readies the twins of this shell in the prefix that wine_up started (here or in the
# script that runs this one): the stand-in's registry and a private Linux registry.
twins_up() {
    local appdata
    appdata=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null </dev/null | tr -d '\r')
    standin_registry="$(winepath -u "${appdata}" 2>/dev/null)/d2xx"
    mkdir -p "${standin_registry}"
    twin_tmp=$(mktemp -d)
    mkdir -m 700 "${twin_tmp}/d2xx"
}

# Starts Xvfb (no window manager) on a free display and exports DISPLAY: a top-level
# window needs one. Start it before wine_up, so that wine's services know it. -noreset:
# without it the server resets whenever its last client leaves, and drops a client that
# connects meanwhile.
xvfb_up() {
    local display_file
    display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"${display_file}" \
        >/dev/null 2>&1 &
    xvfb_pid=$!
    # Until it names its display, or ends: under load a start can take seconds.
    until [ -s "${display_file}" ] || ! kill -0 "${xvfb_pid}" 2>/dev/null; do sleep 0.05; done
    export DISPLAY=":$(cat "${display_file}")"
    rm -f "${display_file}"
}

xvfb_down() { [ -n "${xvfb_pid:-}" ] && kill "${xvfb_pid}" 2>/dev/null || true; }

# Ends every twin and the wineserver (with the services it started).
wine_down() {
    twins_down
    wineserver -k 2>/dev/null || true
}

# Ends this shell's twins and removes their private registry.
twins_down() {
    twin_stop_all
    [ -n "${twin_tmp}" ] && rm -rf "${twin_tmp}"
    twin_tmp=""
}

# twin_start PORT NAME VERDICT [doz-sim options...]: starts a twin whose device is
# NAME ("DESCRIPTION" or "DESCRIPTION#SERIAL") on COM<PORT>, writing its verdict to
# VERDICT when it ends. DOZ_SIM names the doz-sim program.
twin_start() {
    local port=$1 name=$2 verdict=$3
    shift 3
    local description=${name%#*} serial=""
    [ "${name}" != "${description}" ] && serial=${name##*#}
    local ready="${twin_tmp}/ready-${port}"
    rm -f "${ready}"
    local args=(--registry "${twin_tmp}/d2xx" --ready-file "${ready}" --verdict "${verdict}"
                --description "${description}")
    [ -n "${serial}" ] && args+=(--serial "${serial}")
    "${DOZ_SIM}" "${args[@]}" "$@" >"${twin_tmp}/sim-${port}.log" 2>&1 &
    twin_pids+=($!)
    for _ in $(seq 100); do
        [ -s "${ready}" ] && break
        sleep 0.05
    done
    [ -s "${ready}" ] || { echo "doz-sim did not start"; cat "${twin_tmp}/sim-${port}.log"; return 1; }
    ln -sfn "$(readlink "$(cat "${ready}")")" "${WINEPREFIX}/dosdevices/com${port}"
    printf 'COM%s\n' "${port}" >"${standin_registry}/${name}"
    twin_ports+=("${port}")
    twin_entries+=("${standin_registry}/${name}")
}

# Ends the twins (each writes its verdict) and removes their ports and entries.
twin_stop_all() {
    local pid
    for pid in "${twin_pids[@]}"; do
        kill -TERM "${pid}" 2>/dev/null || true
        wait "${pid}" 2>/dev/null || true
    done
    local port entry
    for port in "${twin_ports[@]}"; do
        rm -f "${WINEPREFIX}/dosdevices/com${port}"
    done
    for entry in "${twin_entries[@]}"; do
        rm -f "${entry}"
    done
    twin_pids=()
    twin_ports=()
    twin_entries=()
}
