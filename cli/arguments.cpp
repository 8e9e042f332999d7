// Parsing the command line: a command word, then options and file names in any order.
// Short options may be bundled (-fq) and take their value attached or as the next word (-d2,
// -d 2); long options take it after '=' or as the next word. "--" ends the options.
#include "arguments.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace talvex::cli {

namespace {

// Which options a command takes; every new option is one entry of this table and one case in
// applyOption. An option without a short name has '\0' there.
enum class Option {
    Depth,
    Output,
    Force,
    Keep,
    Quiet,
    Verbose,
    Threads,
    Jobs,
    Verify,
    NoChecksum,
    Recursive,
    RemoveInputs,
    Stdout,
    Strip,
    NoCheck
};

// The commands an option is for, as bits.
constexpr unsigned Compress = 1;
constexpr unsigned Restore = 2;
constexpr unsigned Test = 4;
constexpr unsigned Compare = 8;

struct OptionSpec {
    Option option;
    char shortName;
    const char* longName;
    bool takesValue;
    unsigned commands;
};

constexpr OptionSpec Options[] = {
    {Option::Depth, 'd', "depth", true, Compress},
    {Option::Output, 'o', "output", true, Compress | Restore},
    {Option::Force, 'f', "force", false, Compress | Restore},
    {Option::Keep, 'k', "keep", false, Compress | Restore},
    {Option::Quiet, 'q', "quiet", false, Compress | Restore | Test | Compare},
    {Option::Verbose, 'v', "verbose", false, Compress | Restore},
    {Option::Threads, 'T', "threads", true, Compress | Restore | Test},
    {Option::Jobs, 'j', "jobs", true, Compress | Restore | Test},
    {Option::Verify, '\0', "verify", false, Compress},
    {Option::NoChecksum, '\0', "no-checksum", false, Compress},
    {Option::Stdout, 'c', "stdout", false, Compress | Restore},
    {Option::Recursive, 'r', "recursive", false, Compress | Restore | Test},
    {Option::RemoveInputs, '\0', "rm", false, Compress | Restore},
    {Option::Strip, '\0', "strip", false, Restore},
    {Option::NoCheck, '\0', "no-check", false, Restore | Test},
};

// A count from 1 to 1024 (0 too when `zeroAllowed`), in decimal digits only.
std::optional<int> parseCount(std::string_view value, bool zeroAllowed) {
    // Four digits bound n to 9999, so the sum below cannot overflow. The limit counts characters,
    // not value: "0008" gives 8, but "00008" is refused.
    if (value.empty() || value.size() > 4) {
        return std::nullopt;
    }
    int n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Shifts the digits read so far one decimal place and adds the new one: "128" goes 1, 12,
        // 128.
        n = n * 10 + (c - '0');
    }
    if (n > 1024 || (n == 0 && !zeroAllowed)) {
        return std::nullopt;
    }
    return n;
}

// The command words, "decompress" and "help" among them as gzip's and git's users type them.
constexpr std::pair<const char*, Command> CommandWords[] = {
    {"compress", Command::Compress},  {"restore", Command::Restore},
    {"decompress", Command::Restore}, {"test", Command::Test},
    {"compare", Command::Compare},    {"info", Command::Info},
    {"help", Command::Help},
};

std::optional<Command> commandByName(std::string_view word) {
    for (const auto& [name, command] : CommandWords) {
        if (word == name) {
            return command;
        }
    }
    return std::nullopt;
}

// How many single-letter edits (an insertion, a deletion, a change, two neighbours swapped) make
// `a` into `b`.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// "; did you mean 'NAME'?" for the one of `names` that `word` is a slip of: one or two edits
// away (one for a word of four letters or fewer), or the start of only that name; empty when
// none is near or two are equally near.
std::string didYouMean(std::string_view word, const std::vector<std::string>& names) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    bool tie = false;
    for (const std::string& name : names) {
        size_t distance = editDistance(word, name);
        if (word.size() >= 3 && name.rfind(word, 0) == 0) {
            distance = std::min<size_t>(distance, 1);
        }
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance && name != best) {
            tie = true;
        }
    }
    const size_t allowed = word.size() <= 4 ? 1 : 2;
    if (best.empty() || bestDistance == 0 || bestDistance > allowed || tie) {
        return {};
    }
    return "; did you mean '" + best + "'?";
}

// The inverse of commandByName, used to prefix error messages. It returns string literals, so the
// pointer stays valid for as long as the caller wants it.
const char* commandName(Command command) {
    switch (command) {
    case Command::Compress:
        return "compress";
    case Command::Restore:
        return "restore";
    case Command::Test:
        return "test";
    case Command::Compare:
        return "compare";
    case Command::Info:
        return "info";
    default:
        return "talvex";
    }
}

bool allowedFor(const OptionSpec& entry, Command command) {
    switch (command) {
    case Command::Compress:
        return (entry.commands & Compress) != 0;
    case Command::Restore:
        return (entry.commands & Restore) != 0;
    case Command::Test:
        return (entry.commands & Test) != 0;
    case Command::Compare:
        return (entry.commands & Compare) != 0;
    default:
        return false;
    }
}

// Sets one option from its value; the error when the value is not acceptable, or empty.
std::string applyOption(const OptionSpec& entry, std::string_view value, Arguments& arguments) {
    switch (entry.option) {
    case Option::Depth:
        if (value.size() == 1 && value[0] >= '0' && value[0] <= '3') {
            arguments.depth = value[0] - '0';
            arguments.depthChoice = DepthChoice::Fixed;
            return {};
        }
        if (value == "auto" || value == "best") {
            arguments.depthChoice = value == "auto" ? DepthChoice::Auto : DepthChoice::Best;
            return {};
        }
        return "depth must be 0, 1, 2, 3, auto or best, not '" + std::string(value) + "'";
    case Option::Threads:
        if (const std::optional<int> n = parseCount(value, true)) {
            arguments.threads = *n;
            return {};
        }
        return "threads must be a number from 0 to 1024, not '" + std::string(value) + "'";
    case Option::Jobs:
        if (const std::optional<int> n = parseCount(value, false)) {
            arguments.jobs = *n;
            return {};
        }
        return "jobs must be a number from 1 to 1024, not '" + std::string(value) + "'";
    case Option::Output:
        if (value.empty()) {
            return "the output file name is empty";
        }
        arguments.output = value;
        return {};
    case Option::Stdout:
        arguments.toStdout = true;
        return {};
    case Option::Force:
        arguments.force = true;
        return {};
    case Option::Keep: // the inputs are always kept, unless --rm says otherwise
        return {};
    case Option::Quiet: // -q and -v: the last one given wins
        arguments.quiet = true;
        arguments.verbose = false;
        return {};
    case Option::Verbose:
        arguments.verbose = true;
        arguments.quiet = false;
        return {};
    case Option::Verify:
        arguments.verify = true;
        return {};
    case Option::NoChecksum:
        arguments.checksum = false;
        return {};
    case Option::Recursive:
        arguments.recursive = true;
        return {};
    case Option::RemoveInputs:
        arguments.removeInputs = true;
        return {};
    case Option::Strip:
        arguments.originalFile = false;
        return {};
    case Option::NoCheck:
        arguments.ignoreCheck = true;
        return {};
    }
    return "unknown option";
}

// Settles whether compress or restore writes standard output: asked with -c or "-o -", or the
// output named after an input "-" (standard input, as the name of no file). Standard output
// carries one stream, so it takes one input only. ("-o /dev/stdout" is taken as "-o -": that
// device cannot be replaced by a finished file.) The error, or empty.
std::string chooseStandardOutput(Arguments& arguments) {
    if (arguments.output == StandardStreamName || arguments.output == "/dev/stdout") {
        arguments.output.clear();
        arguments.toStdout = true;
    } else if (arguments.toStdout && !arguments.output.empty()) {
        return "--stdout and --output name two outputs; give one";
    }
    if (arguments.output.empty()) {
        for (const std::string& input : arguments.inputs) {
            arguments.toStdout |= input == StandardStreamName;
        }
    }
    if (arguments.toStdout && arguments.inputs.size() > 1) {
        return "standard output takes exactly one input file";
    }
    // --rm removes an input once its output file is written; standard input has no file to
    // remove, and standard output no file to check first.
    if (arguments.removeInputs &&
        (arguments.toStdout || std::find(arguments.inputs.begin(), arguments.inputs.end(),
                                         StandardStreamName) != arguments.inputs.end())) {
        return "--rm needs an input file and an output file; it cannot act with standard input "
               "or output";
    }
    return {};
}

// --help or --version, when either is asked for: they win wherever they stand, as long as they
// come before "--".
std::optional<Command> helpOrVersionAsked(std::span<const std::string> words) {
    for (const std::string& word : words) {
        if (word == "--") {
            break;
        }
        if (word == "--help" || word == "-h") {
            return Command::Help;
        }
        if (word == "--version" || word == "-V") {
            return Command::Version;
        }
    }
    return std::nullopt;
}

// Sets the command the first word names. The error, or empty.
std::string readCommandWord(std::span<const std::string> words, Arguments& arguments) {
    if (words.empty()) {
        return "no command given";
    }
    const std::optional<Command> command = commandByName(words[0]);
    if (!command) {
        std::vector<std::string> names;
        for (const auto& entry : CommandWords) {
            names.emplace_back(entry.first);
        }
        return "unknown command '" + words[0] + "'" + didYouMean(words[0], names);
    }
    arguments.command = *command;
    return {};
}

// The entry of the option "--KEY" when `command` takes it; null when there is none or the
// command does not take it.
const OptionSpec* longOptionFor(std::string_view key, Command command) {
    for (const OptionSpec& candidate : Options) {
        if (key == candidate.longName) {
            return allowedFor(candidate, command) ? &candidate : nullptr;
        }
    }
    return nullptr;
}

// The same for the option "-K", a letter of a bundle.
const OptionSpec* shortOptionFor(char key, Command command) {
    for (const OptionSpec& candidate : Options) {
        if (candidate.shortName != '\0' && key == candidate.shortName) {
            return allowedFor(candidate, command) ? &candidate : nullptr;
        }
    }
    return nullptr;
}

// Reads the long option words[i], "--name" or "--name=value"; one that takes a value and has
// none after '=' takes the next word, and `i` moves past it. The error, or empty.
std::string readLongOption(std::span<const std::string> words, size_t& i, Arguments& arguments) {
    const std::string_view body = std::string_view(words[i]).substr(2);
    const size_t equals = body.find('=');
    const std::string_view key = body.substr(0, equals);
    const OptionSpec* entry = longOptionFor(key, arguments.command);
    if (entry == nullptr) {
        std::vector<std::string> names = {"--help", "--version"};
        for (const OptionSpec& candidate : Options) {
            if (allowedFor(candidate, arguments.command)) {
                names.push_back("--" + std::string(candidate.longName));
            }
        }
        return "unknown option '--" + std::string(key) + "'" +
               didYouMean("--" + std::string(key), names);
    }
    std::string_view value;
    if (entry->takesValue) {
        if (equals != std::string_view::npos) {
            value = body.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            return "option '--" + std::string(entry->longName) + "' needs a value";
        }
    } else if (equals != std::string_view::npos) {
        return "option '--" + std::string(entry->longName) + "' takes no value";
    }
    return applyOption(*entry, value, arguments);
}

// Reads the bundle of short options words[i] ("-fq", "-d2", "-fd 2"): an option that takes a
// value takes the rest of the word, or the next word when it ends the bundle, and `i` moves past
// that one. The error, or empty.
std::string readShortOptions(std::span<const std::string> words, size_t& i, Arguments& arguments) {
    const std::string& word = words[i];
    for (size_t c = 1; c < word.size(); ++c) {
        const OptionSpec* entry = shortOptionFor(word[c], arguments.command);
        if (entry == nullptr) {
            return "unknown option '-" + std::string(1, word[c]) + "'";
        }
        std::string_view value;
        if (entry->takesValue) {
            if (c + 1 < word.size()) {
                value = std::string_view(word).substr(c + 1);
            } else if (i + 1 < words.size()) {
                value = words[++i];
            } else {
                return "option '-" + std::string(1, entry->shortName) + "' needs a value";
            }
            c = word.size();
        }
        if (std::string error = applyOption(*entry, value, arguments); !error.empty()) {
            return error;
        }
    }
    return {};
}

// Reads the words after the command word: options, and the names of the inputs ("-" alone
// among them, and every word after "--"). The error, or empty.
std::string readOptionsAndInputs(std::span<const std::string> words, Arguments& arguments) {
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        std::string error;
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            arguments.inputs.push_back(word);
        } else if (word == "--") {
            optionsEnded = true;
        } else if (word[1] == '-') {
            error = readLongOption(words, i, arguments);
        } else {
            error = readShortOptions(words, i, arguments);
        }
        if (!error.empty()) {
            return error;
        }
    }
    return {};
}

// Checks that the command has as many inputs as it takes and that its options go together, and
// settles where compress and restore write. The error, or empty.
std::string checkCombinations(Arguments& arguments) {
    const size_t inputs = arguments.inputs.size();
    switch (arguments.command) {
    case Command::Compress:
    case Command::Restore:
        if (inputs == 0) {
            return "no input file given";
        }
        if (std::string error = chooseStandardOutput(arguments); !error.empty()) {
            return error;
        }
        if (!arguments.output.empty() && inputs > 1) {
            return "--output needs exactly one input file";
        }
        return {};
    case Command::Test:
        return inputs == 0 ? "no .kvz file given" : "";
    case Command::Compare:
        if (inputs != 2) {
            return "needs exactly two bitmap files";
        }
        return arguments.inputs[0] == StandardStreamName &&
                       arguments.inputs[1] == StandardStreamName
                   ? "standard input can be only one of the two bitmaps"
                   : "";
    case Command::Info:
        return inputs != 1 ? "needs exactly one .kvz file" : "";
    default:
        return {};
    }
}

// Starts from a fresh result, so ok is false and the arguments hold their defaults; options parsed
// before the error are not handed back.
ParseResult failure(std::string error) {
    ParseResult result;
    result.error = std::move(error);
    return result;
}

} // namespace

ParseResult parseArguments(std::span<const std::string> words) {
    ParseResult result;
    if (const std::optional<Command> asked = helpOrVersionAsked(words)) {
        result.arguments.command = *asked;
        result.ok = true;
        return result;
    }
    if (std::string error = readCommandWord(words, result.arguments); !error.empty()) {
        return failure(std::move(error));
    }
    if (result.arguments.command == Command::Help) { // "talvex help", whatever follows
        result.ok = true;
        return result;
    }
    std::string error = readOptionsAndInputs(words.subspan(1), result.arguments);
    if (error.empty()) {
        error = checkCombinations(result.arguments);
    }
    if (!error.empty()) {
        // Every message after the command word starts with the command's name.
        return failure(std::string(commandName(result.arguments.command)) + ": " + error);
    }
    result.ok = true;
    return result;
}

// The static string owns the characters ProgramName points to, so the name outlives argv0. For
// example "C:\bin\Talvex.EXE" gives "Talvex".
void useProgramName(std::string_view argv0) {
    static std::string name;
    const size_t slash = argv0.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    // A name of four characters or fewer is kept whole, so ".exe" alone does not become empty and
    // the subtraction below cannot wrap.
    if (base.size() > 4) {
        std::string tail(base.substr(base.size() - 4));
        for (char& c : tail) {
            // Lowers ASCII letters in the copy only, so the suffix matches in any case while the
            // name shown keeps its own.
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (tail == ".exe") {
            base.remove_suffix(4);
        }
    }
    // A path that ends in a separator leaves nothing after it; the earlier name then stays.
    if (!base.empty()) {
        name = base;
        // Taken after the assignment, which may move the string's buffer.
        ProgramName = name.c_str();
    }
}

std::string helpText() {
    std::string text =
        "Usage: " + std::string(ProgramName) +
        " COMMAND [OPTIONS] FILE...\n"
        "Lossless compression of 24-bit BMP photographs into .kvz files.\n"
        "\n"
        "Commands:\n"
        "  compress [OPTIONS] FILE.bmp...   compress each bitmap into a .kvz file\n"
        "  restore [OPTIONS] FILE.kvz...    restore each .kvz file into a bitmap (also\n"
        "                                   'decompress')\n"
        "  test [OPTIONS] FILE.kvz...       decode each .kvz file in memory and check it\n"
        "                                   whole; writes nothing\n"
        "  compare [-q] FIRST.bmp SECOND.bmp  tell whether two bitmaps hold identical\n"
        "                                   pixels\n"
        "  info FILE.kvz                    show the layout of a .kvz file and check it\n"
        "  help                             show this help (as --help)\n"
        "\n"
        "Options:\n"
        "  -d, --depth N     low-order bits per channel stored apart, 0 to 3, auto or best\n"
        "                    (compress only). 'auto', the default, estimates the depth from\n"
        "                    a sample of the picture's rows and compresses once; 'best'\n"
        "                    compresses at all four depths and keeps the smallest file\n"
        "                    (the lowest depth of equally small ones)\n"
        "      --verify      compress only: decode each new file in memory and compare it\n"
        "                    with the bitmap before it is written; a difference fails the\n"
        "                    file and nothing is written\n"
        "      --strip       restore only: write the standard 54-byte bitmap of the\n"
        "                    pixels, not the original file the .kvz keeps\n"
        "      --no-check    restore and test: read the records alone: no integrity\n"
        "                    check, nothing after them (for a file without a check\n"
        "                    that something was appended to)\n"
        "      --no-checksum compress only: write no integrity check (the plain layout,\n"
        "                    as files made before the check existed)\n"
        "  -T, --threads N   threads per file (default 0: the machine's cores shared out\n"
        "                    among the jobs, at most 8 per file and, for one file alone,\n"
        "                    one per 131,072 pixels; to code the records at most 3 at\n"
        "                    depth 0 and 5 at depth 1 to 3); at most one\n"
        "                    job's share of the machine's cores; the files written do not\n"
        "                    depend on it\n"
        "  -j, --jobs N      convert or test N files at a time (default 1; at most the\n"
        "                    files and the machine's cores); each file's report and\n"
        "                    messages are printed whole, in the order of the inputs\n"
        "  -r, --recursive   a folder stands for every .bmp (compress) or .kvz (restore,\n"
        "                    test) file under it, in any letter case, sorted by path;\n"
        "                    links to folders are not followed. Without it, a folder\n"
        "                    given fails as one\n"
        "      --rm          compress and restore: remove each input once its output is\n"
        "                    written and checked (compress: as --verify; restore: the\n"
        "                    bitmap read back and compared); a file that fails keeps it\n"
        "  -k, --keep        keep the inputs (the default; for gzip's habit)\n"
        "  -o, --output FILE the output file (one input only); by default the input's last\n"
        "                    three characters are replaced by kvz or bmp, each letter in\n"
        "                    the case of the one it replaces\n"
        "  -c, --stdout      write the output to standard output (one input only), as\n"
        "                    '-o -' does; nothing then goes to standard error but\n"
        "                    failures (and the report with -v)\n"
        "  -f, --force       replace an existing output file\n"
        "  -q, --quiet       print no report on success (test: no line for a sound file;\n"
        "                    compare: no verdict, the exit status alone), no progress\n"
        "                    line and no summary\n"
        "  -v, --verbose     compress and restore: the full report of each file, as the\n"
        "                    window shows it, instead of one line\n"
        "  -h, --help        show this help and exit\n"
        "  -V, --version     show the version and exit\n"
        "\n"
        "Each file done prints one line:\n"
        "  photo.bmp -> photo.kvz: 1.18 MB -> 397.0 kB (ratio 2.97), depth 1\n"
        "\n"
        "An input named '-' is standard input (compress, compare: a bitmap; restore,\n"
        "test, info: a .kvz file), never a terminal; compress and restore then write\n"
        "standard output unless -o is given. Pipes, FIFOs and devices such as\n"
        "/dev/stdin are read whole until they end.\n"
        "Compressed data or a bitmap is never written to a terminal.\n"
        "\n"
        "Exit status: 0 on success (compare: identical pixels; test: every file sound),\n"
        "1 when a file failed (compare: different pixels; test: a damaged file; info: an\n"
        "inconsistent file; any command: a failed write to standard output), 2 on a\n"
        "usage error or, for compare, a file that is not a 24-bit bitmap, 128 + N when\n"
        "stopped by signal N (130 for Ctrl+C). An interrupted command leaves no partial\n"
        "file behind.\n"
        "\n"
        "An output keeps its input's modification and access times and, when it is new,\n"
        "its permission bits. On a terminal, a batch shows how far it has got on one line\n"
        "of the standard error stream. A batch of several files ends with a summary on\n"
        "that stream, terminal or not (test: N files, S sound, F failed; SIZE read):\n"
        "  " +
        std::string(ProgramName) +
        ": N files, D done, F failed; SIZE in, SIZE out (ratio R) in T s\n";
#ifdef _WIN32
    text += "\n"
            "Wildcards (* and ?) in a file name outside quotes stand for the names in its\n"
            "folder that match, as in every Windows program. Names are read in the ANSI\n"
            "code page; a file whose name it cannot hold is named with '?' and left alone.\n";
#endif
    return text;
}

} // namespace talvex::cli
