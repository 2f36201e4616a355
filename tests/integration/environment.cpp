#include "environment.h"

#include "config/build_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellwick::itest {

namespace {

std::filesystem::path g_root;
std::filesystem::path g_home;
std::string g_bus_address;
std::vector<int> g_helpers;
bool g_other_hosts = false;
Session g_session = Session::X11;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "integration environment: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::_Exit(2);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out)
        die("cannot write " + path.string());
}

// A network namespace of our own with only the loopback interface, up, and a mount namespace in
// which the test's own hosts file names the sign-in host as a loopback address.
void enter_private_network() {
    // Root here, or in the user namespace that test_main re-executes into.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        die("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        die("reading the loopback interface");
    request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        die("bringing up the loopback interface");

    // Name lookups made with AI_ADDRCONFIG (WebKit's) answer nothing on a host whose only
    // addresses are loopback ones: a tap interface with an address of its own, open for the
    // process's life, makes the hosts file's answers count. Without /dev/net/tun (an unprivileged
    // user) only the tests that need another host name are skipped.
    static int tap = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq device{};
    device.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(device.ifr_name, "pellwick0", IFNAMSIZ - 1);
    if (tap >= 0 && ioctl(tap, TUNSETIFF, &device) == 0) {
        auto* address = reinterpret_cast<sockaddr_in*>(&device.ifr_addr);
        address->sin_family = AF_INET;
        inet_pton(AF_INET, "10.254.0.1", &address->sin_addr);
        if (ioctl(fd, SIOCSIFADDR, &device) != 0)
            die("addressing the tap interface");
        device.ifr_flags = short(IFF_UP | IFF_RUNNING);
        if (ioctl(fd, SIOCSIFFLAGS, &device) != 0)
            die("bringing up the tap interface");
        g_other_hosts = true;
    }
    close(fd);
}

// Only this process and its children see the replaced file.
void use_hosts_file(const std::filesystem::path& hosts) {
    write_file(hosts, "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"
                      "127.0.0.1 " +
                          std::string(build_settings::SIGNIN_HOST) + "\n");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die("making the mounts private");
    // A bare system tree (debootstrap, some containers) has no /etc/hosts to bind over: a
    // private upper layer on /etc gives this process one without touching the machine's.
    if (!std::filesystem::exists("/etc/hosts")) {
        auto upper = hosts.parent_path() / "etc-upper", work = hosts.parent_path() / "etc-work";
        std::filesystem::create_directories(upper);
        std::filesystem::create_directories(work);
        std::string options =
            "lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string();
        if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
            die("giving /etc a private layer for a hosts file");
        write_file("/etc/hosts", "");
    }
    if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        die("replacing /etc/hosts");
}

// Starts `argv` with `fd` as the write end of a pipe whose other end is returned (or -1).
int spawn(const std::vector<std::string>& argv, int* read_end) {
    int pipe_fds[2] = {-1, -1};
    if (read_end && pipe(pipe_fds) != 0)
        die("pipe");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (read_end) {
            close(pipe_fds[0]);
            dup2(pipe_fds[1], 3);
            if (pipe_fds[1] != 3)
                close(pipe_fds[1]);
        }
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (!std::getenv("PELLWICK_ITEST_VERBOSE"))
            dup2(null, 2);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (read_end) {
        close(pipe_fds[1]);
        *read_end = pipe_fds[0];
    }
    return pid;
}

// The first line written to `fd`; empty when the writer ended without one.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    close(fd);
    return line;
}

// The X socket files live in one directory that every process on the machine shares, and an X
// server that starts on a display replaces the file there; sandboxed web processes connect only
// through that file. A directory of this process's own keeps other tests' servers away from it.
void use_private_x_socket_dir() {
    std::filesystem::path dir = "/tmp/.X11-unix";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        die("mounting a private " + dir.string());
}

// Xvfb on a display of its own. The display is chosen here, not by Xvfb: Xvfb judges a display
// free by its abstract socket, which every private network has afresh, so parallel test processes
// would all pick :0 and share the keymap file Xvfb compiles per display number. The lock file in
// the shared /tmp is what keeps two servers apart.
std::string start_x_server() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::string display = std::to_string(100 + (getpid() + attempt * 7) % 800);
        int ready = -1;
        int pid = spawn({"Xvfb", ":" + display, "-displayfd", "3", "-screen", "0", "1920x1080x24",
                         "-nolisten", "tcp", "-noreset"},
                        &ready);
        if (read_line(ready) == display) {
            g_helpers.push_back(pid);
            return display;
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    die("no free X display");
}

// Xvfb has one output, which GDK takes for one monitor whatever RandR monitors split it. Two
// monitors side by side on X11: a rootless Xwayland on a headless mutter with two virtual
// monitors, one RandR output each. mutter draws the X windows of no window manager of its own
// (--no-x11); what the X server does with them is the X11 desktop's. Needs the session bus.
std::string start_x_server_on_two_monitors(const std::filesystem::path& runtime,
                                           const std::string& second) {
    const std::string name = "pellwick-outputs";
    g_helpers.push_back(
        spawn({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1920x1080",
               "--virtual-monitor", second, "--wayland-display=" + name},
              nullptr));
    const auto socket_path = runtime / name;
    for (int i = 0; i < 400 && !std::filesystem::exists(socket_path); ++i)
        usleep(25'000);
    setenv("WAYLAND_DISPLAY", name.c_str(), 1); // for Xwayland alone
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::string display = std::to_string(100 + (getpid() + attempt * 7) % 800);
        int ready = -1;
        int pid = spawn({"Xwayland", ":" + display, "-rootless", "-displayfd", "3", "-nolisten",
                         "tcp", "-noreset"},
                        &ready);
        if (read_line(ready) == display) {
            g_helpers.push_back(pid);
            unsetenv("WAYLAND_DISPLAY");
            return display;
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    die("no free X display for Xwayland");
}

// A headless Wayland compositor on a socket of this process's runtime folder; it needs the
// session bus (mutter owns its D-Bus interfaces there). Returns once the socket accepts.
std::string start_compositor(const std::filesystem::path& runtime) {
    const std::string name = "pellwick-wayland";
    std::vector<std::string> argv;
    if (g_session == Session::Mutter) {
        argv = {"mutter",
                "--headless",
                "--wayland",
                "--no-x11",
                "--virtual-monitor",
                "1920x1080",
                "--wayland-display=" + name};
        // mutter lays the second monitor out to the right of the first.
        if (const char* second = std::getenv("PELLWICK_ITEST_SECOND_MONITOR"); second && *second)
            argv.insert(argv.end() - 1, {"--virtual-monitor", second});
    } else
        argv = {"weston",        "--backend=headless-backend.so",
                "--use-pixman",  "--width=1920",
                "--height=1080", "--socket=" + name};
    g_helpers.push_back(spawn(argv, nullptr));
    const auto socket_path = runtime / name;
    for (int i = 0; i < 400; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        bool accepted =
            fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            close(fd);
        if (accepted)
            return name;
        usleep(25'000);
    }
    die(argv[0] + " did not start");
}

// Removes the root once the test's process has ended: the exit handler's removal can lose to the
// web processes that still write their caches as they end, and they end with the test's process.
// A process of its own, no longer the test's child, waits for the end of a pipe that only the
// test's processes hold.
void remove_root_when_the_test_ends(const std::filesystem::path& root) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        die("pipe2");
    // Made before the fork: the child of a process with threads may only exec.
    const std::string script = "while read -r _; do :; done; for attempt in 1 2 3 4 5; do "
                               "rm -rf -- \"$0\" 2>/dev/null; [ -e \"$0\" ] || exit 0; "
                               "sleep 0.1; done";
    const std::string path = root.string();
    pid_t child = fork();
    if (child < 0)
        die("fork");
    if (child == 0) {
        if (fork() != 0)
            _exit(0);
        int null = open("/dev/null", O_RDWR);
        dup2(fds[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        execl("/bin/sh", "sh", "-c", script.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    waitpid(child, nullptr, 0);
    close(fds[0]); // the write end stays open, unread, until the process ends
}

void cleanup() {
    for (int pid : g_helpers) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    g_helpers.clear();
    // Web processes of the program may still be writing their caches as they end.
    for (int attempt = 0; attempt < 5 && !g_root.empty(); ++attempt) {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
        if (!ec && !std::filesystem::exists(g_root))
            break;
        usleep(100'000);
    }
}

} // namespace

void setup_environment() {
    if (const char* compositor = std::getenv("PELLWICK_ITEST_COMPOSITOR")) {
        if (std::string_view(compositor) == "mutter")
            g_session = Session::Mutter;
        else if (std::string_view(compositor) == "weston")
            g_session = Session::Weston;
        else if (*compositor)
            die(std::string("unknown compositor ") + compositor);
    }
    enter_private_network();

    char root[] = "/tmp/pellwick-itest-XXXXXX";
    if (!mkdtemp(root))
        die("mkdtemp");
    g_root = root;
    g_home = g_root / "home";
    auto runtime = g_root / "run";
    for (auto dir :
         {g_home, g_home / ".config", g_home / ".local/share", g_home / ".cache", runtime})
        std::filesystem::create_directories(dir);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::atexit(cleanup);
    remove_root_when_the_test_ends(g_root);
    use_hosts_file(g_root / "hosts");
    use_private_x_socket_dir();

    setenv("HOME", g_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_home / ".cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_CURRENT_DESKTOP");
    unsetenv("DESKTOP_SESSION");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GIO_USE_VFS", "local", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);

    const char* second_monitor = std::getenv("PELLWICK_ITEST_SECOND_MONITOR");
    const bool two_x11_monitors = !on_wayland() && second_monitor && *second_monitor;
    if (!on_wayland() && !two_x11_monitors)
        setenv("DISPLAY", (":" + start_x_server()).c_str(), 1);

    int bus_fd = -1;
    g_helpers.push_back(
        spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
               "--address=unix:path=" + (g_root / "bus").string(), "--print-address=3"},
              &bus_fd));
    g_bus_address = read_line(bus_fd);
    if (g_bus_address.empty())
        die("dbus-daemon did not start");
    setenv("DBUS_SESSION_BUS_ADDRESS", g_bus_address.c_str(), 1);
    if (two_x11_monitors)
        setenv("DISPLAY", (":" + start_x_server_on_two_monitors(runtime, second_monitor)).c_str(),
               1);

    if (on_wayland()) {
        unsetenv("DISPLAY");
        setenv("GDK_BACKEND", "wayland", 1);
        setenv("WAYLAND_DISPLAY", start_compositor(runtime).c_str(), 1);
    }
}

Session session() {
    return g_session;
}

const std::filesystem::path& home_dir() {
    return g_home;
}

std::filesystem::path artifact_dir() {
    std::filesystem::path dir = PELLWICK_ARTIFACT_DIR;
    std::filesystem::create_directories(dir);
    return dir;
}

bool other_hosts_resolve() {
    return g_other_hosts;
}

const std::string& session_bus_address() {
    return g_bus_address;
}

void start_window_manager() {
    if (on_wayland())
        return;
    start_helper({"openbox", "--sm-disable"});
    for (int i = 0; i < 200; ++i) {
        // wmctrl -m succeeds once a window manager has announced itself on the root window.
        if (std::system("wmctrl -m >/dev/null 2>&1") == 0)
            return;
        usleep(50'000);
    }
    die("openbox did not start");
}

int start_helper(const std::vector<std::string>& argv) {
    int pid = spawn(argv, nullptr);
    g_helpers.push_back(pid);
    return pid;
}

void stop_helper(int pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::erase(g_helpers, pid);
}

} // namespace pellwick::itest
