/*
 * Pins the exact results of the helpers for paths, error codes, strings and UTF-8. Larger groups
 * of cases sit in tables of input and expected output, walked by a loop whose trace names the
 * failing row. The helpers are called directly and the tests keep nothing between them, so a
 * changed rule shows up as a changed row.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/utils/OsUtils.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/StringUtils.h"

using testing::ElementsAre;
using Pieces = std::vector<std::string>;

TEST(PathUtils, DirectoryAndFileNameCutAtTheLastSlashFirst) {
    // A backslash separates only when the path has no forward slash: "a/b\c" cuts after "a/",
    // while "a\b\c.txt" cuts at its last backslash. The directory keeps its separator, and a path
    // without one gives "./".
    struct Case {
        const char* path;
        const char* directory;
        const char* file;
    } cases[] = {
        {"a/b\\c", "a/", "b\\c"},
        {"a\\b\\c.txt", "a\\b\\", "c.txt"},
        {"a/b\\c.txt", "a/", "b\\c.txt"},
        {"file.txt", "./", "file.txt"},
        {"/usr/lib/x.so", "/usr/lib/", "x.so"},
        {"dir/", "dir/", ""},
        {"", "./", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(GetDirectory(c.path), c.directory);
        EXPECT_EQ(GetFileName(c.path), c.file);
    }
}

TEST(PathUtils, SeparatorsAndAbsolutePaths) {
    EXPECT_EQ(EnsureTrailingSeparator("x/"), "x/");
    EXPECT_EQ(EnsureTrailingSeparator("x\\"), "x\\");
    EXPECT_EQ(EnsureTrailingSeparator("x"), "x/");
    // An empty path means the current directory; a bare "/" would turn a name appended to it into
    // a path from the root.
    EXPECT_EQ(EnsureTrailingSeparator(""), "./");
    EXPECT_FALSE(EndsWithSeparator(""));
    EXPECT_TRUE(EndsWithSeparator("a\\"));
    // Naming a separator replaces the default pair, so the backslash no longer counts.
    EXPECT_FALSE(EndsWithSeparator("a\\", '/'));
    EXPECT_TRUE(EndsWithSeparator("a;", ';'));

    // A drive needs a backslash and at least one more character: "C:\a" is absolute, "C:\" and
    // "C:a" are not. A doubled slash of either kind counts, a single leading backslash does not.
    struct Case {
        const char* path;
        bool absolute;
    } cases[] = {{"/usr", true},  {"/", true},    {"C:\\a", true}, {"C:\\", false},  {"\\\\srv", true},
                 {"//srv", true}, {"\\a", false}, {"C:a", false},  {"rel/x", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);
    }
}

TEST(ErrorText, SystemTextOrCodeForm) {
    EXPECT_EQ(FormatErrorCode(2), "No such file or directory");
    // A number without a system text is shown in decimal and then in hex: 99999 is 0x1869f.
    EXPECT_EQ(FormatErrorCode(99999), "Error code 99999 (1869f)");
    EXPECT_EQ(FormatErrorCode(193),
              "The specified executable is not a Win32 application or has the wrong architecture.");
    EXPECT_EQ(GetProcessId(), static_cast<uint32_t>(getpid()));
}

TEST(StringUtils, PrefixesAndReplacement) {
    // A prefix must be shorter than the text. RemovePrefix keeps the same rule, so "c" is not
    // removed from "c".
    EXPECT_FALSE(StartsWith("abc", "abc"));
    EXPECT_TRUE(StartsWith("abc", "ab"));
    EXPECT_FALSE(StartsWith("abc", "b"));
    std::string text = "abc";
    EXPECT_TRUE(RemovePrefix(text, "ab"));
    EXPECT_EQ(text, "c");
    EXPECT_FALSE(RemovePrefix(text, "c"));
    EXPECT_EQ(text, "c");

    text = "a.b.c";
    // The replacement contains the search text, so the scan must go on after what it inserted or
    // it would never end.
    ReplaceAll(text, ".", "..");
    EXPECT_EQ(text, "a..b..c");
    ReplaceAll(text, "", "x");  // nothing to search for: unchanged
    EXPECT_EQ(text, "a..b..c");
    EXPECT_EQ(ToLower("MiXeD 1"), "mixed 1");
}

TEST(StringUtils, MoveFirstOccurrence) {
    std::string text = "abcXdef";
    EXPECT_TRUE(MoveFirstOccurrence(text, "X", 0));
    EXPECT_EQ(text, "Xabcdef");
    EXPECT_FALSE(MoveFirstOccurrence(text, "Y", 0));
    // The offset counts in the text without the moved piece: taking X out of "Xabcdef" leaves 6
    // characters, so 6 is the end and the last offset allowed.
    EXPECT_TRUE(MoveFirstOccurrence(text, "X", 6));
    EXPECT_EQ(text, "abcdefX");
    // Beyond the end of the shortened text: refused, and nothing is lost.
    for (uint64_t offset : {uint64_t{7}, uint64_t{8}, ~uint64_t{0}}) {
        EXPECT_THROW(MoveFirstOccurrence(text, "X", offset), std::out_of_range) << offset;
        EXPECT_EQ(text, "abcdefX") << offset;
    }
}

TEST(StringUtils, SplitTable) {
    // Empty text gives no pieces even when empty ones are kept, yet a lone ";" gives two, one for
    // each side.
    struct Case {
        const char* text;
        bool keepEmpty;
        Pieces expected;
    } cases[] = {
        {"a;;b", true, {"a", "", "b"}},
        {"a;;b", false, {"a", "b"}},
        {"a;", true, {"a", ""}},
        {"a;", false, {"a"}},
        {"", true, {}},
        {";", true, {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.keepEmpty ? " keep" : " drop"));
        EXPECT_EQ(Split(c.text, ";", c.keepEmpty), c.expected);
    }
    EXPECT_THAT(Split("a::b", "::", false), ElementsAre("a", "b"));
}

TEST(StringUtils, SplitLinesTable) {
    EXPECT_THAT(SplitLines("a\r\nb\n", false), ElementsAre("a", "b"));
    EXPECT_THAT(SplitLines("a\r\nb\n", true), ElementsAre("a\r\n", "b\n"));
    EXPECT_THAT(SplitLines("a\nrest", false), ElementsAre("a", "rest"));
    // A line break ends a line and does not start another, so this is one empty line, and "b\n"
    // above adds nothing after "b".
    EXPECT_THAT(SplitLines("\n", false), ElementsAre(""));
    EXPECT_TRUE(SplitLines("", false).empty());
}

TEST(StringUtils, EscapeNonPrintableKeepsPrintableAsciiOnly) {
    EXPECT_EQ(EscapeNonPrintable("ok %s %n"), "ok %s %n") << "format characters are plain text here";
    // The explicit length is needed because a plain literal would end at the zero byte.
    EXPECT_EQ(EscapeNonPrintable(std::string("a\0b", 3)), "a\\x00b");
    EXPECT_EQ(EscapeNonPrintable("\r\n\t\x7f\xff"), "\\x0d\\x0a\\x09\\x7f\\xff");
    // Doubling the backslash keeps a literal "\x0a" in the input distinct from an escaped newline.
    EXPECT_EQ(EscapeNonPrintable("back\\slash"), "back\\\\slash");
    EXPECT_EQ(EscapeNonPrintable(""), "");
}

TEST(StringUtils, SplitCommandLineTable) {
    // Spaces separate words unless quoted or escaped, and runs of them make no empty words. A tab
    // does not separate: it stays inside a word, but is dropped at the end of the quoted "a b".
    struct Case {
        const char* text;
        Pieces expected;
    } cases[] = {
        {"one \"two three\" fo\\ o", {"one", "two three", "fo o"}},
        {"  lead  trail  ", {"lead", "trail"}},
        {"\"quoted first\" x", {"quoted first", "x"}},
        {"\"a\\ b\t\" c", {"a b", "c"}},
        {"tab\tinside word", {"tab\tinside", "word"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SplitCommandLine(c.text), c.expected);
    }
}

TEST(StringUtils, PeerTextIsEscapedAndCutAfter256Bytes) {
    // The escaped newline keeps the text on one line, so its second half cannot pass for a log
    // entry of its own.
    EXPECT_EQ(PeerText("qv.x\nE [12:00:00] forged\x1b[2J"), "qv.x\\x0aE [12:00:00] forged\\x1b[2J");
    EXPECT_EQ(PeerText(std::string(256, 'a')), std::string(256, 'a'));
    EXPECT_EQ(PeerText(std::string(1 << 20, 'a')), std::string(256, 'a') + "...");
    // The limit counts input bytes before escaping: 256 newlines become 1024 characters, then the
    // dots. Exactly 256 bytes get no dots.
    EXPECT_EQ(PeerText(std::string(300, '\n')), [] {
        std::string escaped;
        for (int i = 0; i < 256; ++i) {
            escaped += "\\x0a";
        }
        return escaped + "...";
    }());
    EXPECT_EQ(PeerText("abcdef", 3), "abc...");
}

TEST(StringUtils, Utf8SequenceLengthTable) {
    using namespace std::string_literals;
    struct Case {
        // A std::string with the s suffix on its literal lets the zero byte row keep its one byte.
        std::string text;
        size_t length;
    } cases[] = {
        {"a", 1},
        {"\0"s, 1},
        {"\xc3\xa9", 2},
        {"\xe2\x82\xac", 3},
        {"\xf0\x9f\x98\x80", 4},
        {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
        {"\xf4\x90\x80\x80", 0},  // beyond U+10FFFF
        {"\xc3", 0},              // cut short
        {"\xc3x", 0},
        {"\xc0\xaf", 0},      // overlong '/'
        {"\xe0\x80\xaf", 0},  // overlong '/'
        {"\xed\xa0\x80", 0},  // a surrogate
        {"\x80", 0},          // a stray continuation byte
        {"\xff", 0},
    };
    for (const Case& c : cases) {
        // The rows hold raw and broken bytes, so the trace shows them escaped.
        SCOPED_TRACE(EscapeNonPrintable(c.text));
        EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.length);
    }
    // The offset picks the lead byte: at 1 the two-byte sequence is measured, not the "x" before
    // it.
    EXPECT_EQ(Utf8SequenceLength("x\xc3\xa9", 1), 2u);
}
