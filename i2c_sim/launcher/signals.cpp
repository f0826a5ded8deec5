// Signals passed on to the program, and the program's end passed back.
#include "launcher/signals.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int EXEC_FAILED_STATUS = 127;
constexpr int SIGNAL_STATUS_BASE = 128;
// Signals that neither end a process nor stop it, or that no process can catch.
constexpr int KEPT_SIGNALS[] = {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU,
                                SIGCONT, SIGCHLD, SIGURG,  SIGWINCH};
// Raised by the kernel for a fault of the process itself.
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
// Sent by a terminal to its whole foreground process group, the program's included.
constexpr int TERMINAL_SIGNALS[] = {SIGINT, SIGQUIT, SIGHUP};

volatile sig_atomic_t child = 0;

bool isIn(int sig, const int *list, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (list[i] == sig)
            return true;
    return false;
}

template <size_t N> bool isIn(int sig, const int (&list)[N]) {
    return isIn(sig, list, N);
}

// Every signal that would end the launcher goes on to the program, which the launcher then
// outlives to pass its end on. Not forwarded: what a terminal sent to the whole group (the
// program has it already), and the launcher's own fault, which ends it, and the program with it.
void forward(int sig, siginfo_t *info, void *) {
    int saved = errno;
    bool fromKernel = info->si_code > 0;
    if (fromKernel && isIn(sig, FAULT_SIGNALS)) {
        struct sigaction fatal = {};
        fatal.sa_handler = SIG_DFL;
        sigaction(sig, &fatal, nullptr);
    } else if (!(fromKernel && isIn(sig, TERMINAL_SIGNALS)) && child > 0) {
        kill(static_cast<pid_t>(child), sig);
    }
    errno = saved;
}

} // namespace

// The signals forwarded: those that end a process by default and were not ignored when the
// launcher started (ignored ones stay ignored, for the program too, as nohup wants).
void forwardSignals(Forwarding *forwarding) {
    struct sigaction action = {};
    action.sa_sigaction = forward;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    sigemptyset(&forwarding->signals);
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (isIn(sig, KEPT_SIGNALS) || (sig > SIGSYS && sig < SIGRTMIN))
            continue;
        struct sigaction was = {};
        if (sigaction(sig, nullptr, &was) != 0 || was.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &action, nullptr) == 0)
            sigaddset(&forwarding->signals, sig);
    }
    sigprocmask(SIG_BLOCK, &forwarding->signals, &forwarding->mask);
}

void childSignals(const Forwarding &forwarding, pid_t launcher) {
    for (int sig = 1; sig <= SIGRTMAX; ++sig)
        if (sigismember(&forwarding.signals, sig) == 1)
            signal(sig, SIG_DFL);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher)
        _exit(EXEC_FAILED_STATUS);
    sigprocmask(SIG_SETMASK, &forwarding.mask, nullptr);
}

// Waits for the program's end without reaping it, so that no signal is forwarded to another
// process that took its pid.
int waitForProgram(pid_t pid, const Forwarding &forwarding) {
    child = pid;
    sigprocmask(SIG_SETMASK, &forwarding.mask, nullptr);
    siginfo_t info = {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    sigprocmask(SIG_BLOCK, &forwarding.signals, nullptr);
    child = 0;
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    return waitStatus;
}

// A core of the launcher would only mislead, so it dies without one.
int passOn(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (!WIFSIGNALED(waitStatus))
        return EXIT_FAILURE;
    int sig = WTERMSIG(waitStatus);
    prctl(PR_SET_DUMPABLE, 0);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    return SIGNAL_STATUS_BASE + sig;
}
