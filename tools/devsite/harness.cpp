/*
 * Starts child processes in process groups of their own and builds two test fixtures on them: a
 * private desktop session (Xvfb, session bus, temporary home) and a running devsite whose log can
 * be waited on. Session and DevSite hold Process objects, and their destructors stop the children.
 * Session::start changes this process's environment, and Process::spawn copies that environment
 * when called, so a Session must exist before the children meant to run in it. DevSite has a
 * reader thread that parses the child's output into entries shared under a mutex, while wait_for
 * sleeps on a condition variable until one matches. Start-up failures come back as error strings
 * in std::expected, and destructors undo what was already started.
 */
#include "harness.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellwick::harness {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Reads one line (without its newline) from `fd` within `timeout`; nullopt on time-out or EOF.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a slow trickle of bytes or repeated EINTR cannot stretch the
    // total wait beyond `timeout`.
    auto deadline = Clock::now() + timeout;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char c;
        // One byte at a time, so nothing after the newline is taken from the descriptor. A partial
        // line is discarded on EOF or time-out.
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
}

// Owns both ends of a pipe; -1 marks an end that is not open or has been given away, which the
// destructor then skips.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
    bool open() {
        int fds[2];
        // Close-on-exec keeps the original ends out of every child. A child gets an end only
        // through a dup2 file action, whose new descriptor does not carry the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    // Passes ownership of the read end to the caller, who must close it.
    int release_read() { return std::exchange(read, -1); }
};

// Undoes backslash escapes: `\x41` becomes `A`, and a backslash before any other character yields
// that character. A lone backslash at the very end is kept as it is.
std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char next = text[i + 1];
        if (next == 'x' && i + 3 < text.size()) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16);
            // Both digits must be hexadecimal. With `\x4g` the parse stops early, so the text
            // falls through to the plain rule and gives `x4g`.
            if (ec == std::errc() && end == text.data() + i + 4) {
                out += static_cast<char>(value);
                // Together with the loop's own increment this steps over the four characters of
                // `\xHH`.
                i += 3;
                continue;
            }
        }
        out += next;
        ++i;
    }
    return out;
}

// The next space-separated field of `rest`, taken off its front.
std::string_view take_field(std::string_view& rest) {
    // Without a space the whole remainder is the field and `rest` becomes empty. Two spaces in a
    // row produce an empty field, which parse_log_line rejects for its leading fields.
    size_t space = rest.find(' ');
    std::string_view field = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return field;
}

// Records the old value before changing the variable, with nullopt meaning it was unset, so that
// ~Session can tell "restore" from "remove". The old value is copied into a string because setenv
// may invalidate the pointer from getenv.
void set_environment(std::vector<std::pair<std::string, std::optional<std::string>>>& saved,
                     const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

} // namespace

// TempDir.

std::expected<TempDir, std::string> TempDir::make(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so `pattern` holds the
    // real path afterwards.
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(errno_text("cannot make a temporary directory"));
    return TempDir(pattern);
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // `gone` takes over the old directory and removes it at the end of this block.
        TempDir gone(std::move(*this));
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

TempDir::~TempDir() {
    // A moved-from object has an empty path and removes nothing. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    if (!m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

// Process.

std::expected<Process, std::string> Process::spawn(SpawnOptions options) {
    if (options.argv.empty())
        return std::unexpected("nothing to start");

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry = *e;
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Inherited entries whose name is overridden are left out, so the child does not see two
        // values: with `HOME=/b` in the options, an inherited `HOME=/a` is skipped.
        for (const auto& o : options.environment)
            replaced = replaced || std::string_view(o).substr(0, o.find('=')) == name;
        if (!replaced)
            env.emplace_back(entry);
    }
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    // These arrays point into the strings of `env` and `options.argv`, so neither vector may
    // change until posix_spawnp has returned.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : options.argv)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    Pipe out;
    std::vector<int> temporaries;
    // Has to run on each way out from here on, including after a successful spawn, since the child
    // has its own copies by then.
    auto cleanup = [&] {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (int fd : temporaries)
            ::close(fd);
    };

    // Capture wins over `output`, and `output` wins over `quiet`; with none of them the child
    // inherits standard output. Standard error is chosen separately below and is not captured.
    if (options.capture_stdout) {
        if (!out.open()) {
            cleanup();
            return std::unexpected(errno_text("pipe"));
        }
        posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    } else if (!options.output.empty()) {
        // Standard output and error open the file separately, each with its own offset; O_APPEND
        // keeps them from overwriting each other.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    } else if (options.quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!options.output.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    else if (options.quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto [parent, child] : options.descriptors) {
        // A copy above every child number, so dup2 always makes a fresh, inheritable descriptor.
        int copy = ::fcntl(parent, F_DUPFD_CLOEXEC, 100);
        if (copy < 0) {
            cleanup();
            return std::unexpected(errno_text("fcntl"));
        }
        // Kept open until the spawn is done, because the child's dup2 actions refer to these
        // numbers.
        temporaries.push_back(copy);
        posix_spawn_file_actions_adddup2(&actions, copy, child);
    }

    // The child leads its own group, so stopping it reaches everything it starts; it begins with
    // no blocked signals whatever this process blocks.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so a child could otherwise inherit an ignored
    // SIGTERM and stop() would have to wait out its grace period.
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    // Group 0 means "use the child's own pid", which is why stop() can address the whole group as
    // -m_pid.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    Process process;
    int rc = ::posix_spawnp(&process.m_pid, argv[0], &actions, &attr, argv.data(), envp.data());
    cleanup();
    // posix_spawnp returns the error number instead of setting errno. The pid is reset so that the
    // destructor does not try to stop anything.
    if (rc != 0) {
        process.m_pid = -1;
        return std::unexpected("cannot start " + options.argv[0] + ": " + std::strerror(rc));
    }
    // Only the read end is kept. The parent's write end closes with `out`, so a reader gets EOF
    // once the child side has closed its copies.
    if (options.capture_stdout)
        process.m_stdout = out.release_read();
    return process;
}

Process::Process(Process&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_stdout(std::exchange(other.m_stdout, -1)),
      m_status(other.m_status) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // `gone` takes the old child and stops it at the end of this block, which can block for
        // the default grace period.
        Process gone(std::move(*this));
        m_pid = std::exchange(other.m_pid, -1);
        m_stdout = std::exchange(other.m_stdout, -1);
        m_status = other.m_status;
    }
    return *this;
}

// May block for the default grace period if the leader does not react to SIGTERM.
Process::~Process() {
    if (m_pid > 0)
        (void)stop();
    if (m_stdout >= 0)
        ::close(m_stdout);
}

std::optional<int> Process::poll() {
    // waitpid hands out a status only once, so it is remembered here. m_pid stays set after
    // reaping because stop() still needs it to signal the group.
    if (m_status || m_pid <= 0)
        return m_status;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid)
        m_status = status;
    return m_status;
}

int Process::stop(std::chrono::milliseconds grace) {
    // Makes a second call harmless: it returns the remembered status, or -1 if there is none.
    if (m_pid <= 0)
        return m_status.value_or(-1);
    // If the leader has already ended, its helpers get no SIGTERM, only the SIGKILL below.
    if (!poll())
        ::kill(-m_pid, SIGTERM);
    auto deadline = Clock::now() + grace;
    // Only the leader is waited for; once it ends, the rest of the group gets no further grace.
    while (!poll() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Whatever the group still holds (helpers of the leader) ends now.
    ::kill(-m_pid, SIGKILL);
    if (!m_status) {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_status = status;
    }
    m_pid = -1;
    return *m_status;
}

// Session.

std::expected<std::unique_ptr<Session>, std::string> Session::start() {
    auto home = TempDir::make("pellwick-session");
    if (!home)
        return std::unexpected(home.error());

    // Carries the display number back from Xvfb. Closing this process's write end after the spawn
    // lets read_line see EOF at once if Xvfb dies, instead of waiting the full 20 seconds.
    Pipe display_pipe;
    if (!display_pipe.open())
        return std::unexpected(errno_text("pipe"));
    // The 3 after `-displayfd` must match the child number in `descriptors`; the bus below pairs
    // its `--print-address=3` the same way.
    auto xvfb = Process::spawn({.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24",
                                         "-nolisten", "tcp", "-noreset"},
                                .descriptors = {{display_pipe.write, 3}},
                                .quiet = true});
    if (!xvfb)
        return std::unexpected(xvfb.error());
    ::close(std::exchange(display_pipe.write, -1));
    // Xvfb writes its display number once it accepts connections.
    auto number = read_line(display_pipe.read, 20s);
    if (!number || number->empty())
        return std::unexpected("Xvfb did not start");

    // From here the session owns everything, so an early return destroys it, which stops the
    // children and restores the environment.
    std::unique_ptr<Session> session(new Session(std::move(*home), std::move(*xvfb)));
    session->m_display = ":" + *number;
    const auto& dir = session->home();
    for (const char* sub : {".config", ".local/share", ".cache", "runtime"})
        std::filesystem::create_directories(dir / sub);
    ::chmod((dir / "runtime").c_str(), 0700);
    auto& saved = session->m_saved_environment;
    // Set before the bus is spawned, so the daemon and the services it launches inherit the
    // private display and home.
    set_environment(saved, "DISPLAY", session->m_display);
    // Removed because toolkits that support Wayland could otherwise connect to the user's own
    // compositor instead of Xvfb.
    set_environment(saved, "WAYLAND_DISPLAY", std::nullopt);
    set_environment(saved, "HOME", dir.string());
    set_environment(saved, "XDG_CONFIG_HOME", (dir / ".config").string());
    set_environment(saved, "XDG_DATA_HOME", (dir / ".local/share").string());
    set_environment(saved, "XDG_CACHE_HOME", (dir / ".cache").string());
    set_environment(saved, "XDG_RUNTIME_DIR", (dir / "runtime").string());
    // Without a GPU the DMA-BUF renderer only costs time and memory.
    set_environment(saved, "WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    set_environment(saved, "NO_AT_BRIDGE", "1");

    Pipe bus_pipe;
    if (!bus_pipe.open())
        return std::unexpected(errno_text("pipe"));
    auto bus = Process::spawn(
        {.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
         .descriptors = {{bus_pipe.write, 3}},
         .quiet = true});
    if (!bus)
        return std::unexpected(bus.error());
    session->m_bus = std::move(*bus);
    ::close(std::exchange(bus_pipe.write, -1));
    auto address = read_line(bus_pipe.read, 20s);
    if (!address || address->empty())
        return std::unexpected("the session bus did not start");
    // Known only once the daemon has printed it, so this comes last.
    set_environment(saved, "DBUS_SESSION_BUS_ADDRESS", *address);

    return session;
}

// Stops the children before touching the environment. The home directory goes after this body,
// since m_home is declared first and therefore destroyed last.
Session::~Session() {
    if (m_bus)
        (void)m_bus->stop();
    (void)m_xvfb.stop();
    // Newest first, so if a name was saved twice its oldest value is the one that remains.
    for (auto it = m_saved_environment.rbegin(); it != m_saved_environment.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

// Log lines.

bool LogEntry::is_get(std::string_view wanted) const {
    // The query is ignored: a GET of `/apps?sort=name` matches `/apps`.
    return kind == Kind::Request && method == "GET" && target_path() == wanted;
}

// The result is a view into `target` and is valid only while this entry lives unchanged.
std::string_view LogEntry::target_path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

// Accepts `page ID PATH TEXT`, where the text may contain spaces, and `METHOD TARGET STATUS
// "AGENT"`. Fields are split before unescaping, so an escaped space does not break a field. The
// raw line is kept even for kind Other, which DevSite::start relies on.
LogEntry parse_log_line(std::string_view line) {
    LogEntry entry;
    entry.line = line;
    std::string_view rest = line;
    if (rest.starts_with("page ")) {
        rest.remove_prefix(5);
        std::string_view id = take_field(rest);
        std::string_view path = take_field(rest);
        if (id.empty() || path.empty())
            return entry;
        entry.kind = LogEntry::Kind::Page;
        entry.page_id = unescape(id);
        entry.path = unescape(path);
        entry.text = unescape(rest);
        return entry;
    }
    std::string_view method = take_field(rest);
    std::string_view target = take_field(rest);
    std::string_view status = take_field(rest);
    int code = 0;
    auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
    // The status must be a number to its last character. The length check keeps a single `"` from
    // counting as both the opening and the closing quote.
    if (method.empty() || target.empty() || ec != std::errc() ||
        end != status.data() + status.size() || rest.size() < 2 || !rest.starts_with('"') ||
        !rest.ends_with('"'))
        return entry;
    entry.kind = LogEntry::Kind::Request;
    entry.method = unescape(method);
    entry.target = unescape(target);
    entry.status = code;
    entry.user_agent = unescape(rest.substr(1, rest.size() - 2));
    return entry;
}

// DevSite.

std::expected<std::unique_ptr<DevSite>, std::string>
DevSite::start(const std::filesystem::path& binary, int port) {
    auto process = Process::spawn(
        {.argv = {binary.string(), "--port", std::to_string(port)}, .capture_stdout = true});
    if (!process)
        return std::unexpected(process.error());
    // On the heap, so the pointer held by the reader thread stays valid when the unique_ptr is
    // returned.
    std::unique_ptr<DevSite> site(new DevSite(std::move(*process)));
    site->m_reader = std::thread([s = site.get()] { s->read_lines(); });

    constexpr std::string_view READY = "devsite: listening on http://";
    // The ready line parses as kind Other, so the match looks at the raw line. The wait also ends
    // early if the child's output closes.
    auto ready = site->wait_for([&](const LogEntry& e) { return e.line.starts_with(READY); }, 20s);
    if (!ready)
        return std::unexpected("the devsite did not start on port " + std::to_string(port) +
                               " (is the port in use?)");
    std::string_view address = ready->second.line;
    address.remove_prefix(READY.size());
    std::string_view number = address.substr(address.rfind(':') + 1);
    std::from_chars(number.data(), number.data() + number.size(), site->m_port);
    return site;
}

// The order matters: stopping the group closes the write ends of the pipe, which gives the reader
// its EOF. Joining first would wait for a child that is still running.
DevSite::~DevSite() {
    (void)m_process.stop();
    if (m_reader.joinable())
        m_reader.join();
}

// Runs on m_reader until EOF or a read error. A read may end in the middle of a line, so the
// unfinished part waits in `pending` for the next one.
void DevSite::read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(m_process.stdout_fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            // Parsed before the erase, because the view points into `pending`, and before taking
            // the lock, so waiters are not held up by parsing.
            LogEntry entry = parse_log_line(std::string_view(pending).substr(0, newline));
            pending.erase(0, newline + 1);
            std::lock_guard lock(m_mutex);
            m_entries.push_back(std::move(entry));
            m_changed.notify_all();
        }
    }
    // Tells wait_for that no more entries will come. Text left without a newline is not logged.
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

// Returns a copy, since the reader may grow the vector at any moment.
std::vector<LogEntry> DevSite::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

// Taken before an action and passed to wait_for as `from`, this limits the search to entries
// logged afterwards.
size_t DevSite::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

std::optional<std::pair<size_t, LogEntry>>
DevSite::wait_for(const std::function<bool(const LogEntry&)>& match,
                  std::chrono::milliseconds timeout, size_t from) const {
    auto deadline = Clock::now() + timeout;
    // `match` runs with this lock held, so it must not call entries(), size() or wait_for() on the
    // same site.
    std::unique_lock lock(m_mutex);
    size_t next = from;
    for (;;) {
        // `next` survives the waits, so each entry is tested at most once per call.
        for (; next < m_entries.size(); ++next)
            if (match(m_entries[next]))
                return std::pair{next, m_entries[next]};
        if (m_ended)
            return std::nullopt;
        // On a time-out, entries that arrived in the meantime are still tested before giving up.
        // Spurious wake-ups just go round the loop again.
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout &&
            next >= m_entries.size())
            return std::nullopt;
    }
}

} // namespace pellwick::harness
