// A private D-Bus session for a test or a bench that activates only the services it puts in its own service folder,
// never the machine's (portals, notification daemons, tray watchers, keyrings): the same configuration as the
// shell wrappers' (tests/support/private_bus.sh, session_bus.conf).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brunq::test {

// Writes <folder>/bus.conf and <folder>/services, with the machine's service files of `system_services` copied
// there (for example "org.a11y.Bus", the accessibility bus at-spi2-core starts on demand). The configuration's
// path, for `dbus-daemon --config-file=` or `dbus-run-session --config-file=`; the failure's text when a named
// service is not on the machine or the files cannot be written.
std::expected<std::filesystem::path, std::string> write_private_bus(
    const std::filesystem::path& folder, const std::vector<std::string>& system_services = {});

}  // namespace brunq::test
