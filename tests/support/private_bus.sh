# Sourced by the test wrappers. A private D-Bus session activates only the services the test puts in its own
# service folder, never the machine's (portals, notification daemons, tray watchers, keyrings):
#   private_bus <folder> [service name...]
# writes <folder>/bus.conf (a copy of session_bus.conf) and <folder>/services, with the machine's service files of
# the names given copied there (for example org.a11y.Bus, the accessibility bus at-spi2-core starts on demand), and
# sets PRIVATE_BUS_CONFIG to the file, for `dbus-run-session --config-file="$PRIVATE_BUS_CONFIG" -- ...`.
# A named service the machine does not offer is a missing facility (missing_facility.sh).
private_bus_support="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$private_bus_support/missing_facility.sh"

private_bus() {
  local folder="$1" name dir found
  shift
  mkdir -p "$folder/services"
  cp "$private_bus_support/session_bus.conf" "$folder/bus.conf"
  local dirs
  IFS=: read -r -a dirs <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}:/usr/share"
  for name in "$@"; do
    found=""
    for dir in "${dirs[@]}"; do
      if [ -f "$dir/dbus-1/services/$name.service" ]; then
        found="$dir/dbus-1/services/$name.service"
        break
      fi
    done
    [ -n "$found" ] || missing_facility private_bus "no D-Bus service file for $name"
    cp "$found" "$folder/services/"
  done
  PRIVATE_BUS_CONFIG="$folder/bus.conf"
}
