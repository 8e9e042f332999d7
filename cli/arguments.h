// The command line of the `talvex` tool as a plain structure, and the parser that builds it.
// Kept apart from the commands so that it is tested without running a process.
#pragma once

#include "common/pictures.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::cli {

enum class Command { Help, Version, Compress, Restore, Test, Compare, Info };

enum class DepthChoice { Fixed, Auto, Best };

struct Arguments {
    Command command = Command::Help;
    // Compress only: how the depth is set. Auto (the default) estimates it from a sample of the
    // picture, Best keeps the smallest of the files at every depth, Fixed uses `depth`.
    DepthChoice depthChoice = DepthChoice::Auto;
    int32_t depth = DefaultDepth; // with DepthChoice::Fixed
    bool checksum = true;         // compress only: write the integrity trailer
    bool verify = false;          // compress only: decode the new file before it replaces anything
    int threads = 0;              // threads per file; 0: the engine's default
    int jobs = 1;                 // files converted (or tested) at the same time
    std::string output;           // compress and restore, one input only; empty: derived from it
    bool toStdout = false;        // compress and restore: -c, -o - or the input "-"; one input only
    bool force = false;           // replace an existing output
    bool quiet = false;           // no report on success (compare: no verdict, the status alone)
    bool verbose = false;         // compress and restore: the window's full report of each file
    bool recursive = false;       // a folder stands for the files of the command's kind under it
    bool removeInputs = false;    // compress and restore: remove each input once its output holds
    bool originalFile = true;     // restore: the original file the .kvz keeps (not --strip)
    bool ignoreCheck = false;     // restore and test: the records alone (--no-check)
    std::vector<std::string> inputs;
};

struct ParseResult {
    bool ok = false;
    Arguments arguments;
    std::string error; // the usage error, without the program name, when !ok
};

// `words` are the arguments after the program name.
ParseResult parseArguments(std::span<const std::string> words);

// The text of --help.
std::string helpText();

// The name the tool calls itself by in every message: the file name it was started with, without
// its folder and ".exe" (talvex-cli on Windows); "talvex" until useProgramName is called.
inline const char* ProgramName = "talvex";
// Sets ProgramName from argv[0]; an empty one changes nothing. Called before any thread starts.
void useProgramName(std::string_view argv0);

// The input (and the output name) that stands for standard input (and output).
inline constexpr const char* StandardStreamName = "-";
inline constexpr const char* VersionText = "talvex 1.0.0.1";

// The exit statuses of every command; the help text says what each means for which.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

} // namespace talvex::cli
