#include "node/lineeditor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Result {
    std::string line;
    std::string echo;
    bool ended = false;
    std::size_t used = 0;  // bytes taken up to and with the one that ended the line
};

Result edit(const std::string& bytes, const std::string& remembered = "") {
    CLineEditor editor(remembered);
    Result r;
    for (unsigned char b : bytes) {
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
        {"escape takes exactly two bytes, a line end among them", "a\x1b\n\nb\n", "", "ab", "ab\n", true},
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

TEST(LineEditor, StopsAtTheFirstLineEnd) {
    const Result r = edit("one\ntwo\n");
    EXPECT_EQ(r.line, "one");
    EXPECT_EQ(r.used, 4u) << "the bytes after the line end belong to the next line";
}

}  // namespace
