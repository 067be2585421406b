# The Debian packages: cmake --build build-release --target package.
# One a role, from the one build: the window (with Qt), the tool and the
# simulator (no Qt), and the bridge with its unit, configuration and
# maintainer scripts (no Qt). Each install() names its component.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL ${OSTRAK_COMPONENTS})
set(CPACK_PACKAGE_NAME ostrak-binary-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Ostrak Binary Client maintainers")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(ostrak_family
    "Ostrak devices are networked digital I/O devices with two outputs, two\n"
    "inputs and twelve event counters, reached over TCP with a binary record\n"
    "protocol.")
# Up to 1.0.0 one package held every program: the ones that moved out
# replace its files.
set(ostrak_moved "ostrak-binary-client (<< 1.1.0)")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME ostrak-binary-client)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION x11)
# The window's icon is an SVG, drawn by Qt's SVG icon engine, a plugin.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "libqt6svg6")
set(CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS "ostrak-tools")
# Each description's first line is its package's summary (none for all).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_COMPONENT_WINDOW_DESCRIPTION
    "window for Ostrak networked digital I/O devices\n"
    ${ostrak_family} " The window connects to a device, switches its two\n"
    "outputs, reads its inputs, outputs and counters, clears counters and\n"
    "polls them.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ostrak-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_BREAKS ${ostrak_moved})
set(CPACK_DEBIAN_TOOLS_PACKAGE_REPLACES ${ostrak_moved})
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "command-line tool and device simulator for Ostrak devices\n"
    ${ostrak_family} " ostrak reads, switches and polls one device or many\n"
    "from scripts and terminals (text, JSON or CSV). ostrak-device-sim\n"
    "behaves like one device or many for testing without hardware.")

set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME ostrak-bridge)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_BREAKS ${ostrak_moved})
set(CPACK_DEBIAN_BRIDGE_PACKAGE_REPLACES ${ostrak_moved})
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SUGGESTS "mosquitto, ostrak-tools")
set(CPACK_COMPONENT_BRIDGE_DESCRIPTION
    "bridge between a plant of Ostrak devices and MQTT, HTTP and Sparkplug B\n"
    ${ostrak_family} " ostrak-bridge polls every device of a plant from one\n"
    "thread and puts them on an MQTT broker (with Home Assistant discovery),\n"
    "over HTTP (Prometheus metrics, a JSON API, an event stream and a status\n"
    "page) and as a Sparkplug B edge node. With a systemd unit, an example\n"
    "configuration, alert rules and a dashboard.")
foreach(component WINDOW TOOLS BRIDGE)
  string(REPLACE ";" "" CPACK_DEBIAN_${component}_DESCRIPTION "${CPACK_COMPONENT_${component}_DESCRIPTION}")
endforeach()
# /etc/ostrak/bridge.toml is the administrator's once installed; the
# maintainer scripts make the bridge's service known to systemd, stop it on
# removal and forget it on purge (never start it on install).
if(TARGET ostrak-bridge)
  file(WRITE ${CMAKE_BINARY_DIR}/debian-control/conffiles "/etc/ostrak/bridge.toml\n")
  set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian-control/conffiles)
  foreach(script postinst prerm postrm)
    list(APPEND CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/data/debian/${script})
  endforeach()
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
