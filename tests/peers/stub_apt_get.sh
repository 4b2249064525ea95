#!/bin/sh
# apt-get inside a test's namespace: records its calls in
# /run/orvane-test-apt-get.calls, fetches nothing, and for "install
# unattended-upgrades" puts a stand-in /usr/bin/unattended-upgrade in place.
# While /run/orvane-test-apt-get.hold exists it waits, after recording the
# call, as a slow download would.
echo "$*" >> /run/orvane-test-apt-get.calls
while [ -e /run/orvane-test-apt-get.hold ]; do sleep 0.1; done
case " $* " in
  *" install "*" unattended-upgrades "*)
    printf '#!/bin/sh\nexit 0\n' > /usr/bin/unattended-upgrade
    chmod 755 /usr/bin/unattended-upgrade
    ;;
esac
exit 0
