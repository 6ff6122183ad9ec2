#!/usr/bin/env bash
# Builds the Debian package from a build directory, installs it on this machine, runs the
# installed collector under its installed configuration as the halvex user, sends it one
# NetFlow v5 datagram on 127.0.0.1:2055, reads its status document, checks where every
# file went, and purges the package again.
#
#   tests/package_test.sh CPACK BUILD_DIR SOURCE_DIR
#
# Where systemd runs, the package starts the collector itself and the test reads that
# one's document instead. Exits 77 (a skip, saying why) without root or dpkg, or when a
# halvex-netstream package is already on the machine: an operator's install is never
# touched.
set -euo pipefail

cpack=$1
build=$2
source=$3

skip() {
	echo "SKIP: $*"
	exit 77
}
fail() {
	echo "FAIL: $*" >&2
	exit 1
}

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps setpriv; do
	command -v "$tool" >/dev/null || skip "$tool is not installed"
done
state=$(dpkg-query -W -f='${db:Status-Status}' halvex-netstream 2>/dev/null || true)
if [ -n "$state" ] && [ "$state" != not-installed ]; then
	skip "a halvex-netstream package is on this machine already ($state); it is left alone"
fi
if command -v ss >/dev/null && [ -n "$(ss -Hlun 'sport = :2055')" ]; then
	skip "something already listens on UDP port 2055"
fi

work=$(mktemp -d)
pid=
installed=
user_existed=
group_existed=
if getent passwd halvex >/dev/null; then user_existed=yes; fi
if getent group halvex >/dev/null; then group_existed=yes; fi
rmem_before=$(cat /proc/sys/net/core/rmem_max 2>/dev/null || true)

cleanup() {
	if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
		kill "$pid"
		wait "$pid" 2>/dev/null || true
	fi
	if [ -n "$installed" ]; then
		dpkg --purge halvex-netstream >/dev/null 2>&1 || echo "cleanup: dpkg --purge failed" >&2
	fi
	# The package keeps its user on purge; what this test made, it takes away.
	if [ -z "$user_existed" ] && getent passwd halvex >/dev/null; then
		userdel halvex || true
	fi
	if [ -z "$group_existed" ] && getent group halvex >/dev/null; then
		groupdel halvex || true
	fi
	if [ -n "$rmem_before" ] && [ "$(cat /proc/sys/net/core/rmem_max)" != "$rmem_before" ]; then
		echo "$rmem_before" >/proc/sys/net/core/rmem_max || true
	fi
	rm -rf "$work"
}
trap cleanup EXIT

echo "== building the package"
"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
	{ cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/halvex-netstream_*.deb)
dpkg-deb -c "$deb"

echo "== installing it"
installed=yes
dpkg -i "$deb" 2>&1 | tee "$work/dpkg.log"
# Once more, as an upgrade would: the maintainer scripts find their user and links in place.
dpkg -i "$deb" 2>&1 | tee -a "$work/dpkg.log"
[ "$(dpkg-query -W -f='${db:Status-Status}' halvex-netstream)" = installed ] ||
	fail "the package is not installed after dpkg -i"

echo "== what went where"
expect_file() {
	[ -f "$1" ] || fail "$1 is missing"
}
expect_file /usr/bin/halvex-collector
[ -x /usr/bin/halvex-collector ] || fail "/usr/bin/halvex-collector is not executable"
for tool in halvex-status halvex-replay; do
	if [ -x "$build/$tool" ]; then
		[ -x "/usr/bin/$tool" ] || fail "/usr/bin/$tool is missing though this build has it"
	fi
done
config=/etc/halvex-netstream/collector.json
expect_file "$config"
grep -qx "$config" /var/lib/dpkg/info/halvex-netstream.conffiles ||
	fail "$config is not a conffile"
grep -q '"status_path": "/run/halvex-netstream/status.json"' "$config" ||
	fail "$config does not write to /run/halvex-netstream"
expect_file /usr/lib/sysctl.d/60-halvex-netstream.conf
grep -qx 'net.core.rmem_max = 33554432' /usr/lib/sysctl.d/60-halvex-netstream.conf ||
	fail "the sysctl drop-in does not raise net.core.rmem_max"
unit=/lib/systemd/system/halvex-collector.service
expect_file "$unit"
grep -q '^ExecStartPre=/usr/bin/halvex-collector -check ' "$unit" || fail "$unit has no -check"
if command -v systemd-analyze >/dev/null; then
	# The manual pages are checked below, by file; `man` may not be on this machine.
	systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify $unit"
fi
shopt -s nullglob
for page in "$source"/man/*.1 "$source"/man/*.8; do
	name=$(basename "$page")
	installed_page=/usr/share/man/man${name##*.}/$name.gz
	expect_file "$installed_page"
	gzip -dc "$installed_page" | cmp -s - "$page" || fail "$installed_page is not $page"
done
shopt -u nullglob

IFS=: read -r _ _ uid gid _ home shell < <(getent passwd halvex) || fail "no halvex user"
group_gid=$(getent group halvex | cut -d: -f3) || fail "no halvex group"
[ "$gid" = "$group_gid" ] || fail "the halvex user's group is not halvex"
[ "$uid" -lt 1000 ] || fail "halvex is not a system user (uid $uid)"
[ "$home" = /nonexistent ] || fail "halvex's home is $home"
case "$shell" in */nologin | */false) ;; *) fail "halvex can log in ($shell)" ;; esac

# The postinst raises the receive-buffer cap, or says why it cannot.
rmem=$(cat /proc/sys/net/core/rmem_max)
if [ "$rmem" -lt 33554432 ] && ! grep -q 'warning: could not raise net.core.rmem_max' "$work/dpkg.log"; then
	fail "net.core.rmem_max is $rmem after the install, and the postinst did not say why"
fi

echo "== -check on the installed configuration"
/usr/bin/halvex-collector -check -config "$config"

status=/run/halvex-netstream/status.json
if [ -d /run/systemd/system ]; then
	echo "== the collector as systemd started it"
	systemctl is-enabled --quiet halvex-collector.service || fail "the unit is not enabled"
	running() { systemctl is-active --quiet halvex-collector.service; }
	show_log() { journalctl --no-pager -u halvex-collector.service | tail -20; }
else
	echo "== running the installed collector as halvex"
	# What the unit's RuntimeDirectory=, UMask= and WorkingDirectory= would do.
	install -d -m 0750 -o halvex -g halvex /run/halvex-netstream
	(
		cd /run/halvex-netstream
		umask 0027
		exec setpriv --reuid=halvex --regid=halvex --init-groups --inh-caps=-all \
			/usr/bin/halvex-collector -config "$config"
	) >"$work/collector.log" 2>&1 &
	pid=$!
	running() { kill -0 "$pid" 2>/dev/null; }
	show_log() { cat "$work/collector.log"; }
fi

# Polls (bounded) until `"key":N` in the status document satisfies `test N OP VALUE`.
wait_for() {
	local key=$1 op=$2 value=$3 n
	for _ in $(seq 100); do
		running || { show_log; fail "the collector is not running"; }
		n=$(grep -o "\"$key\":[0-9]*" "$status" 2>/dev/null | head -1 | cut -d: -f2 || true)
		if [ -n "$n" ] && test "$n" "$op" "$value"; then
			echo "$n"
			return 0
		fi
		sleep 0.05
	done
	show_log
	fail "\"$key\" did not become $op $value within 5 s"
}
first=$(wait_for generated_ms -gt 0)
wait_for generated_ms -gt "$first" >/dev/null
[ "$(stat -c '%U:%G %a' "$status")" = "halvex:halvex 640" ] ||
	fail "the status document is $(stat -c '%U:%G %a' "$status"), not halvex:halvex 640"

# One NetFlow v5 datagram from 127.0.0.1: one record toward 192.0.2.1 (an allowed network
# of the installed configuration) that ended just now on the exporter's clock.
u32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) \
	$(($1 >> 8 & 255)) $(($1 & 255)); }
u16() { printf '\\x%02x\\x%02x' $(($1 >> 8 & 255)) $(($1 & 255)); }
uptime=100000
datagram="$(u16 5)$(u16 1)$(u32 $uptime)$(u32 "$(date +%s)")$(u32 0)$(u32 1)\\x00\\x00$(u16 0)"
datagram+="$(u32 0xC6120001)$(u32 0xC0000201)$(u32 0)$(u16 1)$(u16 0)$(u32 1)$(u32 100)"
datagram+="$(u32 $((uptime - 500)))$(u32 $uptime)$(u16 40000)$(u16 53)\\x00\\x00\\x11\\x00"
datagram+="$(u16 0)$(u16 0)\\x18\\x18\\x00\\x00"
printf '%b' "$datagram" >/dev/udp/127.0.0.1/2055
wait_for datagrams -eq 1 >/dev/null
wait_for accepted_records -eq 1 >/dev/null
grep -q '"decode_errors":0' "$status" || fail "the datagram was a decode error: $(cat "$status")"

if [ -n "$pid" ]; then
	echo "== stopping it"
	kill "$pid"
	wait "$pid" 2>/dev/null || true
	pid=
fi

echo "== purging the package"
installed=
dpkg --purge halvex-netstream
[ "$(dpkg-query -W -f='${db:Status-Status}' halvex-netstream 2>/dev/null || echo not-installed)" = \
	not-installed ] || fail "the package is still known to dpkg after the purge"
for path in /usr/bin/halvex-collector /etc/halvex-netstream "$unit" \
	/usr/lib/sysctl.d/60-halvex-netstream.conf /run/halvex-netstream \
	/etc/systemd/system/multi-user.target.wants/halvex-collector.service; do
	[ ! -e "$path" ] || fail "$path is left after the purge"
done
echo "PASS"
