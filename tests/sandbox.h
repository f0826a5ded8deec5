// Runs the real programs on the simulated bus, each test in a directory of its own.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct TraceEvent {
    long pid;
    long long time; // microseconds on the program's clock
    std::string text;
};

struct Launch {
    Launch(std::string program_, std::vector<std::string> args_ = {}, std::string scenario_ = {})
        : program(std::move(program_)), args(std::move(args_)), scenario(std::move(scenario_)) {}

    std::string program;
    std::vector<std::string> args;
    std::string scenario; // scenario text; none when empty
    bool realTime = false;
    std::string stdoutPath;               // captured when empty
    long fileSizeLimit = -1;              // RLIMIT_FSIZE
    long descriptorLimit = -1;            // RLIMIT_NOFILE
    bool simulated = true;                // false: the program runs with no simulated bus at all
    bool native = false;                  // a program of the build machine: no emulator
    std::vector<std::string> environment; // more NAME=VALUE settings
    std::vector<int> closedFds;           // standard descriptors the program starts without
    bool stdoutBrokenPipe = false;        // standard output a pipe whose reader has gone
    mode_t umask = 022;
    std::string fileFaults; // I2C_SIM_FILE_FAULTS: "fsync=EIO close=EIO"
    bool noDevNull = false; // /dev/null cannot be opened
};

struct Result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + the signal
};

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    std::string path(const std::string &name) const;
    void write(const std::string &name, const std::string &content) const;
    std::string read(const std::string &name) const;
    bool exists(const std::string &name) const;

    // Starts the program with the sandbox as its working directory.
    pid_t start(const Launch &launch);
    Result finish(pid_t pid);
    Result run(const Launch &launch);
    std::vector<TraceEvent> trace() const;

  private:
    std::string dir_;
    int runs_ = 0;
    std::vector<std::pair<pid_t, int>> started_;
};

// A row of an end-to-end table: a run of a program and everything it should give.
struct ProgramCase {
    const char *name;
    const char *scenario;
    const char *out;
    std::string err;
    int status;
};
void PrintTo(const ProgramCase &c, std::ostream *os);
// Runs the program on the case's scenario and expects its output, diagnostics and status.
void expectRun(const char *program, const ProgramCase &c);

// Test texts name the build's settings as $NODE, $HTU_NODE, $EZO, $HTU, $DATA and $FILE (the
// two programs' bus nodes, the two addresses as the trace prints them, and the daemon's data
// directory and file name), so that the suite holds for any build.
std::string settled(std::string text);
std::vector<std::string> settledAll(std::vector<std::string> texts);
// The trace of the bus's opening (the HTU21D's node for htu21d), and of one EZO RTD exchange
// under the lock with its reply.
std::string busOpened(const std::string &node = "$NODE");
std::vector<std::string> ezoExchange(const std::string &replyHex);

// A trace's (or a recording's) lines as events.
std::vector<TraceEvent> traceEvents(const std::string &text);
// A run's trace events without pid and time, for comparing whole exchanges.
std::vector<std::string> traceTexts(const std::vector<TraceEvent> &events);
// The write events of a trace: what reached the bus through the program's own calls.
std::vector<std::string> busWrites(const std::vector<TraceEvent> &events);
// The events of a trace that begin with `prefix`, without pid and time.
std::vector<std::string> eventsStarting(const std::vector<TraceEvent> &events,
                                        const std::string &prefix);
int waitStatus(pid_t pid);
// Polls until `done` holds or `limit` has passed; says whether it held.
bool eventually(const std::function<bool()> &done, std::chrono::seconds limit);
// How the simulated bus ends a program whose scenario is spent: its status and its line.
constexpr int SPENT_STATUS = 124;
std::string spentAfter(long exchanges);
// Hex bytes as the trace writes them, followed by " 00" up to `count` bytes.
std::string zeroFilled(const std::string &hex, size_t count);
// The cross-compiling emulator that goes in front of every program started, or none.
std::vector<std::string> emulator();
extern const char *const EMULATOR; // the same, blank-separated
