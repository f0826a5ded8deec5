// The fast decimal conversions against the C library's, which they must match bit for bit.
#include "decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

// Runs decimalFormat3 and decimalParse beside snprintf's %.3f and strtod and fails where they
// differ. For output, the two strings made from one double are compared; for input, one text goes
// through both parsers, which must agree on whether it holds a number and on that number's bits.
// Each direction gets a fixed list of edge cases, then a long random run with a constant seed, so
// a failing input comes up again on the next run.
std::string printed(double value) {
    // The longest result, for a double near -1.8e308, has a sign, 309 digits, a point and three
    // decimals: 314 characters and the NUL.
    char expected[400];
    snprintf(expected, sizeof expected, "%.3f", value);
    return expected;
}

std::string formatted(double value) {
    char out[400];
    int length = decimalFormat3(value, out, sizeof out);
    EXPECT_EQ(length, static_cast<int>(strlen(out)));
    return out;
}

void expectParsedAsStrtod(const char *text) {
    char *end = nullptr;
    double expected = strtod(text, &end);
    // A parse that reports success but stores nothing shows up as this 12345.
    double value = 12345.0;
    bool found = decimalParse(text, &value);
    // strtod leaves end at the start of the text when it converts nothing, so "abc" must give
    // false and "21.5abc" true.
    ASSERT_EQ(found, end != text) << '"' << text << '"';
    if (found && !std::isnan(expected)) {
        // Comparing bytes tells -0.0 from 0.0, which == takes as equal.
        EXPECT_EQ(memcmp(&value, &expected, sizeof value), 0)
            << '"' << text << "\": " << value << " != " << expected;
    }
}

TEST(DecimalFormat, MatchesPrintfAtTheEdges) {
    // 0.0625, 0.1875 and 0.3125 are exact in binary and lie halfway between two results; rounding
    // to even gives 0.062, 0.188 and 0.312.
    const double values[] = {0.0,
                             -0.0,
                             21.5,
                             -5.25,
                             25.1046,
                             -0.0004,
                             0.0005,
                             1.0005,
                             0.0625,
                             0.1875,
                             -0.0625,
                             0.3125,
                             2.5e-3,
                             345.5,
                             -1023.0,
                             999.9995,
                             1254.0,
                             -126.0,
                             1e-300,
                             5e-324,
                             9007199254740.0,
                             9007199254739.9995,
                             1e15,
                             1.7976931348623157e308,
                             -1e300,
                             123456.0005};
    for (double value : values)
        EXPECT_EQ(formatted(value), printed(value)) << value;
    EXPECT_EQ(formatted(INFINITY), printed(INFINITY));
    EXPECT_EQ(formatted(-NAN), printed(-NAN));
}

TEST(DecimalFormat, MatchesPrintfForRandomValuesAndTies) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> exponent(-8.0, 14.0);
    for (int i = 0; i < 300000; ++i) {
        // Drawing the exponent spreads the values evenly over the magnitudes from 1e-8 to 1e14.
        double value = std::pow(10.0, exponent(random)) * ((random() & 1) ? -1 : 1);
        ASSERT_EQ(formatted(value), printed(value)) << value;
        // Exact binary ties at the third decimal: k/8000 for odd k are not, k/16 * 1e-3... are.
        double tie = static_cast<double>(random() % 2000000) / 16.0;
        // An odd numerator gives a tie, as 3/16 = 0.1875; an even one needs three decimals at
        // most, as 2/16 = 0.125.
        ASSERT_EQ(formatted(tie), printed(tie)) << tie;
    }
}

TEST(DecimalParse, MatchesStrtodOnWhatTheCircuitSendsAndBeyond) {
    // 9007199254740993 is 2^53 + 1, halfway between two doubles. In "1e" and "0x" only the leading
    // digit counts as the number.
    const char *texts[] = {"25.104",
                           "-3.5",
                           "  7.25",
                           "\t+0.5",
                           "-0",
                           "0",
                           ".5",
                           "5.",
                           ".",
                           "-",
                           "",
                           "abc",
                           "21.5abc",
                           "1.2.3",
                           "1e3",
                           "1e",
                           "2.5E-1",
                           "0x1p3",
                           "0x",
                           "inf",
                           "-inf",
                           "nan",
                           "1e999",
                           "1e-400",
                           "-1023.000",
                           "0000000000000000000000000012.25",
                           "9007199254740993",
                           "9007199254740992",
                           "900719925474099.9",
                           "123456789012345678901234567890",
                           "0.0000000000000000000000001",
                           "0.1",
                           "0.3",
                           "1254.000"};
    for (const char *text : texts)
        expectParsedAsStrtod(text);
}

TEST(DecimalParse, MatchesStrtodOnRandomShortDecimals) {
    std::mt19937 random(7);
    const char alphabet[] = "0123456789.-+ e";
    for (int i = 0; i < 200000; ++i) {
        char text[24];
        // At most 20 characters, so the NUL always fits.
        size_t length = 1 + random() % 20;
        for (size_t c = 0; c < length; ++c)
            text[c] = (random() % 4) ? static_cast<char>('0' + random() % 10)
                                     : alphabet[random() % (sizeof alphabet - 1)];
        text[length] = '\0';
        expectParsedAsStrtod(text);
        // The ASSERT in the helper leaves only the helper; this check is what ends the loop.
        if (HasFailure())
            return;
    }
}

} // namespace
