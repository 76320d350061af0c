// SPDX-License-Identifier: GPL-3.0-or-later
// zulctl's commands. Each returns its exit code; the connection is made by main.
#pragma once

#include "ctl/args.h"

int cmd_status(const Args& a);
int cmd_set(const Args& a);
int cmd_preset(const Args& a);
int cmd_program(const Args& a);
int cmd_watch(const Args& a);
int cmd_log(const Args& a);
int cmd_serve(const Args& a);
int cmd_local(const Args& a);
int cmd_ports(const Args& a);
int cmd_plot(const Args& a);
