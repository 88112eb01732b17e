#include "host/agents/script.h"

namespace tiderun::agents {
namespace {

// Everything after the line that sets TIDERUN_ROOT.
constexpr char kScriptBody[] = R"SH(
# Codex runs hooks from a server whose search path lacks Homebrew's
# directories, which would hide tmux.
PATH="/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin${PATH:+:$PATH}"
export PATH

SOCK="$TIDERUN_ROOT/tiderun.sock"
TMUX_SOCK="$TIDERUN_ROOT/tmux/tiderun.sock"
[ -S "$SOCK" ] || exit 0

# The OpenBSD netcat: /usr/bin/nc on macOS and Debian, /bin/nc on some systems.
NC=/usr/bin/nc
[ -x "$NC" ] || NC=/bin/nc

# The well-formed UTF-8 sequences beyond ASCII, as bytes.
UTF8_SEQ=$(printf '[\302-\337][\200-\277]|\340[\240-\277][\200-\277]|[\341-\354\356\357][\200-\277][\200-\277]|\355[\200-\237][\200-\277]|\360[\220-\277][\200-\277][\200-\277]|[\361-\363][\200-\277][\200-\277][\200-\277]|\364[\200-\217][\200-\277][\200-\277]')

# A value goes into the JSON text only when nothing in it can end the string
# or the line it sits in, and when it is UTF-8 (the host refuses a request
# that is not): what is left after removing ASCII and well-formed sequences
# must be nothing.
json_safe() {
  case "$1" in
    *'"'* | *\\* | *[[:cntrl:]]*) return 1 ;;
  esac
  [ -z "$(printf '%s' "$1" | LC_ALL=C sed -E "s/$UTF8_SEQ//g" | LC_ALL=C tr -d '\001-\177')" ]
}

ptmux() {
  TMUX= tmux -u -S "$TMUX_SOCK" -f /dev/null "$@" 2>/dev/null
}

SESSION=
if [ -S "$TMUX_SOCK" ] && command -v tmux >/dev/null 2>&1; then
  # Codex's server has no terminal but passes the pane along. A pane number
  # only means something on the server it came from: an agent in the user's
  # own tmux has one too, which on ours would name some other session.
  if [ -n "$TMUX_PANE" ] && [ "${TMUX%%,*}" = "$TMUX_SOCK" ]; then
    SESSION=$(ptmux display-message -p -t "$TMUX_PANE" '#{session_name}')
  fi
  if [ -z "$SESSION" ]; then
    TTY=$(ps -o tty= -p "$PPID" 2>/dev/null | tr -d ' ')
    case "$TTY" in
      '' | '?' | '??') ;;
      *)
        SESSION=$(ptmux list-panes -a -F '#{pane_tty} #{session_name}' |
          awk -v want="/dev/$TTY" '$1 == want { print $2; exit }')
        ;;
    esac
  fi
fi

PAYLOAD=$(cat)
RAW=$(printf '%s' "$PAYLOAD" | /usr/bin/base64 | tr -d '\r\n')

# The last "cwd" member; the host finds Codex's session by it, since the pane
# above may be whichever one started Codex's shared server.
CWD=$(printf '%s\n' "$PAYLOAD" | tr '\r\n' '  ' |
  sed -n 's/.*"cwd"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p')
json_safe "$CWD" || CWD=
json_safe "$SESSION" || SESSION=
[ -z "$SESSION" ] && [ -z "$CWD" ] && exit 0

AGENT=claude
case "$0" in
  *codex-hook.sh) AGENT=codex ;;
esac
[ "$1" = codex ] && AGENT=codex

if [ "$1" != approval ]; then
  printf '{"version":1,"id":"agent-%s","method":"agent.event","params":{"raw":"%s","tmuxSession":"%s","agent":"%s","cwd":"%s"}}\n' \
    "$$" "$RAW" "$SESSION" "$AGENT" "$CWD" | "$NC" -U -w 1 "$SOCK" >/dev/null 2>&1
  exit 0
fi

REPLY=$(printf '{"version":1,"id":"apr-%s","method":"approval.await","params":{"raw":"%s","tmuxSession":"%s","timeoutMs":60000,"agent":"%s"}}\n' \
  "$$" "$RAW" "$SESSION" "$AGENT" | "$NC" -U -w 70 "$SOCK" 2>/dev/null | head -n 1)
DECISION=$(printf '%s\n' "$REPLY" |
  sed -n 's/.*"decision"[[:space:]]*:[[:space:]]*"\([a-z-]*\)".*/\1/p')

BEHAVIOR=deny
case "$DECISION" in
  local)
    # Nobody controls the session from a phone: the agent asks here.
    exit 0
    ;;
  allow-always)
    TOOL=$(printf '%s\n' "$PAYLOAD" | tr '\r\n' '  ' |
      sed -n 's/.*"tool_name"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p')
    if json_safe "$TOOL"; then
      printf '{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[{"type":"addRules","rules":[{"toolName":"%s"}],"behavior":"allow","destination":"localSettings"}]}}}\n' "$TOOL"
      exit 0
    fi
    # A tool name that cannot be written safely is allowed this once.
    BEHAVIOR=allow
    ;;
  allow) BEHAVIOR=allow ;;
esac
printf '{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"%s"}}}\n' "$BEHAVIOR"
exit 0
)SH";

}  // namespace

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string HookScript(std::string_view state_root) {
  return "#!/bin/sh\n"
         "# Reports coding-agent hook events to the Tiderun host. Written by the host;\n"
         "# rewritten at every start.\n"
         "TIDERUN_ROOT=" +
         ShellQuote(state_root) + "\n" + kScriptBody;
}

}  // namespace tiderun::agents
