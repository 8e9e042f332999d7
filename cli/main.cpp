// The `talvex` command-line tool: hands its arguments to the commands and returns their status.
#include "commands.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = talvex::cli::runCli(words, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
