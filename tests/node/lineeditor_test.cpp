/*
 * Feeds key bytes to a CLineEditor one at a time and compares three results: the line it holds,
 * the echo it produced and whether a line end closed it. edit() does the feeding for the tests
 * here and packs the outcome in a Result. The echo is compared byte for byte because it is what
 * the terminal shows: a removed character must appear there as backspace, space, backspace.
 */
#include "node/console/lineeditor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Result {
    std::string line;
    std::string echo;
    bool ended = false;
    std::size_t used = 0;  // bytes taken up to and with the one that ended the line
};

// Builds a new editor for each call, so no half-read escape sequence carries over between cases.
// Input after the byte that makes feed() return true is never fed.
Result edit(const std::string& bytes, const std::string& remembered = "") {
    CLineEditor editor(remembered);
    Result r;
    // Unsigned, so that bytes such as \x80 and \xff arrive as 128 and 255 instead of as negative
    // values where char is signed.
    for (unsigned char b : bytes) {
        // Counted before feed(), so the byte that ends the line is included: "one\n" gives 4.
        ++r.used;
        if (editor.feed(b, r.echo)) {
            r.ended = true;
            break;
        }
    }
    r.line = editor.line();
    return r;
}

const std::string kUp = "\x1b[A";

TEST(LineEditor, Keys) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string remembered;
        std::string line;
        std::string echo;
        bool ended;
    };
    // Some literals are split after \x7f because a hex escape swallows every hex digit that
    // follows: unsplit, the "e" of "ers" would become part of the escape. When cursor up replaces
    // "ab" by "peers", the echo holds two "\b \b" groups, one for each character erased, and then
    // the recalled text.
    const Case cases[] = {
        {"typed and echoed", "peers\n", "", "peers", "peers\n", true},
        {"carriage return ends the line too", "ab\rcd", "", "ab", "ab\n", true},
        {"delete removes the last character",
         "pex\x7f"
         "ers\n",
         "", "peers", "pex\b \bers\n", true},
        {"backspace byte 8 as well", "ab\x08\n", "", "a", "ab\b \b\n", true},
        {"delete on an empty line shows nothing",
         "\x7f\x7f"
         "a\n",
         "", "a", "a\n", true},
        {"cursor up without a remembered command does nothing", kUp + "x\n", "", "x", "x\n", true},
        {"cursor up replaces the line with the remembered one", "ab" + kUp + "\n", "peers", "peers",
         "ab\b \b\b \bpeers\n", true},
        {"recalled line can be edited",
         kUp + "\x7f"
               "s\n",
         "peer", "pees", "peer\b \bs\n", true},
        {"other escape sequences are dropped", "a\x1b[Bb\x1b[Cc\n", "peers", "abc", "abc\n", true},
        {"a lone escape before a line end: the line end still ends the line", "a\x1b\nb\n", "", "a", "a\n", true},
        {"escape and a printable byte (Alt and a key) are dropped together", "a\x1bxb\n", "", "ab", "ab\n", true},
        {"a sequence cut short by a control byte: that byte counts", "a\x1b[3\rb", "", "a", "a\n", true},
        {"control bytes and bytes above 126 are ignored", std::string("a\x01\t\x04\x80\xffz\n"), "", "az", "az\n",
         true},
        {"no line end: the line stays open", "quit", "", "quit", "quit", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = edit(c.bytes, c.remembered);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.echo, c.echo);
        EXPECT_EQ(r.ended, c.ended);
    }
}

// Every key a terminal sends as an escape sequence, typed between "ab" and
// "c": cursor up recalls the remembered command in both of its forms, and
// nothing of any other key reaches the line or the screen.
TEST(LineEditor, EscapeSequencesAreTakenWhole) {
    struct Key {
        const char* name;
        std::string bytes;
        bool recalls;
    };
    std::vector<Key> keys = {
        {"up", "\x1b[A", true},          {"up, application mode", "\x1bOA", true},
        {"down", "\x1b[B", false},       {"down, application mode", "\x1bOB", false},
        {"right", "\x1b[C", false},      {"right, application mode", "\x1bOC", false},
        {"left", "\x1b[D", false},       {"left, application mode", "\x1bOD", false},
        {"home", "\x1b[H", false},       {"home, application mode", "\x1bOH", false},
        {"end", "\x1b[F", false},        {"end, application mode", "\x1bOF", false},
        {"ctrl-up", "\x1b[1;5A", false}, {"shift-delete", "\x1b[3;2~", false},
        {"F1", "\x1bOP", false},
    };
    // ESC [ n ~: Home, Insert, Delete, End, Page Up, Page Down, F5 to F12.
    for (int n : {1, 2, 3, 4, 5, 6, 15, 17, 18, 19, 20, 21, 23, 24})
        keys.push_back({"ESC [ n ~", "\x1b[" + std::to_string(n) + "~", false});
    for (const Key& k : keys) {
        // substr(1) leaves out the escape byte, so a failure message does not send a live sequence
        // to the terminal.
        SCOPED_TRACE(std::string(k.name) + " " + k.bytes.substr(1));
        // The "c" typed after the key shows that the sequence ended where it should: a byte left
        // over would land before it, and one taken too many would swallow it.
        const Result r = edit("ab" + k.bytes + "c\n", "peers");
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.line, k.recalls ? "peersc" : "abc");
        EXPECT_EQ(r.echo, k.recalls ? "ab\b \b\b \bpeersc\n" : "abc\n");
    }
}

TEST(LineEditor, StopsAtTheFirstLineEnd) {
    const Result r = edit("one\ntwo\n");
    EXPECT_EQ(r.line, "one");
    EXPECT_EQ(r.used, 4u) << "the bytes after the line end belong to the next line";
}

}  // namespace
