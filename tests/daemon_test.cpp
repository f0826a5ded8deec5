// ezortd_daemon end to end: the file it keeps, what it prints, and that the file is never torn.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <regex>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The test build of the daemon writes data/EZORTD.json below its working directory.
const std::string OUTPUT = "data/EZORTD.json";
const std::string TEMPORARY = "data/EZORTD.json.tmp";
const std::regex WHOLE_LINE(R"(\{ "temperature": -?[0-9]+\.[0-9]{3} \}\n)");

class Daemon : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
    }

    Result run(const std::string &scenario) {
        return sandbox.run({DAEMON_PROGRAM, {}, scenario});
    }

    std::vector<std::string> events(const std::string &prefix) const {
        std::vector<std::string> found;
        for (const TraceEvent &event : sandbox.trace())
            if (event.text.rfind(prefix, 0) == 0)
                found.push_back(event.text);
        return found;
    }

    Sandbox sandbox;
};

// The simulated bus ends the daemon, with a status of its own, once the scenario is spent.
TEST_F(Daemon, AGoodReadingWritesExactlyItsLine) {
    Result result = run("exchange text 21.5");
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 21.500 }\n");
    EXPECT_FALSE(sandbox.exists(TEMPORARY));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, spentAfter(1));
    EXPECT_EQ(result.status, SPENT_STATUS);
}

TEST_F(Daemon, ASecondReadingReplacesTheFirst) {
    run("exchange text 21.5\nexchange text -3.25");
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": -3.250 }\n");
}

TEST_F(Daemon, CyclesReadThenPauseOneSecond) {
    run("exchange text 21.5\nexchange ioctl EBUSY");
    std::vector<std::string> expected = {busOpened()};
    for (const std::string &event : ezoExchange("01 32 31 2e 35"))
        expected.push_back(event);
    for (const std::string &event :
         settledAll({"sleep 1000000", "flock LOCK_EX|LOCK_NB -> 0",
                     "ioctl I2C_SLAVE $EZO -> -1 EBUSY", "flock LOCK_UN -> 0", "sleep 1000000"}))
        expected.push_back(event);
    std::vector<TraceEvent> trace = sandbox.trace();
    ASSERT_GE(trace.size(), expected.size());
    trace.resize(expected.size());
    EXPECT_EQ(traceTexts(trace), expected);
    EXPECT_EQ(trace[8].time, 2000000) << "a full cycle takes two seconds";
}

TEST_F(Daemon, AFailedReadingKeepsTheFileAndPrintsOnlyTheDriversLine) {
    struct {
        const char *fault;
        const char *err;
    } const cases[] = {
        {"status 254", "EZO error code: 254\n"},
        {"status 2", "EZO error code: 2\n"},
        {"ioctl EBUSY", "ioctl: Device or resource busy\n"},
        {"write EREMOTEIO", "write: Remote I/O error\n"},
        {"read EIO", "read: Input/output error\n"},
        {"text abc", "ERROR: EZO RTD reply holds no number\n"},
        {"text nan", "ERROR: EZO RTD reading is not a finite number\n"},
        {"text inf", "ERROR: EZO RTD reading is not a finite number\n"},
    };
    for (const auto &c : cases) {
        Result result = run(std::string("exchange text 21.5\nexchange ") + c.fault);
        EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 21.500 }\n") << c.fault;
        EXPECT_EQ(result.err, c.err + spentAfter(2));
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(Daemon, AMissingDirectoryIsSilentAndTheLoopGoesOn) {
    rmdir(sandbox.path("data").c_str());
    Result result = run("exchange text 21.5\nexchange text 22.5\nexchange text 23.5");
    EXPECT_EQ(result.err, spentAfter(3));
    EXPECT_EQ(result.status, SPENT_STATUS);
    EXPECT_EQ(events(settled("read $EZO")).size(), 3u);
    EXPECT_EQ(events("sleep").size(), 3u);
    EXPECT_FALSE(sandbox.exists("data")) << "the daemon never creates the directory";
}

// Made late (a mount, a first login), the directory is written to from the next good cycle on.
TEST_F(Daemon, WritesOnceALateDirectoryAppears) {
    rmdir(sandbox.path("data").c_str());
    pid_t pid = sandbox.start({DAEMON_PROGRAM, {}, "end never"});
    bool cycled = eventually([&] { return events("sleep").size() >= 3; }, std::chrono::seconds(10));
    ASSERT_TRUE(cycled) << "the daemon never went round its loop";
    EXPECT_FALSE(sandbox.exists(OUTPUT));
    ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
    bool written = eventually([&] { return sandbox.exists(OUTPUT); }, std::chrono::seconds(10));
    ::kill(pid, SIGKILL);
    sandbox.finish(pid);
    ASSERT_TRUE(written) << "nothing written within 10 s of the directory";
    EXPECT_TRUE(std::regex_match(sandbox.read(OUTPUT), WHOLE_LINE)) << sandbox.read(OUTPUT);
}

TEST_F(Daemon, AMissingBusEndsItAtOnce) {
    for (const char *node : {"node missing", "node denied"}) {
        Result result = run(node);
        EXPECT_EQ(result.err, node == std::string("node missing")
                                  ? "open: No such file or directory\n"
                                  : "open: Permission denied\n");
        EXPECT_EQ(result.status, 255);
        EXPECT_FALSE(sandbox.exists(OUTPUT));
    }
}

TEST_F(Daemon, ALockHeldForeverOnlySlowsItsCycles) {
    int holder = open(sandbox.path("i2c-bus").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    Result result = run("exchange text 21.5\nexchange text 22.5");
    close(holder);
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 22.500 }\n");
    EXPECT_EQ(result.err, spentAfter(2));
    std::vector<std::string> selections = events("ioctl");
    EXPECT_EQ(selections.size(), 2u);
    EXPECT_TRUE(events("flock LOCK_UN").empty());
}

// With standard error closed, the driver's lines would go to the circuit as commands.
TEST_F(Daemon, AClosedStandardErrorNeverReachesTheBus) {
    Launch launch{DAEMON_PROGRAM, {}, "exchange status 254\nexchange text 21.5"};
    launch.closedFds = {2};
    Result result = sandbox.run(launch);
    EXPECT_EQ(result.status, SPENT_STATUS);
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 21.500 }\n");
    EXPECT_EQ(sandbox.read("i2c-bus"), "");
    EXPECT_EQ(busWrites(sandbox.trace()), settledAll({"write $EZO 52 -> 1", "write $EZO 52 -> 1"}));
}

TEST_F(Daemon, IgnoresItsArguments) {
    Result result = sandbox.run({DAEMON_PROGRAM, {"-d", "--output=/tmp/x"}, "exchange text 4.5"});
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 4.500 }\n");
    EXPECT_EQ(result.err, spentAfter(1));
}

TEST_F(Daemon, ReplacesASymlinkAtTheOutputWithoutFollowingIt) {
    sandbox.write("target", "keep\n");
    ASSERT_EQ(symlink("../target", sandbox.path(OUTPUT).c_str()), 0);
    run("exchange text 21.5");
    EXPECT_EQ(sandbox.read("target"), "keep\n");
    struct stat status = {};
    ASSERT_EQ(lstat(sandbox.path(OUTPUT).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 21.500 }\n");
}

TEST_F(Daemon, RemovesAStrayTemporaryFileOrSymlinkWithoutFollowingIt) {
    sandbox.write("target", "keep\n");
    ASSERT_EQ(symlink("../target", sandbox.path(TEMPORARY).c_str()), 0);
    run("exchange text 21.5");
    EXPECT_EQ(sandbox.read("target"), "keep\n");
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 21.500 }\n");
    EXPECT_FALSE(sandbox.exists(TEMPORARY));
}

TEST_F(Daemon, GivesTheFileTheModeOfAPlainCreate) {
    run("exchange text 21.5");
    struct stat status = {};
    ASSERT_EQ(stat(sandbox.path(OUTPUT).c_str(), &status), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

TEST_F(Daemon, AShortWriteKeepsTheOldLine) {
    const std::string old = "{ \"temperature\": 1.000 }\n";
    sandbox.write(OUTPUT, old);
    Launch launch{DAEMON_PROGRAM, {}, "exchange text 21.5"};
    launch.fileSizeLimit = 10;
    Result result = sandbox.run(launch);
    EXPECT_EQ(result.status, SPENT_STATUS);
    EXPECT_EQ(sandbox.read(OUTPUT), old);
    EXPECT_FALSE(sandbox.exists(TEMPORARY));
}

TEST_F(Daemon, AReaderPollingTheFileNeverSeesItTorn) {
    std::atomic<bool> done{false};
    long polls = 0;
    long bad = 0;
    std::string badContent;
    std::thread reader([&] {
        std::string path = sandbox.path(OUTPUT);
        char buffer[512];
        while (!done) {
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0)
                continue;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            close(fd);
            ++polls;
            std::string content(buffer, got > 0 ? static_cast<size_t>(got) : 0);
            if (!std::regex_match(content, WHOLE_LINE)) {
                ++bad;
                badContent = content;
            }
        }
    });
    Result result = run("end 3000");
    done = true;
    reader.join();
    EXPECT_EQ(result.status, SPENT_STATUS);
    EXPECT_EQ(events("sleep").size(), 3000u);
    EXPECT_GT(polls, 100);
    EXPECT_EQ(bad, 0) << "last bad content: '" << badContent << "'";
}

ino_t inode(const std::string &path) {
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(Daemon, KilledAtAnyMomentLeavesAWholeLine) {
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> delayUs(0, 3000);
    for (int kill = 0; kill < 150; ++kill) {
        ino_t before = inode(sandbox.path(OUTPUT));
        pid_t pid = sandbox.start({DAEMON_PROGRAM, {}, "end never"});
        // Each cycle renames a new file into place: once one has, the daemon is in its loop.
        ASSERT_TRUE(eventually([&] { return inode(sandbox.path(OUTPUT)) != before; },
                               std::chrono::seconds(10)))
            << "run " << kill << " wrote no file within 10 s";
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(pid, SIGKILL);
        sandbox.finish(pid);
        if (sandbox.exists(OUTPUT)) {
            ASSERT_TRUE(std::regex_match(sandbox.read(OUTPUT), WHOLE_LINE))
                << "after kill " << kill << ": '" << sandbox.read(OUTPUT) << "'";
        }
    }
    // Whatever a killed run left behind, the next one cleans up.
    run("exchange text 30.0");
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 30.000 }\n");
    EXPECT_FALSE(sandbox.exists(TEMPORARY));
}

struct Usage {
    int fds;
    long heapBytes;
    long anonKb;
};

Usage usageAtEnd(Sandbox &sandbox, long cycles) {
    Result result = sandbox.run({DAEMON_PROGRAM, {}, "end " + std::to_string(cycles)});
    EXPECT_EQ(result.status, SPENT_STATUS);
    std::vector<TraceEvent> trace = sandbox.trace();
    Usage usage = {-1, -1, -1};
    if (!trace.empty())
        sscanf(trace.back().text.c_str(), "end exchanges=%*d fds=%d heap_bytes=%ld anon_kb=%ld",
               &usage.fds, &usage.heapBytes, &usage.anonKb);
    return usage;
}

TEST(DaemonSoak, MemoryAndDescriptorsDoNotGrowOverAHundredThousandCycles) {
    Sandbox few;
    Sandbox many;
    mkdir(few.path("data").c_str(), 0755);
    mkdir(many.path("data").c_str(), 0755);
    Usage after1k = usageAtEnd(few, 1000);
    Usage after100k = usageAtEnd(many, 100000);
    ASSERT_GT(after1k.fds, 0);
    ASSERT_GE(after1k.heapBytes, 0);
    EXPECT_EQ(after100k.fds, after1k.fds);
    // The heap's bytes in use, exactly: a leak of even a byte a cycle would show.
    EXPECT_EQ(after100k.heapBytes, after1k.heapBytes);
    // Anonymous memory is the program's own only natively; under an emulator it is the
    // emulator's, and AddressSanitizer's shadow pages drift with what a run touches (its leak
    // check, at the daemon's exit, stands in there).
#ifndef __SANITIZE_ADDRESS__
    if (*EMULATOR == '\0') {
        EXPECT_LE(after100k.anonKb, after1k.anonKb + 16);
    }
#endif
}

} // namespace
