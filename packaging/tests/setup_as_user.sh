#!/usr/bin/env bash
# scripts/setup.sh as a user who is not root but may use sudo, as on a
# developer's machine. Run as root: it creates that user (ugv-setup-PID, so
# that runs in parallel do not share one; or uses UGV_SETUP_TEST_USER), gives
# it passwordless sudo and a copy of the scripts, and removes what it made on
# every way out. Skipped (77) when not root or without
# sudo. Nothing is downloaded: the packages are installed already.
#
#   setup_as_user.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
user=${UGV_SETUP_TEST_USER:-ugv-setup-$$}
sudoers=/etc/sudoers.d/$user

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: not root (the test makes a user with sudo rights)"
  exit 77
fi
if ! command -v sudo >/dev/null 2>&1 || ! command -v useradd >/dev/null 2>&1; then
  echo "skipped: sudo (scripts/debian-packages.txt) or useradd is not installed"
  exit 77
fi

work=$(mktemp -d /tmp/ugv-setup-test.XXXXXX)
created_user=0
cleanup() {
  rm -rf "$work"
  rm -f "$sudoers"
  if [ "$created_user" -eq 1 ]; then
    userdel --remove "$user" 2>/dev/null || userdel "$user"
  fi
}
trap cleanup EXIT
if ! id "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$user"
  created_user=1
fi
# Passwordless sudo, keeping the user's PATH (so that a stub on it can stand
# in for apt-get below).
printf '%s ALL=(root) NOPASSWD: ALL\nDefaults:%s !secure_path\n' "$user" "$user" >"$sudoers"
chmod 0440 "$sudoers"
visudo -cqf "$sudoers"

# The user's own checkout: the scripts and the package list.
mkdir "$work/checkout" "$work/stubs" "$work/no-npm"
cp -r "$source_dir/scripts" "$work/checkout/"
chown -R "$user" "$work"
chmod 0755 "$work"

failures=0
as_user() {  # as_user NAME PATH COMMAND...: runs COMMAND as the user; fails on "permission denied"
  local name=$1 path=$2
  shift 2
  local output status=0
  output=$(cd "$work/checkout" && sudo -u "$user" -H env PATH="$path" "$@" 2>&1) || status=$?
  if [ "$status" -ne 0 ] || grep -qi 'permission denied' <<<"$output"; then
    echo "FAIL $name: exit status $status"
    printf '%s\n' "$output" | sed 's/^/    /'
    failures=$((failures + 1))
    return 1
  fi
  echo "ok   $name"
  printf '%s\n' "$output" | sed 's/^/    /'
}

# 1. Everything installed: nothing to do, nothing needs root.
as_user "setup with every package installed" "$PATH" scripts/setup.sh

# 2. A package seen as missing (dpkg-query reports sudo as not installed): the
#    real apt-get runs through sudo; sudo is installed, so it has nothing to
#    fetch (--no-upgrade).
cat >"$work/stubs/dpkg-query" <<'STUB'
#!/bin/sh
for argument in "$@"; do
  [ "$argument" = sudo ] && exit 1
done
exec /usr/bin/dpkg-query "$@"
STUB
chmod 0755 "$work/stubs/dpkg-query"
if as_user "setup installing a missing package through sudo" "$work/stubs:$PATH" scripts/setup.sh; then
  :
fi

# 3. node without npm (a PATH of every program but npm): setup installs
#    Debian's npm as root. apt-get is a stub here that records who ran it
#    (installing npm for real would replace a NodeSource nodejs).
for program in /usr/bin/* /bin/*; do
  name=${program##*/}
  case $name in npm | npx | apt-get) continue ;; esac
  [ -e "$work/no-npm/$name" ] || ln -s "$program" "$work/no-npm/$name"
done
cat >"$work/no-npm/apt-get" <<STUB
#!/bin/sh
echo "\$(id -u) apt-get \$*" >>"$work/apt-get.log"
STUB
chmod 0755 "$work/no-npm/apt-get"
touch "$work/apt-get.log"
chmod 0666 "$work/apt-get.log"
if command -v node >/dev/null 2>&1; then
  if as_user "setup installing npm where node lacks it" "$work/no-npm:/usr/sbin:/sbin" scripts/setup.sh; then
    if ! grep -q '^0 apt-get install .*--no-upgrade npm$' "$work/apt-get.log"; then
      echo "FAIL npm was not installed by root:"
      sed 's/^/    /' "$work/apt-get.log"
      failures=$((failures + 1))
    fi
  fi
else
  echo "skip npm path: node is not installed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures of the set-up cases failed"
  exit 1
fi
echo "scripts/setup.sh ran as $user (sudo) without permission problems"
