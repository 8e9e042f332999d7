// The inputs of a command as the files it works on: each name given stands for itself, except a
// folder, which with --recursive stands for the files of the command's kind found under it. And
// the folder listing beneath it, which the Windows wildcards use too.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::cli {

struct Input {
    std::string path;
    // Why it cannot be worked on, reported as "talvex: PATH: PROBLEM" (a folder without
    // --recursive, a folder that cannot be listed, a name the file layer cannot spell); empty
    // for a file to work on.
    std::string problem;
};

// The files `names` stand for, in the order given. A folder named (or a symbolic link to one)
// is, without `recursive`, an input that fails ("Is a directory"); with it, every file under it
// whose name ends in `extension` ("." and three letters, in any case), sorted by path byte by
// byte. Under a folder, links to folders (symbolic links; on Windows junctions too) are not
// followed, a symbolic link to a file counts as that file, and anything else is passed over
// without a word. A name that is not a folder is returned as it is, whatever it ends in and
// whether or not it exists: its command says what is wrong with it.
std::vector<Input> listInputs(std::span<const std::string> names, bool recursive,
                              std::string_view extension);

// Whether `path` is a folder, or a link to one.
bool isFolder(const std::string& path);

// What an entry of a folder is: a file (or a symbolic link to one), a folder, a link to a folder
// (a symbolic link, or on Windows any reparse point on a folder, a junction among them), or
// anything else (a device, a dangling link).
enum class EntryKind { File, Folder, LinkToFolder, Other };
struct FolderEntry {
    // The name as the file layer spells paths: bytes on Linux, the ANSI code page on Windows.
    std::string name;
    EntryKind kind = EntryKind::Other;
    // False on Windows for a name with characters that the ANSI code page cannot hold: `name`
    // then shows them as '?', and no path built from it opens the file.
    bool nameFits = true;
};
// The entries of `folder`, "." and ".." left out, in the order the system lists them. False, with
// the system's reason, when the folder cannot be listed.
bool listFolder(const std::string& folder, std::vector<FolderEntry>& entries, std::string& error);
// `name` in `folder`, joined with the system's separator (none added after one, or after a
// drive such as "C:").
std::string pathIn(const std::string& folder, const std::string& name);
// Why a file (or a folder) whose name does not fit the code page is left out.
std::string nameDoesNotFitText(EntryKind kind);

} // namespace talvex::cli
