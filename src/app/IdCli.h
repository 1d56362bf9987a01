#pragma once
// The command line's way through the directory service: "--id NUMBER" for view, probe and
// snapshot, and "share"; and where a password comes from when it is not on the command line.
#include <functional>

#include "app/Cli.h"

// The password from --password-file, then PELORIN_PASSWORD, then a prompt without echo when
// standard input is a terminal (share connects to no VNC server and asks nothing). False, with
// error, when the file cannot be read.
bool resolvePassword(CliOptions& o, std::string& error);

// Asks the directory for a session with o.id, runs the command against the partner through
// the repeater (run: probe, view or snapshot with the filled options) and gives the number up
// afterwards. 1 with the error on stderr when the directory refuses.
int runById(int argc, char** argv, CliOptions o, const std::function<int(const CliOptions&)>& run);

// "pelorin share": the user side without a window.
int runShareCli(int argc, char** argv, const CliOptions& o);
