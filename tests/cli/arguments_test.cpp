// Parsing the command line: what each accepted form sets, and which forms are usage errors.
#include "arguments.h"

#include <gtest/gtest.h>

namespace talvex::cli {
namespace {

// Runs one argument list per table row through parseArguments and compares the parsed command,
// options and inputs with the values in the row. A list starts at the command word, without the
// program's name. The other ParseArguments tests take the same path but look at other fields, so
// an option is only checked in a table that has a column for it: toStdout, for instance, is not
// looked at here. Each row gets a ParseResult of its own, so rows do not depend on one another.
TEST(ParseArguments, AcceptedFormsSetOptions) {
    // Rows fill these members by position. force and quiet are both bool, so swapping them in a
    // row still compiles and only changes what is expected. Defaults have to be spelled out too:
    // depth is 1 even for commands that take no depth.
    struct Case {
        std::vector<const char*> words;
        Command command;
        int32_t depth;
        const char* output;
        bool force;
        bool quiet;
        std::vector<std::string> inputs;
    };
    // Short options may share one dash, and one that takes a value uses the rest of its word:
    // "-qd3" is quiet plus depth 3, and "-oout.bmp" names out.bmp. After "--" a leading dash no
    // longer makes an option, so "-odd.bmp" is an input. Help wins over what stands around it:
    // "a.bmp" before "-h" leaves no inputs, and "--depth" without its value after "help" is no
    // error.
    const Case cases[] = {
        {{"compress", "a.bmp"}, Command::Compress, 1, "", false, false, {"a.bmp"}},
        {{"compress", "-d", "0", "a.bmp", "b.bmp"},
         Command::Compress,
         0,
         "",
         false,
         false,
         {"a.bmp", "b.bmp"}},
        {{"compress", "--depth=3", "-o", "x.kvz", "a.bmp"},
         Command::Compress,
         3,
         "x.kvz",
         false,
         false,
         {"a.bmp"}},
        {{"compress", "-d2", "-fq", "a.bmp"}, Command::Compress, 2, "", true, true, {"a.bmp"}},
        {{"compress", "a.bmp", "--output", "y.kvz", "--force", "--quiet"},
         Command::Compress,
         1,
         "y.kvz",
         true,
         true,
         {"a.bmp"}},
        {{"compress", "--", "-odd.bmp"}, Command::Compress, 1, "", false, false, {"-odd.bmp"}},
        {{"compress", "-qd3", "a.bmp"}, Command::Compress, 3, "", false, true, {"a.bmp"}},
        {{"restore", "-f", "a.kvz", "b.kvz"},
         Command::Restore,
         1,
         "",
         true,
         false,
         {"a.kvz", "b.kvz"}},
        {{"restore", "-oout.bmp", "a.kvz"},
         Command::Restore,
         1,
         "out.bmp",
         false,
         false,
         {"a.kvz"}},
        {{"compare", "a.bmp", "b.bmp"}, Command::Compare, 1, "", false, false, {"a.bmp", "b.bmp"}},
        {{"info", "a.kvz"}, Command::Info, 1, "", false, false, {"a.kvz"}},
        {{"--help"}, Command::Help, 1, "", false, false, {}},
        {{"compress", "a.bmp", "-h"}, Command::Help, 1, "", false, false, {}},
        {{"--version"}, Command::Version, 1, "", false, false, {}},
        // gzip's and git's words: "decompress" is restore, "help" is --help, -k keeps the inputs
        // as they are kept anyway.
        {{"decompress", "-k", "a.kvz"}, Command::Restore, 1, "", false, false, {"a.kvz"}},
        {{"compress", "--keep", "-kq", "a.bmp"}, Command::Compress, 1, "", false, true, {"a.bmp"}},
        {{"help"}, Command::Help, 1, "", false, false, {}},
        {{"help", "compress", "--depth"}, Command::Help, 1, "", false, false, {}},
        {{"compare", "-q", "a.bmp", "-"}, Command::Compare, 1, "", false, true, {"a.bmp", "-"}},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const char* w : c.words) {
            joined += std::string(w) + " ";
        }
        // Adds the row's words to every failure reported until the end of this iteration; the
        // checks below would otherwise show only the two differing values, not the command line
        // behind them.
        SCOPED_TRACE(joined);
        const std::vector<std::string> words(c.words.begin(), c.words.end());
        const ParseResult result = parseArguments(words);
        // A fatal check: when a row is refused, the test ends here with the parser's message and
        // the rows after it are not run. The comparisons below only make sense for a successful
        // parse.
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.arguments.command, c.command);
        EXPECT_EQ(result.arguments.depth, c.depth);
        EXPECT_EQ(result.arguments.output, c.output);
        EXPECT_EQ(result.arguments.force, c.force);
        EXPECT_EQ(result.arguments.quiet, c.quiet);
        // Compares whole vectors, so the number of inputs and their order on the command line
        // count as well as their names.
        EXPECT_EQ(result.arguments.inputs, c.inputs);
    }
}

// depth and depthChoice are checked together because they are two separate fields: a numeric depth
// sets both, while "auto" and "best" change the choice and leave the number from before.
TEST(ParseArguments, ThreadsJobsAndDepthChoiceSetOptions) {
    struct Case {
        std::vector<const char*> words;
        int32_t depth;
        DepthChoice choice;
        int threads;
        int jobs;
    };
    constexpr DepthChoice Fixed = DepthChoice::Fixed;
    constexpr DepthChoice Auto = DepthChoice::Auto;
    constexpr DepthChoice Best = DepthChoice::Best;
    // In "-d 0 --depth=auto" the number stays 0 while the choice becomes Auto; the other way
    // round, "-dauto -d 2" ends as 2 and Fixed. Without any depth option the number is 1 and the
    // choice Auto, whereas an explicit "-d 1" gives the same number with Fixed. Threads default to
    // 0, the same as "-T0", and jobs to 1; 1024 is accepted for both. In "-qT 1" the value is the
    // next word, since nothing follows T in its own.
    const Case cases[] = {
        {{"compress", "a.bmp"}, 1, Auto, 0, 1}, // the default: estimated
        {{"compress", "--depth", "auto", "a.bmp"}, 1, Auto, 0, 1},
        {{"compress", "--depth", "best", "a.bmp"}, 1, Best, 0, 1},
        {{"compress", "-d", "1", "a.bmp"}, 1, Fixed, 0, 1},
        {{"compress", "-dauto", "-d", "2", "a.bmp"}, 2, Fixed, 0, 1}, // the last depth wins
        {{"compress", "-d", "0", "--depth=auto", "a.bmp"}, 0, Auto, 0, 1},
        {{"compress", "-d", "best", "-dauto", "a.bmp"}, 1, Auto, 0, 1},
        {{"compress", "-d3", "--depth=best", "a.bmp"}, 3, Best, 0, 1},
        {{"compress", "--threads", "4", "-j", "3", "a.bmp", "b.bmp"}, 1, Auto, 4, 3},
        {{"compress", "-T0", "--jobs=1024", "a.bmp"}, 1, Auto, 0, 1024},
        {{"restore", "-qT", "1", "-j2", "a.kvz"}, 1, Auto, 1, 2},
        {{"restore", "--threads=1024", "a.kvz"}, 1, Auto, 1024, 1},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> words(c.words.begin(), c.words.end());
        const ParseResult result = parseArguments(words);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.arguments.depth, c.depth);
        EXPECT_EQ(result.arguments.depthChoice, c.choice) << c.words[2];
        EXPECT_EQ(result.arguments.threads, c.threads);
        EXPECT_EQ(result.arguments.jobs, c.jobs);
    }
}

// -q and -v say how much a file's report says; the last one given wins.
TEST(ParseArguments, QuietAndVerboseLastOneWins) {
    // Both flags are in each row so that a later option must also clear the earlier one: a parser
    // that only set its own flag would leave quiet and verbose both true for "-vq".
    struct Case {
        std::vector<const char*> words;
        bool quiet;
        bool verbose;
    };
    // The order counts inside one word as well as between words: "-vq" ends quiet, "-q --verbose"
    // ends verbose. With neither option both stay false.
    const Case cases[] = {
        {{"compress", "a.bmp"}, false, false},
        {{"compress", "-v", "a.bmp"}, false, true},
        {{"restore", "--verbose", "a.kvz"}, false, true},
        {{"compress", "-vq", "a.bmp"}, true, false},
        {{"restore", "-q", "--verbose", "a.kvz"}, false, true},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> words(c.words.begin(), c.words.end());
        SCOPED_TRACE(::testing::PrintToString(words));
        const ParseResult result = parseArguments(words);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.arguments.quiet, c.quiet);
        EXPECT_EQ(result.arguments.verbose, c.verbose);
    }
}

// checksum is on unless "--no-checksum" turns it off, and verify is off unless asked for. The test
// command reports the same defaults, although it refuses both options, as the usage error table
// shows.
TEST(ParseArguments, IntegrityOptionsAndTheTestCommand) {
    struct Case {
        std::vector<const char*> words;
        Command command;
        bool checksum;
        bool verify;
        bool quiet;
        int threads;
        int jobs;
        std::vector<std::string> inputs;
    };
    // The third row puts its options after the input, which must still be parsed as options;
    // "-qT2" there sets quiet and gives T the value 2.
    const Case cases[] = {
        {{"compress", "a.bmp"}, Command::Compress, true, false, false, 0, 1, {"a.bmp"}},
        {{"compress", "--verify", "a.bmp"}, Command::Compress, true, true, false, 0, 1, {"a.bmp"}},
        {{"compress", "a.bmp", "--no-checksum", "-qT2"},
         Command::Compress,
         false,
         false,
         true,
         2,
         1,
         {"a.bmp"}},
        {{"test", "a.kvz", "b.kvz"}, Command::Test, true, false, false, 0, 1, {"a.kvz", "b.kvz"}},
        {{"test", "-q", "-j", "3", "--threads=4", "a.kvz"},
         Command::Test,
         true,
         false,
         true,
         4,
         3,
         {"a.kvz"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> words(c.words.begin(), c.words.end());
        const ParseResult result = parseArguments(words);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.arguments.command, c.command);
        EXPECT_EQ(result.arguments.checksum, c.checksum);
        EXPECT_EQ(result.arguments.verify, c.verify);
        EXPECT_EQ(result.arguments.quiet, c.quiet);
        EXPECT_EQ(result.arguments.threads, c.threads);
        EXPECT_EQ(result.arguments.jobs, c.jobs);
        EXPECT_EQ(result.arguments.inputs, c.inputs);
    }
}

// Standard output is asked for with -c, --stdout, "-o -" or "-o /dev/stdout", and taken for an
// input "-" (standard input) without -o; a "-" in any of these places is never a file name.
TEST(ParseArguments, StandardStreams) {
    struct Case {
        std::vector<const char*> words;
        bool toStdout;
        const char* output;
    };
    // When a "-" or "/dev/stdout" is given as output, toStdout carries the request and output
    // stays empty, so code using output never sees those words as a path. A real name after "-o"
    // keeps an input "-" from choosing standard output. "-c" together with "-o-" asks for the same
    // thing twice and is accepted. "--" does not turn "-" into a file name.
    const Case cases[] = {
        {{"compress", "-c", "a.bmp"}, true, ""},
        {{"restore", "--stdout", "a.kvz"}, true, ""},
        {{"compress", "-o", "-", "a.bmp"}, true, ""},
        {{"compress", "--output=/dev/stdout", "a.bmp"}, true, ""},
        {{"compress", "-qc", "-o-", "a.bmp"}, true, ""},
        {{"compress", "-"}, true, ""},
        {{"restore", "-f", "-"}, true, ""},
        {{"compress", "-o", "x.kvz", "-"}, false, "x.kvz"},
        {{"compress", "--", "-"}, true, ""},
        {{"compress", "a.bmp"}, false, ""},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> words(c.words.begin(), c.words.end());
        SCOPED_TRACE(::testing::PrintToString(words));
        const ParseResult result = parseArguments(words);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.arguments.toStdout, c.toStdout);
        EXPECT_EQ(result.arguments.output, c.output);
    }
    // The same two inputs after "restore" are a usage error, because there the "-" implies
    // standard output, which takes exactly one input.
    const std::vector<std::string> tested{"test", "-", "a.kvz"};
    EXPECT_TRUE(parseArguments(tested).ok); // test writes no output: any inputs
}

// The tool calls itself by the file name it was started with, in every message and in the help.
TEST(ProgramName, IsTheStartedFileWithoutFolderAndExe) {
    // The order of the rows matters at the end: the empty string changes nothing, so its expected
    // name is the one set by the row before it. Both slash and backslash end a folder, on
    // whichever system the test runs. The ending ".exe" is dropped in any letter case, but only at
    // the very end, so "talvex.exe.old" is kept whole.
    const std::pair<const char*, const char*> cases[] = {
        {"talvex", "talvex"},
        {"/usr/local/bin/talvex", "talvex"},
        {"Z:/build/TALVEX-CLI.EXE", "TALVEX-CLI"},
        {"./talvex.exe.old", "talvex.exe.old"},
        {"C:\\Program Files\\Talvex\\talvex-cli.exe", "talvex-cli"},
        {"", "talvex-cli"}, // nothing to go by: the name stays
    };
    for (const auto& [argv0, name] : cases) {
        useProgramName(argv0);
        // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(ProgramName, name) << argv0;
    }
    // rfind with position 0 can match only at the start, so this checks that the help begins with
    // the usage line. The name in it is the one left by the last row.
    EXPECT_EQ(helpText().rfind("Usage: talvex-cli COMMAND", 0), 0u);
    // ProgramName outlives this test, so it is set to a known name for whatever reads it later in
    // the same process.
    useProgramName("talvex");
}

TEST(ParseArguments, RecursiveAndRemoveInputsSetOptions) {
    struct Case {
        std::vector<const char*> words;
        bool recursive;
        bool removeInputs;
        bool force;
        int32_t depth;
    };
    // "-rfd2" is recursive, force and depth 2 in one word: the flags come first, and d takes what
    // is left. "-r" alone must not switch on removeInputs, which has its own "--rm".
    const Case cases[] = {
        {{"compress", "a.bmp"}, false, false, false, 1},
        {{"compress", "-r", "--rm", "photos"}, true, true, false, 1},
        {{"compress", "-rfd2", "photos"}, true, false, true, 2},
        {{"restore", "--recursive", "--rm", "-f", "archive"}, true, true, true, 1},
        {{"test", "-qr", "archive"}, true, false, false, 1},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> words(c.words.begin(), c.words.end());
        const ParseResult result = parseArguments(words);
        ASSERT_TRUE(result.ok) << result.error;
        // The second word labels a failure here in place of a trace, so a row added to this table
        // needs at least two words.
        EXPECT_EQ(result.arguments.recursive, c.recursive) << c.words[1];
        EXPECT_EQ(result.arguments.removeInputs, c.removeInputs) << c.words[1];
        EXPECT_EQ(result.arguments.force, c.force) << c.words[1];
        EXPECT_EQ(result.arguments.depth, c.depth) << c.words[1];
    }
}

// Errors are compared in full, so a change of wording in the parser needs the same change here.
// Messages begin with the command once it is known, and none of them holds the program's name.
TEST(ParseArguments, UsageErrorsSayWhatIsWrong) {
    struct Case {
        std::vector<const char*> words;
        const char* error;
    };
    // A value that is absent and one that is empty differ: "-d" as the last word "needs a value",
    // while "--jobs=" is out of range and quoted as ''. "-T-1" hands over "-1" as a value despite
    // its dash. An unknown long option is quoted without its value, so "--dept=2" is reported as
    // '--dept'. "comp" begins both compress and compare and gets no suggestion, while "decomp"
    // gets one.
    const Case cases[] = {
        {{}, "no command given"},
        {{"squeeze", "a.bmp"}, "unknown command 'squeeze'"},
        // A slip of a command word or of a long option the command takes gets a suggestion;
        // a word near none, or near two, gets none.
        {{"compres", "a.bmp"}, "unknown command 'compres'; did you mean 'compress'?"},
        {{"restor", "a.kvz"}, "unknown command 'restor'; did you mean 'restore'?"},
        {{"tset", "a.kvz"}, "unknown command 'tset'; did you mean 'test'?"},
        {{"decomp", "a.kvz"}, "unknown command 'decomp'; did you mean 'decompress'?"},
        {{"comp", "a.bmp"}, "unknown command 'comp'"},
        {{"-d", "a.kvz"}, "unknown command '-d'"},
        {{"compress", "--forse", "a.bmp"},
         "compress: unknown option '--forse'; did you mean '--force'?"},
        {{"compress", "--dept=2", "a.bmp"},
         "compress: unknown option '--dept'; did you mean '--depth'?"},
        {{"restore", "--recursiv", "a.kvz"},
         "restore: unknown option '--recursiv'; did you mean '--recursive'?"},
        {{"test", "--verbos", "a.kvz"}, "test: unknown option '--verbos'"},
        {{"compress", "--hepl", "a.bmp"},
         "compress: unknown option '--hepl'; did you mean '--help'?"},
        {{"compare", "--quite", "a.bmp", "b.bmp"},
         "compare: unknown option '--quite'; did you mean '--quiet'?"},
        {{"compare", "-", "-"}, "compare: standard input can be only one of the two bitmaps"},
        {{"test", "-k", "a.kvz"}, "test: unknown option '-k'"},
        {{"compare", "-v", "a.bmp", "b.bmp"}, "compare: unknown option '-v'"},
        {{"compress"}, "compress: no input file given"},
        {{"compress", "-d", "4", "a.bmp"},
         "compress: depth must be 0, 1, 2, 3, auto or best, not '4'"},
        {{"compress", "--depth=x", "a.bmp"},
         "compress: depth must be 0, 1, 2, 3, auto or best, not 'x'"},
        {{"compress", "a.bmp", "-d"}, "compress: option '-d' needs a value"},
        {{"compress", "a.bmp", "--output"}, "compress: option '--output' needs a value"},
        {{"compress", "-o", "x.kvz", "a.bmp", "b.bmp"},
         "compress: --output needs exactly one input file"},
        {{"compress", "-x", "a.bmp"}, "compress: unknown option '-x'"},
        {{"compress", "--force=yes", "a.bmp"}, "compress: option '--force' takes no value"},
        {{"restore", "-d", "2", "a.kvz"}, "restore: unknown option '-d'"},
        {{"compare", "a.bmp"}, "compare: needs exactly two bitmap files"},
        {{"compare", "-f", "a.bmp", "b.bmp"}, "compare: unknown option '-f'"},
        {{"info"}, "info: needs exactly one .kvz file"},
        {{"info", "a.kvz", "b.kvz"}, "info: needs exactly one .kvz file"},
        {{"compress", "--threads", "x", "a.bmp"},
         "compress: threads must be a number from 0 to 1024, not 'x'"},
        {{"compress", "-T", "2000", "a.bmp"},
         "compress: threads must be a number from 0 to 1024, not '2000'"},
        {{"compress", "-T-1", "a.bmp"},
         "compress: threads must be a number from 0 to 1024, not '-1'"},
        {{"restore", "-j", "0", "a.kvz"}, "restore: jobs must be a number from 1 to 1024, not '0'"},
        {{"compress", "--jobs=", "a.bmp"},
         "compress: jobs must be a number from 1 to 1024, not ''"},
        {{"restore", "--depth", "auto", "a.kvz"}, "restore: unknown option '--depth'"},
        {{"compare", "-j", "2", "a.bmp", "b.bmp"}, "compare: unknown option '-j'"},
        {{"test"}, "test: no .kvz file given"},
        {{"test", "-o", "x.bmp", "a.kvz"}, "test: unknown option '-o'"},
        {{"test", "-f", "a.kvz"}, "test: unknown option '-f'"},
        {{"restore", "--verify", "a.kvz"}, "restore: unknown option '--verify'"},
        {{"test", "--no-checksum", "a.kvz"}, "test: unknown option '--no-checksum'"},
        {{"compress", "--verify=yes", "a.bmp"}, "compress: option '--verify' takes no value"},
        {{"compress", "-c", "a.bmp", "b.bmp"},
         "compress: standard output takes exactly one input file"},
        {{"restore", "-", "a.kvz"}, "restore: standard output takes exactly one input file"},
        {{"compress", "-o", "-", "a.bmp", "b.bmp"},
         "compress: standard output takes exactly one input file"},
        {{"compress", "-c", "-o", "x.kvz", "a.bmp"},
         "compress: --stdout and --output name two outputs; give one"},
        {{"test", "-c", "a.kvz"}, "test: unknown option '-c'"},
        {{"info", "--stdout", "a.kvz"}, "info: unknown option '--stdout'"},
        {{"test", "--rm", "a.kvz"}, "test: unknown option '--rm'"},
        {{"compress", "--rm=yes", "a.bmp"}, "compress: option '--rm' takes no value"},
        {{"compare", "-r", "a.bmp", "b.bmp"}, "compare: unknown option '-r'"},
        {{"info", "--recursive", "a.kvz"}, "info: unknown option '--recursive'"},
        {{"compress", "-r", "-o", "x.kvz", "a", "b"},
         "compress: --output needs exactly one input file"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> words(c.words.begin(), c.words.end());
        const ParseResult result = parseArguments(words);
        // Not fatal, unlike in the tests of accepted forms: the message is still compared below,
        // and the remaining rows still run.
        EXPECT_FALSE(result.ok) << c.error;
        EXPECT_EQ(result.error, c.error);
    }
}

} // namespace
} // namespace talvex::cli
