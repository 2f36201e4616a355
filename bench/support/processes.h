// The machine's processes as /proc tells them, for the benchmarks that measure a program's whole
// process tree (the UI process and the web, network and sandbox processes it starts).
#pragma once

#include <charconv>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pellwick::bench {

struct ProcessStat {
    pid_t parent = 0;
    std::string name;
    // In clock ticks: CPU time in user and kernel mode, and the start since boot.
    unsigned long long user_ticks = 0, system_ticks = 0, start_ticks = 0;
};

// Every process that can be read now, by pid.
inline std::map<pid_t, ProcessStat> process_table() {
    std::map<pid_t, ProcessStat> table;
    DIR* proc = opendir("/proc");
    if (!proc)
        return table;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = 0;
        std::string_view name = entry->d_name;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc())
            continue;
        std::ifstream stat("/proc/" + std::string(name) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ... utime (14) stime (15) ... starttime (22); comm may hold
        // anything, so it is cut at the last ")".
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        ProcessStat process;
        process.name = line.substr(open + 1, close - open - 1);
        std::string state, skipped;
        rest >> state >> process.parent;
        for (int field = 5; field < 14; ++field)
            rest >> skipped;
        rest >> process.user_ticks >> process.system_ticks;
        for (int field = 16; field < 22; ++field)
            rest >> skipped;
        rest >> process.start_ticks;
        table[pid] = std::move(process);
    }
    closedir(proc);
    return table;
}

// `root` and every descendant in `table`, root first.
inline std::vector<pid_t> tree_of(pid_t root, const std::map<pid_t, ProcessStat>& table) {
    std::vector<pid_t> pending{root}, tree;
    while (!pending.empty()) {
        pid_t pid = pending.back();
        pending.pop_back();
        tree.push_back(pid);
        for (const auto& [child, info] : table)
            if (info.parent == pid)
                pending.push_back(child);
    }
    return tree;
}

// MiB. PSS divides each page among the processes that map it; anonymous memory is the process's
// own, whatever else runs.
struct Memory {
    double pss = 0;
    double anonymous = 0;
    Memory& operator+=(const Memory& m) {
        pss += m.pss;
        anonymous += m.anonymous;
        return *this;
    }
};

// From /proc/PID/smaps_rollup; nothing for a process that is gone.
inline Memory memory_of(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory memory;
    std::string line, key;
    double kib = 0;
    while (std::getline(rollup, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> kib))
            continue;
        if (key == "Pss:")
            memory.pss += kib / 1024;
        else if (key == "Anonymous:")
            memory.anonymous += kib / 1024;
    }
    return memory;
}

} // namespace pellwick::bench
