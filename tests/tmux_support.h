// Support for tests of the program on a real terminal: a tmux server of
// the test's own, keys sent to it, the screen read back with its colours,
// and the terminal checked after the program has gone.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tt {

struct Proc {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs argv without a shell, standard input from /dev/null. Output is
// read until the command has ended: a daemon it leaves behind (the tmux
// server) may keep the pipes open.
Proc run(const std::vector<std::string>& argv, const std::string& dir = "") {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        unsetenv("TMUX");
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    Proc p;
    int st = 0;
    bool ended = false;
    for (;;) {
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        poll(fds, 2, ended ? 0 : 20);
        bool got = false;
        for (int i = 0; i < 2; ++i) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fds[i].fd, buf, sizeof buf)) > 0) {
                (i == 0 ? p.out : p.err).append(buf, static_cast<size_t>(n));
                got = true;
            }
        }
        if (ended && !got) break;
        if (!ended && waitpid(pid, &st, WNOHANG) == pid) ended = true;
    }
    close(out[0]);
    close(err[0]);
    p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return p;
}

bool tmux_available() { return run({"tmux", "-V"}).status == 0; }

const char* quendle_bin() { return std::getenv("QUENDLE_BIN"); }

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// UTF-8 text as one string per character.
std::vector<std::string> utf8_cells(const std::string& s) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        cells.push_back(s.substr(i, len));
        i += len;
    }
    return cells;
}

// One screen row, padded with blanks to 80 cells.
std::string row_text(const std::vector<std::string>& lines, size_t row) {
    std::string text = row < lines.size() ? lines[row] : "";
    const size_t n = utf8_cells(text).size();
    if (n < 80) text.append(80 - n, ' ');
    return text;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A cell of `capture-pane -e` output: its character and the colours the
// SGR sequences before it set (-1: the terminal's default).
struct Cell {
    std::string ch;
    int fg = -1, bg = -1;
    bool bold = false;  // SGR 1
    bool acs = false;   // drawn from the line-drawing set (between SO and SI)
};
using Grid = std::vector<std::vector<Cell>>;

Grid parse_sgr(const std::string& text) {
    Grid grid(1);
    int fg = -1, bg = -1;
    bool bold = false, acs = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        // tmux marks runs of line-drawing characters with SO ... SI.
        if (c == '\x0e' || c == '\x0f') {
            acs = c == '\x0e';
            ++i;
            continue;
        }
        if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
            if (j < text.size() && text[j] == 'm') {
                std::vector<int> ps;
                std::string num;
                for (size_t k = i + 2; k <= j; ++k) {
                    if (k == j || text[k] == ';') {
                        ps.push_back(num.empty() ? 0 : std::stoi(num));
                        num.clear();
                    } else {
                        num += text[k];
                    }
                }
                for (size_t k = 0; k < ps.size(); ++k) {
                    const int p = ps[k];
                    if (p == 0) fg = bg = -1, bold = false;
                    else if (p == 1) bold = true;
                    else if (p == 22) bold = false;
                    else if (p >= 30 && p <= 37) fg = p - 30;
                    else if (p >= 90 && p <= 97) fg = p - 90 + 8;
                    else if (p >= 40 && p <= 47) bg = p - 40;
                    else if (p >= 100 && p <= 107) bg = p - 100 + 8;
                    else if (p == 39) fg = -1;
                    else if (p == 49) bg = -1;
                    else if ((p == 38 || p == 48) && k + 2 < ps.size() && ps[k + 1] == 5) {
                        (p == 38 ? fg : bg) = ps[k + 2];
                        k += 2;
                    }
                }
            }
            i = j + 1;
            continue;
        }
        if (c == '\n') {
            grid.emplace_back();
            ++i;
            continue;
        }
        const auto b = static_cast<unsigned char>(c);
        const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        grid.back().push_back({text.substr(i, len), fg, bg, bold, acs});
        i += len;
    }
    return grid;
}

// "ch fg/bg" of a cell, for readable comparisons.
std::string look(const Grid& g, size_t row, size_t col) {
    if (row >= g.size() || col >= g[row].size()) return "(none)";
    const Cell& c = g[row][col];
    return c.ch + " " + std::to_string(c.fg) + "/" + std::to_string(c.bg);
}

// The character a terminal shows for a cell: one of the line-drawing set
// as its Unicode form (the VT100 special graphics characters).
std::string glyph(const Cell& c) {
    if (!c.acs || c.ch.size() != 1) return c.ch;
    switch (c.ch[0]) {
        case 'j': return "┘";
        case 'k': return "┐";
        case 'l': return "┌";
        case 'm': return "└";
        case 'n': return "┼";
        case 'q': return "─";
        case 't': return "├";
        case 'u': return "┤";
        case 'v': return "┴";
        case 'w': return "┬";
        case 'x': return "│";
        case 'a': return "▒";
        case '0': return "█";
        case '`': return "◆";
        case '~': return "·";
        default: return c.ch;
    }
}

// "glyph fg/bg" of a cell as the PC colours it stands for: on a terminal
// of 8 colours a bright foreground is shown as bold.
std::string pc_look(const Grid& g, size_t row, size_t col) {
    if (row >= g.size() || col >= g[row].size()) return "(none)";
    const Cell& c = g[row][col];
    const int fg = c.bold && c.fg >= 0 && c.fg < 8 ? c.fg + 8 : c.fg;
    return glyph(c) + " " + std::to_string(fg) + "/" + std::to_string(c.bg);
}

// Colours of the first character that is not a blank from col on.
std::string first_char_look(const Grid& g, size_t row, size_t col) {
    if (row >= g.size()) return "(none)";
    for (size_t c = col; c < g[row].size(); ++c)
        if (g[row][c].ch != " ") return look(g, row, c);
    return "(blank)";
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A tmux server of our own with one 80 x 25 (or other) window running sh.
class Tmux {
public:
    Tmux(int width, int height, const std::string& dir, const std::string& bin,
         const std::string& term = "xterm-256color", const std::string& locale = "C.UTF-8") {
        static int counter = 0;
        name_ = "quendle-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        std::string env = "env -i PATH=/usr/bin:/bin HOME='" + dir + "' TERM=" + term + " LC_ALL=" + locale + " ";
        for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(var)) env += std::string(var) + "='" + v + "' ";
        // A library the test preloads into the program (slow_disk.h).
        if (const char* v = std::getenv("QUENDLE_TEST_PRELOAD")) env += "LD_PRELOAD='" + std::string(v) + "' ";
        if (const char* v = std::getenv("QUENDLE_SLOW_WRITE_US")) env += "QUENDLE_SLOW_WRITE_US=" + std::string(v) + " ";
        env += "Q='" + bin + "' PS1='$ ' sh";
        ok_ = tmux({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y",
                    std::to_string(height), "-c", dir, env})
                  .status == 0;
        tmux({"set-option", "-g", "status", "off"});
    }
    ~Tmux() {
        const std::string socket = tmux({"display-message", "-p", "#{socket_path}"}).out;
        run({"tmux", "-L", name_, "kill-server"});
        // The server leaves its socket file behind when it is killed.
        if (socket.size() > 1) std::remove(socket.substr(0, socket.size() - 1).c_str());
    }
    bool ok() const { return ok_; }

    Proc tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-u", "-L", name_});
        return run(args);
    }
    // Types a line into the shell.
    void type(const std::string& line) {
        tmux({"send-keys", "-t", "t", "-l", line});
        tmux({"send-keys", "-t", "t", "Enter"});
    }
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args = {"send-keys", "-t", "t"};
        args.insert(args.end(), names.begin(), names.end());
        tmux(args);
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
    Grid colours() { return parse_sgr(tmux({"capture-pane", "-p", "-e", "-t", "t"}).out); }
    std::string flags() {
        return tmux({"display-message", "-p", "-t", "t", "#{alternate_on} #{keypad_flag} #{cursor_flag}"}).out;
    }
    // Polls the screen until pred holds (bounded); returns the last screen.
    bool wait_for(const std::function<bool(const std::string&)>& pred, std::string* last = nullptr,
                  int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string s;
        for (;;) {
            s = screen();
            if (pred(s)) break;
            if (std::chrono::steady_clock::now() > end) {
                if (last) *last = s;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (last) *last = s;
        return true;
    }
    bool wait_text(const std::string& text, std::string* last = nullptr) {
        return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, last);
    }

private:
    std::string name_;
    bool ok_ = false;
};

const char* const kMarkerLine = "$ stty -g > before.stty; ulimit -c 0; echo MARKER-$((6*7))";
// Starts the program through a shell that records its process id. (An
// interactive shell drops the rest of a line whose job Ctrl-C ended, so
// the status is asked for on a line of its own.)
std::string launch_line(const std::string& archive) {
    return "sh -c 'echo $$ > q.pid; exec \"$Q\" " + archive + "'";
}
const char* const kStatusLine = "echo status=$?; stty -g > after.stty";

// The status the shell printed after the program, or -1.
int shown_status(const std::string& screen, const char* prefix = "status=") {
    for (const auto& line : split_lines(screen))
        if (line.rfind(prefix, 0) == 0) return std::atoi(line.c_str() + std::strlen(prefix));
    return -1;
}

// The shell prompts again: its last line that is not blank is "$".
bool at_prompt(const std::string& screen) {
    const auto lines = split_lines(screen);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->empty()) return *it == "$";
    return false;
}

bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // An orphan that nobody reaps: a zombie has ended too.
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quendle_bin()) GTEST_SKIP() << "QUENDLE_BIN is not set";
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/quendle-term-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ + "/src");
        std::ofstream(dir_ + "/readme.txt") << "Quendle test\n";                // 13 bytes
        std::ofstream(dir_ + "/src/main.c") << "int main(void) { return 0; }\n";  // 29 bytes
        const Proc tar = run({"tar", "--format=gnu", "-cf", "demo.tar", "readme.txt", "src/main.c"}, dir_);
        ASSERT_EQ(tar.status, 0) << tar.err;
    }
    void TearDown() override {
        tmux_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // A shell in tmux that has printed the marker, then the program on its
    // main screen.
    Tmux& start(int width = 80, int height = 25, const std::string& archive = "demo.tar",
                const std::string& term = "xterm-256color", const std::string& locale = "C.UTF-8") {
        tmux_.reset();
        for (const char* f : {"q.pid", "before.stty", "after.stty", "bg.stty", "resumed.stty"})
            std::filesystem::remove(dir_ + "/" + f);
        tmux_ = std::make_unique<Tmux>(width, height, dir_, quendle_bin(), term, locale);
        EXPECT_TRUE(tmux_->ok());
        EXPECT_TRUE(tmux_->wait_for(at_prompt));
        tmux_->type(kMarkerLine + 2);
        std::string s;
        EXPECT_TRUE(tmux_->wait_for([](const std::string& t) { return t.find("\nMARKER-42\n") != std::string::npos; }, &s)) << s;
        archive_ = archive;
        tmux_->type(launch_line(archive));
        return *tmux_;
    }
    bool wait_main_screen(std::string* s) {
        const std::string title = " QUENDLE:" + archive_;
        return tmux_->wait_for(
            [&](const std::string& t) { return t.rfind(title, 0) == 0 && t.find("10Quit") != std::string::npos; }, s);
    }
    // Once the program has gone and the shell prompts: the status it ended
    // with, and the terminal's modes written to after.stty.
    int status_after_exit(std::string* s) {
        if (!tmux_->wait_for([](const std::string& x) { return at_prompt(x) && x.find("QUENDLE:") == std::string::npos; }, s))
            return -1;
        tmux_->type(kStatusLine);
        if (!tmux_->wait_for([](const std::string& x) { return shown_status(x) >= 0; }, s)) return -1;
        return shown_status(*s);
    }
    pid_t program_pid() {
        std::string pid;
        for (int i = 0; i < 500 && pid.empty(); ++i) {
            pid = slurp(dir_ + "/q.pid");
            if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return static_cast<pid_t>(std::atoi(pid.c_str()));
    }
    // After the program: the shell's earlier lines are back, the terminal's
    // modes are as before, and it is out of the program's screen modes.
    void expect_terminal_back(const std::string& screen, const std::string& modes_file = "after.stty") {
        const auto lines = split_lines(screen);
        ASSERT_GE(lines.size(), 2u) << screen;
        EXPECT_EQ(lines[0], kMarkerLine) << screen;
        EXPECT_EQ(lines[1], "MARKER-42") << screen;
        EXPECT_EQ(screen.find("QUENDLE:"), std::string::npos) << screen;
        std::string after;
        for (int i = 0; i < 500 && after.empty(); ++i) {
            after = slurp(dir_ + "/" + modes_file);
            if (after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(after, slurp(dir_ + "/before.stty"));
        EXPECT_EQ(tmux_->flags(), "0 0 1\n") << "alternate screen, keypad transmit, cursor shown";
    }

    std::string dir_;
    std::string archive_ = "demo.tar";
    std::unique_ptr<Tmux> tmux_;
};

}  // namespace tt
