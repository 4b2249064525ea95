#!/bin/sh
# Runs inside `unshare -n` (a network namespace of its own): loads the
# ruleset $1 with nft, then tries the bad ruleset $2 (which must fail and
# leave $1 in force), and connects to this namespace from a second one over
# a veth pair, from 10.9.0.2 and from 10.9.0.3. Prints one line per
# connection: "<source> passed" (refused at once by the closed port: the
# packet got in) or "<source> dropped" (timed out), and "lo passed" for
# loopback. Exits non-zero when a step fails.
set -eu
ip link set lo up
unshare -n sleep 60 &
peer=$!
trap 'kill $peer 2>/dev/null || true' EXIT
# the peer's namespace exists once sleep runs under it
i=0
while [ "$(readlink /proc/$peer/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do
  i=$((i + 1)); [ $i -lt 500 ] || exit 3; sleep 0.01
done
ip link add v0 type veth peer name v1 netns $peer
ip addr add 10.9.0.1/24 dev v0
ip link set v0 up
nsenter -t $peer -n ip addr add 10.9.0.2/24 dev v1
nsenter -t $peer -n ip addr add 10.9.0.3/24 dev v1
nsenter -t $peer -n ip link set v1 up
nsenter -t $peer -n ip link set lo up

nft -f "$1"
if nft -f "$2" 2>/dev/null; then echo "bad ruleset loaded"; exit 4; fi
nft list table inet orvane_nvr >/dev/null

for src in 10.9.0.2 10.9.0.3; do
  set +e
  nsenter -t $peer -n curl -s -o /dev/null --interface $src --connect-timeout 2 http://10.9.0.1:9/
  rc=$?
  set -e
  if [ $rc -eq 7 ]; then echo "$src passed"; elif [ $rc -eq 28 ]; then echo "$src dropped"; else echo "$src curl $rc"; fi
done
set +e
curl -s -o /dev/null --connect-timeout 2 http://127.0.0.1:9/
rc=$?
set -e
if [ $rc -eq 7 ]; then echo "lo passed"; else echo "lo curl $rc"; fi
