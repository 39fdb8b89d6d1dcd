/*
 * Replays the bytes on a grid of lines with a cursor, then joins the lines with "\n".
 */
#include "support/screentext.h"

#include <vector>

namespace testsupport {

std::string screenText(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t row = 0, column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            // After a cursor up the next row already exists and is kept; a row is added only below
            // the last.
            if (++row == lines.size()) lines.emplace_back();
            column = 0;
        } else if (c == '\r') {
            // Moves without erasing: "abc\rX" shows "Xbc".
            column = 0;
        } else if (c == '\b') {
            if (column > 0) --column;
        } else if (c == '\x1b' && bytes.compare(i, 3, "\x1b[K") == 0) {
            if (column < lines[row].size()) lines[row].resize(column);
            // The loop's own step skips the third byte of the sequence.
            i += 2;
        } else if (c == '\x1b' && bytes.compare(i, 3, "\x1b[A") == 0) {
            if (row > 0) --row;
            i += 2;
        } else {
            std::string& line = lines[row];
            // Moving up can leave the cursor past a shorter line's end: "ab\nxyz", cursor up, then
            // "!" makes the first line "ab !".
            if (column > line.size()) line.resize(column, ' ');
            if (column == line.size())
                line += c;
            else
                line[column] = c;
            ++column;
        }
    }
    std::string plain;
    for (std::size_t i = 0; i < lines.size(); ++i) plain += (i > 0 ? "\n" : "") + lines[i];
    return plain;
}

}  // namespace testsupport
