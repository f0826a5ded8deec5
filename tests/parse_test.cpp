// The reply parsers in-process, fast, and run under valgrind's memcheck, which sees a read of
// bytes the parser was not given (a lost terminator, an off-by-one) where the output may not.
// Both drivers are linked whole into this one program, as a program reading both sensors would.
#include "ezortd.h"
#include "ezortd_reply.h"
#include "htu21d.h"
#include "htu21d_result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/i2c-dev.h>

namespace {

using htu21d::Quantity;

// Runs `parse` with standard error captured: its result and the line it printed.
template <typename Parse> std::pair<int, std::string> captured(Parse parse) {
    // Text already buffered must leave before the descriptor changes hands, or it would land in
    // the capture.
    fflush(stderr);
    FILE *capture = tmpfile();
    // Keeps the real standard error under another number, because the dup2 that follows closes
    // descriptor 2 before reusing it.
    int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    int result = parse();
    // Flushed while descriptor 2 still points at the capture; after the restore the text would go
    // to the real standard error and be missed.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    // Descriptor 2 shared its file offset with the capture, so the writes left it at the end of
    // the text; reading has to start over from the beginning.
    rewind(capture);
    for (int c; (c = fgetc(capture)) != EOF;)
        text += static_cast<char>(c);
    fclose(capture);
    return {result, text};
}

struct ReplyCase {
    const char *name;
    std::string bytes; // as the read returned them; the buffer holds exactly these
    double value;      // when the parse succeeds
    const char *err;   // the line printed, or "" on success
};

// GoogleTest calls this to show a parameter in its messages; without it a failure would dump the
// raw bytes of the struct.
void PrintTo(const ReplyCase &c, std::ostream *os) {
    *os << c.name;
}

class EzoReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(EzoReply, ReadsOnlyTheBytesReceived) {
    const ReplyCase &c = GetParam();
    // A buffer of exactly the bytes received, so that a read past them is one past the block.
    std::vector<unsigned char> reply(c.bytes.begin(), c.bytes.end());
    double temperature = -999.0;
    auto [result, err] = captured([&] {
        return ezo_rtd::parseReply(reply.empty() ? nullptr : reply.data(), reply.size(),
                                   &temperature);
    });
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(result, *c.err == '\0' ? 0 : -1);
    EXPECT_EQ(temperature, *c.err == '\0' ? c.value : -999.0) << "written only on success";
}

// Rows with NUL bytes give their length, since a plain literal would stop at the first one: 9 is
// the status byte, the six characters of 25.104 and two NULs. The status byte is a literal of its
// own because \x would take the digits after it as part of the number. The full_field rows fill
// all 32 bytes and leave no terminator, while short_with_nul is accepted at 7 bytes because its
// NUL shows that the text is whole.
const ReplyCase EZO_CASES[] = {
    {"reading",
     std::string("\x01"
                 "25.104\0\0",
                 9),
     25.104, ""},
    {"full_field",
     "\x01"
     "0000000000000000000000000012.25",
     12.25, ""},
    {"full_field_all_digits",
     "\x01"
     "1111111111111111111111111111111",
     1111111111111111111111111111111.0, ""},
    {"short_with_nul",
     std::string("\x01"
                 "-5.25\0",
                 7),
     -5.25, ""},
    {"cut",
     "\x01"
     "-12",
     0, "ERROR: Incomplete reply from EZO RTD (4 of 32 bytes)\n"},
    {"status_only", "\x01", 0, "ERROR: Incomplete reply from EZO RTD (1 of 32 bytes)\n"},
    {"empty", "", 0, "ERROR: Empty reply from EZO RTD\n"},
    {"busy", std::string("\xfe\0", 2), 0, "EZO error code: 254\n"},
    {"no_number",
     std::string("\x01"
                 "abc\0",
                 5),
     0, "ERROR: EZO RTD reply holds no number\n"},
    {"infinite",
     std::string("\x01"
                 "inf\0",
                 5),
     0, "ERROR: EZO RTD reading is not a finite number\n"},
};

INSTANTIATE_TEST_SUITE_P(Parse, EzoReply, ::testing::ValuesIn(EZO_CASES),
                         [](const auto &row) { return std::string(row.param.name); });

struct ResultCase {
    const char *name;
    std::string bytes;
    // What the caller asked for; the parser checks it against the type bit in the reply, bit 1 of
    // the second byte: set in 0x82 (humidity), clear in 0x38 (temperature).
    Quantity quantity;
    double value;
    const char *err;
};

void PrintTo(const ResultCase &c, std::ostream *os) {
    *os << c.name;
}

class Htu21dResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(Htu21dResult, ReadsOnlyTheBytesReceived) {
    const ResultCase &c = GetParam();
    std::vector<unsigned char> result(c.bytes.begin(), c.bytes.end());
    double value = -999.0;
    auto [status, err] = captured([&] {
        return htu21d::readingFromResult(result.empty() ? nullptr : result.data(), result.size(),
                                         c.quantity, &value);
    });
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(status, *c.err == '\0' ? 0 : -1);
    if (*c.err == '\0')
        EXPECT_NEAR(value, c.value, 0.005);
    else
        EXPECT_EQ(value, -999.0) << "written only on success";
}

// The checksum row differs from the good humidity reply in its last byte alone. The other_type row
// reuses the good temperature reply, so its checksum passes and the type is the one thing left to
// refuse.
const ResultCase HTU21D_CASES[] = {
    {"humidity", "\x7c\x82\x97", Quantity::Humidity, 54.79, ""},
    {"temperature", "\x68\x38\x1e", Quantity::Temperature, 24.69, ""},
    {"empty", "", Quantity::Humidity, 0, "ERROR: HTU21D reply has 0 of 3 bytes\n"},
    {"short", "\x7c\x82", Quantity::Humidity, 0, "ERROR: HTU21D reply has 2 of 3 bytes\n"},
    {"checksum", "\x7c\x82\x98", Quantity::Humidity, 0,
     "ERROR: HTU21D reply failed its checksum\n"},
    {"other_type", "\x68\x38\x1e", Quantity::Humidity, 0,
     "ERROR: HTU21D reply is not a humidity measurement\n"},
};

INSTANTIATE_TEST_SUITE_P(Parse, Htu21dResult, ::testing::ValuesIn(HTU21D_CASES),
                         [](const auto &row) { return std::string(row.param.name); });

struct DriverCase {
    const char *name;
    int (*measure)(int bus, double *value);
};

void PrintTo(const DriverCase &c, std::ostream *os) {
    *os << c.name;
}

class Driver : public ::testing::TestWithParam<DriverCase> {};

constexpr int NOT_OPEN = -1;

// The address selection's refusal on that descriptor, as the kernel or an emulator words it
// (qemu-user refuses an I2C request before it looks at the descriptor).
std::string selectionRefused() {
    errno = 0;
    ioctl(NOT_OPEN, I2C_SLAVE, 0);
    return "ioctl: " + std::string(strerror(errno)) + "\n";
}

// Each driver's own function, though two share a name: on a descriptor that is no bus, the
// address selection fails and says so, and nothing is stored.
TEST_P(Driver, FailsOnNoBusWithOneLine) {
    const DriverCase &c = GetParam();
    double value = -999.0;
    auto [status, err] = captured([&] { return c.measure(NOT_OPEN, &value); });
    EXPECT_EQ(err, selectionRefused());
    EXPECT_EQ(status, -1);
    EXPECT_EQ(value, -999.0);
}

const DriverCase DRIVER_CASES[] = {
    {"ezo_rtd_temperature", ezo_rtd::getTemperature},
    {"htu21d_temperature", htu21d::getTemperature},
    {"htu21d_humidity", htu21d::getHumidity},
};

INSTANTIATE_TEST_SUITE_P(BothLinked, Driver, ::testing::ValuesIn(DRIVER_CASES),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
