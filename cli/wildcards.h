// Wildcards in the file names of a Windows command line. cmd.exe and PowerShell hand "*.bmp" to
// the program as it was typed, and each Windows program expands it itself, as the C runtime of
// its compiler does: a word with '*' or '?' outside quotes stands for the names in its folder
// that match it; one that matches nothing stays as typed. Here the names come from the same
// folder listing as --recursive, in the ANSI code page of the file layer.
#pragma once

#include "folders.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::cli {

// One word of a command line, as the C runtime splits it into argv, and whether a '*' or a '?'
// stood in it outside double quotes (a pattern to expand).
struct CommandWord {
    std::string text;
    bool pattern = false;
};
// The words of a Windows command line (GetCommandLineA), the program's name first: split at
// spaces and tabs outside double quotes; 2n backslashes before a quote give n and the quote
// opens or closes a quoted part, 2n + 1 give n and a quote; other backslashes stand as they are;
// in a quoted part, two quotes give one. (The C runtimes differ on longer runs of quotes; a line
// that does not split into the words the runtime gave is caught by expandWildcards.)
std::vector<CommandWord> splitWindowsCommandLine(std::string_view line);

// Whether `name` matches `pattern`, in which '*' stands for any run of characters (none too)
// and '?' for any one; other characters match themselves, letters in either case (ASCII ones
// everywhere, the code page's on Windows).
bool matchesWildcard(std::string_view pattern, std::string_view name);

// The arguments after the program's name, `words`, with every pattern expanded: `commandLine`
// (the whole line, GetCommandLineA) tells which words had their wildcards outside quotes (when
// it does not split into the same words, every word with '*' or '?' is taken for a pattern).
// Only the last part of a pattern is matched ("photos\*.bmp", not "*\x.bmp"); the names that
// match, "." and ".." aside, replace it in the order of their bytes, each behind the folder part
// as typed. A pattern that matches nothing stays as it is. A name that matches but does not fit
// the code page is left out and listed in `unusable`, with the reason.
struct ExpandedWords {
    std::vector<std::string> words;
    std::vector<Input> unusable;
};
ExpandedWords expandWildcards(std::span<const std::string> words, std::string_view commandLine);

} // namespace talvex::cli
