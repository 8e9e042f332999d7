// The inputs of a command as the files it works on: each name given stands for itself, except a
// folder, which with --recursive stands for the files of the command's kind found under it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::cli {

struct Input {
    std::string path;
    // Why it cannot be worked on, reported as "talvex: PATH: PROBLEM" (a folder without
    // --recursive, a folder that cannot be listed); empty for a file to work on.
    std::string problem;
};

// The files `names` stand for, in the order given. A folder named (or a symbolic link to one)
// is, without `recursive`, an input that fails ("Is a directory"); with it, every file under it
// whose name ends in `extension` ("." and three letters, in any case), sorted by path byte by
// byte. Under a folder, symbolic links to folders are not followed, a symbolic link to a file
// counts as that file, and anything else is passed over without a word. A name that is not a
// folder is returned as it is, whatever it ends in and whether or not it exists: its command says
// what is wrong with it.
std::vector<Input> listInputs(std::span<const std::string> names, bool recursive,
                              std::string_view extension);

} // namespace talvex::cli
