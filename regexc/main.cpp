// regex: the regex-to-DFA compiler (docs/regex.md).
#include "compile_command.h"

int main(int argc, char **argv) { return vr::regexc::regex_main(argc, argv); }
