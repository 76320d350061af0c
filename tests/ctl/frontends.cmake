# SPDX-License-Identifier: GPL-3.0-or-later
# serve's front ends: their parts alone (fast), and against the real engines from Debian:
# Prometheus and promtool (the dashboard's queries too), mosquitto with a paho client, systemd-analyze on the service unit.
zulan_test(ctl_frontends SOURCES frontends_test.cpp LIBS zulctl_frontends FOLDER ctl KIND fast)
# The MQTT client in-process, as a bench of supplies uses it, against mosquitto; the test's
# own watcher is a libmosquitto client.
pkg_check_modules(MOSQUITTO_WATCHER REQUIRED IMPORTED_TARGET libmosquitto)
zulan_test(ctl_mqtt_client SOURCES mqtt_client_test.cpp
  LIBS zulctl_frontends zulan_test_support PkgConfig::MOSQUITTO_WATCHER FOLDER ctl KIND slow TIMEOUT 120)

zulan_timeout(timeout 180)
add_test(NAME ctl_prometheus
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/prometheus_test.py $<TARGET_FILE:zulctl> $<TARGET_FILE:zulsim>)
add_test(NAME ctl_mqtt
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_test.py $<TARGET_FILE:zulctl> $<TARGET_FILE:zulsim>)
# docs/grafana-dashboard.json: its queries through Prometheus as Grafana sends them, against
# a bench of supplies that answer, fall silent, are unplugged and lose their server.
add_test(NAME ctl_dashboard
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/dashboard_test.py $<TARGET_FILE:zulctl> $<TARGET_FILE:zulsim>)
set_tests_properties(ctl_prometheus ctl_mqtt ctl_dashboard PROPERTIES LABELS ctl:slow TIMEOUT ${timeout}
  ENVIRONMENT ZULAN_TEST_CONFIGURED_TIME_FACTOR=${ZULAN_TEST_TIME_FACTOR})

# The service units: systemd-analyze (the systemd package) on the template and the bench's
# unit, the bench's example configuration, and the notifications of zulctl serve.
add_test(NAME ctl_systemd
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/systemd_test.py
    ${CMAKE_SOURCE_DIR}/packaging/systemd/zulctl-serve@.service
    ${CMAKE_SOURCE_DIR}/packaging/systemd/zulctl-bench.service ${CMAKE_SOURCE_DIR}/packaging/bench.conf
    $<TARGET_FILE:zulctl> $<TARGET_FILE:zulsim> ${CMAKE_SOURCE_DIR}/man/zulctl.1)
set_tests_properties(ctl_systemd PROPERTIES LABELS ctl:slow TIMEOUT ${timeout}
  ENVIRONMENT ZULAN_TEST_CONFIGURED_TIME_FACTOR=${ZULAN_TEST_TIME_FACTOR})
