// The simulated bus itself: its devices, its clock, its scenarios and its launcher.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// A lock that fails outright is told in the trace, and ezortd reads without it, unlocking
// nothing it never locked.
TEST(SimulatedBus, AppliesTheScenariosLockFailure) {
    Sandbox sandbox;
    Result result = sandbox.run({EZORTD_PROGRAM, {}, "flock ENOLCK\nexchange text 19.5"});
    EXPECT_EQ(result.out, "{ \"temperature\": 19.500 }");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> expected = settledAll({
        "open $NODE flags=0x2 -> fd",
        "flock LOCK_EX|LOCK_NB -> -1 ENOLCK",
        "ioctl I2C_SLAVE $EZO -> 0",
        "write $EZO 52 -> 1",
        "usleep 1000000",
        "read $EZO 32 -> 32 " + zeroFilled("01 31 39 2e 35", 32),
    });
    EXPECT_EQ(traceTexts(sandbox.trace()), expected);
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
    "usage: i2c-sim [--virtual-time] [--trace FILE] [SCENARIO] -- PROGRAM [ARG...]\n";
const std::string HELP =
    std::string(USAGE) +
    "Runs PROGRAM on a simulated I2C bus, with the EZO RTD and the HTU21D on it.\n"
    "  --virtual-time  waits and the monotonic clocks run on a virtual clock, at once\n"
    "  --trace FILE    appends a line for each bus call and wait to FILE\n"
    "  SCENARIO        a file of the devices' replies and faults, exchange by exchange\n"
    "  --help          prints this and exits\n"
    "The status is PROGRAM's, or its signal; 124: its scenario was spent; 125: the scenario\n"
    "is wrong; 127: PROGRAM cannot be run; 2: a usage error. See i2c-sim(1).\n";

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
    {"a_scenario_that_cannot_be_read",
     "mkdir d; $SIM --virtual-time d -- $EZORTD 2>&1 | sed \"s|$PWD/||\"; exit ${PIPESTATUS[0]}",
     "i2c-sim: d: Is a directory\n", "", 125},
    {"no_program", "$SIM --virtual-time", "", USAGE, 2},
    {"no_dashes_after_the_scenario", "touch s; $SIM s $EZORTD", "", USAGE, 2},
    // getopt's own line comes first, naming the launcher as it was called.
    {"an_unknown_option", "$SIM --bogus -- $EZORTD 2>e; s=$?; tail -n 1 e; exit $s", USAGE, "", 2},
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
    Sandbox sandbox;
    long program = 0;
    pid_t launcher = launchWaiting(sandbox, &program);
    ASSERT_GT(program, 0);
    kill(launcher, SIGKILL);
    EXPECT_EQ(sandbox.finish(launcher).status, 128 + SIGKILL);
    EXPECT_EQ(orphanEnd(static_cast<pid_t>(program)), 128 + SIGKILL);
}

} // namespace
