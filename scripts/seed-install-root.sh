#!/usr/bin/env bash
# Writes the main configuration file of a fresh install root.
set -euo pipefail
root="$1"
mkdir -p "$root/config"
cat > "$root/config/qivconfig.xml" <<'XML'
<qiv-config>
	<logs>
		<level>4</level>
		<files_number>10</files_number>
	</logs>
</qiv-config>
XML
