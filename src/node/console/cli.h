// The interactive console: the command help, then one command line at a time
// after the prompt ">", dispatched by an ordered table of tests to one of 45
// command words. The first test that matches wins, so the order settles every
// overlap ("join" anywhere in a line runs "join", whatever else the line
// holds). A line that no test takes prints the main help, and so does a word
// whose handler this build does not have.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "ledger/functions.h"

#include "node/console/consoleinput.h"

class CCLI {
public:
    // How a command word is compared with the line.
    enum class match_kind {
        whole_line,  // the line is exactly the word
        contains,    // the word occurs anywhere in the line
        first_word,  // the line's first word is the word; the rest is its argument
    };

    // What one console session keeps while it runs.
    struct session {
        explicit session(CConsoleInput& in) : input(in), out(in.output()) {}
        CConsoleInput& input;     // every line and prompt answer comes from here
        std::ostream& out;        // every line the session shows goes here
        std::string privateKey;   // the active account's pair, read at session start
        std::string publicKey;    //   (empty without a wallet)
        CFunctions functions;     // the last chain scan for publicKey
        std::string lastCommand;  // what cursor up recalls
        bool running = true;      // the loop goes on while set
        bool result = false;      // true when the user ended the console
    };

    // A command's handler: runs to its end on the console's thread. line is
    // the whole command line.
    using command_function = void (*)(session& s, const std::string& line);

    // One line of the dispatch table.
    struct command_entry {
        std::vector<std::string> words;  // one or two words; either matches
        match_kind match;                // how they are compared
        command_function handle;         // null: not part of this build, the help answers
    };

    // The console on standard input, its lines on the terminal through the
    // one terminal writer: true when "quit" or "resetall" ended it, false
    // when input ended. A prompt left open at the end is ended with a line
    // end.
    bool processUserInput();
    // The same session over any input (tests); it writes to the input's
    // output.
    static bool runSession(CConsoleInput& input);

    // The two help texts.
    static void printCommands(std::ostream& out = std::cout);
    static void printAdvancedCommands(std::ostream& out = std::cout);

    // The dispatch table, in order.
    static const std::vector<command_entry>& commands();
    // The first entry whose test takes the line; null when none does.
    static const command_entry* findCommand(const std::string& line);

    // The first word of the line (leading white space skipped); empty when
    // there is none.
    static std::string firstCommandToken(const std::string& line);
    // Everything after the first run of blanks and tabs that follows the
    // line's first blank or tab, without the white space at its end; empty
    // when the line has no blank or tab or nothing follows it.
    static std::string commandArgument(const std::string& line);
};
