// ezortd_daemon end to end: the file it keeps, what it prints, and that the file is never torn.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sched.h>
#include <set>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The simulated layer puts the daemon's data directory at data/ in the test's own directory.
// Its file is $FILE in the test texts, the name the build gives it.
const std::string OUTPUT = settled("data/$FILE");
const std::string PREVIOUS = settled("data/$FILE.1");
const std::string NEXT = settled("data/$FILE.2");
const std::regex WHOLE_LINE(R"(\{ "temperature": -?[0-9]+\.[0-9]{3} \}\n)");

std::vector<std::string> listing(const Sandbox &sandbox) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(sandbox.path("data")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string &path) {
    struct stat status = {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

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
    EXPECT_EQ(listing(sandbox), settledAll({"$FILE"}));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, spentAfter(1));
    EXPECT_EQ(result.status, SPENT_STATUS);
}

// The line reaches the disk in a spare file before any name points at it, and moves up through
// the spares' names to the reading's; the directory is synced only when the reading's name is
// new; after that three files take turns, and the one rewritten is the one that left the name
// two cycles before.
TEST_F(Daemon, EachCycleSyncsASpareBeforeSwappingItIn) {
    run("exchange text 1.5\nexchange text 2.5\nexchange text 3.5\nexchange text 4.5");
    auto cycle = [](std::vector<std::string> rotation) {
        std::vector<std::string> calls = {
            "file open $DATA O_RDONLY|O_DIRECTORY|O_CLOEXEC -> fd",
            "file openat $FILE.2 O_WRONLY|O_CREAT|O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK 0666 -> fd",
            "file pwrite $FILE.2 25@0 -> 25",
            "file ftruncate $FILE.2 25 -> 0",
            "file fsync $FILE.2 -> 0",
            "file close $FILE.2 -> 0",
        };
        calls.insert(calls.end(), rotation.begin(), rotation.end());
        calls.push_back("file close $DATA -> 0");
        return calls;
    };
    std::vector<std::vector<std::string>> cycles = {
        cycle({"file renameat2 $FILE.2 $FILE.1 RENAME_EXCHANGE -> -1 ENOENT",
               "file renameat $FILE.2 $FILE.1 -> 0",
               "file renameat2 $FILE.1 $FILE RENAME_EXCHANGE -> -1 ENOENT",
               "file renameat $FILE.1 $FILE -> 0", "file fsync $DATA -> 0"}),
        cycle({"file renameat2 $FILE.2 $FILE.1 RENAME_EXCHANGE -> -1 ENOENT",
               "file renameat $FILE.2 $FILE.1 -> 0",
               "file renameat2 $FILE.1 $FILE RENAME_EXCHANGE -> 0"}),
        cycle({"file renameat2 $FILE.2 $FILE.1 RENAME_EXCHANGE -> 0",
               "file renameat2 $FILE.1 $FILE RENAME_EXCHANGE -> 0"}),
        cycle({"file renameat2 $FILE.2 $FILE.1 RENAME_EXCHANGE -> 0",
               "file renameat2 $FILE.1 $FILE RENAME_EXCHANGE -> 0"}),
    };
    std::vector<std::string> expected;
    for (const auto &calls : cycles)
        for (const std::string &call : calls)
            expected.push_back(settled(call));
    EXPECT_EQ(eventsStarting(sandbox.trace(), "file "), expected);
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 4.500 }\n");
    EXPECT_EQ(sandbox.read(PREVIOUS), "{ \"temperature\": 3.500 }\n");
    EXPECT_EQ(sandbox.read(NEXT), "{ \"temperature\": 2.500 }\n");
    EXPECT_EQ(listing(sandbox), settledAll({"$FILE", "$FILE.1", "$FILE.2"}));
}

// Around held spares' names each cycle's calls: the line still reaches the disk in a new file
// before any name points at it, and is renamed over the reading (one spare fewer), or linked
// there from a file with no name (none); the directory is synced only when the reading's name
// is new, and every cycle once no spare is left.
TEST_F(Daemon, AroundHeldSparesEachCycleStillSyncsItsLineFirst) {
    auto written = [](const std::string &file) {
        return std::vector<std::string>{
            "file pwrite " + file + " 25@0 -> 25",
            "file ftruncate " + file + " 25 -> 0",
            "file fsync " + file + " -> 0",
        };
    };
    auto throughSpare = [&](const std::string &spare, bool first) {
        std::vector<std::string> calls = {
            "file unlinkat " + spare + " 0 -> -1 ENOENT",
            "file unlinkat " + spare + " 512 -> -1 ENOENT",
            "file openat " + spare +
                " O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK 0666 -> fd",
        };
        for (const std::string &call : written(spare))
            calls.push_back(call);
        calls.push_back("file close " + spare + " -> 0");
        calls.push_back("file renameat " + spare + " $FILE -> 0");
        if (first)
            calls.push_back("file fsync $DATA -> 0");
        return calls;
    };
    auto withoutSpare = [&](bool first) {
        std::vector<std::string> calls = {
            "file openat . O_WRONLY|O_TMPFILE|O_DIRECTORY|O_CLOEXEC 0666 -> fd"};
        for (const std::string &call : written("."))
            calls.push_back(call);
        if (!first)
            calls.push_back("file unlinkat $FILE 0 -> 0");
        calls.push_back("file fsync $DATA -> 0");
        calls.push_back("file close . -> 0");
        return calls;
    };
    struct Case {
        std::vector<std::string> held;
        std::vector<std::string> first;
        std::vector<std::string> next;
    };
    const Case cases[] = {
        {{"$FILE.2"}, throughSpare("$FILE.1", true), throughSpare("$FILE.1", false)},
        {{"$FILE.1"}, throughSpare("$FILE.2", true), throughSpare("$FILE.2", false)},
        {{"$FILE.1", "$FILE.2"}, withoutSpare(true), withoutSpare(false)},
    };
    for (const Case &c : cases) {
        Sandbox held;
        ASSERT_EQ(mkdir(held.path("data").c_str(), 0755), 0);
        std::vector<std::string> looks;
        for (const std::string &name : c.held) {
            std::string at = held.path(settled("data/" + name));
            ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
            held.write(settled("data/" + name + "/keep"), "keep\n");
            looks.push_back("file unlinkat " + name + " 512 -> -1 ENOTEMPTY");
        }
        std::vector<std::string> expected;
        for (const auto *calls : {&c.first, &c.next}) {
            expected.push_back("file open $DATA O_RDONLY|O_DIRECTORY|O_CLOEXEC -> fd");
            expected.insert(expected.end(), looks.begin(), looks.end());
            expected.insert(expected.end(), calls->begin(), calls->end());
            expected.push_back("file close $DATA -> 0");
        }
        held.run({DAEMON_PROGRAM, {}, "exchange text 1.5\nexchange text 2.5"});
        EXPECT_EQ(eventsStarting(held.trace(), "file "), settledAll(expected))
            << ::testing::PrintToString(c.held);
        EXPECT_EQ(held.read(OUTPUT), "{ \"temperature\": 2.500 }\n");
    }
}

// Around held spares' names too, a call that fails on the way leaves the old line: the old file
// is replaced only by one whole on the disk, and with no spare free is unlinked only then.
TEST_F(Daemon, AroundHeldSparesAFailingCallKeepsTheOldLine) {
    const std::vector<std::string> helds[] = {{NEXT}, {PREVIOUS}, {PREVIOUS, NEXT}};
    const std::string old = "{ \"temperature\": 1.000 }\n";
    for (const auto &held : helds) {
        std::vector<std::string> faultLists = {"pwrite=ENOSPC", "fsync=EIO", "unlinkat=EIO"};
        if (held.size() == 1)
            faultLists.push_back("renameat=EIO"); // with none free no name is renamed
        for (const std::string &faults : faultLists) {
            Sandbox faulty;
            ASSERT_EQ(mkdir(faulty.path("data").c_str(), 0755), 0);
            faulty.write(OUTPUT, old);
            for (const std::string &at : held) {
                ASSERT_EQ(mkdir(faulty.path(at).c_str(), 0755), 0);
                faulty.write(at + "/keep", "keep\n");
            }
            Launch launch{DAEMON_PROGRAM, {}, "exchange text 21.5"};
            launch.fileFaults = faults;
            Result result = faulty.run(launch);
            EXPECT_EQ(result.err, spentAfter(1)) << faults;
            EXPECT_EQ(faulty.read(OUTPUT), old)
                << faults << " around " << ::testing::PrintToString(held);
        }
    }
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
    std::vector<TraceEvent> trace;
    for (const TraceEvent &event : sandbox.trace())
        if (event.text.rfind("file ", 0) != 0)
            trace.push_back(event);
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
    EXPECT_EQ(events("file "),
              std::vector<std::string>(
                  3, settled("file open $DATA O_RDONLY|O_DIRECTORY|O_CLOEXEC -> -1 ENOENT")));
    EXPECT_FALSE(sandbox.exists("data")) << "the daemon never creates the directory";
}

// Made late (a mount, a first login), or removed and made again, the directory is written to
// from the next good cycle on.
TEST_F(Daemon, WritesOnceALateOrRemadeDirectoryAppears) {
    rmdir(sandbox.path("data").c_str());
    pid_t pid = sandbox.start({DAEMON_PROGRAM, {}, "end never"});
    bool cycled = eventually([&] { return events("sleep").size() >= 3; }, std::chrono::seconds(10));
    ASSERT_TRUE(cycled) << "the daemon never went round its loop";
    EXPECT_FALSE(sandbox.exists(OUTPUT));
    bool written = true;
    for (int round = 0; round < 2 && written; ++round) {
        // Moved away whole, as a removal looks to the daemon, then made anew.
        if (round == 1) {
            ASSERT_EQ(rename(sandbox.path("data").c_str(), sandbox.path("old-data").c_str()), 0);
        }
        ASSERT_EQ(mkdir(sandbox.path("data").c_str(), 0755), 0);
        written = eventually([&] { return sandbox.exists(OUTPUT); }, std::chrono::seconds(10));
    }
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

// Whatever is planted at a spare's name is replaced, never followed or written through.
TEST_F(Daemon, NeverWritesThroughWhatIsPlantedAtASpare) {
    struct {
        const char *name;
        int (*plant)(const char *target, const char *at);
    } const plants[] = {
        {"symlink", [](const char *target, const char *at) { return symlink(target, at); }},
        {"hard link", [](const char *target, const char *at) { return link(target, at); }},
        // Neither may hold up the writer, nor stop it for good.
        {"fifo", [](const char *, const char *at) { return mkfifo(at, 0644); }},
        {"directory", [](const char *, const char *at) { return mkdir(at, 0755); }},
        {"read-only file",
         [](const char *, const char *at) {
             int fd = open(at, O_WRONLY | O_CREAT | O_EXCL, 0444);
             return fd < 0 ? -1 : close(fd);
         }},
        // Left by a daemon once run by hand as root; as a user the test can only make its own.
        {"another user's file",
         [](const char *, const char *at) {
             int fd = open(at, O_WRONLY | O_CREAT | O_EXCL, 0644);
             if (fd < 0)
                 return -1;
             if (geteuid() == 0 && fchown(fd, 65534, 65534) != 0)
                 return -1;
             return close(fd);
         }},
    };
    for (const auto &p : plants) {
        for (const std::string &spare : {NEXT, PREVIOUS}) {
            Sandbox planted;
            ASSERT_EQ(mkdir(planted.path("data").c_str(), 0755), 0);
            planted.write("target", "keep\n");
            ASSERT_EQ(p.plant(planted.path("target").c_str(), planted.path(spare).c_str()), 0);
            planted.run({DAEMON_PROGRAM,
                         {},
                         "exchange text 1.5\nexchange text 2.5\nexchange text 3.5\n"
                         "exchange text 4.5"});
            EXPECT_EQ(planted.read("target"), "keep\n") << p.name << " at " << spare;
            EXPECT_EQ(planted.read(OUTPUT), "{ \"temperature\": 4.500 }\n") << p.name;
            EXPECT_TRUE(S_ISREG(modeOf(planted.path(NEXT)))) << p.name << " at " << spare;
        }
    }
}

// The files get the mode a plain create would: 0666 less the umask the daemon was given.
TEST_F(Daemon, GivesItsFilesTheModeOfAPlainCreate) {
    for (mode_t mask : {0000, 0002, 0022, 0027}) {
        Sandbox masked;
        ASSERT_EQ(mkdir(masked.path("data").c_str(), 0755), 0);
        Launch launch{
            DAEMON_PROGRAM, {}, "exchange text 1.5\nexchange text 2.5\nexchange text 3.5"};
        launch.umask = mask;
        masked.run(launch);
        for (const std::string &file : {OUTPUT, PREVIOUS, NEXT})
            EXPECT_EQ(modeOf(masked.path(file)) & 07777, 0666 & ~mask)
                << file << " under umask 0" << std::oct << mask;
    }
}

// Past a file-size limit the write is short and fails (no death by SIGXFSZ): the reading keeps
// its old line, and the daemon goes on.
TEST_F(Daemon, AShortWriteKeepsTheOldLine) {
    const std::string old = "{ \"temperature\": 1.000 }\n";
    sandbox.write(OUTPUT, old);
    Launch launch{DAEMON_PROGRAM, {}, "exchange text 21.5\nexchange text 22.5"};
    launch.fileSizeLimit = 10;
    Result result = sandbox.run(launch);
    EXPECT_EQ(result.status, SPENT_STATUS);
    EXPECT_EQ(sandbox.read(OUTPUT), old);
    EXPECT_EQ(events("file renameat"), std::vector<std::string>{});
}

// A call that fails on the way leaves the reading as it was: nothing is swapped in that has not
// reached the disk whole. A file system that cannot swap names still gets the reading written.
TEST_F(Daemon, AFailingFileCallKeepsTheOldLine) {
    struct {
        const char *faults;
        bool written;
        const char *lastCall; // the last file call before the directory is closed
    } const cases[] = {
        {"openat=EACCES", false, "file unlinkat $FILE.2"},
        {"pwrite=ENOSPC", false, "file close $FILE.2"},
        {"ftruncate=EIO", false, "file close $FILE.2"},
        {"fsync=EIO", false, "file close $FILE.2"},
        {"close=EIO", false, "file close $FILE.2 -> -1 EIO"},
        // A file system that cannot swap names: plain renames, and the directory synced.
        {"renameat2=EINVAL", true, "file fsync $DATA -> 0"},
    };
    const std::string old = "{ \"temperature\": 1.000 }\n";
    for (const auto &c : cases) {
        Sandbox faulty;
        ASSERT_EQ(mkdir(faulty.path("data").c_str(), 0755), 0);
        faulty.write(OUTPUT, old);
        Launch launch{DAEMON_PROGRAM, {}, "exchange text 21.5"};
        launch.fileFaults = c.faults;
        Result result = faulty.run(launch);
        EXPECT_EQ(result.err, spentAfter(1)) << c.faults << ": silent about its file";
        EXPECT_EQ(faulty.read(OUTPUT), c.written ? "{ \"temperature\": 21.500 }\n" : old)
            << c.faults;
        std::vector<std::string> calls = eventsStarting(faulty.trace(), "file ");
        ASSERT_GE(calls.size(), 2u) << c.faults;
        EXPECT_EQ(calls.back().rfind(settled("file close $DATA -> "), 0), 0u) << c.faults;
        EXPECT_EQ(calls[calls.size() - 2].rfind(settled(c.lastCall), 0), 0u)
            << c.faults << ": " << calls[calls.size() - 2];
        if (!c.written) {
            EXPECT_EQ(eventsStarting(faulty.trace(), "file renameat"), std::vector<std::string>{})
                << c.faults;
        }
    }
}

// Whatever ezortd can print, the daemon writes whole, the largest doubles included.
TEST_F(Daemon, WritesTheLongestReadingThatEzortdPrints) {
    for (const char *text : {"1e99", "1.7976931348623157e308", "-1.7976931348623157e308"}) {
        Sandbox oneShot;
        Result printed = oneShot.run({EZORTD_PROGRAM, {}, std::string("exchange text ") + text});
        ASSERT_EQ(printed.status, 0) << text;
        Sandbox daemon;
        ASSERT_EQ(mkdir(daemon.path("data").c_str(), 0755), 0);
        daemon.run({DAEMON_PROGRAM, {}, std::string("exchange text ") + text});
        EXPECT_EQ(daemon.read(OUTPUT), printed.out + "\n") << text;
    }
}

// What may stand beside the reading: its two spares, whatever the writers went through.
bool onlyTheReadingAndItsSpares(const std::vector<std::string> &names) {
    for (const std::string &name : names)
        if (name != settled("$FILE") && name != settled("$FILE.1") && name != settled("$FILE.2"))
            return false;
    return true;
}

// Several daemons at once (one by hand beside the service, or an old and a new one during an
// upgrade): a reader polling the file never finds it empty, partial or gone once it exists, nor
// a mix of two lines. The readings differ in length, so that a file rewritten under the reader
// would show.
TEST_F(Daemon, ReadersNeverSeeItTornWithSeveralWritersAtOnce) {
    constexpr int WRITERS = 3;
    constexpr int CYCLES = 2000;
    const char *const readings[] = {"9.5", "-10.25", "100.125", "7", "-0.5"};
    std::set<std::string> lines;
    std::string scenario;
    for (int i = 0; i < CYCLES; ++i)
        scenario += std::string("exchange text ") + readings[i % 5] + "\n";
    for (const char *text : {"9.500", "-10.250", "100.125", "7.000", "-0.500"})
        lines.insert(std::string("{ \"temperature\": ") + text + " }\n");
    std::atomic<bool> done{false};
    long polls = 0;
    long bad = 0;
    std::string badContent;
    std::thread reader([&] {
        std::string path = sandbox.path(OUTPUT);
        bool seen = false;
        char buffer[512];
        while (!done) {
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                bad += seen ? 1 : 0;
                continue;
            }
            seen = true;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            close(fd);
            ++polls;
            std::string content(buffer, got > 0 ? static_cast<size_t>(got) : 0);
            if (lines.count(content) == 0) {
                ++bad;
                badContent = content;
            }
        }
    });
    std::vector<pid_t> writers;
    for (int i = 0; i < WRITERS; ++i)
        writers.push_back(sandbox.start({DAEMON_PROGRAM, {}, scenario}));
    for (pid_t writer : writers)
        EXPECT_EQ(sandbox.finish(writer).status, SPENT_STATUS);
    done = true;
    reader.join();
    EXPECT_GT(polls, 100);
    EXPECT_EQ(bad, 0) << "last bad content: '" << badContent << "'";
    EXPECT_TRUE(onlyTheReadingAndItsSpares(listing(sandbox)))
        << ::testing::PrintToString(listing(sandbox));
    EXPECT_EQ(lines.count(sandbox.read(OUTPUT)), 1u);
}

// Writers keep apart with a lock of their own on the bus node: another writer's (here the
// test's, on the simulated node's file) leaves it every cycle, and the readings come back once
// it is gone.
TEST_F(Daemon, AnotherWritersLockLeavesItTheCycle) {
    const std::string old = "{ \"temperature\": 1.000 }\n";
    sandbox.write(OUTPUT, old);
    int node = open(sandbox.path("i2c-bus").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(node, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(node, F_OFD_SETLK, &lock), 0);
    Result result = run("exchange text 21.5\nexchange text 22.5");
    lock.l_type = F_UNLCK;
    EXPECT_EQ(fcntl(node, F_OFD_SETLK, &lock), 0);
    close(node);
    EXPECT_EQ(result.err, spentAfter(2));
    EXPECT_EQ(sandbox.read(OUTPUT), old);
    EXPECT_EQ(events("file "), std::vector<std::string>{}) << "not even the directory opened";
    EXPECT_EQ(events(settled("read $EZO")).size(), 2u) << "the sensor is still read";
    run("exchange text 23.5");
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 23.500 }\n");
}

// The directory is its application's: a lock it or any reader takes on it, shared or
// exclusive, is none of the writer's business.
TEST_F(Daemon, AReadersLockOnTheDirectoryChangesNothing) {
    for (int operation : {LOCK_SH, LOCK_EX}) {
        Sandbox locked;
        ASSERT_EQ(mkdir(locked.path("data").c_str(), 0755), 0);
        int dir = open(locked.path("data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        ASSERT_EQ(flock(dir, operation), 0);
        Result result = locked.run(
            {DAEMON_PROGRAM, {}, "exchange text 1.5\nexchange text 2.5\nexchange text 3.5"});
        close(dir);
        EXPECT_EQ(result.err, spentAfter(3)) << operation;
        EXPECT_EQ(locked.read(OUTPUT), "{ \"temperature\": 3.500 }\n") << operation;
        EXPECT_EQ(locked.read(PREVIOUS), "{ \"temperature\": 2.500 }\n") << operation;
        EXPECT_EQ(locked.read(NEXT), "{ \"temperature\": 1.500 }\n") << operation;
    }
}

std::string slurpFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What stands at a path, as far as the test can tell one thing there from another: its kind,
// inode, owner and content (a directory's: its files').
std::string portrait(const std::string &path) {
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0)
        return "nothing";
    std::string text = std::string(S_ISDIR(status.st_mode)   ? "directory"
                                   : S_ISREG(status.st_mode) ? "file"
                                                             : "other") +
                       " " + std::to_string(status.st_ino) + " of " + std::to_string(status.st_uid);
    if (S_ISREG(status.st_mode))
        text += ": " + slurpFile(path);
    if (S_ISDIR(status.st_mode))
        for (const auto &entry : std::filesystem::directory_iterator(path))
            text += " " + entry.path().filename().string() + ": " + slurpFile(entry.path());
    return text;
}

// What the owner or the application may leave at a name that the writer may neither clear nor
// move, and how the owner takes it away again.
struct Holder {
    const char *name;
    bool (*prepare)(const std::string &data); // the data directory as the holder needs it
    bool (*plant)(const Sandbox &sandbox, const std::string &at);
    bool (*free)(const std::string &at);
};

constexpr uid_t ANOTHER_USER = 65534;

bool asMade(const std::string &) {
    return true;
}

const Holder DIRECTORY_WITH_FILES = {
    "a directory with files in it",
    asMade,
    [](const Sandbox &, const std::string &at) {
        return mkdir(at.c_str(), 0755) == 0 && (std::ofstream(at + "/keep") << "keep\n").good();
    },
    [](const std::string &at) {
        return unlink((at + "/keep").c_str()) == 0 && rmdir(at.c_str()) == 0;
    },
};

// Left by a daemon once run by hand as root, in a directory such as /tmp: the sticky bit keeps
// it its owner's, even from root.
const Holder ANOTHER_USERS_FILE_UNDER_THE_STICKY_BIT = {
    "another user's file under the sticky bit",
    [](const std::string &data) {
        return chown(data.c_str(), ANOTHER_USER, ANOTHER_USER) == 0 &&
               chmod(data.c_str(), 01777) == 0;
    },
    [](const Sandbox &, const std::string &at) {
        return (std::ofstream(at) << "keep\n").good() &&
               chown(at.c_str(), ANOTHER_USER, ANOTHER_USER) == 0;
    },
    [](const std::string &at) { return unlink(at.c_str()) == 0; },
};

// An owner's file of the daemon's own user, bound over the name.
const Holder BOUND_FILE = {
    "a file bind-mounted there",
    asMade,
    [](const Sandbox &sandbox, const std::string &at) {
        std::string source = sandbox.path("bound-" + std::filesystem::path(at).filename().string());
        return (std::ofstream(source) << "keep\n").good() && (std::ofstream(at) << "").good() &&
               mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    },
    [](const std::string &at) { return umount2(at.c_str(), 0) == 0; },
};

// Every set of names held at once: whatever the holders, each is left whole where it stands;
// the newest reading reaches the reading's name whenever that is free, through one spare
// fewer or none; and a held reading's name is left alone, with no spare written in vain, until
// its holder is gone, when the readings come back.
void expectHeldNamesGoneRound(const Holder &holder) {
    const std::string names[] = {OUTPUT, PREVIOUS, NEXT};
    for (unsigned held = 1; held < 8; ++held) {
        Sandbox sandbox;
        std::string data = sandbox.path("data");
        ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
        ASSERT_TRUE(holder.prepare(data)) << holder.name;
        std::string at;
        std::string portraits[3];
        for (unsigned i = 0; i < 3; ++i) {
            if ((held & (1u << i)) == 0)
                continue;
            at += " " + names[i];
            ASSERT_TRUE(holder.plant(sandbox, sandbox.path(names[i])))
                << holder.name << " at " << names[i] << ": " << strerror(errno);
            portraits[i] = portrait(sandbox.path(names[i]));
        }
        bool readingHeld = (held & 1u) != 0;
        Result result = sandbox.run({DAEMON_PROGRAM,
                                     {},
                                     "exchange text 1.5\nexchange text 2.5\nexchange text 3.5\n"
                                     "exchange text 4.5"});
        EXPECT_EQ(result.err, spentAfter(4)) << holder.name << " at" << at;
        for (unsigned i = 0; i < 3; ++i) {
            if ((held & (1u << i)) != 0) {
                EXPECT_EQ(portrait(sandbox.path(names[i])), portraits[i])
                    << holder.name << " at" << at << ": " << names[i] << " changed";
            }
        }
        EXPECT_TRUE(onlyTheReadingAndItsSpares(listing(sandbox)))
            << holder.name << " at" << at << ": " << ::testing::PrintToString(listing(sandbox));
        if (!readingHeld) {
            EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 4.500 }\n")
                << holder.name << " at" << at;
        } else {
            EXPECT_EQ(eventsStarting(sandbox.trace(), "file pwrite"), std::vector<std::string>{})
                << holder.name << " at" << at;
            bool freed = holder.free(sandbox.path(OUTPUT));
            EXPECT_TRUE(freed) << holder.name << " at" << at << ": " << strerror(errno);
            if (freed) {
                sandbox.run({DAEMON_PROGRAM, {}, "exchange text 5.5"});
                EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 5.500 }\n")
                    << holder.name << " at" << at << ", the reading's name freed";
            }
        }
        for (unsigned i = 1; i < 3; ++i)
            if ((held & (1u << i)) != 0)
                holder.free(sandbox.path(names[i]));
    }
}

TEST(HeldNames, ADirectoryWithFilesInIt) {
    expectHeldNamesGoneRound(DIRECTORY_WITH_FILES);
}

TEST(HeldNames, AnotherUsersFileUnderTheStickyBit) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make another user's file";
    expectHeldNamesGoneRound(ANOTHER_USERS_FILE_UNDER_THE_STICKY_BIT);
}

// A mount namespace of the test's own, so that its mounts reach nobody else: as root, or as a
// user in a user namespace of its own with the same ids. Says why not when there is none.
std::string ownMountNamespace() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + strerror(errno);
    if (uid != 0) {
        bool mapped = (std::ofstream("/proc/self/setgroups") << "deny").good() &&
                      (std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1").good() &&
                      (std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1").good();
        if (!mapped)
            return "the user namespace's ids could not be mapped";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + strerror(errno);
    return "";
}

// A mount is never written through: a file bound over a name is left whole.
TEST(HeldNames, AMount) {
    std::string why = ownMountNamespace();
    if (!why.empty())
        GTEST_SKIP() << "no mount namespace of the test's own to bind a file in (" << why << ")";
    expectHeldNamesGoneRound(BOUND_FILE);
}

ino_t inode(const std::string &path) {
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Killed at random moments, one writer or two at once, the daemons leave a whole line and no
// more files than the reading's spares, and no killed writer keeps the next from writing.
TEST_F(Daemon, KilledAtAnyMomentLeavesAWholeLine) {
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> delayUs(0, 3000);
    for (int kill = 0; kill < 150; ++kill) {
        ino_t before = inode(sandbox.path(OUTPUT));
        std::vector<pid_t> writers = {sandbox.start({DAEMON_PROGRAM, {}, "end never"})};
        if (kill % 2 == 1)
            writers.push_back(sandbox.start({DAEMON_PROGRAM, {}, "end never"}));
        // Each cycle swaps another file into place: once one has, a daemon is in its loop.
        ASSERT_TRUE(eventually([&] { return inode(sandbox.path(OUTPUT)) != before; },
                               std::chrono::seconds(10)))
            << "run " << kill << " wrote no file within 10 s";
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        for (pid_t writer : writers) {
            ::kill(writer, SIGKILL);
            sandbox.finish(writer);
        }
        ASSERT_TRUE(std::regex_match(sandbox.read(OUTPUT), WHOLE_LINE))
            << "after kill " << kill << ": '" << sandbox.read(OUTPUT) << "'";
        ASSERT_TRUE(onlyTheReadingAndItsSpares(listing(sandbox)))
            << "after kill " << kill << ": " << ::testing::PrintToString(listing(sandbox));
    }
    run("exchange text 30.0");
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 30.000 }\n");
}

// A reader slow to read what it opened (a collector descheduled, a backup) still holds the file
// when its turn to be rewritten comes: it gets a new file at the spare's name instead.
TEST_F(Daemon, AFileAReaderStillHoldsIsNeverRewritten) {
    run("exchange text 1.5\nexchange text 2.5\nexchange text 3.5");
    int held = open(sandbox.path(NEXT).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    run("exchange text -40.25");
    char buffer[64] = {};
    ssize_t got = pread(held, buffer, sizeof buffer - 1, 0);
    close(held);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0),
              "{ \"temperature\": 1.500 }\n");
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": -40.250 }\n");
    EXPECT_EQ(events(settled("file unlinkat $FILE.2")).size(), 1u);
}

// A writer killed between its swaps (systemctl stop, an upgrade) leaves the file that was just
// under the reading's name where no rewrite reaches it: that it left the name may not be on the
// disk yet, and a power cut would bring it back.
TEST_F(Daemon, AWriterKilledBetweenItsSwapsLeavesTheLastReadingUntouched) {
    run("exchange text 1.5\nexchange text 2.5\nexchange text 3.5");
    ino_t reading = inode(sandbox.path(OUTPUT));
    Launch killed{DAEMON_PROGRAM, {}, "exchange text 4.5"};
    killed.fileFaults = "renameat2=SIGKILL#2";
    EXPECT_EQ(sandbox.run(killed).status, 128 + SIGKILL);
    EXPECT_NE(inode(sandbox.path(NEXT)), reading) << "the next cycle would rewrite it in place";
    EXPECT_TRUE(std::regex_match(sandbox.read(OUTPUT), WHOLE_LINE));
    run("exchange text 5.5");
    EXPECT_EQ(sandbox.read(OUTPUT), "{ \"temperature\": 5.500 }\n");
    EXPECT_TRUE(onlyTheReadingAndItsSpares(listing(sandbox)));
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
    int found = 0;
    if (!trace.empty())
        found =
            sscanf(trace.back().text.c_str(), "end exchanges=%*d fds=%d heap_bytes=%ld anon_kb=%ld",
                   &usage.fds, &usage.heapBytes, &usage.anonKb);
    EXPECT_EQ(found, 3) << "no figures in the trace's last line";
    return usage;
}

TEST(DaemonSoak, MemoryAndDescriptorsDoNotGrowOverAHundredThousandCycles) {
    Sandbox few;
    Sandbox many;
    mkdir(few.path("data").c_str(), 0755);
    mkdir(many.path("data").c_str(), 0755);
    Usage after1k = usageAtEnd(few, 1000);
    Usage after100k = usageAtEnd(many, 100000);
    // Zero would be no measurement at all: the program has its standard descriptors and the
    // bus, and its heap holds at least stdio's buffer for standard error.
    ASSERT_GT(after1k.fds, 3);
#ifndef __SANITIZE_ADDRESS__
    ASSERT_GT(after1k.heapBytes, 0);
#endif
    EXPECT_EQ(after100k.fds, after1k.fds);
    // The heap's bytes in use, exactly: a leak of even a byte a cycle would show.
    EXPECT_EQ(after100k.heapBytes, after1k.heapBytes);
    // Anonymous memory is the program's own only natively; under an emulator it is the
    // emulator's, and AddressSanitizer's shadow pages drift with what a run touches (its leak
    // check, at the daemon's exit, stands in there; its allocator keeps no glibc heap figures).
#ifndef __SANITIZE_ADDRESS__
    if (*EMULATOR == '\0') {
        EXPECT_LE(after100k.anonKb, after1k.anonKb + 16);
    }
#endif
}

} // namespace
