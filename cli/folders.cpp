// Walking the folders given to --recursive, over one folder listing per system: std::filesystem on
// Linux, the wide Win32 calls on Windows, whose names are turned into the ANSI code page that
// the file layer opens files in (std::filesystem would give them in UTF-8, which the ANSI calls
// do not read, and MinGW's version follows junctions).
#include "folders.h"

#include "common/files.h"

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <filesystem>
#include <sys/stat.h>
#endif

namespace talvex::cli {

namespace {

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `name` ends in `extension`, in any letter case.
bool hasExtension(std::string_view name, std::string_view extension) {
    if (name.size() < extension.size()) {
        return false;
    }
    return std::equal(extension.begin(), extension.end(), name.end() - extension.size(),
                      [](char wanted, char given) { return lowerAscii(given) == wanted; });
}

// Adds what is under `folder` to `found`, in the order the system lists it: the files whose
// names end in `extension`, and a problem for each folder that cannot be listed and each name
// the file layer cannot spell.
void walk(const std::string& folder, std::string_view extension, std::vector<Input>& found) {
    std::vector<FolderEntry> entries;
    std::string error;
    const bool listed = listFolder(folder, entries, error);
    for (const FolderEntry& entry : entries) {
        const bool wanted = entry.kind == EntryKind::Folder ||
                            (entry.kind == EntryKind::File && hasExtension(entry.name, extension));
        if (!wanted) {
            continue;
        }
        const std::string path = pathIn(folder, entry.name);
        if (!entry.nameFits) {
            found.push_back({path, nameDoesNotFitText(entry.kind)});
        } else if (entry.kind == EntryKind::Folder) {
            walk(path, extension, found);
        } else {
            found.push_back({path, {}});
        }
    }
    if (!listed) {
        found.push_back({folder, error});
    }
}

#ifdef _WIN32

// `text` in the ANSI code page as UTF-16.
std::wstring wideFromAnsi(const std::string& text) {
    const int length = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    std::wstring converted(static_cast<size_t>(std::max(wide, 0)), L'\0');
    if (wide > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), length, converted.data(), wide);
    }
    return converted;
}

// `name` in the ANSI code page; `fits` tells whether it turns back into the same name, which a
// character the code page lacks (shown as '?') or one it only resembles ("ā" as "a", which no
// best fit may make: it could name another file) prevents.
std::string ansiFromWide(const std::wstring& name, bool& fits) {
    const int length = static_cast<int>(name.size());
    BOOL defaulted = FALSE;
    const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.data(), length,
                                          nullptr, 0, nullptr, &defaulted);
    std::string converted(static_cast<size_t>(std::max(bytes, 0)), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.data(), length, converted.data(),
                            bytes, nullptr, &defaulted);
    }
    fits = (bytes > 0 || name.empty()) && !defaulted && wideFromAnsi(converted) == name;
    return converted;
}

// The system's reason for a folder it would not list, in the words the file layer uses.
std::string listingErrorText(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return fileErrorText(FileError::NotFound);
    case ERROR_ACCESS_DENIED:
        return fileErrorText(FileError::PermissionDenied);
    case ERROR_DIRECTORY:
        return fileErrorText(FileError::NotADirectory);
    default:
        return "system error " + std::to_string(code);
    }
}

#endif

} // namespace

bool isFolder(const std::string& path) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
}

std::string pathIn(const std::string& folder, const std::string& name) {
#ifdef _WIN32
    constexpr char Separator = '\\';
    const bool ended = !folder.empty() && (folder.back() == '\\' || folder.back() == '/' ||
                                           (folder.size() == 2 && folder[1] == ':'));
#else
    constexpr char Separator = '/';
    const bool ended = !folder.empty() && folder.back() == '/';
#endif
    return ended || folder.empty() ? folder + name : folder + Separator + name;
}

std::string nameDoesNotFitText(EntryKind kind) {
#ifdef _WIN32
    const std::string codePage = std::to_string(GetACP());
#else
    const std::string codePage = "ANSI";
#endif
    return "the name has characters outside the ANSI code page (" + codePage + "); rename the " +
           (kind == EntryKind::Folder ? "folder to work on its files" : "file to work on it");
}

bool listFolder(const std::string& folder, std::vector<FolderEntry>& entries, std::string& error) {
    entries.clear();
#ifdef _WIN32
    // "C:" is the current folder of drive C:, so "C:*" and not "C:\*".
    const std::wstring pattern = wideFromAnsi(pathIn(folder, "*"));
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            return true; // nothing at all, not even "." (a drive's empty root)
        }
        error = listingErrorText(code);
        return false;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        FolderEntry entry;
        entry.name = ansiFromWide(name, entry.nameFits);
        const DWORD attributes = found.dwFileAttributes;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            entry.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::LinkToFolder
                                                                          : EntryKind::Folder;
        } else {
            entry.kind =
                (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? EntryKind::Other : EntryKind::File;
        }
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    const DWORD code = GetLastError();
    FindClose(search);
    if (code != ERROR_NO_MORE_FILES) {
        error = listingErrorText(code);
        return false;
    }
    return true;
#else
    namespace fs = std::filesystem;
    std::error_code failure;
    fs::directory_iterator entry(folder, failure);
    for (; !failure && entry != fs::directory_iterator(); entry.increment(failure)) {
        std::error_code ignored;
        const fs::file_status own = entry->symlink_status(ignored);
        EntryKind kind = EntryKind::Other;
        if (fs::is_directory(own)) {
            kind = EntryKind::Folder;
        } else if (fs::is_regular_file(own)) {
            kind = EntryKind::File;
        } else if (fs::is_symlink(own)) {
            const fs::file_status target = entry->status(ignored);
            kind = fs::is_regular_file(target) ? EntryKind::File
                   : fs::is_directory(target)  ? EntryKind::LinkToFolder
                                               : EntryKind::Other;
        }
        entries.push_back({entry->path().filename().string(), kind, true});
    }
    if (failure) {
        error = failure.message();
        return false;
    }
    return true;
#endif
}

std::vector<Input> listInputs(std::span<const std::string> names, bool recursive,
                              std::string_view extension) {
    std::vector<Input> inputs;
    for (const std::string& name : names) {
        if (name.empty() || !isFolder(name)) {
            inputs.push_back({name, {}});
            continue;
        }
        if (!recursive) {
            inputs.push_back({name, "Is a directory"});
            continue;
        }
        std::vector<Input> found;
        walk(name, extension, found);
        std::sort(found.begin(), found.end(),
                  [](const Input& a, const Input& b) { return a.path < b.path; });
        std::move(found.begin(), found.end(), std::back_inserter(inputs));
    }
    return inputs;
}

} // namespace talvex::cli
