// Expanding the wildcards of a Windows command line.
#include "wildcards.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvex::cli {

namespace {

bool isWildcard(char c) {
    return c == '*' || c == '?';
}

bool hasWildcard(std::string_view word) {
    return std::any_of(word.begin(), word.end(), isWildcard);
}

// `text` with its letters in lower case, as Windows compares file names: the code page's letters
// there, ASCII ones elsewhere.
std::string folded(std::string_view text) {
    std::string lower(text);
#ifdef _WIN32
    if (!lower.empty()) {
        CharLowerBuffA(lower.data(), static_cast<DWORD>(lower.size()));
    }
#else
    // Bytes outside A to Z stay as they are, so accented letters match here only in the same case.
    for (char& c : lower) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
#endif
    return lower;
}

// The same match over names already folded: the last '*' seen is where a mismatch goes back to.
bool matchesFolded(std::string_view pattern, std::string_view name) {
    size_t p = 0;
    size_t n = 0;
    // `star` is the place of the last '*' in the pattern, `resume` the place in the name up to
    // which that '*' has taken characters.
    size_t star = std::string_view::npos;
    size_t resume = 0;
    while (n < name.size()) {
        // Tested before the plain comparison, so that a '*' in the pattern is never taken as a
        // literal. It starts by matching nothing.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // The last '*' takes one more character and the rest of the pattern is tried again.
            // For "*.bmp" and "a.b.bmp", ".b" matches at the first dot, then 'm' fails against
            // '.', and the retries reach the second dot. Earlier stars need no retry: their parts
            // already matched as far left as possible.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, and what is left of the pattern can match nothing only if it is all
    // stars.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// The names in the folder of `pattern` that match its last part, each behind the folder part as
// typed, sorted; those that do not fit the code page go to `unusable`.
std::vector<std::string> namesMatching(const std::string& pattern, std::vector<Input>& unusable) {
    // The colon counts as a separator, so "C:*.bmp" splits into "C:" and "*.bmp". The folder keeps
    // its separator, which is why the names below are joined by plain concatenation.
    const size_t cut = pattern.find_last_of("\\/:");
    const std::string folder = cut == std::string::npos ? "" : pattern.substr(0, cut + 1);
    const std::string last = pattern.substr(folder.size());
    std::vector<std::string> names;
    std::vector<FolderEntry> entries;
    std::string error;
    // Wildcards are expanded in the last part alone. These cases, a folder that cannot be listed
    // among them, return no names and report nothing, and expandWildcards() then keeps the word as
    // typed.
    if (hasWildcard(folder) || last.empty() ||
        !listFolder(folder.empty() ? "." : folder, entries, error)) {
        return names;
    }
    const std::string wanted = folded(last);
    for (const FolderEntry& entry : entries) {
        // The entry's kind is not looked at, so folders match as well as files.
        if (!matchesFolded(wanted, folded(entry.name))) {
            continue;
        }
        if (entry.nameFits) {
            names.push_back(folder + entry.name);
        } else {
            unusable.push_back({folder + entry.name, nameDoesNotFitText(entry.kind)});
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// The first word is the program's name, so argument n of the program is at index n + 1, counting
// from 0. An empty line gives no words, and a quote left open runs to the end of the line.
std::vector<CommandWord> splitWindowsCommandLine(std::string_view line) {
    std::vector<CommandWord> words;
    size_t i = 0;
    const auto blank = [&](size_t at) { return line[at] == ' ' || line[at] == '\t'; };
    // The program's name: up to the first blank outside quotes, quotes left out, no escapes.
    if (!line.empty()) {
        CommandWord program;
        bool quoted = false;
        for (; i < line.size() && (quoted || !blank(i)); ++i) {
            if (line[i] == '"') {
                quoted = !quoted;
            } else {
                program.text += line[i];
            }
        }
        words.push_back(std::move(program));
    }
    while (true) {
        while (i < line.size() && blank(i)) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        CommandWord word;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(i))) {
            // Backslashes are counted first because their meaning depends on what follows: before
            // a quote each pair stands for one, elsewhere they are literal, as in "C:\photos".
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                word.text.append(backslashes / 2, '\\');
                // An odd one escapes the quote: three backslashes and a quote give one backslash
                // and a literal quote, while two and a quote give one backslash and open or close
                // the quoting.
                if (backslashes % 2 == 1) {
                    word.text += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    word.text += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            word.text.append(backslashes, '\\');
            // Checked again because the backslashes may have reached the end of the line or a
            // blank that ends the word.
            if (i < line.size() && (quoted || !blank(i))) {
                // A wildcard inside quotes does not make the word a pattern, but one outside does
                // for the whole word, whose quoted wildcards then match too.
                word.pattern |= !quoted && isWildcard(line[i]);
                word.text += line[i++];
            }
        }
        // Added even when its text is empty, so that "" stays an argument.
        words.push_back(std::move(word));
    }
    return words;
}

bool matchesWildcard(std::string_view pattern, std::string_view name) {
    return matchesFolded(folded(pattern), folded(name));
}

ExpandedWords expandWildcards(std::span<const std::string> words, std::string_view commandLine) {
    const std::vector<CommandWord> split = splitWindowsCommandLine(commandLine);
    // The quoting is known from the command line alone, so it is used only if the split gives
    // exactly the words received. Otherwise each word with a wildcard counts as a pattern, quoted
    // or not.
    bool same = split.size() == words.size() + 1;
    for (size_t i = 0; same && i < words.size(); ++i) {
        same = split[i + 1].text == words[i];
    }
    ExpandedWords expanded;
    for (size_t i = 0; i < words.size(); ++i) {
        const bool pattern = same ? split[i + 1].pattern : hasWildcard(words[i]);
        std::vector<std::string> names;
        if (pattern) {
            // Tells a pattern that matched nothing from one whose matches all fail to fit the code
            // page: the latter is dropped from the words, its names being in `unusable`.
            const size_t unusable = expanded.unusable.size();
            names = namesMatching(words[i], expanded.unusable);
            if (names.empty() && expanded.unusable.size() == unusable) {
                names.push_back(words[i]); // matches nothing: stays as typed
            }
        } else {
            names.push_back(words[i]);
        }
        // The names take their pattern's place, so the order of the arguments holds. A name that
        // two patterns match appears twice.
        expanded.words.insert(expanded.words.end(), names.begin(), names.end());
    }
    return expanded;
}

} // namespace talvex::cli
