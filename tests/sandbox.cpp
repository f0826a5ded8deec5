/*
 * Starts programs under test in a private temporary directory and turns what they leave there into
 * values a test can compare. A launch is translated into an argument list, an environment and a
 * child process whose descriptors, signals and limits are set before execve. Each started process
 * is kept with its run number until it is finished, and that number names its scenario, output and
 * error files. The trace has one name for the whole sandbox, so later runs add to what earlier
 * ones left. The remaining helpers build expected texts from the build's settings and pick events
 * out of a trace.
 */
#include "sandbox.h"

#include "build_settings.h"
#include "run/settings.h"
#include "run/trace_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

const char *const EMULATOR = TEST_EMULATOR;

// Splits on blanks, with no quoting, so a path that contains a blank would become two words. An
// empty setting gives an empty list, which start() takes as no emulator.
std::vector<std::string> emulator() {
    std::vector<std::string> words;
    std::stringstream list(EMULATOR);
    for (std::string word; list >> word;)
        words.push_back(word);
    return words;
}

namespace {

// A tmpfs keeps fsync cheap where thousands of daemon cycles run.
std::string baseDir() {
    const char *tmp = std::getenv("TEST_TMPDIR");
    if (tmp != nullptr && *tmp != '\0')
        return tmp;
    if (access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A file that is missing or cannot be opened reads as an empty string. Tests that expect nothing
// in a file therefore also pass when it was never made; exists() tells the two apart.
std::string slurp(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

} // namespace

int waitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        throw std::runtime_error("waitpid failed");
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A death by SIGKILL (9) gives 137, the same as a plain exit with status 137.
    return 128 + WTERMSIG(status);
}

Sandbox::Sandbox() {
    std::string pattern = baseDir() + "/ezo-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in place by now, so pattern holds the real directory name.
    dir_ = pattern;
}

// Only runs that were never finished are still listed here. They are killed and reaped before the
// directory is removed, so that none of them writes into it meanwhile.
Sandbox::~Sandbox() {
    for (auto &[pid, run] : started_) {
        (void)run;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // The overload with an error code does not throw for a file system error, which would end the
    // test program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string Sandbox::path(const std::string &name) const {
    return dir_ + "/" + name;
}

void Sandbox::write(const std::string &name, const std::string &content) const {
    std::ofstream(path(name), std::ios::binary) << content;
}

std::string Sandbox::read(const std::string &name) const {
    return slurp(path(name));
}

bool Sandbox::exists(const std::string &name) const {
    // lstat does not follow links, so a symbolic link with no target still counts as existing.
    struct stat status = {};
    return lstat(path(name).c_str(), &status) == 0;
}

namespace {

// A run's whole environment: the caller's never reaches it, so that the simulator settings
// or preloads of whoever runs the suite change nothing.
std::vector<std::string> environmentOf(const std::vector<std::string> &settings) {
    // The C locale keeps the system's error texts in the English that the tests compare word for
    // word.
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
#ifdef __SANITIZE_ADDRESS__
    // A sanitized build's programs load their runtime after the preload, and must be told so.
    environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1");
    environment.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1");
#endif
    environment.insert(environment.end(), settings.begin(), settings.end());
    return environment;
}

// Where the daemon's data directory lands for a run, and what else is put out of reach.
std::string pathMap(const std::string &dir, const Launch &launch) {
    // Entries have the form FROM=TO and are joined by colons. The target for /dev/null is a name
    // that nothing here creates, so opening it fails.
    std::string map = std::string(EZORTD_OUTPUT_DIR) + "=" + dir + "/data";
    // The daemon confines itself to its tree, which holds the data directory: the run's own
    // directory, so that it holds the simulated layer's files too. Never the build machine's.
    if (std::string(EZORTD_WRITE_TREE) != EZORTD_OUTPUT_DIR)
        map += ":" + std::string(EZORTD_WRITE_TREE) + "=" + dir;
    if (launch.noDevNull)
        map += ":/dev/null=" + dir + "/no-dev-null";
    return map;
}

std::string setting(const char *name, const std::string &value) {
    return std::string(name) + "=" + value;
}

// The pointers lead into the strings of `words`, which must outlive the list and stay unchanged
// while it is used. The closing null is the end mark execve needs.
std::vector<char *> pointers(std::vector<std::string> &words) {
    std::vector<char *> list;
    for (std::string &word : words)
        list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

} // namespace

pid_t Sandbox::start(const Launch &launch) {
    // Numbers start at 1 in each sandbox, so the first run's scenario is "scenario-1", a name that
    // tests look for in messages.
    int run = ++runs_;
    std::string tag = std::to_string(run);
    std::vector<std::string> settings = launch.environment;
    if (launch.simulated) {
        settings.push_back("LD_PRELOAD=" SIM_LIBRARY);
        settings.push_back(setting(SETTING_DIR, dir_));
        settings.push_back(setting(SETTING_TRACE, path("trace")));
        settings.push_back(
            setting(SETTING_TIME, launch.realTime ? SETTING_TIME_REAL : SETTING_TIME_VIRTUAL));
        settings.push_back(setting(SETTING_MAP, pathMap(dir_, launch)));
        if (!launch.fileFaults.empty())
            settings.push_back(setting(SETTING_FILE_FAULTS, launch.fileFaults));
    }
    if (!launch.scenario.empty()) {
        write("scenario-" + tag, launch.scenario);
        settings.push_back(setting(SETTING_SCENARIO, path("scenario-" + tag)));
    }
    // With an emulator, each setting becomes a "-E NAME=VALUE" pair ahead of the program, and is
    // left out of the emulator's own environment below. The preload library is thus meant for the
    // emulated program, not for the emulator.
    std::vector<std::string> words = launch.native ? std::vector<std::string>{} : emulator();
    bool emulated = !words.empty();
    for (const std::string &setting : settings) {
        if (emulated) {
            words.push_back("-E");
            words.push_back(setting);
        }
    }
    words.push_back(launch.program);
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    // finish() reads "out-N" in any case, so a run with its own stdoutPath or a broken pipe gives
    // an empty Result::out.
    std::string out = launch.stdoutPath.empty() ? path("out-" + tag) : launch.stdoutPath;
    std::string err = path("err-" + tag);

    // Everything the child needs is made here: between fork and exec it may only make system
    // calls, since another thread of the test may hold the allocator's lock at the fork.
    std::vector<std::string> environment =
        environmentOf(emulated ? std::vector<std::string>{} : settings);
    std::vector<char *> argv = pointers(words);
    std::vector<char *> envp = pointers(environment);
    // The default of -1 turns into a huge unsigned value here, but the child sets a limit only
    // when the launch's number is 0 or more.
    rlim_t limit = static_cast<rlim_t>(launch.fileSizeLimit);
    struct rlimit size = {limit, limit};
    rlim_t fdLimit = static_cast<rlim_t>(launch.descriptorLimit);
    struct rlimit descriptors = {fdLimit, fdLimit};
    pid_t parent = getpid();
    int brokenPipe[2] = {-1, -1};
    if (launch.stdoutBrokenPipe && pipe(brokenPipe) != 0)
        throw std::runtime_error("pipe failed");
    // The reader gone before the program starts, so that its first write fails however soon.
    if (launch.stdoutBrokenPipe) {
        close(brokenPipe[0]);
        brokenPipe[0] = -1;
    }

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // The child leaves with 126 when its setup fails and 127 when execve does. Comparing getppid()
    // with the pid saved before the fork catches a parent that died before the death signal was
    // armed.
    if (pid == 0) {
        // A test killed at its timeout takes its programs with it.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        // Whatever the test's own descriptors 0-2 are (closed, a pipe of its caller's), the
        // program's are made from sources above them, and nothing else of the test's is passed.
        auto high = [](int fd) { return fd < 0 || fd > 2 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 3); };
        // All three sources are opened and moved above 2 before the first dup2. If the test runs
        // with descriptor 0 closed, this open returns 0 and the copy gets 3 or more; otherwise a
        // later dup2 could overwrite a source still needed.
        int in = high(open("/dev/null", O_RDONLY | O_CLOEXEC));
        int outFd = high(launch.stdoutBrokenPipe
                             ? brokenPipe[1]
                             : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        int errFd = high(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (in < 0 || outFd < 0 || errFd < 0 || chdir(dir_.c_str()) != 0)
            _exit(126);
        // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive execve
        // although their sources would not.
        if (dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
            _exit(126);
        // This also closes the sources, so it must follow the dup2 calls. The requested standard
        // descriptors go last: closed any earlier, they would be filled again.
        close_range(3, ~0U, 0);
        for (int fd : launch.closedFds)
            close(fd);
        // Signals as a shell leaves them, whatever the test's caller ignored or blocked: the
        // program's own choices are what is tested.
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        // Blocked signals stay blocked across execve, so resetting the handlers alone is not
        // enough.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        umask(launch.umask);
        if (launch.fileSizeLimit >= 0)
            setrlimit(RLIMIT_FSIZE, &size);
        // Must come after the descriptors are in place: with a limit of 2 only numbers 0 and 1 can
        // be allotted, and the dup2 onto 2 above would fail.
        if (launch.descriptorLimit >= 0)
            setrlimit(RLIMIT_NOFILE, &descriptors);
        // execve does not search PATH, and the working directory is already the sandbox, so a
        // relative program or emulator path is resolved from there.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (launch.stdoutBrokenPipe)
        close(brokenPipe[1]);
    started_.emplace_back(pid, run);
    return pid;
}

Result Sandbox::finish(pid_t pid) {
    Result result;
    // Waiting comes first, so that the output files hold all the process wrote itself. There is no
    // time limit: a program that never ends blocks the test here.
    result.status = waitStatus(pid);
    for (auto it = started_.begin(); it != started_.end(); ++it) {
        if (it->first != pid)
            continue;
        std::string tag = std::to_string(it->second);
        result.out = read("out-" + tag);
        result.err = read("err-" + tag);
        // Once reaped, the pid may be given to another process, so it must leave the list before
        // the destructor kills what remains. The erase invalidates `it`, hence the break.
        started_.erase(it);
        break;
    }
    return result;
}

Result Sandbox::run(const Launch &launch) {
    return finish(start(launch));
}

std::vector<TraceEvent> Sandbox::trace() const {
    return traceEvents(read("trace"));
}

std::vector<TraceEvent> traceEvents(const std::string &text) {
    std::vector<TraceEvent> events;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        TraceEvent event = {0, 0, ""};
        const char *rest = traceLineHead(line.c_str(), &event.pid, &event.time);
        if (rest != nullptr)
            event.text = rest;
        // A line whose head is not recognised is kept with an empty text, so it shows up in a
        // comparison instead of vanishing.
        events.push_back(event);
    }
    return events;
}

std::vector<std::string> traceTexts(const std::vector<TraceEvent> &events) {
    std::vector<std::string> texts;
    for (const TraceEvent &event : events)
        texts.push_back(event.text);
    return texts;
}

namespace {

std::string hexAddress(int address) {
    char text[16];
    // 102 gives "0x66", but 0 gives plain "0", since the # flag adds no prefix to zero.
    snprintf(text, sizeof text, "%#x", static_cast<unsigned>(address));
    return text;
}

void replaceAll(std::string &text, const std::string &name, const std::string &value) {
    // The search resumes after the inserted value, so a value that contains the name cannot cause
    // an endless loop. The name must not be empty.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
        text.replace(at, name.size(), value), at += value.size();
}

} // namespace

std::string htuNode() {
    char node[32];
    snprintf(node, sizeof node, "/dev/i2c-%d", HTU21D_BUS_NUMBER);
    return node;
}

// $HTU_NODE has to be replaced before $HTU, which is its beginning; the other way round would
// leave an address followed by "_NODE". For the same reason a shell command that uses $EZORTD or
// $HTU21D must not pass through here: $EZO and $HTU would be replaced inside those names.
std::string settled(std::string text) {
    replaceAll(text, "$HTU_NODE", htuNode());
    replaceAll(text, "$NODE", EZORTD_BUS_PATH);
    replaceAll(text, "$DATA", EZORTD_OUTPUT_DIR);
    replaceAll(text, "$FILE", EZORTD_OUTPUT_NAME);
    replaceAll(text, "$EZO", hexAddress(EZORTD_ADDRESS));
    replaceAll(text, "$HTU", hexAddress(HTU21D_ADDRESS));
    return text;
}

std::vector<std::string> settledAll(std::vector<std::string> texts) {
    for (std::string &text : texts)
        text = settled(text);
    return texts;
}

std::string busOpened(const std::string &node) {
    return settled("open " + node + " flags=0x2 -> fd");
}

std::vector<std::string> ezoExchange(const std::string &replyHex) {
    return settledAll(std::vector<std::string>{
        "flock LOCK_EX|LOCK_NB -> 0",
        "ioctl I2C_SLAVE $EZO -> 0",
        "write $EZO 52 -> 1",
        "usleep 1000000",
        "read $EZO 32 -> 32 " + zeroFilled(replyHex, 32),
        "flock LOCK_UN -> 0",
    });
}

// Refused writes are included too, since their lines also begin with "write " and differ only in
// the result.
std::vector<std::string> busWrites(const std::vector<TraceEvent> &events) {
    std::vector<std::string> writes;
    for (const TraceEvent &event : events)
        if (event.text.rfind("write ", 0) == 0)
            writes.push_back(event.text);
    return writes;
}

std::vector<std::string> eventsStarting(const std::vector<TraceEvent> &events,
                                        const std::string &prefix) {
    std::vector<std::string> found;
    for (const TraceEvent &event : events)
        if (event.text.rfind(prefix, 0) == 0)
            found.push_back(event.text);
    return found;
}

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
// It is called over and over without a pause, and may keep its last result in captured variables.
bool eventually(const std::function<bool()> &done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

std::string spentAfter(long exchanges) {
    return "i2c-sim: scenario spent after " + std::to_string(exchanges) +
           (exchanges == 1 ? " exchange\n" : " exchanges\n");
}

std::string zeroFilled(const std::string &hex, size_t count) {
    std::string filled = hex;
    // Bytes are two digits with a blank between, so n bytes take 3n - 1 characters: "01 32" has 5,
    // and (5 + 1) / 3 is 2. Filled to 4 it becomes "01 32 00 00". A text already long enough is
    // returned as it is, and an empty one gives a result that starts with a blank.
    for (size_t bytes = (hex.size() + 1) / 3; bytes < count; ++bytes)
        filled += " 00";
    return filled;
}

void PrintTo(const ProgramCase &c, std::ostream *os) {
    *os << c.name;
}

void expectRun(const char *program, const ProgramCase &c) {
    Sandbox sandbox;
    Result result = sandbox.run({program, {}, c.scenario});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
}
