// htu21d end to end: the output format, the conversion, and every way a measurement fails.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Closes the error output of the failures below that come after the bus node was opened;
// node_missing and node_denied end with a line of their own. It stands ahead of CASES because both
// are built at start-up in order of definition, and CASES appends it to its messages.
const std::string NOT_FOUND = "ERROR: HTU21D sensor module not found\n";

class Htu21dRun : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Htu21dRun, PrintsWhatTheSensorMeasured) {
    expectRun(HTU21D_PROGRAM, GetParam());
}

// A row holds a name, the scenario, standard output, standard error and the exit status. The first
// exchange answers the humidity command, the second the temperature command. Failing rows expect
// an empty standard output, so a humidity already read must not be printed when the temperature
// then fails. The range rows sit one code step apart: 0x09fc is 2556, and 2556 * 175.72 / 65536 -
// 46.85 is about -39.997, which passes, while 0x09f8 gives about -40.007 and is refused.
const ProgramCase CASES[] = {
    {"typical", "exchange humidity 41.2\nexchange temperature 23.5",
     "{ \"temperature\": 23.50, \"humidity\": 41.20 }", "", 0},
    // The data sheet's worked examples: 0x7C82 is 54.79 %RH, 0x6838 is 24.69 degrees.
    {"data_sheet_examples", "exchange raw 0x7c 0x82 0x97\nexchange raw 0x68 0x38 0x1e",
     "{ \"temperature\": 24.69, \"humidity\": 54.79 }", "", 0},
    {"padded_to_five", "exchange humidity 45\nexchange temperature 5.2",
     "{ \"temperature\":  5.20, \"humidity\": 45.00 }", "", 0},
    {"wider_than_five", "exchange humidity 100\nexchange temperature -10.5",
     "{ \"temperature\": -10.50, \"humidity\": 100.00 }", "", 0},
    {"humidity_limited_above", "exchange code 0xfffe\nexchange temperature 20",
     "{ \"temperature\": 20.00, \"humidity\": 100.00 }", "", 0},
    {"humidity_limited_below", "exchange code 0x0002\nexchange temperature 20",
     "{ \"temperature\": 20.00, \"humidity\":  0.00 }", "", 0},
    // The sensor's rated range, -40 to 125 degrees, to the code.
    {"coldest_in_range", "exchange humidity 50\nexchange code 0x09fc",
     "{ \"temperature\": -40.00, \"humidity\": 50.00 }", "", 0},
    {"hottest_in_range", "exchange humidity 50\nexchange code 0xfa5c",
     "{ \"temperature\": 125.00, \"humidity\": 50.00 }", "", 0},
    // Both status bits are masked off: with bit 0 kept, these read 1.88 and -39.98.
    {"status_bits_masked", "exchange code 0x1023\nexchange code 0x0a01",
     "{ \"temperature\": -39.99, \"humidity\":  1.87 }", "", 0},
    {"not_ready_at_first", "exchange nack 2 humidity 50\nexchange nack 3 temperature 21",
     "{ \"temperature\": 21.00, \"humidity\": 50.00 }", "", 0},

    {"below_range", "exchange humidity 50\nexchange code 0x09f8", "",
     "ERROR: HTU21D temperature out of range: -40.01\n" + NOT_FOUND, 255},
    {"above_range", "exchange humidity 50\nexchange code 0xfa60", "",
     "ERROR: HTU21D temperature out of range: 125.01\n" + NOT_FOUND, 255},
    {"top_code", "exchange humidity 50\nexchange code 0xfffc", "",
     "ERROR: HTU21D temperature out of range: 128.86\n" + NOT_FOUND, 255},
    // A bus held low reads all zeros, with a good checksum.
    {"stuck_bus_at_temperature", "exchange humidity 50\nexchange raw 0 0 0", "",
     "ERROR: HTU21D temperature out of range: -46.85\n" + NOT_FOUND, 255},
    {"stuck_bus_at_humidity", "exchange raw 0 0 0", "",
     "ERROR: HTU21D reply is not a humidity measurement\n" + NOT_FOUND, 255},

    {"absent", "htu21d absent", "", "write: Remote I/O error\n" + NOT_FOUND, 255},
    {"humidity_checksum", "exchange bad-checksum", "",
     "ERROR: HTU21D reply failed its checksum\n" + NOT_FOUND, 255},
    {"humidity_wrong_type", "exchange wrong-type", "",
     "ERROR: HTU21D reply is not a humidity measurement\n" + NOT_FOUND, 255},
    {"temperature_checksum", "exchange\nexchange bad-checksum", "",
     "ERROR: HTU21D reply failed its checksum\n" + NOT_FOUND, 255},
    {"temperature_wrong_type", "exchange\nexchange wrong-type", "",
     "ERROR: HTU21D reply is not a temperature measurement\n" + NOT_FOUND, 255},
    {"short_read", "exchange short 2", "", "ERROR: HTU21D reply has 2 of 3 bytes\n" + NOT_FOUND,
     255},
    // No bytes at all is a short reply too, not an error with a stale errno.
    {"empty_read", "exchange short 0", "", "ERROR: HTU21D reply has 0 of 3 bytes\n" + NOT_FOUND,
     255},
    {"never_ready", "exchange read EREMOTEIO", "", "read: Remote I/O error\n" + NOT_FOUND, 255},
    {"read_error", "exchange\nexchange read EIO", "", "read: Input/output error\n" + NOT_FOUND,
     255},
    {"address_busy", "exchange ioctl EBUSY", "", "ioctl: Device or resource busy\n" + NOT_FOUND,
     255},
    {"node_missing", "node missing", "",
     "ERROR: Unable to access HTU21D sensor module: No such file or directory\n", 255},
    {"node_denied", "node denied", "",
     "ERROR: Unable to access HTU21D sensor module: Permission denied\n", 255},
};

// The row's name becomes the last part of the test's name, so it must be unique in the table and
// hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Measurements, Htu21dRun, ::testing::ValuesIn(CASES),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(Htu21dExchange, MeasuresHumidityThenTemperatureWithoutHoldingTheBus) {
    Sandbox sandbox;
    Result result = sandbox.run({HTU21D_PROGRAM, {}, "exchange code 0x7c82\nexchange code 0x6838"});
    ASSERT_EQ(result.status, 0);
    // The whole trace is compared in order, so an extra read, a changed wait or a third command
    // fails the test. Each measurement selects the address again, writes its command, waits its
    // own time (16 ms after f5, 50 ms after f3) and reads three bytes: two of code and one of
    // checksum.
    std::vector<std::string> expected = {
        "open $HTU_NODE flags=0x2 -> fd",
        "ioctl I2C_SLAVE $HTU -> 0",
        "write $HTU f5 -> 1",
        "usleep 16000",
        "read $HTU 3 -> 3 7c 82 97",
        "ioctl I2C_SLAVE $HTU -> 0",
        "write $HTU f3 -> 1",
        "usleep 50000",
        "read $HTU 3 -> 3 68 38 1e",
    };
    EXPECT_EQ(traceTexts(sandbox.trace()), settledAll(expected));
}

// A NACK means "not done yet" and is read again, 2 ms apart; any other error ends at once.
TEST(Htu21dExchange, RetriesOnlyTheErrorsOfASensorStillMeasuring) {
    // The number of reads expected in the trace for each error: five where the program tries
    // again, one where it gives up at once.
    struct {
        const char *error;
        long reads;
    } const cases[] = {
        {"EREMOTEIO", 5}, {"ENXIO", 5}, {"EAGAIN", 5},     {"EIO", 1},
        {"ETIMEDOUT", 1}, {"EBUSY", 1}, {"EOPNOTSUPP", 1}, {"EPROTO", 1},
    };
    for (const auto &c : cases) {
        // Runs of one sandbox share a trace path, so a fresh sandbox keeps the counts of one error
        // apart from those of the next.
        Sandbox sandbox;
        EXPECT_EQ(sandbox.run({HTU21D_PROGRAM, {}, std::string("exchange read ") + c.error}).status,
                  255);
        std::vector<std::string> texts = traceTexts(sandbox.trace());
        std::string failed = settled("read $HTU 3 -> -1 ") + c.error;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), failed), c.reads) << c.error;
        // The wait lies between two reads, with none after the last: five failed reads go with
        // four waits, and a single read with none.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "usleep 2000"), c.reads - 1) << c.error;
    }
}

TEST(Htu21dExchange, AFailedHumiditySendsNoTemperatureCommand) {
    for (const char *fault : {"exchange bad-checksum", "exchange read EIO", "htu21d absent"}) {
        Sandbox sandbox;
        EXPECT_EQ(sandbox.run({HTU21D_PROGRAM, {}, fault}).status, 255);
        // An absent sensor refuses the command itself, so the write is traced as failed; with the
        // other two faults the write succeeds and the failure comes with the reply.
        std::string sent = std::string(fault) == "htu21d absent" ? "write $HTU f5 -> -1 EREMOTEIO"
                                                                 : "write $HTU f5 -> 1";
        // A temperature command would show here as a second write, f3, and make the lists differ.
        EXPECT_EQ(busWrites(sandbox.trace()), settledAll({sent})) << fault;
    }
}

// Under simulated time the room follows the program's clock alone: the same reading at any
// wall time.
TEST(Htu21dOutput, DefaultsAreTheSameAtAnyWallTime) {
    Sandbox sandbox;
    // With no scenario given, start() writes no scenario file and sets no variable for one, so the
    // reading comes from the simulator's defaults.
    Result result = sandbox.run({HTU21D_PROGRAM});
    EXPECT_EQ(result.out, "{ \"temperature\": 21.50, \"humidity\": 45.00 }");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

} // namespace
