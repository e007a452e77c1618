# Sourced by the top-level scripts: they need root (packages, TAP interfaces,
# network namespaces).  A user with sudo gets the script re-run through it;
# root runs it as it is; anyone else is told why it cannot run.
if [ "$(id -u)" != 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -- "$0" "$@"
  fi
  echo "$(basename "$0"): run this as root (there is no sudo here)" >&2
  exit 1
fi
