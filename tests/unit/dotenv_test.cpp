/*
 * Tests common::dotenv. parse turns .env text into name and value entries in line order. load
 * finds the nearest .env file from the working directory upward, sets its variables and returns
 * that file's path. Variables already in the environment keep their value, even when empty, and
 * only the first of a repeated name takes effect. The fixture runs each test in a fresh temporary
 * directory and removes every VDT_ variable before and after, so tests cannot see each other's
 * values.
 */
#include "common/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Returns no value for an unset variable, so unset and set-to-empty stay distinguishable.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Runs each test in a fresh directory tree and restores the working
// directory and every VDT_ variable afterwards.
class DotenvTest : public testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        char pattern[] = "/tmp/vigilor-dotenv-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Resolving the temporary path lets root_ / ".env" compare equal to a path derived from
        // the working directory, which is reported with symlinks resolved.
        root_ = fs::canonical(pattern);
        clear_variables();
    }

    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(root_);
        clear_variables();
    }

    // Names are collected first and unset afterwards, because unsetenv changes environ while it is
    // being walked.
    static void clear_variables() {
        std::vector<std::string> names;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // This is a prefix test; the name is the text before the first '='.
            if (entry.rfind("VDT_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
        }
        for (const auto& n : names) ::unsetenv(n.c_str());
    }

    fs::path dir(const fs::path& relative) {
        const auto p = root_ / relative;
        fs::create_directories(p);
        return p;
    }

    fs::path old_cwd_;
    fs::path root_;
};

TEST_F(DotenvTest, LinesOfTheFile) {
    write_file(dir("") / ".env",
               "# a comment\n"
               "VDT_PLAIN=plain\n"
               "\n"
               "   \n"
               "  VDT_SPACED  =  spaced value  \n"
               "export VDT_EXPORTED=exported\n"
               "VDT_DOUBLE=\"double quoted # not a comment\"\n"
               "VDT_SINGLE='single quoted'\n"
               "VDT_UNBALANCED=\"open\n"
               "VDT_EMPTY=\n"
               "VDT_EMPTY_QUOTES=\"\"\n"
               "VDT_CRLF=crlf\r\n"
               "VDT_EQUALS=a=b=c\n"
               "VDT_HASH=a#b\n"
               "this line has no equals sign\n"
               "=no name\n"
               "1VDT_DIGIT=x\n"
               "VDT_BAD-NAME=x\n"
               "VDT_PRESET=from file\n"
               "VDT_PRESET_EMPTY=from file\n"
               "VDT_DUPLICATE=first\n"
               "VDT_DUPLICATE=second\n"
               "  # indented comment\n"
               "VDT_LAST=no newline at the end");
    ::setenv("VDT_PRESET", "from environment", 1);
    ::setenv("VDT_PRESET_EMPTY", "", 1);
    // load searches from the working directory, so the test moves into root_ after writing the
    // file.
    fs::current_path(root_);

    const auto loaded = common::dotenv::load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, root_ / ".env");

    struct Case {
        const char* name;
        std::optional<std::string> value;
    };
    // VDT_BAD and VDT_DIGIT check that a bad line is skipped whole, rather than cut at '-' or
    // stripped of its digit. VDT_UNBALANCED keeps its lone quote, and VDT_HASH shows that '#'
    // inside an unquoted value is kept.
    const Case cases[] = {
        {"VDT_PLAIN", "plain"},
        {"VDT_SPACED", "spaced value"},
        {"VDT_EXPORTED", "exported"},
        {"VDT_DOUBLE", "double quoted # not a comment"},
        {"VDT_SINGLE", "single quoted"},
        {"VDT_UNBALANCED", "\"open"},
        {"VDT_EMPTY", ""},
        {"VDT_EMPTY_QUOTES", ""},
        {"VDT_CRLF", "crlf"},
        {"VDT_EQUALS", "a=b=c"},
        {"VDT_HASH", "a#b"},
        {"VDT_DIGIT", std::nullopt},
        {"1VDT_DIGIT", std::nullopt},
        {"VDT_BAD-NAME", std::nullopt},
        {"VDT_BAD", std::nullopt},
        {"VDT_PRESET", "from environment"},
        {"VDT_PRESET_EMPTY", ""},
        {"VDT_DUPLICATE", "first"},
        {"VDT_LAST", "no newline at the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(env(c.name), c.value);
    }
}

TEST(DotenvParse, EntriesInLineOrder) {
    using common::dotenv::Entry;
    using common::dotenv::parse;
    struct Case {
        const char* name;
        std::string text;
        std::vector<Entry> entries;
    };
    // Only a line feed ends a line: a lone carriage return stays in the value, while a trailing
    // one is trimmed with the other blanks. Lines are skipped when they are comments, lack '=',
    // have an empty name, or have a name starting with a digit or holding '-'.
    const Case cases[] = {
        {"empty text", "", {}},
        {"only a line feed", "\n", {}},
        {"repeated names are all kept, in order", "B=1\nA=2\nB=3", {{"B", "1"}, {"A", "2"}, {"B", "3"}}},
        {"carriage returns and blanks around", " \tA = x y \t\r\n", {{"A", "x y"}}},
        {"quotes keep inner blanks", "A=\"  x  \"\nB=' y '", {{"A", "  x  "}, {"B", " y "}}},
        {"a lone quote is kept", "A=\"", {{"A", "\""}}},
        {"mismatched quotes are kept", "A=\"x'", {{"A", "\"x'"}}},
        {"export prefix, then blanks", "export \t A=1", {{"A", "1"}}},
        {"export as a name", "export=1", {{"export", "1"}}},
        {"dots in names", "a.b=1", {{"a.b", "1"}}},
        {"a carriage return alone does not end a line", "A=1\rB=2", {{"A", "1\rB=2"}}},
        {"NUL bytes stay in the value", std::string("A=x\0y", 5), {{"A", std::string("x\0y", 3)}}},
        {"skipped lines", "# A=1\n=1\n1A=1\nA-B=1\nA\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.text), c.entries);
    }
}

// In the fourth case a/.env is a directory, so the search passes over it and loads the root file.
TEST_F(DotenvTest, WhichFileIsLoaded) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // relative path, content
        std::vector<std::string> directories;
        std::string cwd;
        std::string loaded;
        std::vector<std::pair<const char*, std::optional<std::string>>> expected;
    };
    const Case cases[] = {
        {"the working directory's own file",
         {{"a/.env", "VDT_WHERE=a\n"}},
         {},
         "a",
         "a/.env",
         {{"VDT_WHERE", "a"}}},
        {"a parent's file when the working directory has none",
         {{".env", "VDT_WHERE=root\n"}},
         {"a/b/c"},
         "a/b/c",
         ".env",
         {{"VDT_WHERE", "root"}}},
        {"only the nearest file is loaded",
         {{".env", "VDT_WHERE=root\nVDT_ROOT_ONLY=x\n"}, {"a/.env", "VDT_WHERE=a\n"}},
         {"a/b"},
         "a/b",
         "a/.env",
         {{"VDT_WHERE", "a"}, {"VDT_ROOT_ONLY", std::nullopt}}},
        {"a directory named .env is not a file",
         {{".env", "VDT_WHERE=root\n"}},
         {"a/.env"},
         "a",
         ".env",
         {{"VDT_WHERE", "root"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its tree in a directory named after the case, so the trees never
        // overlap.
        const fs::path tree = dir(c.name);
        for (const auto& d : c.directories) fs::create_directories(tree / d);
        for (const auto& [path, content] : c.files) {
            fs::create_directories((tree / path).parent_path());
            write_file(tree / path, content);
        }
        fs::current_path(tree / c.cwd);

        const auto loaded = common::dotenv::load();
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(*loaded, tree / c.loaded);
        for (const auto& [name, value] : c.expected) {
            SCOPED_TRACE(name);
            EXPECT_EQ(env(name), value);
        }
        // Cleared between cases because load leaves set variables alone: a VDT_WHERE left by one
        // case would otherwise hide the next case's value.
        clear_variables();
    }
}

}  // namespace
