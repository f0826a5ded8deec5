// The example reader against the daemon on the simulated bus: each reading printed once, in
// order, whether it watches the directory or polls the file; the newest once when it falls
// behind; and what the ways of reading that docs/reading.md warns of see instead.
//
// The daemon is paced by the test: each cycle is a run of its own whose scenario of one
// exchange ends it (status 124) once it has written that reading, and the next run goes on with
// the three files where the last one left them. A daemon left running under the virtual clock
// would write as fast as the machine goes, since its waits take no time.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string OUTPUT = settled("data/$FILE");
constexpr std::chrono::seconds SHOWN_WITHIN(10);

// One cycle of the daemon: its one reading written, it ends at the next exchange. Run after
// run, the daemons swap the three files under the name as one daemon's cycles do.
void cycle(Sandbox &sandbox, const std::string &text) {
    Result result = sandbox.run({DAEMON_PROGRAM, {}, "exchange text " + text});
    ASSERT_EQ(result.status, SPENT_STATUS) << result.err;
}

// The reader's waits go on the simulated clock, which each wait advances at once: its poll goes
// round as fast as it can, and the test waits no real second.
Launch reader(const Sandbox &sandbox, const char *mode) {
    Launch launch{READER_PROGRAM, {mode, sandbox.path(OUTPUT)}};
    launch.simulated = false;
    launch.environment = {"LD_PRELOAD=" SIM_LIBRARY, "I2C_SIM_DIR=" + sandbox.path("."),
                          "I2C_SIM_TIME=virtual"};
    launch.stdoutPath = sandbox.path("reader-out");
    return launch;
}

bool shows(const Sandbox &sandbox, const std::string &expected) {
    return eventually([&] { return sandbox.read("reader-out") == expected; }, SHOWN_WITHIN);
}

// Whether the process has an inotify watch in place, as /proc shows its descriptors.
bool watching(pid_t pid) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(fds, error)) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);)
            if (line.rfind("inotify wd:", 0) == 0)
                return true;
    }
    return false;
}

struct Reading {
    const char *text;    // the EZO RTD's reply
    const char *printed; // the reader's line
};

// The first makes the name; the second swaps a new file in; from the third on three files take
// turns, each rewritten in place two cycles after it left the name.
const Reading READINGS[] = {
    {"21.5", "21.500\n"}, {"-3.25", "-3.250\n"}, {"100.125", "100.125\n"}, {"7", "7.000\n"},
    {"0.5", "0.500\n"},   {"-40", "-40.000\n"},  {"1e3", "1000.000\n"},
};

class Reader : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
    }

    Sandbox sandbox;
};

// The next cycle comes once the reader has shown the last: faster readings it would show only
// in part (the newest), never one twice.
TEST_P(Reader, PrintsEachReadingOnceAsTheDaemonWritesIt) {
    std::string expected;
    pid_t pid = -1;
    for (const Reading &reading : READINGS) {
        cycle(sandbox, reading.text);
        // Started on a file already there, it shows that one first.
        if (pid < 0)
            pid = sandbox.start(reader(sandbox, GetParam()));
        expected += reading.printed;
        ASSERT_TRUE(shows(sandbox, expected))
            << "after " << reading.text << ": '" << sandbox.read("reader-out") << "'";
    }
    ::kill(pid, SIGTERM);
    Result result = sandbox.finish(pid);
    EXPECT_EQ(sandbox.read("reader-out"), expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 128 + SIGTERM);
}

// Before the daemon's first good cycle there is no file: nothing to show, and no complaint.
TEST_P(Reader, WaitsForTheFirstReading) {
    pid_t pid = sandbox.start(reader(sandbox, GetParam()));
    // A reading that comes before the watch is in place would be missed: it is awaited.
    if (GetParam() == std::string("watch")) {
        ASSERT_TRUE(eventually([&] { return watching(pid); }, SHOWN_WITHIN));
    }
    cycle(sandbox, "12.5");
    EXPECT_TRUE(shows(sandbox, "12.500\n")) << sandbox.read("reader-out");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(sandbox.finish(pid).err, "");
}

// Started between two cycles, after the three files have taken turns, it shows the reading
// there at once, not only from the next cycle on.
TEST_P(Reader, StartedBetweenTwoCyclesShowsTheReadingThereAtOnce) {
    for (const char *text : {"1.5", "2.5", "3.5", "4.5"})
        cycle(sandbox, text);
    pid_t pid = sandbox.start(reader(sandbox, GetParam()));
    ASSERT_TRUE(shows(sandbox, "4.500\n")) << sandbox.read("reader-out");
    cycle(sandbox, "5.5");
    EXPECT_TRUE(shows(sandbox, "4.500\n5.500\n")) << sandbox.read("reader-out");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(sandbox.finish(pid).err, "");
}

// Stops a process started by this test, and waits until it is stopped.
void stop(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
}

// A reader that falls behind (here: stopped for three cycles) reads the newest file by its path:
// the readings in between are gone, and the newest is shown once, though three events came.
TEST_P(Reader, FallenBehindShowsTheNewestOnce) {
    cycle(sandbox, "1.5");
    pid_t pid = sandbox.start(reader(sandbox, GetParam()));
    ASSERT_TRUE(shows(sandbox, "1.500\n"));
    stop(pid);
    for (const char *text : {"2.5", "3.5", "4.5"})
        cycle(sandbox, text);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(shows(sandbox, "1.500\n4.500\n")) << sandbox.read("reader-out");
    // An event whose file was shown already (the name moved away and back) shows nothing.
    std::string away = sandbox.path("data/away");
    ASSERT_EQ(rename(sandbox.path(OUTPUT).c_str(), away.c_str()), 0);
    ASSERT_EQ(rename(away.c_str(), sandbox.path(OUTPUT).c_str()), 0);
    cycle(sandbox, "5.5");
    EXPECT_TRUE(shows(sandbox, "1.500\n4.500\n5.500\n")) << sandbox.read("reader-out");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(sandbox.finish(pid).err, "");
    EXPECT_EQ(sandbox.read("reader-out"), "1.500\n4.500\n5.500\n");
}

// A failed cycle leaves the file as it was, its modification time too: nothing new is shown,
// and the reading's age grows until the next good cycle.
TEST_P(Reader, AFailedCycleShowsNothingAndTheReadingAges) {
    cycle(sandbox, "1.5");
    pid_t pid = sandbox.start(reader(sandbox, GetParam()));
    ASSERT_TRUE(shows(sandbox, "1.500\n"));
    struct stat before = {};
    ASSERT_EQ(stat(sandbox.path(OUTPUT).c_str(), &before), 0);
    Result failed = sandbox.run({DAEMON_PROGRAM, {}, "exchange status 254"});
    ASSERT_EQ(failed.err, "EZO error code: 254\n" + spentAfter(1));
    struct stat after = {};
    ASSERT_EQ(stat(sandbox.path(OUTPUT).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    cycle(sandbox, "2.5");
    EXPECT_TRUE(shows(sandbox, "1.500\n2.500\n")) << sandbox.read("reader-out");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(sandbox.finish(pid).err, "");
}

// The longest line there is: the most negative double, which the circuit's 31 characters can
// carry (-1.7976931348623157e308), printed with its 309 digits.
TEST_P(Reader, ReadsTheLongestLine) {
    char number[400];
    snprintf(number, sizeof number, "%.3f", -DBL_MAX);
    std::string line = std::string("{ \"temperature\": ") + number + " }\n";
    ASSERT_EQ(line.size(), 334u);
    cycle(sandbox, "-1.7976931348623157e308");
    ASSERT_EQ(sandbox.read(OUTPUT), line);
    pid_t pid = sandbox.start(reader(sandbox, GetParam()));
    EXPECT_TRUE(shows(sandbox, number + std::string("\n"))) << sandbox.read("reader-out");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(sandbox.finish(pid).err, "");
}

INSTANTIATE_TEST_SUITE_P(Modes, Reader, ::testing::Values("watch", "poll"));

struct DirectoryCase {
    const char *mode;
    const char *saysWhenGone; // on standard error
};

void PrintTo(const DirectoryCase &c, std::ostream *os) {
    *os << c.mode;
}

class DirectoryGone : public ::testing::TestWithParam<DirectoryCase> {};

// A watch holds the directory, not its path; a poll looks at the path each time. Either way a
// directory moved away (the other application resetting its data) and made again is followed
// with its next reading, and one not made yet is waited for.
TEST_P(DirectoryGone, IsFollowedWhenItIsBack) {
    const DirectoryCase &c = GetParam();
    Sandbox sandbox;
    pid_t pid = sandbox.start(reader(sandbox, c.mode));
    ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
    cycle(sandbox, "21.5");
    ASSERT_TRUE(shows(sandbox, "21.500\n")) << sandbox.read("reader-out");
    ASSERT_EQ(rename(sandbox.path("data").c_str(), sandbox.path("old-data").c_str()), 0);
    std::string said = c.saysWhenGone == nullptr ? "" : sandbox.path("data") + c.saysWhenGone;
    // The reader has seen it go before it comes back. Its standard error: the sandbox's first
    // run's.
    const std::string err = "err-1";
    ASSERT_TRUE(eventually([&] { return sandbox.read(err) == said; }, SHOWN_WITHIN))
        << sandbox.read(err);
    ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
    cycle(sandbox, "22.5");
    EXPECT_TRUE(shows(sandbox, "21.500\n22.500\n")) << sandbox.read("reader-out");
    ::kill(pid, SIGTERM);
    Result result = sandbox.finish(pid);
    EXPECT_EQ(result.err, said);
    EXPECT_EQ(result.status, 128 + SIGTERM);
}

const DirectoryCase DIRECTORY_CASES[] = {
    {"watch", ": the directory was moved or removed; waiting for it\n"},
    {"poll", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Modes, DirectoryGone, ::testing::ValuesIn(DIRECTORY_CASES),
                         [](const auto &row) { return std::string(row.param.mode); });

// Whether any event came on the watch since the last look.
bool fired(int watch) {
    alignas(struct inotify_event) char events[4096];
    bool any = false;
    while (read(watch, events, sizeof events) > 0)
        any = true;
    return any;
}

// What the documents say of the other ways: a watch on the file itself follows one of the three
// files, which is written only when it comes round to be rewritten, every third cycle, under a
// spare's name; and a descriptor kept open reads its first reading for ever, while its file,
// open elsewhere, is never written again, so that the watch on it goes silent too.
TEST(OtherReaders, AWatchOnTheFileOrAFileKeptOpenMissesReadings) {
    Sandbox sandbox;
    ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
    cycle(sandbox, "1.5");
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, sandbox.path(OUTPUT).c_str(), IN_MODIFY | IN_CLOSE_WRITE),
              0);
    std::vector<bool> firings;
    for (const char *text : {"2.5", "3.5", "4.5", "5.5", "6.5", "7.5"}) {
        cycle(sandbox, text);
        firings.push_back(fired(watch));
    }
    EXPECT_EQ(firings, (std::vector<bool>{false, false, true, false, false, true}));
    // The watched file is under the name again, holding 7.5: now kept open.
    int kept = open(sandbox.path(OUTPUT).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    std::vector<std::string> keptReads;
    firings.clear();
    for (const char *text : {"8.5", "9.5", "10.5", "11.5", "12.5", "13.5"}) {
        cycle(sandbox, text);
        firings.push_back(fired(watch));
        char line[64] = {};
        ssize_t got = pread(kept, line, sizeof line - 1, 0);
        keptReads.push_back(got > 0 ? std::string(line, static_cast<size_t>(got)) : "");
    }
    close(kept);
    close(watch);
    // When its turn comes the daemon opens it, finds it open elsewhere, and closes it unwritten:
    // the watch's last event.
    EXPECT_EQ(firings, (std::vector<bool>{false, false, true, false, false, false}));
    EXPECT_EQ(keptReads, std::vector<std::string>(6, "{ \"temperature\": 7.500 }\n"));
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 13.500 }\n");
}

} // namespace
