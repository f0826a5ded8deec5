// ezortd end to end: what it prints, what it sends, and how it fails.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <unistd.h>

namespace {

const std::string FAILED = "ERROR: Failed to read temperature\n";
const std::string NO_NUMBER = "ERROR: EZO RTD reply holds no number\n" + FAILED;
const std::string NOT_FINITE = "ERROR: EZO RTD reading is not a finite number\n" + FAILED;

std::string incomplete(int bytes) {
    return "ERROR: Incomplete reply from EZO RTD (" + std::to_string(bytes) + " of 32 bytes)\n" +
           FAILED;
}

class EzortdRun : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(EzortdRun, PrintsExactlyWhatTheReplyGives) {
    expectRun(EZORTD_PROGRAM, GetParam());
}

const ProgramCase CASES[] = {
    // What a good reading prints: three decimals, no field width, no line end.
    {"reading", "exchange text 25.104", "{ \"temperature\": 25.104 }", "", 0},
    {"negative", "exchange text -3.5", "{ \"temperature\": -3.500 }", "", 0},
    {"two_decimals", "exchange text -5.25", "{ \"temperature\": -5.250 }", "", 0},
    {"rounded", "exchange text 25.1046", "{ \"temperature\": 25.105 }", "", 0},
    {"negative_zero", "exchange text -0.0004", "{ \"temperature\": -0.000 }", "", 0},
    {"no_width", "exchange text 345.5", "{ \"temperature\": 345.500 }", "", 0},
    {"no_probe", "exchange text -1023.000", "{ \"temperature\": -1023.000 }", "", 0},
    {"number_then_text", "exchange text 21.5abc", "{ \"temperature\": 21.500 }", "", 0},
    {"leading_blanks", "exchange text \"  7.25\"", "{ \"temperature\": 7.250 }", "", 0},
    {"exponent", "exchange text 2.5e1", "{ \"temperature\": 25.000 }", "", 0},
    {"hexadecimal", "exchange text 0x1p3", "{ \"temperature\": 8.000 }", "", 0},
    {"underflow_is_zero", "exchange text 1e-400", "{ \"temperature\": 0.000 }", "", 0},
    // 31 text bytes and no NUL: the number ends with the buffer.
    {"full_field", "exchange text 0000000000000000000000000012.25", "{ \"temperature\": 12.250 }",
     "", 0},
    // A short read counts when the text's NUL came with it, and only the bytes received do.
    {"short_with_its_nul", "exchange text -125.104 short 10", "{ \"temperature\": -125.104 }", "",
     0},
    {"raw_reply", "exchange raw 1 0x32 0x30 0x2e 0x35 0 0x39", "{ \"temperature\": 20.500 }", "",
     0},
    {"raw_then_short", "exchange raw 1 0x32 0x35 0 short 4", "{ \"temperature\": 25.000 }", "", 0},

    // Replies with status 1 that carry no usable number.
    {"empty_text", "exchange text \"\"", "", NO_NUMBER, 255},
    {"letters", "exchange text abc", "", NO_NUMBER, 255},
    // A cut reply: what came may be the start of another number.
    {"cut_in_its_number", "exchange text -125.104 short 3", "", incomplete(3), 255},
    {"cut_before_its_nul", "exchange text -125.104 short 9", "", incomplete(9), 255},
    {"status_only", "exchange text 25.104 short 1", "", incomplete(1), 255},
    {"infinity", "exchange text inf", "", NOT_FINITE, 255},
    {"minus_infinity", "exchange text -inf", "", NOT_FINITE, 255},
    {"nan", "exchange text nan", "", NOT_FINITE, 255},
    {"overflow", "exchange text 1e999", "", NOT_FINITE, 255},

    // Status bytes other than 1, printed unsigned.
    {"processing", "exchange status 254", "", "EZO error code: 254\n" + FAILED, 255},
    {"no_data", "exchange status 255", "", "EZO error code: 255\n" + FAILED, 255},
    {"syntax_error", "exchange status 2", "", "EZO error code: 2\n" + FAILED, 255},
    {"status_zero", "exchange status 0 text 25.0", "", "EZO error code: 0\n" + FAILED, 255},
    {"high_status_raw", "exchange raw 0xc8 0x32", "", "EZO error code: 200\n" + FAILED, 255},

    // Bus failures, in the perror form.
    {"ioctl_busy", "exchange ioctl EBUSY", "", "ioctl: Device or resource busy\n" + FAILED, 255},
    {"not_a_bus", "exchange ioctl ENOTTY", "", "ioctl: Inappropriate ioctl for device\n" + FAILED,
     255},
    {"write_nack", "exchange write EREMOTEIO", "", "write: Remote I/O error\n" + FAILED, 255},
    {"circuit_absent", "ezo absent", "", "write: Remote I/O error\n" + FAILED, 255},
    {"read_error", "exchange read EIO", "", "read: Input/output error\n" + FAILED, 255},
    {"read_timeout", "exchange read ETIMEDOUT", "", "read: Connection timed out\n" + FAILED, 255},
    {"empty_read", "exchange short 0", "", "ERROR: Empty reply from EZO RTD\n" + FAILED, 255},

    // The node itself.
    {"node_missing", "node missing", "",
     "ERROR: Unable to access EZO RTD: No such file or directory\n", 255},
    {"node_denied", "node denied", "", "ERROR: Unable to access EZO RTD: Permission denied\n", 255},
    // The lock only keeps readers apart: without it the reading still goes ahead.
    {"lock_fails", "flock ENOLCK\nexchange text 19.5", "{ \"temperature\": 19.500 }", "", 0},
};

INSTANTIATE_TEST_SUITE_P(Replies, EzortdRun, ::testing::ValuesIn(CASES),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(EzortdExchange, OpensSelectsSendsRWaitsAndReadsUnderTheLock) {
    Sandbox sandbox;
    Result result = sandbox.run({EZORTD_PROGRAM, {}, "exchange text 25.104"});
    ASSERT_EQ(result.status, 0);
    std::vector<std::string> expected = {busOpened()};
    for (const std::string &event : ezoExchange("01 32 35 2e 31 30 34"))
        expected.push_back(event);
    std::vector<TraceEvent> trace = sandbox.trace();
    EXPECT_EQ(traceTexts(trace), expected);
    ASSERT_EQ(trace.size(), expected.size());
    EXPECT_EQ(trace[5].time - trace[4].time, 1000000) << "the read follows the full second";
}

TEST(EzortdExchange, StopsAtAFailedSelectionOrCommand) {
    struct {
        const char *scenario;
        std::vector<std::string> expected;
    } const cases[] = {
        {"exchange ioctl EBUSY",
         {"open $NODE flags=0x2 -> fd", "flock LOCK_EX|LOCK_NB -> 0",
          "ioctl I2C_SLAVE $EZO -> -1 EBUSY", "flock LOCK_UN -> 0"}},
        {"exchange write EREMOTEIO",
         {"open $NODE flags=0x2 -> fd", "flock LOCK_EX|LOCK_NB -> 0", "ioctl I2C_SLAVE $EZO -> 0",
          "write $EZO 52 -> -1 EREMOTEIO", "flock LOCK_UN -> 0"}},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        EXPECT_EQ(sandbox.run({EZORTD_PROGRAM, {}, c.scenario}).status, 255);
        EXPECT_EQ(traceTexts(sandbox.trace()), settledAll(c.expected)) << c.scenario;
    }
}

// Under simulated time the room follows the program's clock alone: one second in, the same
// reading at any wall time.
TEST(EzortdOutput, ADefaultReadingIsTheSameAtAnyWallTime) {
    Sandbox sandbox;
    Result result = sandbox.run({EZORTD_PROGRAM, {}, ""});
    EXPECT_EQ(result.out, "{ \"temperature\": 21.501 }");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// A lock that cannot be had at all (the simulated bus applies the scenario's failure) is no
// holder to wait for: the exchange goes ahead at once, and unlocks nothing it never locked.
TEST(EzortdExchange, ALockThatFailsOutrightIsNotWaitedFor) {
    Sandbox sandbox;
    Result result = sandbox.run({EZORTD_PROGRAM, {}, "flock ENOLCK\nexchange text 19.5"});
    EXPECT_EQ(result.out, "{ \"temperature\": 19.500 }");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    std::vector<TraceEvent> trace = sandbox.trace();
    std::vector<std::string> expected = settledAll({
        "open $NODE flags=0x2 -> fd",
        "flock LOCK_EX|LOCK_NB -> -1 ENOLCK",
        "ioctl I2C_SLAVE $EZO -> 0",
        "write $EZO 52 -> 1",
        "usleep 1000000",
        "read $EZO 32 -> 32 " + zeroFilled("01 31 39 2e 35", 32),
    });
    EXPECT_EQ(traceTexts(trace), expected);
    ASSERT_EQ(trace.size(), expected.size());
    EXPECT_EQ(trace[2].time, 0) << "the selection waited for a lock that never comes";
}

// In real time, two readers started together must not interleave their exchanges.
TEST(EzortdConcurrency, TwoReadersTakeTurnsOnTheBus) {
    Sandbox sandbox;
    Launch launch{EZORTD_PROGRAM, {}, "exchange text 20.0"};
    launch.realTime = true;
    pid_t first = sandbox.start(launch);
    pid_t second = sandbox.start(launch);
    EXPECT_EQ(sandbox.finish(first).out, "{ \"temperature\": 20.000 }");
    EXPECT_EQ(sandbox.finish(second).out, "{ \"temperature\": 20.000 }");

    std::vector<TraceEvent> trace = sandbox.trace();
    long holder = 0;
    std::map<long, int> exchanges;
    for (const TraceEvent &event : trace) {
        const std::string &text = event.text;
        if (text == "flock LOCK_EX|LOCK_NB -> 0") {
            EXPECT_EQ(holder, 0) << "both readers hold the bus";
            holder = event.pid;
        } else if (text.rfind("flock LOCK_UN", 0) == 0) {
            EXPECT_EQ(holder, event.pid);
            holder = 0;
            ++exchanges[event.pid];
        } else if (text.rfind("ioctl", 0) == 0 || text.rfind("write", 0) == 0 ||
                   text.rfind("read", 0) == 0) {
            EXPECT_EQ(event.pid, holder) << text << " outside its own turn";
        }
    }
    EXPECT_EQ(exchanges.size(), 2u);
}

// A holder that is stopped or hung (Ctrl-Z, a frozen daemon) delays a reading, never stops it.
TEST(EzortdConcurrency, ALockHeldForeverDelaysTheReadingThreeSecondsAtMost) {
    Sandbox sandbox;
    int holder = open(sandbox.path("i2c-bus").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    Result result = sandbox.run({EZORTD_PROGRAM, {}, "exchange text 19.5"});
    close(holder);
    EXPECT_EQ(result.out, "{ \"temperature\": 19.500 }");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    std::vector<TraceEvent> trace = sandbox.trace();
    auto selection = std::find_if(trace.begin(), trace.end(), [](const TraceEvent &event) {
        return event.text.rfind("ioctl", 0) == 0;
    });
    ASSERT_NE(selection, trace.end());
    EXPECT_EQ(selection->time, 3000000) << "the wait for the lock is bounded";
    for (const TraceEvent &event : trace)
        EXPECT_NE(event.text.rfind("flock LOCK_UN", 0), 0u) << "unlocked a lock it never took";
}

} // namespace
