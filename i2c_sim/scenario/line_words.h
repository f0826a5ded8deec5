// A scenario line as words: quotes, escapes and comments taken out, limits checked.
#pragma once

#include "scenario/fault_report.h"

#include <stddef.h>

constexpr int WORDS_MAX = 128;

// One line cut into words, in place in the line's own buffer.
struct Line {
    Where where;
    const char *words[WORDS_MAX];
    int count;
};

// Checks one line as read (its newline, and a CR before it, taken off) before it is cut; total
// is the scenario's bytes up to here.
void checkLine(const Where &where, const char *text, size_t length, size_t total);
// Cuts the line into words in place: no word is longer than its text.
void cutWords(char *text, size_t length, Line *line);
bool isBlank(char c);
