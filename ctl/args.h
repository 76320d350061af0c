// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl's command line as the commands take it: every option's value, parsed and checked
// (ctl/command_line.h reads it).
#pragma once

#include <string>
#include <vector>

// One supply of a bench (serve --supply NAME=PORT[,scpi=ADDR], or a [supply NAME] section of
// --config): its name, its serial port, its SCPI address ("" for none).
struct SupplyArg {
    std::string name, port, scpi;
    std::string given;                   // where it was given, for messages ("--supply", "FILE:LINE")
};

struct Args {
    std::string command;                 // status, set, preset, program, watch, log, serve, local, ports
    std::vector<std::string> words;      // the words after the command
    std::string port;                    // --port, else ZULAN_PORT, ZULAN_COM1, /dev/ttyS0
    bool simulate = false;
    std::vector<std::string> sim_args;   // --sim-NAME VALUE, for the simulated supply
    bool json = false;
    bool stay_remote = false;
    bool help = false, version = false;
    bool has_voltage = false, has_current = false;
    std::string voltage, current;        // as typed, checked later as the Setting dialog does
    int cycles = 1;                      // program run: 0 runs until stopped
    bool follow = false;
    std::string format;                  // watch: text, json, csv; log: csv, json ("" the default)
    bool append = false;                 // log: add to an existing log of the same port
    double interval_s = -1;              // watch, log: -1 for the command's default
    long count = 0;                      // watch: 0 without end
    double duration_s = 0;               // watch, log: 0 without end
    std::string listen = "127.0.0.1:5025";
    // serve's front ends beside SCPI: Prometheus metrics and MQTT.
    std::string metrics;                 // --metrics [ADDR:]PORT, "" for none
    std::string mqtt;                    // --mqtt URL, "" for none
    std::string mqtt_ca, mqtt_credentials;
    std::string mqtt_prefix = "zulan";
    std::string name;                    // --name, else from the device
    bool ha_discovery = false;
    bool allow_set = false;
    // plot: the figure's file (.svg or .png).
    std::string output;                  // -o, --output
    // serve's web page.
    std::string http;                    // --http [ADDR:]PORT, "" for none
    std::string token_file;              // --token-file FILE: the page's token
    std::string keep_readings;           // --keep-readings SIZE: the page's readings kept, "" for a day
    long max_clients = 16;               // serve: connections at once, to each SCPI address
    double idle_timeout_s = 10;          // serve: a client idle this long may be closed
    // serve: a bench of supplies (--supply, --config); none for the one supply of --port.
    std::vector<SupplyArg> supplies;
    std::string config;                  // --config FILE
    std::vector<std::string> given;      // the options given on the command line, by name
    bool was_given(const std::string& option) const;
};
