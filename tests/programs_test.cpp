// What the three programs share: how they treat their arguments, their standard descriptors and
// a standard output that cannot be written. One table, each program a column of its own.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace {

// One program with a good and a failing run, and what each gives when nothing is in the way.
struct Program {
    const char *name;
    const char *path;
    bool oneShot;
    const char *goodScenario;
    const char *goodOut;
    const char *failScenario;
    std::string failErr;
    std::vector<std::string> goodWrites; // what reaches the bus, as the trace shows it
    std::vector<std::string> failWrites;
};

void PrintTo(const Program &p, std::ostream *os) {
    *os << p.name;
}

const Program PROGRAMS[] = {
    {"ezortd",
     EZORTD_PROGRAM,
     true,
     "exchange text 18.25",
     "{ \"temperature\": 18.250 }",
     "exchange status 254",
     "EZO error code: 254\nERROR: Failed to read temperature\n",
     {"write $EZO 52 -> 1"},
     {"write $EZO 52 -> 1"}},
    {"htu21d",
     HTU21D_PROGRAM,
     true,
     "exchange humidity 41.2\nexchange temperature 23.5",
     "{ \"temperature\": 23.50, \"humidity\": 41.20 }",
     "exchange bad-checksum",
     "ERROR: HTU21D reply failed its checksum\nERROR: HTU21D sensor module not found\n",
     {"write $HTU f5 -> 1", "write $HTU f3 -> 1"},
     {"write $HTU f5 -> 1"}},
    // The daemon prints nothing of its own; the simulated bus ends it once its scenario is spent.
    {"ezortd_daemon",
     DAEMON_PROGRAM,
     false,
     "exchange text 18.25",
     "",
     "exchange status 254",
     "EZO error code: 254\n",
     {"write $EZO 52 -> 1"},
     {"write $EZO 52 -> 1"}},
};

class EveryProgram : public ::testing::TestWithParam<Program> {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
    }

    std::string goodErr() const {
        return GetParam().oneShot ? "" : spentAfter(1);
    }

    int goodStatus() const {
        return GetParam().oneShot ? 0 : SPENT_STATUS;
    }

    Sandbox sandbox;
};

TEST_P(EveryProgram, IgnoresItsArguments) {
    const Program &p = GetParam();
    Result result = sandbox.run({p.path, {"--help", "-v", "/dev/i2c-0"}, p.goodScenario});
    EXPECT_EQ(result.out, p.goodOut);
    EXPECT_EQ(result.err, goodErr());
    EXPECT_EQ(result.status, goodStatus());
}

// A full disk or a reader that has gone is a failure the one-shots tell, never a silent success
// or a death by signal; the daemon writes nothing there and carries on.
TEST_P(EveryProgram, TellsAStandardOutputThatCannotBeWritten) {
    const Program &p = GetParam();
    struct {
        const char *name;
        bool brokenPipe;
        const char *reason;
    } const outputs[] = {{"full", false, "No space left on device"},
                         {"broken pipe", true, "Broken pipe"}};
    for (const auto &o : outputs) {
        Launch launch{p.path, {}, p.goodScenario};
        launch.stdoutPath = o.brokenPipe ? "" : "/dev/full";
        launch.stdoutBrokenPipe = o.brokenPipe;
        Result result = sandbox.run(launch);
        if (p.oneShot) {
            EXPECT_EQ(result.err,
                      std::string("ERROR: Failed to write the reading: ") + o.reason + "\n")
                << o.name;
            EXPECT_EQ(result.status, 255) << o.name;
        } else {
            EXPECT_EQ(result.err, goodErr()) << o.name;
            EXPECT_EQ(result.status, goodStatus()) << o.name;
            EXPECT_EQ(sandbox.read(settled("data/$FILE")), "{ \"temperature\": 18.250 }\n");
        }
    }
}

// The program as a user starts it on the simulated bus: through the launcher, whose run makes
// one bus of its processes through a state file that each of them keeps open.
Launch launched(const Sandbox &run, const Launch &direct) {
    run.write("scenario", direct.scenario);
    Launch launch{I2C_SIM,
                  {"--virtual-time", "--trace", run.path("trace"), run.path("scenario"), "--",
                   direct.program}};
    launch.simulated = false;
    launch.closedFds = direct.closedFds;
    std::string map = settled("$DATA=") + run.path("data");
    if (direct.noDevNull)
        map += ":/dev/null=" + run.path("no-dev-null");
    launch.environment = {"I2C_SIM_LIBRARY=" SIM_LIBRARY, "I2C_SIM_DIR=" + run.path("."),
                          "I2C_SIM_MAP=" + map};
    if (*EMULATOR != '\0')
        launch.environment.push_back(std::string("I2C_SIM_EMULATOR=") + EMULATOR);
    return launch;
}

// One run with standard descriptors closed: what a board gives, whatever the way it is started.
void expectClosedRun(const Program &p, const std::vector<int> &closed, bool noDevNull, bool good,
                     bool throughLauncher) {
    bool outClosed = std::find(closed.begin(), closed.end(), 1) != closed.end();
    bool errClosed = std::find(closed.begin(), closed.end(), 2) != closed.end();
    Sandbox run;
    mkdir(run.path("data").c_str(), 0755);
    Launch launch{p.path, {}, good ? p.goodScenario : p.failScenario};
    launch.closedFds = closed;
    launch.noDevNull = noDevNull;
    Result result = run.run(throughLauncher ? launched(run, launch) : launch);

    std::string out = good && !outClosed ? p.goodOut : "";
    std::string err = good && p.oneShot ? ""
                      : good            ? spentAfter(1)
                      : p.oneShot       ? p.failErr
                                        : p.failErr + spentAfter(1);
    if (good && p.oneShot && outClosed)
        err = "ERROR: Failed to write the reading: Bad file descriptor\n";
    if (errClosed)
        err = "";
    int status = !p.oneShot ? SPENT_STATUS : good && !outClosed ? 0 : 255;
    std::string where = std::string(good ? "good" : "failing") + " run, closed " +
                        ::testing::PrintToString(closed) + (noDevNull ? ", no /dev/null" : "") +
                        (throughLauncher ? ", through i2c-sim" : "");
    EXPECT_EQ(result.out, out) << where;
    EXPECT_EQ(result.err, err) << where;
    EXPECT_EQ(result.status, status) << where;
    EXPECT_EQ(run.read("i2c-bus") + run.read("i2c-bus.htu21d"), "") << where;
    EXPECT_EQ(busWrites(run.trace()), settledAll(good ? p.goodWrites : p.failWrites)) << where;
}

// Started with standard descriptors closed, the bus would take their numbers, and the reading
// or the diagnostics would go to a sensor as commands. With no /dev/null to fill them either.
// Through the launcher too, whose run's shared state the program keeps open: the simulator's
// own files never take those numbers, so the program ends as it does on a board.
TEST_P(EveryProgram, ClosedStandardDescriptorsNeverReachTheBus) {
    const std::vector<int> closedSets[] = {{0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}, {0, 1, 2}};
    for (bool throughLauncher : {false, true})
        for (bool noDevNull : {false, true})
            for (const std::vector<int> &closed : closedSets)
                for (bool good : {true, false})
                    expectClosedRun(GetParam(), closed, noDevNull, good, throughLauncher);
}

// At the descriptor limit, with standard output and error closed and no /dev/null, nothing can
// fill them: the program ends before it opens the bus, which would take one of their numbers.
TEST_P(EveryProgram, EndsWhenNothingCanFillAClosedStandardDescriptor) {
    if (*EMULATOR != '\0')
        GTEST_SKIP() << "the emulator needs descriptors of its own";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    const Program &p = GetParam();
    Launch launch{p.path, {}, p.goodScenario};
    launch.closedFds = {1, 2};
    launch.noDevNull = true;
    launch.descriptorLimit = 2;
    Result result = sandbox.run(launch);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(sandbox.read("i2c-bus") + sandbox.read("i2c-bus.htu21d"), "");
    EXPECT_FALSE(sandbox.exists("i2c-bus")) << "the bus was opened";
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram, ::testing::ValuesIn(PROGRAMS),
                         [](const auto &row) { return std::string(row.param.name); });

} // namespace
