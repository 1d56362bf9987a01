#pragma once
// `pelorin doctor`: checks, in order, what a session by number needs on this machine and says
// for each check that fails how to put it right.
#include <string>
#include <vector>

// args: what follows "doctor" ([--directory HOST[:PORT]] [--directory-key FILE]
// [--timeout S]). Prints one line per check; 0 when every check passed, 1 otherwise (also for
// bad arguments, with the reason on standard error).
int runDoctor(int argc, char** argv, const std::vector<std::string>& args);
