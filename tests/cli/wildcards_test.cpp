// The wildcards of a Windows command line: how a line splits into words, which of them are
// patterns, what a pattern matches, and what the words become once expanded. The expansion runs
// on the folder listing of the system it is built for, so it is tested natively and under Wine.
#include "wildcards.h"

#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

namespace talvex::cli {
namespace {

TEST(SplitWindowsCommandLine, SplitsAsTheCRuntimeAndMarksPatterns) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
        std::vector<bool> patterns;
    };
    const Case cases[] = {
        {"prog", {"prog"}, {false}},
        {"\"C:\\Program Files\\talvex-cli.exe\" compress *.bmp",
         {"C:\\Program Files\\talvex-cli.exe", "compress", "*.bmp"},
         {false, false, true}},
        {"p  a\tb   ", {"p", "a", "b"}, {false, false, false}},
        {"p \"*.bmp\" x\"*\"y photo?.bmp \"a b\"*",
         {"p", "*.bmp", "x*y", "photo?.bmp", "a b*"},
         {false, false, false, true, true}},
        {"p a\\\"b \"c\\\\\" d\\\\e \\\\\\\\\"f g\"",
         {"p", "a\"b", "c\\", "d\\\\e", "\\\\f g"},
         {false, false, false, false, false}},
        {"p \"say \"\"hi\"\"\" \"\"", {"p", "say \"hi\"", ""}, {false, false, false}},
        {"p C:\\photos\\*.BMP", {"p", "C:\\photos\\*.BMP"}, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::vector<CommandWord> words = splitWindowsCommandLine(c.line);
        ASSERT_EQ(words.size(), c.words.size());
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i]) << i;
            EXPECT_EQ(words[i].pattern, c.patterns[i]) << i;
        }
    }
}

TEST(MatchesWildcard, StarsAndQuestionMarksInAnyLetterCase) {
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.bmp", "photo.bmp", true},
        {"*.bmp", "PHOTO.BMP", true},
        {"*.BMP", "photo.Bmp", true},
        {"*.bmp", "photo.bmpx", false},
        {"*.bmp", ".bmp", true},
        {"*", "anything", true},
        {"p?.bmp", "p1.bmp", true},
        {"p?.bmp", "p.bmp", false},
        {"p?.bmp", "p12.bmp", false},
        {"*a*b*", "xxaxxbxx", true},
        {"*a*b", "ab_a", false},
        {"img_*_*.bmp", "img_2019_07.bmp", true},
        {"kodim2?.*", "kodim23.kvz", true},
        {"", "", true},
        {"", "a", false},
        {"**?", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchesWildcard(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
    }
}

// A pattern is replaced by the names of its folder that match it, sorted, behind the folder as
// typed; a quoted one, or one that matches nothing, stays as it is; only the last part of a path
// is matched.
TEST(ExpandWildcards, PatternsBecomeTheNamesTheyMatch) {
    testing::TempDir dir;
    for (const char* name : {"a.bmp", "B.BMP", "c.kvz", "notes.txt", "sub/d.bmp"}) {
        std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
        testing::writeBytes(dir.file(name), {'x'});
    }
    const std::string folder = dir.file("");
    ASSERT_EQ(folder.find(' '), std::string::npos) << "the line below quotes nothing";
    const std::string sub = dir.file("sub") + folder.back();
    const std::vector<std::string> words = {
        "compress", folder + "*.bmp", folder + "*.kvz", sub + "*.BMP", folder + "none*.bmp",
        "-o",       folder + "x?.kvz"};
    const std::string line = "talvex-cli compress " + folder + "*.bmp \"" + folder + "*.kvz\" " +
                             sub + "*.BMP " + folder + "none*.bmp -o " + folder + "x?.kvz";
    const ExpandedWords expanded = expandWildcards(words, line);
    EXPECT_EQ(expanded.words, (std::vector<std::string>{
                                  "compress", folder + "B.BMP", folder + "a.bmp", folder + "*.kvz",
                                  sub + "d.bmp", folder + "none*.bmp", "-o", folder + "x?.kvz"}));
    EXPECT_TRUE(expanded.unusable.empty());

    // A line that does not split into the words given says nothing of quotes: every word with a
    // wildcard is taken for a pattern.
    const ExpandedWords unsure = expandWildcards(words, "something else");
    EXPECT_EQ(unsure.words[3], folder + "c.kvz");
}

} // namespace
} // namespace talvex::cli
