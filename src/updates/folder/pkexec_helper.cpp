/*
 * Runs a program with its standard streams connected to this process, and puts a failed run into
 * words. A second thread feeds the input while the calling thread drains both outputs, so a full
 * buffer on one stream cannot stall the others. The child is waited for only once the outputs are
 * done with. Failing to start it is an error, while a program that starts and then fails still
 * yields a Ran, which helper_failure explains.
 */
#include "updates/folder/pkexec_helper.h"

#include "base/fd.h"
#include "base/spawn.h"
#include "updates/folder/admin_swap.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

namespace pellwick::updates {

using shell::Error;
using shell::fail;
using shell::Result;
using Fd = base::OwnedFd;

namespace {

Error io_error(const std::string& what, int err) {
    return Error::io(what + ": " + std::strerror(err));
}

} // namespace

Result<Ran> run_with_input(const std::vector<std::string>& arguments, std::string_view input) {
    int in_fds[2], out_fds[2], err_fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_fds) != 0)
        return fail(io_error("cannot make a socket pair", errno));
    Fd in_parent(in_fds[0]), in_child(in_fds[1]);
    if (::pipe2(out_fds, O_CLOEXEC) != 0)
        return fail(io_error("cannot make a pipe", errno));
    Fd out_parent(out_fds[0]), out_child(out_fds[1]);
    if (::pipe2(err_fds, O_CLOEXEC) != 0)
        return fail(io_error("cannot make a pipe", errno));
    Fd err_parent(err_fds[0]), err_child(err_fds[1]);
    ::shutdown(in_child.fd, SHUT_WR);
    base::Spawn what;
    // `arguments` must hold at least the program's path, since its first element is used
    // unchecked.
    what.program = arguments[0];
    what.argv = arguments;
    what.descriptors = {{in_child.fd, 0}, {out_child.fd, 1}, {err_child.fd, 2}};
    auto spawned = base::spawn(what);
    // The parent lets go of the child's ends, whether or not the spawn worked. While it held a
    // write end, the reads below would never see the end of the output.
    in_child = Fd();
    out_child = Fd();
    err_child = Fd();
    if (!spawned)
        return fail(io_error("cannot run " + arguments[0], spawned.error().error));
    const pid_t pid = *spawned;
    // The thread holds only a view of the input, which stays valid because the thread is joined
    // before this function returns.
    std::thread feeder([fd = in_parent.fd, input] {
        size_t sent = 0;
        while (sent < input.size()) {
            ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    Ran ran;
    pollfd fds[2] = {{out_parent.fd, POLLIN, 0}, {err_parent.fd, POLLIN, 0}};
    std::string* sinks[2] = {&ran.output, &ran.errors};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // The limit is tested before the append, so a text can grow to at most 65535 +
                // 4096 = 69631 bytes. Anything further is still read and dropped, so that the
                // child does not block on a full pipe.
                if (sinks[i]->size() < 65536)
                    sinks[i]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips a negative descriptor, so a finished stream no longer wakes the loop.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // The helper has ended: a feeder still blocked in send is released.
    ::shutdown(in_parent.fd, SHUT_RDWR);
    feeder.join();
    // A child ended by a signal leaves the status at -1.
    if (WIFEXITED(wstatus))
        ran.status = WEXITSTATUS(wstatus);
    return ran;
}

std::string helper_failure(const Result<Ran>& ran) {
    std::string reason;
    if (!ran)
        reason = ran.error().message;
    else if (ran->status == PKEXEC_NOT_AUTHORISED || ran->status == PKEXEC_DISMISSED)
        reason = "the administrator's authorisation was refused or cancelled";
    else
        reason = "the swap helper failed";
    if (ran) {
        std::string_view errors = ran->errors;
        // Trailing line ends go, so that the text can close a one-line message.
        while (!errors.empty() && errors.back() == '\n')
            errors.remove_suffix(1);
        if (!errors.empty())
            reason += ": " + std::string(errors);
    }
    return reason;
}

} // namespace pellwick::updates
