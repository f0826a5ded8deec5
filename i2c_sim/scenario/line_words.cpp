// Scenario lines checked against their limits and cut into words in place.
#include "scenario/line_words.h"

#include "scenario/source.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr size_t MESSAGE_SIZE = 64;

} // namespace

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Words are blank-separated; '#' starts a comment; "..." anywhere in a word keeps blanks and '#',
// with \" and \\ inside.
void cutWords(char *text, size_t length, Line *line) {
    line->count = 0;
    size_t at = 0;
    while (at < length) {
        if (isBlank(text[at])) {
            ++at;
            continue;
        }
        if (text[at] == '#')
            break;
        if (line->count == WORDS_MAX)
            fail(line->where, "too many words", nullptr);
        char *word = text + at;
        char *out = word;
        bool quoted = false;
        for (; at < length; ++at) {
            char c = text[at];
            if (!quoted && (isBlank(c) || c == '#'))
                break;
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (quoted && c == '\\' && at + 1 < length)
                c = text[++at];
            *out++ = c;
        }
        if (quoted)
            fail(line->where, "unterminated quote", nullptr);
        // A blank or '#' ends the word, or the line's end, where getline left room.
        bool comment = at < length && text[at] == '#';
        *out = '\0';
        line->words[line->count++] = word;
        if (comment)
            break;
        ++at;
    }
}

void checkLine(const Where &where, const char *text, size_t length, size_t total) {
    char what[MESSAGE_SIZE];
    if (total > SCENARIO_SIZE_MAX) {
        snprintf(what, sizeof what, "scenario over %zu bytes", SCENARIO_SIZE_MAX);
        fail(where, what, nullptr);
    }
    if (length > SCENARIO_LINE_MAX) {
        snprintf(what, sizeof what, "line over %zu bytes", SCENARIO_LINE_MAX);
        fail(where, what, nullptr);
    }
    if (memchr(text, '\0', length) != nullptr)
        fail(where, "NUL byte in the line", nullptr);
}
