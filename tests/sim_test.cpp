// The simulated bus itself: its devices, its clock, its scenarios and its launcher.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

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
    {"other_requests", "", "open $NODE ioctl 0x0705",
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
     "open $NODE addr $HTU write f3 ; usleep 49999 read 3 usleep 1 read 3 read 3",
     "open -> 0\naddr -> 0\nwrite -> 1\nusleep -> 0\nread -> -1 Remote I/O error\n"
     "usleep -> 0\nread -> 3\n68 38 1e\nread -> -1 Remote I/O error\n"},
    {"status_bits_and_checksum", "htu21d humidity 54.79 temperature 24.69",
     "open $NODE addr $HTU write f5 ; usleep 16000 read 3 write f3 ; usleep 50000 read 3",
     "open -> 0\naddr -> 0\nwrite -> 1\nusleep -> 0\nread -> 3\n7c 82 97\nwrite -> 1\n"
     "usleep -> 0\nread -> 3\n68 38 1e\n"},
    // What the programs never send is refused, so a driver that came to rely on it would fail.
    {"hold_mode_nacked", "", "open $NODE addr $HTU write e3 ; write e5 ; read 3",
     "open -> 0\naddr -> 0\nwrite -> -1 Remote I/O error\nwrite -> -1 Remote I/O error\n"
     "read -> -1 Remote I/O error\n"},
    {"user_register_and_reset_nacked", "",
     "open $NODE addr $HTU write e7 ; write e6 02 ; write fe ;",
     "open -> 0\naddr -> 0\nwrite -> -1 Remote I/O error\nwrite -> -1 Remote I/O error\n"
     "write -> -1 Remote I/O error\n"},
    {"unknown_command_nacked", "", "open $NODE addr $HTU write 42 ;",
     "open -> 0\naddr -> 0\nwrite -> -1 Remote I/O error\n"},
};

INSTANTIATE_TEST_SUITE_P(Htu21d, SimulatedDevice, ::testing::ValuesIn(HTU21D_SCRIPTS),
                         [](const auto &row) { return std::string(row.param.name); });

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

TEST(SimulatedBus, TellsWhereAScenarioIsWrong) {
    struct {
        const char *scenario;
        const char *message;
    } const cases[] = {
        {"exchange text 1.0\nexchange bogus", ":2: unknown item: bogus\n"},
        {"exchange read ENOTANERROR", ":1: unknown errno name: ENOTANERROR\n"},
        {"exchange status 256", ":1: not a number in range: 256\n"},
        {"exchange text \"open", ":1: unterminated quote\n"},
        {"node sideways", ":1: unknown node state: sideways\n"},
        // raw takes the numbers after it and no more, so the next word is an item again.
        {"exchange raw 1 50 shrt 3", ":1: unknown item: shrt\n"},
        {"exchange raw 1 300", ":1: not a number in range: 300\n"},
        {"exchange temperature nan", ":1: not a finite number: nan\n"},
        {"exchange humidity 1e999", ":1: not a finite number: 1e999\n"},
        {"exchange \x1b[2J\a", ":1: unknown item: \\x1b[2J\\x07\n"},
    };
    for (const auto &c : cases) {
        Sandbox sandbox;
        Result result = sandbox.run({BUS_SCRIPT, words("clock"), c.scenario});
        EXPECT_EQ(result.status, 125) << c.scenario;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("i2c-sim: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

std::vector<std::string> launcherEnvironment() {
    std::vector<std::string> environment = {"I2C_SIM_LIBRARY=" SIM_LIBRARY};
    if (*EMULATOR != '\0')
        environment.push_back(std::string("I2C_SIM_EMULATOR=") + EMULATOR);
    return environment;
}

// The launcher as a user types it: a bash command line, with $SIM, $EZORTD and $HTU21D.
Launch userCommand(const std::string &command) {
    Launch launch{"/bin/bash", {"-c", command}};
    launch.simulated = false;
    launch.native = true;
    launch.environment = launcherEnvironment();
    launch.environment.push_back(std::string("SIM=") + EMULATOR + " " + I2C_SIM);
    launch.environment.push_back("EZORTD=" EZORTD_PROGRAM);
    launch.environment.push_back("HTU21D=" HTU21D_PROGRAM);
    return launch;
}

const char USAGE[] =
    "usage: i2c-sim [--virtual-time] [--trace FILE] [SCENARIO] -- PROGRAM [ARG...]\n";

class Launcher : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Launcher, TellsTheUserWhatHappened) {
    const ProgramCase &c = GetParam();
    Sandbox sandbox;
    Result result = sandbox.run(userCommand(c.scenario));
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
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
    {"no_program", "$SIM --virtual-time", "", USAGE, 2},
    {"no_dashes_after_the_scenario", "touch s; $SIM s $EZORTD", "", USAGE, 2},
};

INSTANTIATE_TEST_SUITE_P(Commands, Launcher, ::testing::ValuesIn(LAUNCHER_CASES),
                         [](const auto &row) { return std::string(row.param.name); });

bool traceHas(const Sandbox &sandbox, const std::string &text, long *pid) {
    for (const TraceEvent &event : sandbox.trace()) {
        if (event.text == text) {
            *pid = event.pid;
            return true;
        }
    }
    return false;
}

// A service manager or a shell stops the launcher: the program must stop with it.
TEST(LauncherSignals, AreForwardedAndTheRunIsCleanedUp) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        Sandbox sandbox;
        mkdir(sandbox.path("tmp").c_str(), 0755);
        Launch launch{I2C_SIM,
                      {"--trace", sandbox.path("trace"), "--", BUS_SCRIPT, "usleep", "30000000"}};
        launch.simulated = false;
        launch.environment = launcherEnvironment();
        launch.environment.push_back("TMPDIR=" + sandbox.path("tmp"));
        pid_t launcher = sandbox.start(launch);
        long program = 0;
        ASSERT_TRUE(eventually([&] { return traceHas(sandbox, "usleep 30000000", &program); },
                               std::chrono::seconds(20)))
            << "the program never started its wait";
        kill(launcher, sig);
        auto sent = std::chrono::steady_clock::now();
        Result result = sandbox.finish(launcher);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
        EXPECT_EQ(result.status, 128 + sig) << strsignal(sig);
        EXPECT_EQ(kill(static_cast<pid_t>(program), 0), -1) << "the program outlived the launcher";
        EXPECT_EQ(errno, ESRCH);
        EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("tmp"))) << "the run directory stayed";
    }
}

} // namespace
