// The example reader against the daemon on the simulated bus: each reading printed once, in
// order, whether it watches the directory or polls the file; and what the ways of reading that
// docs/reading.md warns of see instead.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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

INSTANTIATE_TEST_SUITE_P(Modes, Reader, ::testing::Values("watch", "poll"));

// A watch holds the directory, not its path: moved away (the other application resetting its
// data), it ends the watching reader, for its service manager to start it again.
TEST(WatchingReader, EndsWhenTheDirectoryIsMovedAway) {
    Sandbox sandbox;
    ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
    cycle(sandbox, "21.5");
    pid_t pid = sandbox.start(reader(sandbox, "watch"));
    ASSERT_TRUE(shows(sandbox, "21.500\n"));
    ASSERT_EQ(rename(sandbox.path("data").c_str(), sandbox.path("old-data").c_str()), 0);
    Result result = sandbox.finish(pid);
    EXPECT_EQ(result.err, sandbox.path("data") + ": the directory was moved or removed\n");
    EXPECT_EQ(result.status, 1);
}

// A poll looks at the path each time, so it finds a directory made again by itself.
TEST(PollingReader, FollowsADirectoryMadeAgain) {
    Sandbox sandbox;
    ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
    cycle(sandbox, "21.5");
    pid_t pid = sandbox.start(reader(sandbox, "poll"));
    ASSERT_TRUE(shows(sandbox, "21.500\n"));
    ASSERT_EQ(rename(sandbox.path("data").c_str(), sandbox.path("old-data").c_str()), 0);
    ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
    cycle(sandbox, "22.5");
    EXPECT_TRUE(shows(sandbox, "21.500\n22.500\n")) << sandbox.read("reader-out");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(sandbox.finish(pid).err, "");
}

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
