// Walking the folders given to --recursive.
#include "folders.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace talvex::cli {

namespace {

namespace fs = std::filesystem;

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the last part of `path` ends in `extension`, in any letter case.
bool hasExtension(const fs::path& path, std::string_view extension) {
    const std::string name = path.filename().string();
    if (name.size() < extension.size()) {
        return false;
    }
    return std::equal(extension.begin(), extension.end(), name.end() - extension.size(),
                      [](char wanted, char given) { return lowerAscii(given) == wanted; });
}

// Adds what is under `folder` to `found`, in the order the system lists it: the files whose
// names end in `extension`, and a problem for each folder that cannot be listed.
void walk(const fs::path& folder, std::string_view extension, std::vector<Input>& found) {
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        std::error_code ignored;
        const fs::file_status own = entry->symlink_status(ignored);
        if (fs::is_directory(own)) {
            walk(entry->path(), extension, found);
        } else if ((fs::is_regular_file(own) ||
                    (fs::is_symlink(own) && fs::is_regular_file(entry->status(ignored)))) &&
                   hasExtension(entry->path(), extension)) {
            found.push_back({entry->path().string(), {}});
        }
    }
    if (error) {
        found.push_back({folder.string(), error.message()});
    }
}

} // namespace

std::vector<Input> listInputs(std::span<const std::string> names, bool recursive,
                              std::string_view extension) {
    std::vector<Input> inputs;
    for (const std::string& name : names) {
        std::error_code error;
        if (name.empty() || !fs::is_directory(fs::path(name), error)) {
            inputs.push_back({name, {}});
            continue;
        }
        if (!recursive) {
            inputs.push_back({name, "Is a directory"});
            continue;
        }
        std::vector<Input> found;
        walk(fs::path(name), extension, found);
        std::sort(found.begin(), found.end(),
                  [](const Input& a, const Input& b) { return a.path < b.path; });
        std::move(found.begin(), found.end(), std::back_inserter(inputs));
    }
    return inputs;
}

} // namespace talvex::cli
