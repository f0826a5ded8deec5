// The simulated bus itself: its devices, its clock, its scenarios and its launcher.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> list;
    std::stringstream stream(text);
    for (std::string word; stream >> word;)
        list.push_back(word);
    return list;
}

struct Script {
    const char *name;
    const char *scenario;
    const char *steps;
    const char *out;
};

void PrintTo(const Script &s, std::ostream *os) {
    *os << s.name;
}

class SimulatedDevice : public ::testing::TestWithParam<Script> {};

TEST_P(SimulatedDevice, AnswersAsTheDataSheetSays) {
    const Script &s = GetParam();
    Sandbox sandbox;
    Result result = sandbox.run({BUS_SCRIPT, words(settled(s.steps)), s.scenario});
    EXPECT_EQ(result.out, s.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

const Script EZO_SCRIPTS[] = {
    {"nothing_asked", "", "open $NODE addr $EZO read 4",
     "open -> 0\naddr -> 0\nread -> 4\nff 00 00 00\n"},
    {"read_too_early_then_ready", "ezo text 21.0",
     "open $NODE addr $EZO write 52 ; usleep 599999 read 2 usleep 1 read 8",
     "open -> 0\naddr -> 0\nwrite -> 1\nusleep -> 0\nread -> 2\nfe 00\nusleep -> 0\n"
     "read -> 8\n01 32 31 2e 30 00 00 00\n"},
    {"unknown_command", "", "open $NODE addr $EZO write 58 ; usleep 1000000 read 2",
     "open -> 0\naddr -> 0\nwrite -> 1\nusleep -> 0\nread -> 2\n02 00\n"},
    {"no_device_there", "", "open $NODE addr 0x10 write 52 ; read 1",
     "open -> 0\naddr -> 0\nwrite -> -1 Remote I/O error\nread -> -1 Remote I/O error\n"},
    {"no_address_selected", "", "open $NODE write 52 ;",
     "open -> 0\nwrite -> -1 Remote I/O error\n"},
    {"ten_bit_address", "", "open $NODE addr 0x80", "open -> 0\naddr -> -1 Invalid argument\n"},
    {"other_requests", "", "open $NODE ioctl 0x0799",
     "open -> 0\nioctl -> -1 Inappropriate ioctl for device\n"},
    {"faults_per_exchange", "exchange\nexchange write EIO\nexchange",
     "open $NODE addr $EZO write 52 ; addr $EZO write 52 ; addr $EZO write 52 ;",
     "open -> 0\naddr -> 0\nwrite -> 1\naddr -> 0\nwrite -> -1 Input/output error\naddr -> 0\n"
     "write -> 1\n"},
};

INSTANTIATE_TEST_SUITE_P(EzoRtd, SimulatedDevice, ::testing::ValuesIn(EZO_SCRIPTS),
                         [](const auto &row) { return std::string(row.param.name); });

const Script HTU21D_SCRIPTS[] = {
    {"no_hold_nacks_until_done", "htu21d code 0x6838",
     "open $HTU_NODE addr $HTU write f3 ; usleep 49999 read 3 usleep 1 read 3 read 3",
     "open -> 0\naddr -> 0\nwrite -> 1\nusleep -> 0\nread -> -1 Remote I/O error\n"
     "usleep -> 0\nread -> 3\n68 38 1e\nread -> -1 Remote I/O error\n"},
    {"status_bits_and_checksum", "htu21d humidity 54.79 temperature 24.69",
     "open $HTU_NODE addr $HTU write f5 ; usleep 16000 read 3 write f3 ; usleep 50000 read 3",
     "open -> 0\naddr -> 0\nwrite -> 1\nusleep -> 0\nread -> 3\n7c 82 97\nwrite -> 1\n"
     "usleep -> 0\nread -> 3\n68 38 1e\n"},
    // What the programs never send is refused, so a driver that came to rely on it would fail.
    {"hold_mode_nacked", "", "open $HTU_NODE addr $HTU write e3 ; write e5 ; read 3",
     "open -> 0\naddr -> 0\nwrite -> -1 Remote I/O error\nwrite -> -1 Remote I/O error\n"
     "read -> -1 Remote I/O error\n"},
    {"user_register_and_reset_nacked", "",
     "open $HTU_NODE addr $HTU write e7 ; write e6 02 ; write fe ;",
     "open -> 0\naddr -> 0\nwrite -> -1 Remote I/O error\nwrite -> -1 Remote I/O error\n"
     "write -> -1 Remote I/O error\n"},
    {"unknown_command_nacked", "", "open $HTU_NODE addr $HTU write 42 ;",
     "open -> 0\naddr -> 0\nwrite -> -1 Remote I/O error\n"},
};

INSTANTIATE_TEST_SUITE_P(Htu21d, SimulatedDevice, ::testing::ValuesIn(HTU21D_SCRIPTS),
                         [](const auto &row) { return std::string(row.param.name); });

// The EZO RTD's address with bit 7 set as well, which i2c-dev passes on and a 7-bit controller
// drops on the wire.
std::string ezoWithBit7() {
    char text[8];
    snprintf(text, sizeof text, "%#lx", strtol(settled("$EZO").c_str(), nullptr, 16) | 0x80);
    return text;
}

const std::string RDWR_ABOVE_7_BITS =
    "open $NODE rdwr w 0x80 00 ; rdwr w " + ezoWithBit7() + " 52 ; usleep 600000 rdwr r $EZO 2 ;";

// The requests of i2c-dev beyond address selection, as the kernel serves a plain I2C adapter:
// I2C_RDWR runs its messages as transfers, and SMBus is made of such messages.
const Script I2C_DEV_SCRIPTS[] = {
    {"functionality_of_a_plain_i2c_adapter", "", "open $NODE funcs",
     "open -> 0\nfuncs -> 0\n0xeff0009\n"},
    {"functionality_needs_a_pointer", "", "open $NODE ioctl 0x0705",
     "open -> 0\nioctl -> -1 Bad address\n"},
    // i2c-dev takes 10-bit mode on any adapter, and addresses up to 0x3ff with it; this adapter
    // has no 10-bit addresses, so every transfer is then refused, SMBus too.
    {"ten_bit_mode_taken_then_transfers_refused", "",
     "open $NODE tenbit 1 addr 0x400 addr 0x3ff write 52 ; read 1 smbus write 0 0 ; tenbit 0 "
     "addr 0x80 addr $EZO write 52 ;",
     "open -> 0\ntenbit -> 0\naddr -> -1 Invalid argument\naddr -> 0\n"
     "write -> -1 Address family not supported by protocol\n"
     "read -> -1 Address family not supported by protocol\n"
     "smbus -> -1 Address family not supported by protocol\ntenbit -> 0\naddr -> -1 Invalid "
     "argument\naddr -> 0\n"
     "write -> 1\n"},
    {"rdwr_command_then_reading", "ezo text 21.0",
     "open $NODE rdwr w $EZO 52 ; usleep 599999 rdwr r $EZO 2 ; usleep 1 rdwr r $EZO 8 ;",
     "open -> 0\nrdwr -> 1\nusleep -> 0\nrdwr -> 1\nfe 00\nusleep -> 0\nrdwr -> 1\n"
     "01 32 31 2e 30 00 00 00\n"},
    {"rdwr_messages_in_one_call", "htu21d code 0x6838",
     "open $HTU_NODE rdwr w $HTU f3 r $HTU 3 ; usleep 50000 rdwr r $HTU 3 ;",
     "open -> 0\nrdwr -> -1 Remote I/O error\nusleep -> 0\nrdwr -> 1\n68 38 1e\n"},
    // The adapter stops at the first NACK: the command after it never reaches the device.
    {"rdwr_stops_at_a_nack", "", "open $NODE rdwr w 0x10 00 w $EZO 52 ; rdwr r $EZO 1 ;",
     "open -> 0\nrdwr -> -1 Remote I/O error\nrdwr -> 1\nff\n"},
    {"rdwr_faults_per_exchange", "exchange read EIO\nexchange",
     "open $NODE rdwr r $EZO 1 ; rdwr r $EZO 1 ;",
     "open -> 0\nrdwr -> -1 Input/output error\nrdwr -> 1\nff\n"},
    {"rdwr_refused", "", "open $NODE rdwr ;", "open -> 0\nrdwr -> -1 Invalid argument\n"},
    // 0x80 goes out as 0x00, where no device answers; the EZO RTD's address with bit 7 reaches it.
    {"rdwr_address_above_7_bits", "ezo text 21.0", RDWR_ABOVE_7_BITS.c_str(),
     "open -> 0\nrdwr -> -1 Remote I/O error\nrdwr -> 1\nusleep -> 0\nrdwr -> 1\n01 32\n"},
    // A quick read carries no data: whatever the caller's data holds stays.
    {"smbus_quick_read_leaves_data_alone", "", "open $NODE addr $EZO smbus read 0 0 ee 5a ;",
     "open -> 0\naddr -> 0\nsmbus -> 0\n5aee\n"},
    {"rdwr_without_a_buffer", "", "open $NODE rdwr-nullbuf $EZO 4",
     "open -> 0\nrdwr -> -1 Bad address\n"},
    {"smbus_quick_write_finds_the_devices", "",
     "open $NODE addr $EZO smbus write 0 0 ; addr 0x10 smbus write 0 0 ;",
     "open -> 0\naddr -> 0\nsmbus -> 0\naddr -> 0\nsmbus -> -1 Remote I/O error\n"},
    {"smbus_send_and_receive_byte", "ezo text 9.5",
     "open $NODE addr $EZO smbus write 1 0x52 ; usleep 600000 smbus read 1 0 ; smbus read 1 0 ;",
     "open -> 0\naddr -> 0\nsmbus -> 0\nusleep -> 0\nsmbus -> 0\n01\nsmbus -> 0\nff\n"},
    // Byte data is the command and the byte in one write: "R" then 0x01 is no command.
    {"smbus_byte_data_write", "",
     "open $NODE addr $EZO smbus write 2 0x52 01 ; usleep 600000 read 2",
     "open -> 0\naddr -> 0\nsmbus -> 0\nusleep -> 0\nread -> 2\n02 00\n"},
    {"smbus_word_is_little_endian", "exchange raw 0x34 0x12",
     "open $NODE addr $EZO smbus read 3 0 ;", "open -> 0\naddr -> 0\nsmbus -> 0\n1234\n"},
    {"smbus_i2c_block_read", "exchange raw 1 2 3 4 5", "open $NODE addr $EZO smbus read 8 0 3 ;",
     "open -> 0\naddr -> 0\nsmbus -> 0\n01 02 03\n"},
    {"smbus_without_an_address", "", "open $NODE smbus read 1 0 ;",
     "open -> 0\nsmbus -> -1 Remote I/O error\n"},
    // Before any address selection the call goes to address 0, not refused up front: what the
    // adapter cannot build is told first.
    {"smbus_before_an_address_goes_to_address_0", "",
     "open $NODE smbus read 5 0 ; smbus write 0 0 ;",
     "open -> 0\nsmbus -> -1 Operation not supported\nsmbus -> -1 Remote I/O error\n"},
    {"smbus_nack_of_an_unknown_command", "", "open $HTU_NODE addr $HTU smbus read 2 0xe7 ;",
     "open -> 0\naddr -> 0\nsmbus -> -1 Remote I/O error\n"},
    // A PEC byte goes after what is written; a reply without one fails its check.
    {"smbus_pec", "",
     "open $NODE addr $EZO pec 1 smbus write 1 0x52 ; usleep 600000 smbus read 1 0 ;",
     "open -> 0\naddr -> 0\npec -> 0\nsmbus -> 0\nusleep -> 0\nsmbus -> -1 Bad message\n"},
    {"smbus_what_a_plain_adapter_cannot", "",
     "open $NODE addr $EZO smbus read 5 0 ; smbus read 7 0 ; smbus read 8 0 21 ; "
     "smbus read 9 0 ;",
     "open -> 0\naddr -> 0\nsmbus -> -1 Operation not supported\n"
     "smbus -> -1 Operation not supported\nsmbus -> -1 Invalid argument\n"
     "smbus -> -1 Invalid argument\n"},
};

INSTANTIATE_TEST_SUITE_P(I2cDev, SimulatedDevice, ::testing::ValuesIn(I2C_DEV_SCRIPTS),
                         [](const auto &row) { return std::string(row.param.name); });

// What the bus calls of an I2C_RDWR and an SMBus call leave in the trace: each message as a
// transfer, then the call.
TEST(SimulatedBus, TracesEachMessage) {
    Sandbox sandbox;
    sandbox.run({BUS_SCRIPT,
                 words(settled("open $NODE rdwr w $EZO 52 r $EZO 2 ; addr $EZO smbus read 2 7 ;")),
                 "ezo status 9"});
    std::vector<std::string> expected = settledAll({
        "open $NODE flags=0x2 -> fd",
        "write $EZO 52 -> 1",
        "read $EZO 2 -> 2 09 00",
        "ioctl I2C_RDWR -> 2",
        "ioctl I2C_SLAVE $EZO -> 0",
        "write $EZO 07 -> 1",
        "read $EZO 1 -> 1 09",
        "ioctl I2C_SMBUS -> 0",
    });
    EXPECT_EQ(traceTexts(sandbox.trace()), expected);
}

// An SMBus call made before any address selection: its message goes to address 0.
TEST(SimulatedBus, SendsSmbusBeforeAnAddressToAddress0) {
    Sandbox sandbox;
    sandbox.run({BUS_SCRIPT, words(settled("open $NODE smbus read 1 0 ;"))});
    std::vector<std::string> expected = settledAll({
        "open $NODE flags=0x2 -> fd",
        "read 0 1 -> -1 EREMOTEIO",
        "ioctl I2C_SMBUS -> -1 EREMOTEIO",
    });
    EXPECT_EQ(traceTexts(sandbox.trace()), expected);
}

TEST(SimulatedClock, EveryWaitAdvancesItAtOnce) {
    Sandbox sandbox;
    Result result =
        sandbox.run({BUS_SCRIPT, words("clock sleep 5 usleep 250000 nanosleep 1000 clock")});
    EXPECT_EQ(result.out, "clock 0\nsleep -> 0\nusleep -> 0\nnanosleep -> 0\nclock 5251000\n");
    std::vector<std::string> expected = {"sleep 5000000", "usleep 250000", "nanosleep 1000"};
    EXPECT_EQ(traceTexts(sandbox.trace()), expected);
}

TEST(SimulatedClock, RealTimeWaitsForReal) {
    Sandbox sandbox;
    Launch launch{BUS_SCRIPT, words("usleep 200000 clock")};
    launch.realTime = true;
    Result result = sandbox.run(launch);
    long long elapsed = 0;
    ASSERT_EQ(sscanf(result.out.c_str(), "usleep -> 0\nclock %lld", &elapsed), 1) << result.out;
    EXPECT_GE(elapsed, 200000);
}

TEST(SimulatedBus, IsInactiveWithoutItsEnvironment) {
    Sandbox sandbox;
    Launch launch{BUS_SCRIPT, words("open /dev/i2c-sim-test-none")};
    launch.simulated = false;
    launch.environment = {"LD_PRELOAD=" SIM_LIBRARY, "I2C_SIM_NODE=/dev/i2c-sim-test-none"};
    EXPECT_EQ(sandbox.run(launch).out, "open -> -1 No such file or directory\n");
    EXPECT_FALSE(sandbox.exists("trace"));
}

TEST(SimulatedBus, EndsTheProgramWhenTheScenarioIsSpent) {
    Sandbox sandbox;
    Result result = sandbox.run(
        {BUS_SCRIPT, words(settled("open $NODE addr $EZO addr $EZO addr $EZO")), "end 2"});
    EXPECT_EQ(result.out, "open -> 0\naddr -> 0\naddr -> 0\n");
    EXPECT_EQ(result.err, spentAfter(2));
    EXPECT_EQ(result.status, SPENT_STATUS);
    std::vector<TraceEvent> trace = sandbox.trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().text.rfind("end exchanges=2 fds=", 0), 0u) << trace.back().text;
}

// Scenarios as people write them: numbers, quotes, comments, line ends. Each row reads what
// the scenario makes the device answer.
const Script SCENARIO_SCRIPTS[] = {
    {"decimal_and_hex", "exchange status 16\nexchange status 0x1F\nexchange status 0",
     "open $NODE addr $EZO read 1 addr $EZO read 1 addr $EZO read 1",
     "open -> 0\naddr -> 0\nread -> 1\n10\naddr -> 0\nread -> 1\n1f\naddr -> 0\nread -> 1\n00\n"},
    {"quoted_text_keeps_its_blanks", "exchange status 1 text \" a  b\t#c \"",
     "open $NODE addr $EZO read 10",
     "open -> 0\naddr -> 0\nread -> 10\n01 20 61 20 20 62 09 23 63 20\n"},
    {"quotes_inside_a_word_and_escapes", "exchange status 1 text 1\" \"2\"\\\"\\\\\"",
     "open $NODE addr $EZO read 7", "open -> 0\naddr -> 0\nread -> 7\n01 31 20 32 22 5c 00\n"},
    {"an_empty_quoted_text", "ezo text 9\nexchange status 1 text \"\"",
     "open $NODE addr $EZO read 3", "open -> 0\naddr -> 0\nread -> 3\n01 00 00\n"},
    {"comments_and_blank_lines",
     "# a whole line\n\n \t \nexchange status 7 # after an item\nexchange status 8# touching",
     "open $NODE addr $EZO read 1 addr $EZO read 1",
     "open -> 0\naddr -> 0\nread -> 1\n07\naddr -> 0\nread -> 1\n08\n"},
    {"crlf_line_ends", "exchange status 1 text \"2 3\"\r\nexchange status 9\r\n",
     "open $NODE addr $EZO read 4 addr $EZO read 1",
     "open -> 0\naddr -> 0\nread -> 4\n01 32 20 33\naddr -> 0\nread -> 1\n09\n"},
    {"no_newline_at_the_end", "exchange status 5", "open $NODE addr $EZO read 1",
     "open -> 0\naddr -> 0\nread -> 1\n05\n"},
    // raw overrides the device's own reply, and the rest of what is read is zeros.
    {"ezo_raw_zero_filled", "ezo text 99.999\nexchange raw 1 0x32",
     "open $NODE addr $EZO write 52 ; usleep 600000 read 8",
     "open -> 0\naddr -> 0\nwrite -> 1\nusleep -> 0\nread -> 8\n01 32 00 00 00 00 00 00\n"},
    {"htu21d_raw_zero_filled", "exchange raw 0x12",
     "open $HTU_NODE addr $HTU write f3 ; usleep 50000 read 4",
     "open -> 0\naddr -> 0\nwrite -> 1\nusleep -> 0\nread -> 4\n12 00 00 00\n"},
    {"raw_longer_than_the_read", "exchange raw 1 2 3 4", "open $NODE addr $EZO read 2",
     "open -> 0\naddr -> 0\nread -> 2\n01 02\n"},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, SimulatedDevice, ::testing::ValuesIn(SCENARIO_SCRIPTS),
                         [](const auto &row) { return std::string(row.param.name); });

constexpr size_t LINE_MAX_BYTES = 4096;
constexpr size_t SIZE_MAX_BYTES = size_t{64} << 20;

// A line of exactly `length` bytes before its end, of blanks after the words.
std::string lineOf(const std::string &words, size_t length, const char *end = "\n") {
    return words + std::string(length - words.size(), ' ') + end;
}

// A scenario of `size` bytes: full comment lines, then the rest.
std::string scenarioOfSize(size_t size) {
    std::string line = "#" + std::string(LINE_MAX_BYTES - 1, '.') + "\n";
    std::string text;
    text.reserve(size);
    while (text.size() + line.size() <= size)
        text += line;
    return text + "#" + std::string(size - text.size() - 1, '.');
}

TEST(SimulatedBus, TakesAScenarioUpToItsLimits) {
    const std::string cases[] = {
        lineOf("exchange status 7", LINE_MAX_BYTES),
        lineOf("exchange status 7", LINE_MAX_BYTES, "\r\n"),
        scenarioOfSize(SIZE_MAX_BYTES - 18) + "\nexchange status 7",
    };
    for (const std::string &scenario : cases) {
        Sandbox sandbox;
        Result result =
            sandbox.run({BUS_SCRIPT, words(settled("open $NODE addr $EZO read 1")), scenario});
        EXPECT_EQ(result.err, "") << scenario.size();
        EXPECT_EQ(result.out, "open -> 0\naddr -> 0\nread -> 1\n07\n") << scenario.size();
        EXPECT_EQ(result.status, 0);
    }
}

std::string repeated(const std::string &text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

struct Fault {
    const char *name;
    std::string scenario;
    std::string message; // after "i2c-sim: FILE"
};

void PrintTo(const Fault &f, std::ostream *os) {
    *os << f.name;
}

class ScenarioFault : public ::testing::TestWithParam<Fault> {};

void expectRefused(const std::string &scenario, const std::string &message) {
    Sandbox sandbox;
    Result result = sandbox.run({BUS_SCRIPT, words("clock"), scenario});
    EXPECT_EQ(result.err, "i2c-sim: " + sandbox.path("scenario-1") + message);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 125);
}

TEST_P(ScenarioFault, IsToldWithItsLineAndTheProgramNeverRuns) {
    expectRefused(GetParam().scenario, GetParam().message);
}

const Fault SCENARIO_FAULTS[] = {
    {"unknown_item", "exchange text 1.0\nexchange bogus", ":2: unknown item: bogus\n"},
    {"unknown_errno", "exchange read ENOTANERROR", ":1: unknown errno name: ENOTANERROR\n"},
    {"unknown_line", "\n# fine\nexchanges", ":3: unknown line: exchanges\n"},
    {"unknown_node_state", "node sideways", ":1: unknown node state: sideways\n"},
    {"missing_value", "exchange status", ":1: missing value after: status\n"},
    {"out_of_range", "exchange status 256", ":1: number out of range: 256\n"},
    {"far_out_of_range", "end 99999999999999999999999",
     ":1: number out of range: 99999999999999999999999\n"},
    {"end_past_its_range", "end 0x80000000", ":1: number out of range: 0x80000000\n"},
    {"trailing_junk", "exchange status 25x", ":1: not a decimal or 0x hex number: 25x\n"},
    {"hex_with_junk", "exchange status 0x1g", ":1: not a decimal or 0x hex number: 0x1g\n"},
    {"hex_without_digits", "exchange status 0x", ":1: not a decimal or 0x hex number: 0x\n"},
    {"negative", "exchange nack -1", ":1: not a decimal or 0x hex number: -1\n"},
    {"leading_zero_never_octal", "exchange status 010",
     ":1: a leading zero is not decimal (write 0x for hex): 010\n"},
    {"a_real_number_for_an_integer", "exchange short 2.0",
     ":1: not a decimal or 0x hex number: 2.0\n"},
    {"unterminated_quote", "exchange text \"open", ":1: unterminated quote\n"},
    {"text_too_long", "exchange text " + std::string(64, '9'),
     ":1: text too long: " + std::string(64, '9') + "\n"},
    // raw takes the numbers after it and no more, so the next word is an item again.
    {"raw_then_an_unknown_item", "exchange raw 1 50 shrt 3", ":1: unknown item: shrt\n"},
    {"raw_byte_out_of_range", "exchange raw 1 300", ":1: number out of range: 300\n"},
    {"raw_too_long", "exchange raw" + repeated(" 1", 65), ":1: too many raw bytes\n"},
    {"not_finite", "exchange temperature nan", ":1: not a finite number: nan\n"},
    {"too_large_to_be_finite", "exchange humidity 1e999", ":1: not a finite number: 1e999\n"},
    {"control_bytes_escaped", "exchange \x1b[2J\a", ":1: unknown item: \\x1b[2J\\x07\n"},
    {"crlf_line_numbers", "exchange\r\nexchange\r\nexchange bogus\r\n",
     ":3: unknown item: bogus\n"},
    {"nul_byte", std::string("exchange\nexchange text 1\0002", 25), ":2: NUL byte in the line\n"},
    {"too_many_words", "exchange" + repeated(" absent", 128), ":1: too many words\n"},
    {"line_too_long", "exchange\n" + lineOf("exchange", LINE_MAX_BYTES + 1),
     ":2: line over 4096 bytes\n"},
    {"line_too_long_before_its_cr", lineOf("exchange", LINE_MAX_BYTES + 1, "\r\n"),
     ":1: line over 4096 bytes\n"},
};

INSTANTIATE_TEST_SUITE_P(Refused, ScenarioFault, ::testing::ValuesIn(SCENARIO_FAULTS),
                         [](const auto &row) { return std::string(row.param.name); });

// Made here, not in the table, so that no other test builds 64 MiB.
TEST(SimulatedBus, RefusesAScenarioPastItsSize) {
    expectRefused(scenarioOfSize(SIZE_MAX_BYTES + 1), ":16381: scenario over 67108864 bytes\n");
    expectRefused(std::string(SIZE_MAX_BYTES + 1, '#'), ":1: scenario over 67108864 bytes\n");
}

// One run, one bus: with the state file the launcher makes in the run directory, the run's
// programs share the devices, the exchange count and the clock.
TEST(SharedBus, OneProgramReadsWhatAnotherAsked) {
    Sandbox sandbox;
    sandbox.write("bus-state", "");
    Result asked = sandbox.run(
        {BUS_SCRIPT, words(settled("open $NODE addr $EZO write 52 ; usleep 1")), "ezo text 7.25"});
    EXPECT_EQ(asked.out, "open -> 0\naddr -> 0\nwrite -> 1\nusleep -> 0\n");
    Result read =
        sandbox.run({BUS_SCRIPT, words(settled("open $NODE addr $EZO read 1 usleep 600000 read 6")),
                     "ezo text 7.25"});
    EXPECT_EQ(read.out, "open -> 0\naddr -> 0\nread -> 1\nfe\nusleep -> 0\nread -> 6\n"
                        "01 37 2e 32 35 00\n");
    // The second program's clock goes on from the first's.
    std::vector<TraceEvent> trace = sandbox.trace();
    ASSERT_EQ(trace.size(), 9u);
    EXPECT_EQ(trace[4].text, settled("open $NODE flags=0x2 -> fd"));
    EXPECT_EQ(trace[4].time, 1);
    EXPECT_EQ(trace.back().time, 600001);
}

TEST(SharedBus, CountsTheScenariosExchangesOverTheRun) {
    Sandbox sandbox;
    sandbox.write("bus-state", "");
    const char *scenario = "exchange text 1\nexchange text 2";
    std::vector<Result> results;
    for (int run = 0; run < 3; ++run)
        results.push_back(sandbox.run({EZORTD_PROGRAM, {}, scenario}));
    EXPECT_EQ(results[0].out, "{ \"temperature\": 1.000 }");
    EXPECT_EQ(results[1].out, "{ \"temperature\": 2.000 }");
    EXPECT_EQ(results[2].err, spentAfter(2));
    EXPECT_EQ(results[2].status, SPENT_STATUS);
}

std::vector<std::string> launcherEnvironment() {
    std::vector<std::string> environment = {"I2C_SIM_LIBRARY=" SIM_LIBRARY};
    if (*EMULATOR != '\0')
        environment.push_back(std::string("I2C_SIM_EMULATOR=") + EMULATOR);
    return environment;
}

// The launcher as a user types it: a bash command line, with $SIM, $EZORTD, $HTU21D and $BUS.
Launch userCommand(const std::string &command) {
    Launch launch{"/bin/bash", {"-c", command}};
    launch.simulated = false;
    launch.native = true;
    launch.environment = launcherEnvironment();
    launch.environment.push_back(std::string("SIM=") + EMULATOR + " " + I2C_SIM);
    launch.environment.push_back("EZORTD=" EZORTD_PROGRAM);
    launch.environment.push_back("HTU21D=" HTU21D_PROGRAM);
    launch.environment.push_back("BUS=" BUS_SCRIPT);
    return launch;
}

const char USAGE[] =
    "usage: i2c-sim [--virtual-time] [--trace FILE] [SCENARIO] -- PROGRAM [ARG...]\n"
    "       i2c-sim --record FILE -- PROGRAM [ARG...]\n"
    "       i2c-sim --convert RECORDING\n";
const std::string HELP =
    std::string(USAGE) +
    "Runs PROGRAM on a simulated I2C bus, with the EZO RTD and the HTU21D on it.\n"
    "  --virtual-time  waits and the monotonic clocks run on a virtual clock, at once\n"
    "  --trace FILE    appends a line for each bus call and wait to FILE\n"
    "  SCENARIO        a file of the devices' replies and faults, exchange by exchange\n"
    "  --record FILE   on a board: PROGRAM uses the real bus, and FILE gets its calls\n"
    "  --convert RECORDING  prints the scenario that replays a recording\n"
    "  --help          prints this and exits\n"
    "The status is PROGRAM's, or its signal; 124: its scenario was spent; 125: the scenario\n"
    "is wrong; 127: PROGRAM cannot be run; 2: a usage error. See i2c-sim(1).\n";

class Launcher : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Launcher, TellsTheUserWhatHappened) {
    const ProgramCase &c = GetParam();
    // qemu-user, not the launcher, tells of a program it cannot start, in words of its own.
    if (*EMULATOR != '\0' && std::string(c.name) == "a_program_that_cannot_run")
        GTEST_SKIP() << "the emulator answers for a program that cannot run";
    Sandbox sandbox;
    // The launcher makes its run's directory in TMPDIR and takes it away at the end. Here on
    // the build tree's disk, not the sandbox's tmpfs: a disk's directory offsets may need 64
    // bits, which a 32-bit readdir cannot take.
    char tmp[] = "launcher-tmp.XXXXXX";
    ASSERT_NE(mkdtemp(tmp), nullptr);
    Launch launch = userCommand(c.scenario);
    launch.environment.push_back(std::string("TMPDIR=") + std::filesystem::absolute(tmp).string());
    Result result = sandbox.run(launch);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    for (const auto &left : std::filesystem::directory_iterator(tmp))
        ADD_FAILURE() << "left behind: " << left.path().filename();
    std::filesystem::remove_all(tmp);
}

const ProgramCase LAUNCHER_CASES[] = {
    {"runs_a_program_on_the_bus",
     "printf 'exchange text 22.125\\n' >s; $SIM --virtual-time s -- $EZORTD",
     "{ \"temperature\": 22.125 }", "", 0},
    {"passes_the_status_on", "printf 'exchange status 2\\n' >s; $SIM --virtual-time s -- $EZORTD",
     "", "EZO error code: 2\nERROR: Failed to read temperature\n", 255},
    {"reads_a_scenario_from_a_pipe", "$SIM --virtual-time <(echo 'node missing') -- $EZORTD", "",
     "ERROR: Unable to access EZO RTD: No such file or directory\n", 255},
    {"reads_a_scenario_from_standard_input",
     "echo 'exchange text 3.5' | $SIM --virtual-time /dev/stdin -- $EZORTD",
     "{ \"temperature\": 3.500 }", "", 0},
    {"a_spent_scenario_is_no_success", "printf 'exchange\\n' >s; $SIM --virtual-time s -- $HTU21D",
     "", "i2c-sim: scenario spent after 1 exchange\n", 124},
    {"a_missing_scenario", "$SIM --virtual-time nosuch -- $EZORTD", "",
     "i2c-sim: nosuch: No such file or directory\n", 125},
    {"a_scenario_that_cannot_be_read",
     "mkdir d; $SIM --virtual-time d -- $EZORTD 2>&1 | sed \"s|$PWD/||\"; exit ${PIPESTATUS[0]}",
     "i2c-sim: d: Is a directory\n", "", 125},
    {"no_program", "$SIM --virtual-time", "", USAGE, 2},
    {"no_dashes_after_the_scenario", "touch s; $SIM s $EZORTD", "", USAGE, 2},
    // A recording is of the real bus alone: nothing runs, nothing is recorded.
    {"a_recording_with_a_scenario",
     "touch s; $SIM --record r s -- $EZORTD; s=$?; [ -e r ] || echo none; exit $s", "none\n", USAGE,
     2},
    // getopt's own line comes first, naming the launcher as it was called.
    {"an_unknown_option", "$SIM --bogus -- $EZORTD 2>e; s=$?; sed 1d e; exit $s", USAGE, "", 2},
    {"help", "$SIM --help", HELP.c_str(), "", 0},
    {"help_among_options", "$SIM --virtual-time --help -- $EZORTD", HELP.c_str(), "", 0},
    {"help_that_cannot_be_written", "$SIM --help >/dev/full", "",
     "i2c-sim: standard output: No space left on device\n", 1},
    // The run directory goes, whatever the program made of its run.
    {"leaves_no_run_directory",
     "mkdir t; export TMPDIR=$PWD/t; echo 'exchange text 1' >s; $SIM --virtual-time s -- $EZORTD; "
     "$SIM --virtual-time -- $HTU21D >/dev/null; ls -A t",
     "{ \"temperature\": 1.000 }", "", 0},
    // As under nohup: what the launcher was started ignoring, the program ignores too. The
    // signal is sent once the program waits, two seconds before it ends.
    {"an_ignored_signal_stays_ignored",
     "trap '' USR1; $SIM --trace t -- $BUS usleep 2000000 & until [ -s t ]; do :; done; "
     "kill -USR1 $!; wait $!",
     "usleep -> 0\n", "", 0},
    {"a_program_that_cannot_run",
     "mkdir t; TMPDIR=$PWD/t $SIM --virtual-time -- ./nosuch; echo $?; ls -A t", "127\n",
     "./nosuch: No such file or directory\n", 0},
};

INSTANTIATE_TEST_SUITE_P(Commands, Launcher, ::testing::ValuesIn(LAUNCHER_CASES),
                         [](const auto &row) { return std::string(row.param.name); });

// A program meets the standard descriptors under the launcher that it meets natively: the
// simulator's own files (the run's state and its lock, the trace, the scenario) never take 0, 1
// or 2, so that one closed is still closed when the program runs. A shell that reads its input
// and writes to both outputs tells it in its own words and status, natively as simulated.
struct ClosedDescriptorCase {
    int fd;
    const char *out;
    const char *err;
    int status;
};

const ClosedDescriptorCase CLOSED_DESCRIPTOR_CASES[] = {
    {0, "out\n",
     "cat: -: Bad file descriptor\ncat: closing standard input: Bad file descriptor\nerr\n", 0},
    {1, "", "cat: standard output: Bad file descriptor\n/bin/sh: 1: echo: echo: I/O error\nerr\n",
     0},
    {2, "out\n", "", 2},
};

TEST(Descriptors, OneClosedIsClosedForTheProgramAsNatively) {
    if (*EMULATOR != '\0')
        GTEST_SKIP() << "the build machine's shell cannot load a cross build's preload";
    const std::vector<std::string> probe = {"-c", "cat; echo out; echo err >&2"};
    for (const ClosedDescriptorCase &c : CLOSED_DESCRIPTOR_CASES) {
        Sandbox sandbox;
        sandbox.write("s", "ezo text 1.5\n");
        Launch native{"/bin/sh", probe};
        native.simulated = false;
        native.native = true;
        native.closedFds = {c.fd};
        Launch simulated = native;
        simulated.program = I2C_SIM;
        simulated.args = {"--virtual-time",  "--trace", sandbox.path("trace"),
                          sandbox.path("s"), "--",      "/bin/sh"};
        simulated.args.insert(simulated.args.end(), probe.begin(), probe.end());
        simulated.environment = launcherEnvironment();
        for (const Launch &launch : {native, simulated}) {
            Result result = sandbox.run(launch);
            std::string where = std::to_string(c.fd) + " closed, " + launch.program;
            EXPECT_EQ(result.out, c.out) << where;
            EXPECT_EQ(result.err, c.err) << where;
            EXPECT_EQ(result.status, c.status) << where;
        }
    }
}

// Debian's i2c-tools as a user types them: $T is where they are, and both devices are on bus 1.
Launch toolCommand(const std::string &command) {
    Launch launch = userCommand(command);
    launch.environment.push_back("T=" I2C_TOOLS_DIR);
    launch.environment.push_back("I2C_SIM_NODE=/dev/i2c-1");
    return launch;
}

int address(const char *name) {
    return static_cast<int>(strtol(settled(name).c_str(), nullptr, 16));
}

// What i2cdetect prints for a bus with devices at these addresses and no others: it scans
// 0x08 to 0x77.
std::string detected(std::vector<int> found) {
    std::string grid = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
    char cell[8];
    for (int row = 0; row < 0x80; row += 16) {
        snprintf(cell, sizeof cell, "%02x: ", row);
        grid += cell;
        for (int at = row; at < row + 16; ++at) {
            bool there = std::find(found.begin(), found.end(), at) != found.end();
            if (at < 0x08 || at > 0x77)
                snprintf(cell, sizeof cell, "   ");
            else
                snprintf(cell, sizeof cell, there ? "%02x " : "-- ", at);
            grid += cell;
        }
        grid += "\n";
    }
    return grid;
}

class I2cTools : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(I2cTools, TalkToTheDevices) {
    if (*I2C_TOOLS_DIR == '\0')
        GTEST_SKIP() << "the build machine's i2c-tools cannot load a cross build's preload";
    const ProgramCase &c = GetParam();
    Sandbox sandbox;
    Result result = sandbox.run(toolCommand(settled(c.scenario)));
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
}

const std::string DETECTED = detected({address("$HTU"), address("$EZO")});

const ProgramCase I2C_TOOLS_CASES[] = {
    {"i2cdetect_finds_both_devices", "$SIM --virtual-time -- $T/i2cdetect -y 1", DETECTED.c_str(),
     "", 0},
    // Too early in one combined transfer: the circuit is still processing.
    {"i2ctransfer_command_and_read",
     "$SIM --virtual-time -- $T/i2ctransfer -y 1 w1@$EZO 0x52 r8@$EZO",
     "0xfe 0x00 0x00 0x00 0x00 0x00 0x00 0x00\n", "", 0},
    {"i2cget_with_nothing_asked", "$SIM --virtual-time -- $T/i2cget -y 1 $EZO", "0xff\n", "", 0},
    // One run, one bus: what one process sent, the next one reads, a second later on the
    // run's clock.
    {"i2ctransfer_pair_in_one_run",
     "$SIM --virtual-time -- sh -c '$T/i2ctransfer -y 1 w1@$EZO 0x52; sleep 1; "
     "$T/i2ctransfer -y 1 r8@$EZO'",
     "0x01 0x32 0x31 0x2e 0x35 0x30 0x31 0x00\n", "", 0},
    {"i2cset_then_i2cget",
     "$SIM --virtual-time -- sh -c '$T/i2cset -y 1 $EZO 0x52 && sleep 1 && $T/i2cget -y 1 $EZO'",
     "0x01\n", "", 0},
    // The HTU21D takes only its triggers: its user register is refused as the model refuses it.
    {"i2cget_of_what_a_device_refuses", "$SIM --virtual-time -- $T/i2cget -y 1 $HTU 0xe7", "",
     "Error: Read failed\n", 2},
};

INSTANTIATE_TEST_SUITE_P(OnTheBus, I2cTools, ::testing::ValuesIn(I2C_TOOLS_CASES),
                         [](const auto &row) { return std::string(row.param.name); });

// A recording's lines without their process and time.
std::vector<std::string> recorded(const std::string &text) {
    return traceTexts(traceEvents(text));
}

// On a board the recording switch hands the program's bus calls to the real node. Here the
// "node" is a plain file put where the program looks: the kernel's answers for a file (no
// address selection, bytes read back) show that every call went through, and were traced.
TEST(Recording, PassesTheBusCallsToTheRealNode) {
    // qemu-user refuses an ioctl it does not know before the kernel sees it.
    bool emulated = *EMULATOR != '\0';
    std::string refused = emulated ? "ENOSYS" : "ENOTTY";
    std::string told = emulated ? "Function not implemented" : "Inappropriate ioctl for device";
    Sandbox sandbox;
    sandbox.write("node", std::string("\x01"
                                      "25.104\0",
                                      8));
    std::string map = "I2C_SIM_MAP=" + settled("$NODE") + "=" + sandbox.path("node") + " ";
    Result run = sandbox.run(userCommand(map + "$SIM --record r -- $EZORTD"));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "ioctl: " + told + "\nERROR: Failed to read temperature\n");
    EXPECT_EQ(run.status, 255);
    std::vector<std::string> expected = settledAll({
        "open $NODE flags=0x2 -> fd",
        "flock LOCK_EX|LOCK_NB -> 0",
        "ioctl I2C_SLAVE $EZO -> -1 " + refused,
        "flock LOCK_UN -> 0",
    });
    EXPECT_EQ(recorded(sandbox.read("r")), expected);

    Result script = sandbox.run(userCommand(map + "$SIM --record s -- $BUS open " +
                                            settled("$NODE") + " write 41 42 \\; read 3"));
    EXPECT_EQ(script.out, "open -> 0\nwrite -> 2\nread -> 3\n35 2e 31\n");
    EXPECT_EQ(sandbox.read("node"), std::string("AB5.104\0", 8));
    expected = settledAll({
        "open $NODE flags=0x2 -> fd",
        "write 0xff 41 42 -> 2",
        "read 0xff 3 -> 3 35 2e 31",
    });
    EXPECT_EQ(recorded(sandbox.read("s")), expected);
}

// Recordings as a board gives them, each turned into its scenario and replayed: the program
// then does on the simulated bus what it did on the board.
struct Replay {
    const char *name;
    const char *program; // "ezortd" or "htu21d"
    std::string recording;
    std::string scenario;
    ProgramCase replay; // the program's run on the scenario
};

void PrintTo(const Replay &r, std::ostream *os) {
    *os << r.name;
}

class Replays : public ::testing::TestWithParam<Replay> {};

TEST_P(Replays, GiveWhatTheBoardGave) {
    const Replay &r = GetParam();
    Sandbox sandbox;
    sandbox.write("recording", settled(r.recording));
    Result converted = sandbox.run(userCommand("$SIM --convert recording"));
    EXPECT_EQ(converted.out,
              "# Made by i2c-sim --convert from a recording of the bus.\n" + settled(r.scenario));
    EXPECT_EQ(converted.err, "");
    EXPECT_EQ(converted.status, 0);
    sandbox.write("scenario", converted.out);
    std::string program = std::string(r.program) == "ezortd" ? "$EZORTD" : "$HTU21D";
    Result replayed = sandbox.run(userCommand("$SIM --virtual-time scenario -- " + program));
    EXPECT_EQ(replayed.out, r.replay.out);
    EXPECT_EQ(replayed.err, r.replay.err);
    EXPECT_EQ(replayed.status, r.replay.status);
}

const std::string EZO_RECORDED = "101 5 open $NODE flags=0x2 -> fd\n"
                                 "101 9 flock LOCK_EX|LOCK_NB -> 0\n"
                                 "101 12 ioctl I2C_SLAVE $EZO -> 0\n"
                                 "101 20 write $EZO 52 -> 1\n"
                                 "101 25 usleep 1000000\n";
const std::string HTU_RECORDED = "202 3 open $HTU_NODE flags=0x2 -> fd\n"
                                 "202 8 ioctl I2C_SLAVE $HTU -> 0\n"
                                 "202 11 write $HTU f5 -> 1\n"
                                 "202 13 usleep 16000\n";

const Replay REPLAYS[] = {
    {"ezortd_reading",
     "ezortd",
     EZO_RECORDED + "101 1000100 read $EZO 32 -> 32 " + zeroFilled("01 32 35 2e 31 30 34 00", 32) +
         "\n101 1000120 flock LOCK_UN -> 0\n",
     "exchange raw 0x01 0x32 0x35 0x2e 0x31 0x30 0x34\n",
     {"", "", "{ \"temperature\": 25.104 }", "", 0}},
    {"ezortd_short_read",
     "ezortd",
     EZO_RECORDED + "101 1000100 read $EZO 32 -> 4 01 32 35 2e\n",
     "exchange raw 0x01 0x32 0x35 0x2e short 4\n",
     {"", "", "",
      "ERROR: Incomplete reply from EZO RTD (4 of 32 bytes)\nERROR: Failed to read temperature\n",
      255}},
    {"ezortd_absent_device",
     "ezortd",
     "101 5 open $NODE flags=0x2 -> fd\n101 9 flock LOCK_EX|LOCK_NB -> 0\n"
     "101 12 ioctl I2C_SLAVE $EZO -> 0\n101 20 write $EZO 52 -> -1 ETIMEDOUT\n",
     "exchange write ETIMEDOUT\n",
     {"", "", "", "write: Connection timed out\nERROR: Failed to read temperature\n", 255}},
    {"ezortd_no_node",
     "ezortd",
     "101 5 open $NODE flags=0x2 -> -1 ENOENT\n",
     "node missing\n",
     {"", "", "", "ERROR: Unable to access EZO RTD: No such file or directory\n", 255}},
    // The sensor NACKs its result while it converts: the replay NACKs as often.
    {"htu21d_polled_through_nacks",
     "htu21d",
     HTU_RECORDED + "202 16100 read $HTU 3 -> 3 6c 52 fd\n202 16110 ioctl I2C_SLAVE $HTU -> 0\n"
                    "202 16120 write $HTU f3 -> 1\n202 16130 usleep 50000\n"
                    "202 66200 read $HTU 3 -> -1 EREMOTEIO\n202 66210 usleep 2000\n"
                    "202 68300 read $HTU 3 -> -1 EREMOTEIO\n202 68310 usleep 2000\n"
                    "202 70400 read $HTU 3 -> 3 64 54 6c\n",
     "exchange raw 0x6c 0x52 0xfd\nexchange nack 2 raw 0x64 0x54 0x6c\n",
     {"", "", "{ \"temperature\": 22.02, \"humidity\": 46.89 }", "", 0}},
    // A controller that tells a NACK as ENXIO (i2c-imx), and a lost arbitration as EAGAIN: the
    // sensor was only busy, and the replay NACKs as often.
    {"htu21d_polled_through_enxio_and_eagain",
     "htu21d",
     HTU_RECORDED + "202 16100 read $HTU 3 -> -1 ENXIO\n202 16110 usleep 2000\n"
                    "202 18200 read $HTU 3 -> 3 6c 52 fd\n202 18210 ioctl I2C_SLAVE $HTU -> 0\n"
                    "202 18220 write $HTU f3 -> 1\n202 18230 usleep 50000\n"
                    "202 68300 read $HTU 3 -> -1 EAGAIN\n202 68310 usleep 2000\n"
                    "202 70400 read $HTU 3 -> -1 ENXIO\n202 70410 usleep 2000\n"
                    "202 72500 read $HTU 3 -> 3 64 54 6c\n",
     "exchange nack 1 raw 0x6c 0x52 0xfd\nexchange nack 2 raw 0x64 0x54 0x6c\n",
     {"", "", "{ \"temperature\": 22.02, \"humidity\": 46.89 }", "", 0}},
    // Refused to the end: every read of the replay fails as the board's last one did, the
    // program's retries and its last errno included.
    {"htu21d_refused_to_the_end",
     "htu21d",
     HTU_RECORDED + "202 16100 read $HTU 3 -> -1 ENXIO\n202 18200 read $HTU 3 -> -1 ENXIO\n"
                    "202 20300 read $HTU 3 -> -1 ENXIO\n202 22400 read $HTU 3 -> -1 ENXIO\n"
                    "202 24500 read $HTU 3 -> -1 ENXIO\n",
     "exchange read ENXIO\n",
     {"", "", "", "read: No such device or address\nERROR: HTU21D sensor module not found\n", 255}},
    {"htu21d_failed_otherwise",
     "htu21d",
     HTU_RECORDED + "202 16100 read $HTU 3 -> -1 EIO\n",
     "exchange read EIO\n",
     {"", "", "", "read: Input/output error\nERROR: HTU21D sensor module not found\n", 255}},
};

INSTANTIATE_TEST_SUITE_P(Recorded, Replays, ::testing::ValuesIn(REPLAYS),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(Recording, RefusesWhatAScenarioCannotReplay) {
    const std::pair<std::string, std::string> cases[] = {
        {"1 0 ioctl I2C_RDWR -> 1\n", ":1: only reads and writes after I2C_SLAVE are converted\n"},
        {"1 0 ioctl I2C_SLAVE 0x66 -> 0\n1 0 read 0x66 1 -> 1 01\n1 0 read 0x66 1 -> 1 02\n",
         ":3: two different replies in one exchange\n"},
        {"1 0 ioctl I2C_SLAVE 0x66 -> 0\n1 0 read 0x66 1 -> 1 01\n"
         "1 0 read 0x66 1 -> -1 EREMOTEIO\n",
         ":3: a read refused after one was answered\n"},
        {"1 0 open /dev/i2c-1 flags=0x2 -> -1 EIO\n",
         ":1: an open failure a scenario cannot give\n"},
        // Cut off before its result, as a console's last line can be.
        {"1 0 ioctl I2C_SLAVE 0x66 ->\n1 0 read 0x66 1 ->\n", ":2: a read without its result\n"},
        {"1 0 ioctl I2C_SLAVE 0x40 -> 0\n1 0 read 0x40 3 -> -1 EIO\n1 0 read 0x40 3 -> 3 01 02 "
         "03\n",
         ":3: a read answered after one failed with EIO\n"},
    };
    for (const auto &[recording, message] : cases) {
        Sandbox sandbox;
        sandbox.write("r", recording);
        Result result = sandbox.run(userCommand("$SIM --convert r"));
        EXPECT_EQ(result.err, "i2c-sim: r" + message) << recording;
        EXPECT_EQ(result.status, 1) << recording;
    }
}

bool traceHas(const Sandbox &sandbox, const std::string &text, long *pid) {
    for (const TraceEvent &event : sandbox.trace()) {
        if (event.text == text) {
            *pid = event.pid;
            return true;
        }
    }
    return false;
}

// The launcher started with a program waiting on the bus, and the program's pid. The test
// becomes the reaper of orphans, so that a program the launcher left behind is seen, alive or
// dead, and never mistaken for another process that took its pid.
// Under qemu-user the launcher and its program are each an emulator, which stands between
// them and a signal (some real-time signals cannot be delivered at all): the launcher's own
// handling of its program is tested natively.
#define SKIP_UNDER_AN_EMULATOR()                                                                   \
    if (*EMULATOR != '\0')                                                                         \
    GTEST_SKIP() << "the emulator stands between the launcher and its program"

pid_t launchWaiting(Sandbox &sandbox, long *program) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    mkdir(sandbox.path("tmp").c_str(), 0755);
    Launch launch{I2C_SIM,
                  {"--trace", sandbox.path("trace"), "--", BUS_SCRIPT, "usleep", "30000000"}};
    launch.simulated = false;
    launch.environment = launcherEnvironment();
    launch.environment.push_back("TMPDIR=" + sandbox.path("tmp"));
    pid_t launcher = sandbox.start(launch);
    EXPECT_TRUE(eventually([&] { return traceHas(sandbox, "usleep 30000000", program); },
                           std::chrono::seconds(20)))
        << "the program never started its wait";
    return launcher;
}

// How an orphaned program ended, waiting for it a while: 128 + its signal, its status, or -1
// when it was no orphan (the launcher waited for it).
int orphanEnd(pid_t program) {
    int status = 0;
    pid_t got = 0;
    eventually([&] { return (got = waitpid(program, &status, WNOHANG)) != 0; },
               std::chrono::seconds(10));
    if (got != program)
        return got == 0 ? -2 : -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A service manager, a shell or a timer stops the launcher: the program stops with it, and
// the launcher dies of the same signal once the run is cleaned up.
TEST(LauncherSignals, AreForwardedAndTheRunIsCleanedUp) {
    SKIP_UNDER_AN_EMULATOR();
    // A program dying of SIGQUIT or SIGSYS leaves no core in the sandbox. (SIGSEGV would meet
    // the sanitizers' own handler in a sanitized build.)
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM,
                    SIGPROF, SIGXCPU, SIGSYS, SIGRTMIN + 1, SIGRTMAX}) {
        Sandbox sandbox;
        long program = 0;
        pid_t launcher = launchWaiting(sandbox, &program);
        ASSERT_GT(program, 0);
        kill(launcher, sig);
        Result result = sandbox.finish(launcher);
        EXPECT_EQ(result.status, 128 + sig) << strsignal(sig);
        EXPECT_EQ(orphanEnd(static_cast<pid_t>(program)), -1)
            << strsignal(sig) << ": the program outlived the launcher";
        EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("tmp")))
            << strsignal(sig) << ": the run directory stayed";
        EXPECT_FALSE(sandbox.exists("core"));
    }
}

// The sandbox's status is 128 + N for an exit with that status as for a death by signal N;
// the raw wait status, read before the sandbox reaps the launcher, tells them apart.
TEST(LauncherSignals, TheLauncherDiesOfTheSignalItsProgramDiedOf) {
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    for (int sig : {SIGUSR1, SIGABRT, SIGKILL}) {
        Sandbox sandbox;
        long program = 0;
        pid_t launcher = launchWaiting(sandbox, &program);
        ASSERT_GT(program, 0);
        kill(static_cast<pid_t>(program), sig);
        siginfo_t end = {};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(launcher), &end, WEXITED | WNOWAIT), 0);
        EXPECT_EQ(end.si_code, CLD_KILLED) << strsignal(sig) << ": status " << end.si_status;
        EXPECT_EQ(end.si_status, sig) << strsignal(sig);
        EXPECT_EQ(sandbox.finish(launcher).status, 128 + sig);
    }
}

// Nothing can forward SIGKILL: the program is killed with the launcher.
TEST(LauncherSignals, AKilledLauncherTakesTheProgramWithIt) {
    SKIP_UNDER_AN_EMULATOR();
    Sandbox sandbox;
    long program = 0;
    pid_t launcher = launchWaiting(sandbox, &program);
    ASSERT_GT(program, 0);
    kill(launcher, SIGKILL);
    EXPECT_EQ(sandbox.finish(launcher).status, 128 + SIGKILL);
    EXPECT_EQ(orphanEnd(static_cast<pid_t>(program)), 128 + SIGKILL);
}

// The system call a process is blocked in, from /proc: its number, or -1 when it is in none.
long blockedIn(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(file >> first) || first == "running")
        return -1;
    return strtol(first.c_str(), nullptr, 10);
}

// No signal is waiting for the process: whatever was sent has been handled.
bool nothingPending(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    bool seen = false;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0)
            continue;
        seen = true;
        if (line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos)
            return false;
    }
    return seen;
}

// A run's state that is there but cannot be opened would give the program a bus of its own,
// apart from the run's other processes: it ends the program before it starts.
TEST(SharedBus, AStateFileThatCannotBeOpenedEndsTheProgram) {
    Sandbox sandbox;
    ASSERT_EQ(mkdir(sandbox.path("bus-state").c_str(), 0755), 0);
    Result result = sandbox.run({EZORTD_PROGRAM, {}, "exchange text 1.5"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "i2c-sim: bus state: Is a directory\n");
    EXPECT_EQ(result.status, 125);
}

// A signal that cuts the wait for the run's lock short: the wait is taken up again, and the
// call runs whole once the lock is free. The test takes the lock once the program has mapped
// the run's state and before it selects an address, then lets it go on through a FIFO.
TEST(SharedBus, ASignalWhileWaitingForTheLockIsNoFailure) {
    SKIP_UNDER_AN_EMULATOR();
    Sandbox sandbox;
    sandbox.write("bus-state", "");
    ASSERT_EQ(mkfifo(sandbox.path("go").c_str(), 0600), 0);
    pid_t program =
        sandbox.start({BUS_SCRIPT, words(settled("catch-usr1 open $NODE wait-fifo go addr $EZO"))});
    long traced = 0;
    std::string opened = settled("open $NODE flags=0x2 -> fd");
    ASSERT_TRUE(
        eventually([&] { return traceHas(sandbox, opened, &traced); }, std::chrono::seconds(10)));
    int lock = open(sandbox.path("bus-state").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    int go = -1;
    EXPECT_TRUE(eventually(
        [&] { return (go = open(sandbox.path("go").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
        std::chrono::seconds(10)));
    close(go);
    EXPECT_TRUE(
        eventually([&] { return blockedIn(program) == SYS_flock; }, std::chrono::seconds(10)));
    kill(program, SIGUSR1);
    EXPECT_TRUE(
        eventually([&] { return nothingPending(program) && blockedIn(program) == SYS_flock; },
                   std::chrono::seconds(10)))
        << "the program stopped waiting for the lock";
    close(lock);
    Result result = sandbox.finish(program);
    EXPECT_EQ(result.out, "catch-usr1 -> 0\nopen -> 0\nwait-fifo -> 0\naddr -> 0\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// A program that closes what it did not open takes the run's lock from its own bus calls: the
// next call ends the program plainly rather than run unlocked beside the run's other processes.
// (Under an emulator the emulator's own descriptors would go too.)
TEST(SharedBus, ALostLockEndsTheProgram) {
    SKIP_UNDER_AN_EMULATOR();
    Sandbox sandbox;
    Result result = sandbox.run(
        userCommand(settled("$SIM --virtual-time -- $BUS open $NODE close-others addr $EZO")));
    EXPECT_EQ(result.out, "open -> 0\nclose-others -> 0\n");
    EXPECT_EQ(result.err, "i2c-sim: bus state lock: Bad file descriptor\n");
    EXPECT_EQ(result.status, 125);
}

} // namespace
