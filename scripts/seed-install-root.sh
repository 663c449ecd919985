#!/usr/bin/env bash
# Writes the main configuration file of a fresh install root.
# usage: seed-install-root.sh ROOT [ENDPOINTS]
# With ENDPOINTS (comma-separated unit addresses), the service reaches units
# only there: UDP discovery is switched off.
set -euo pipefail
root="$1"
endpoints="${2:-}"
# tmp/ holds the marker of a running firmware upgrade; the tool never makes it.
mkdir -p "$root/config" "$root/tmp"
network=""
if [ -n "$endpoints" ]; then
  network="	<network>
		<endpoint>$endpoints</endpoint>
		<udp-discovery-status>0</udp-discovery-status>
	</network>
"
fi
cat > "$root/config/qivconfig.xml" <<XML
<qiv-config>
	<logs>
		<level>3</level>
		<files_number>10</files_number>
	</logs>
$network</qiv-config>
XML
