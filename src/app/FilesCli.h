#pragma once
// `pelorin files HOST[:PORT] COMMAND ARGS...`: file transfer without a window.
#include "app/Cli.h"

// Runs one of ls, get, put, mkdir, rm, mv; 0 on success, 1 with the error text on stderr.
int runFiles(const CliOptions& o);
