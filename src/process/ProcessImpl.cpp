#include "process/ProcessImpl.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <cerrno>
#include <system_error>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"

namespace Qiv {

namespace {

// Runs in the child between fork and exec.
// The child is killed when we die, even by SIGKILL: an orphan would keep its
// port and take the messages meant for the next one. The signal is armed for
// the death of the forking thread, which the owner keeps alive; a parent
// that died before it was armed is caught by the parent id check.
// Every descriptor above the standard streams is closed at exec, so the
// child holds none of our sockets (a listening port would otherwise outlive
// us in it). Marked rather than closed, since the launcher's own error pipe
// must stay open until exec.
struct ChildSetup {
    pid_t parent;

    template <typename Executor>
    void operator()(Executor&) const {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            ::_exit(127);
        }
        if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) {
            return;
        }
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) {
                ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
    }
};

}  // namespace

ProcessImpl::ProcessImpl(std::string path_, std::vector<std::string> arguments_)
    : path(std::move(path_)), arguments(std::move(arguments_)) {
    ScopeLogger scope(__FILE__, __LINE__, "ProcessImpl", ILoggerLevel::INFO_LEVEL);
}

ProcessImpl::~ProcessImpl() {
    // At process exit the logger may already be gone.
    std::unique_ptr<ScopeLogger> scope;
    if (!SingletonQiv<LoggerQiv>::IsDestroyed()) {
        scope = std::make_unique<ScopeLogger>(__FILE__, __LINE__, "~ProcessImpl", ILoggerLevel::INFO_LEVEL);
    }
    if (running) {
        stop();
    }
    if (child) {
        // A kill that failed: never let the launcher's destructor act on it.
        child->detach();
    }
}

bool ProcessImpl::start() {
    ScopeLogger scope(__FILE__, __LINE__, "start", ILoggerLevel::INFO_LEVEL);
    QIV_LOG_INFO("Trying to start up process: " << path);
    if (running || child) {
        return true;  // a handle launches once
    }
    try {
        child = std::make_unique<boost::process::child>(boost::process::exe = path,
                                                        boost::process::args = arguments,
                                                        boost::process::extend::on_exec_setup = ChildSetup{::getpid()});
        running = true;
    } catch (const boost::process::process_error& e) {
        child.reset();
        QIV_LOG_ERROR("Something went wrong during process start up, path: " << path
                                                                            << ", BOOST exception: " << e.what());
    } catch (const std::exception& e) {
        child.reset();
        QIV_LOG_ERROR("Something went wrong during process start up, path: " << path
                                                                            << ", STD exception: " << e.what());
    }
    return true;
}

bool ProcessImpl::stop() {
    ScopeLogger scope(__FILE__, __LINE__, "stop", ILoggerLevel::INFO_LEVEL);
    if (!running) {
        return true;
    }
    try {
        std::error_code error;
        // The poll reaps a child that has exited; only one that still runs
        // (and whose id therefore is still ours) gets the signal.
        if (child->running(error)) {
            const pid_t id = child->id();
            if (::kill(id, SIGKILL) != 0) {
                throw std::system_error(errno, std::generic_category(), "kill");
            }
            int status = 0;
            pid_t waited = 0;
            do {
                waited = ::waitpid(id, &status, 0);
            } while (waited < 0 && errno == EINTR);
            if (waited != id) {
                throw std::system_error(errno, std::generic_category(), "waitpid");
            }
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (error) {
            throw std::system_error(error);
        }
        // Reaped by us: the launcher must not wait for or signal it again.
        child->detach();
        child.reset();
        running = false;
    } catch (const boost::process::process_error& e) {
        QIV_LOG_ERROR("Something went wrong during process stop, path: " << path << ", BOOST exception: "
                                                                         << e.what());
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Something went wrong during process stop, path: " << path << ", STD exception: "
                                                                         << e.what());
    }
    return true;
}

bool ProcessImpl::isAlive() {
    if (child) {
        std::error_code error;
        if (child->running(error)) {
            return true;
        }
        if (!error) {
            exitCode = child->exit_code();
        }
    }
    QIV_LOG_ERROR("Process terminated with error code: " << exitCode);
    return false;
}

int ProcessImpl::pid() const { return child ? child->id() : 0; }

}  // namespace Qiv
