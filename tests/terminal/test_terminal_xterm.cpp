// The program in a real xterm with its default resources and its own
// default TERM (xterm), 80 x 25, on a virtual X display, driven by
// synthetic key and wheel events and read back from screenshots: the
// frames' contrast, Alt-+ selecting every *.* member, the wheel moving
// the highlight bar, and xterm's own Alt and wheel settings (modes 1036
// and 1007, asked with DECRQM) given back on every way out.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "support/tmux_support.h"

namespace {

using namespace tt;

bool have(const char* program) { return run({"sh", "-c", std::string("command -v ") + program}).status == 0; }

// A screenshot as RGB pixels, read from the PPM that ImageMagick writes.
struct Shot {
    int w = 0, h = 0;
    std::string rgb;
    int pixel(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
        return static_cast<unsigned char>(rgb[i]) << 16 | static_cast<unsigned char>(rgb[i + 1]) << 8 |
               static_cast<unsigned char>(rgb[i + 2]);
    }
};

bool parse_ppm(const std::string& s, Shot* shot) {
    int maxval = 0;
    size_t pos = 0;
    auto number = [&](int* out) {
        while (pos < s.size() && (std::isspace(static_cast<unsigned char>(s[pos])) || s[pos] == '#')) {
            if (s[pos] == '#')
                while (pos < s.size() && s[pos] != '\n') ++pos;
            else
                ++pos;
        }
        size_t end = pos;
        while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
        if (end == pos) return false;
        *out = std::stoi(s.substr(pos, end - pos));
        pos = end;
        return true;
    };
    if (s.compare(0, 2, "P6") != 0) return false;
    pos = 2;
    if (!number(&shot->w) || !number(&shot->h) || !number(&maxval) || maxval != 255) return false;
    ++pos;  // the one blank after the header
    shot->rgb = s.substr(pos);
    return shot->rgb.size() == static_cast<size_t>(shot->w) * static_cast<size_t>(shot->h) * 3;
}

// The relative luminance of an sRGB colour.
double luminance(int rgb) {
    auto lin = [](int v) {
        const double c = v / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(rgb >> 16 & 0xFF) + 0.7152 * lin(rgb >> 8 & 0xFF) + 0.0722 * lin(rgb & 0xFF);
}

double contrast(int a, int b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A process of the test's own, ended by its id: asked to end, then killed
// when it has not ended within 5 s (clean-up, not a check of the program).
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int st;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(pid, &st, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// The driver that xterm runs in place of a login shell: it asks the
// terminal for modes 1036 and 1007 (DECRQM) before the program and after
// each way out, and writes the answers to modes.log; the test says when
// to bring the stopped program back (go.fg).
const char* const kDriver = R"(set -m
ask() {
  old=$(stty -g); stty -icanon -echo min 0 time 50
  printf '\033[?1036$p\033[?1007$p'
  IFS= read -r -d y a; IFS= read -r -d y b
  stty "$old"
  echo "$1 ${a#*;} ${b#*;}" | tr -d '$' >> modes.log
}
[ "$ON" = 1 ] && printf '\033[?1036h\033[?1007h'
ask before
"$Q" x.tar; ask esc
sh -c 'echo $$ > q.pid; exec "$Q" x.tar'; ask term
"$Q" x.tar; ask stopped
while [ ! -e go.fg ]; do sleep 0.05; done
fg; ask fg-esc
)";

class Xterm : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!quendle_bin()) GTEST_SKIP() << "QUENDLE_BIN is not set";
        for (const char* p : {"Xvfb", "xterm", "xdotool", "import"})
            if (!have(p)) GTEST_SKIP() << p << " is not installed";
        char tmpl[] = "/tmp/quendle-xterm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ + "/src");
        std::ofstream(dir_ + "/readme.txt") << "Quendle test\n";
        std::ofstream(dir_ + "/src/main.c") << "int main(void) { return 0; }\n";
        std::ofstream(dir_ + "/NOTES") << "no dot\n";
        ASSERT_EQ(run({"tar", "--format=gnu", "-cf", "x.tar", "readme.txt", "src/main.c", "NOTES"}, dir_).status, 0);
        std::ofstream(dir_ + "/drive.sh") << kDriver;
        start_display();
    }
    void TearDown() override {
        xterm_.reset();
        xvfb_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // A display of our own: Xvfb on a number drawn from a wide range (the
    // low numbers that -displayfd tries first are where Xvfb instances of
    // tests started at the same moment collide), written back to our pipe
    // once it listens, then asked for its size; a number taken, or a
    // display that does not answer, is tried again with another.
    void start_display() {
        for (int attempt = 1; attempt <= 5; ++attempt) {
            const int number = 1000 + static_cast<int>((static_cast<unsigned>(getpid()) * 7919u +
                                                        static_cast<unsigned>(attempt) * 104729u +
                                                        static_cast<unsigned>(time(nullptr))) % 50000u);
            if (try_display(number)) return;
            xvfb_.reset();
        }
        FAIL() << "no display of our own after 5 tries";
    }

    bool try_display(int number) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        xvfb_ = std::make_unique<Child>();
        xvfb_->pid = fork();
        if (xvfb_->pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test ended by its timeout leaves no display behind
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const std::string display = ":" + std::to_string(number);
            execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                   "800x600x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string got;
        struct pollfd p = {fds[0], POLLIN, 0};
        while (got.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (got.find('\n') == std::string::npos) return false;  // the number was taken: Xvfb ended
        display_ = ":" + got.substr(0, got.find('\n'));
        for (int i = 0; i < 50; ++i) {
            if (x({"xdotool", "getdisplaygeometry"}).status == 0) return true;
            usleep(100000);
        }
        return false;
    }

    Proc x(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + display_});
        return run(argv, dir_);
    }

    // xterm with the default resources (no resource files in its HOME)
    // runs the driver; the pointer rests on it, so keys and wheel go to it.
    // Xvfb instances started at the same moment by other tests can leave
    // the display it named unusable to xterm, which then ends at once: such
    // an xterm is started again on a display of its own.
    void start_xterm(bool modes_on) {
        for (int attempt = 1;; ++attempt) {
            if (spawn_xterm(modes_on)) break;
            ASSERT_LT(attempt, 3) << "xterm ended before its window showed, " << attempt << " times";
            xterm_.reset();
            xvfb_.reset();
            start_display();
            if (HasFatalFailure()) return;
        }
        window_ = window_.substr(0, window_.find('\n'));
        ASSERT_EQ(x({"xdotool", "mousemove", "--window", window_, "240", "160"}).status, 0);
    }

    // False when xterm ended without showing a window.
    bool spawn_xterm(bool modes_on) {
        xterm_ = std::make_unique<Child>();
        xterm_->pid = fork();
        if (xterm_->pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (chdir(dir_.c_str()) != 0) _exit(127);
            const std::string env[] = {"DISPLAY=" + display_, "HOME=" + dir_, "XDG_CACHE_HOME=" + dir_ + "/cache",
                                       "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "Q=" + std::string(quendle_bin()),
                                       std::string("ON=") + (modes_on ? "1" : "0")};
            std::vector<char*> envp;
            for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QUENDLE_INDEX", "XDG_CACHE_HOME"})
                if (const char* v = std::getenv(var)) envp.push_back(strdup((std::string(var) + "=" + v).c_str()));
            envp.push_back(nullptr);
            const char* argv[] = {"xterm", "-geometry", "80x25", "-e", "bash", "drive.sh", nullptr};
            execve("/usr/bin/xterm", const_cast<char**>(argv), envp.data());
            _exit(127);
        }
        bool ended = false;
        EXPECT_TRUE(wait_until(
            [&] {
                window_ = x({"xdotool", "search", "--class", "xterm"}).out;
                int st;
                ended = window_.empty() && waitpid(xterm_->pid, &st, WNOHANG) == xterm_->pid;
                if (ended) xterm_->pid = -1;
                return !window_.empty() || ended;
            },
            "the xterm window", 20000));
        return !ended;
    }

    // The screenshot, and the cell size: 80 x 25 cells inside a border.
    bool shoot(Shot* s) {
        const Proc p = x({"import", "-window", window_, "-depth", "8", "ppm:-"});
        if (p.status != 0 || !parse_ppm(p.out, s)) return false;
        cw_ = (s->w - 2 * kBorder) / 80;
        ch_ = (s->h - 2 * kBorder) / 25;
        return cw_ > 0 && ch_ > 0;
    }
    // The colours of a cell's pixels, most frequent first.
    std::vector<int> cell_colours(const Shot& s, int row, int col) const {
        std::map<int, int> count;
        for (int y = kBorder + row * ch_; y < kBorder + (row + 1) * ch_; ++y)
            for (int x0 = kBorder + col * cw_; x0 < kBorder + (col + 1) * cw_; ++x0) ++count[s.pixel(x0, y)];
        std::vector<std::pair<int, int>> v(count.begin(), count.end());
        std::sort(v.begin(), v.end(), [](auto a, auto b) { return a.second > b.second; });
        std::vector<int> out;
        for (auto& [rgb, n] : v) out.push_back(rgb);
        return out;
    }
    // The PC colour (palette numbering, as colour_support.h reads it) of a
    // cell's background, or -1.
    int bg(const Shot& s, int row, int col) const { return vga_colour(cell_colours(s, row, col)[0]); }
    // Of its foreground: the second colour of the cell, or -1 for a blank.
    int fg(const Shot& s, int row, int col) const {
        const auto c = cell_colours(s, row, col);
        return c.size() > 1 ? vga_colour(c[1]) : -1;
    }
    // The first cell of a row, from col on, that shows a character.
    int text_fg(const Shot& s, int row, int col) const {
        for (; col < 79; ++col)
            if (cell_colours(s, row, col).size() > 1) return fg(s, row, col);
        return -1;
    }
    // The list row that holds the highlight bar, or -1.
    int bar_row(const Shot& s) const {
        for (int r = 3; r <= 20; ++r)
            if (bg(s, r, 40) == 7) return r;
        return -1;
    }
    // Polls screenshots until pred holds.
    bool wait_shot(const std::function<bool(const Shot&)>& pred, const std::string& what, Shot* last) {
        const bool ok = wait_until([&] { return shoot(last) && pred(*last); }, what, 20000);
        if (!ok && last->w > 0) ADD_FAILURE() << describe(*last);
        return ok;
    }
    // What a failed wait saw.
    std::string describe(const Shot& s) const {
        return "screenshot " + std::to_string(s.w) + "x" + std::to_string(s.h) + ", title " +
               std::to_string(bg(s, 0, 1)) + ", labels " + std::to_string(bg(s, 24, 1)) + ", header " +
               std::to_string(bg(s, 2, 4)) + ", bar row " + std::to_string(bar_row(s));
    }
    bool main_screen(const Shot& s) const { return bg(s, 0, 1) == 7 && bg(s, 24, 1) == 7 && bg(s, 2, 4) == 0; }
    void key(const std::string& k) { EXPECT_EQ(x({"xdotool", "key", k}).status, 0) << k; }
    void wheel(const char* button) { EXPECT_EQ(x({"xdotool", "click", button}).status, 0) << button; }
    size_t modes_lines() { return split_lines(slurp(dir_ + "/modes.log")).size(); }
    void wait_modes(size_t n, const std::string& what) {
        wait_until([&] { return modes_lines() >= n; }, "the driver's DECRQM answers " + what, 20000);
    }

    static constexpr int kBorder = 2;  // xterm's internal border
    std::string dir_, display_, window_;
    std::unique_ptr<Child> xvfb_, xterm_;
    int cw_ = 0, ch_ = 0;
};

TEST_P(Xterm, ColoursAltPlusWheelAndModesGivenBack) {
    const bool on = GetParam();
    start_xterm(on);
    if (HasFatalFailure()) return;
    wait_modes(1, "before the start");
    Shot s;

    // The main screen: the lit frame edge white on the PC's light grey.
    ASSERT_TRUE(wait_shot([&](const Shot& x) { return main_screen(x); }, "the main screen", &s));
    for (int row : {2, 12, 22}) {
        const auto c = cell_colours(s, row, 0);
        ASSERT_GE(c.size(), 2u) << row;
        EXPECT_EQ(vga_colour(c[0]), 7) << "frame background, row " << row;
        EXPECT_EQ(vga_colour(c[1]), 15) << "lit edge, row " << row;
        EXPECT_GE(contrast(c[0], c[1]), 2.0) << "row " << row;
        EXPECT_EQ(fg(s, row, 79), 0) << "shaded edge, row " << row;
    }
    EXPECT_EQ(bar_row(s), 3);

    // The help box: its lit edge as well.
    key("F1");
    ASSERT_TRUE(wait_shot([&](const Shot& x) { return bg(x, 10, 4) == 7 && bg(x, 10, 5) == 0; }, "the help box", &s));
    {
        const auto c = cell_colours(s, 10, 4);
        ASSERT_GE(c.size(), 2u);
        EXPECT_GE(contrast(c[0], c[1]), 2.0);
        EXPECT_EQ(vga_colour(c[1]), 15);
    }
    if (std::getenv("QUENDLE_XTERM_SHOT")) x({"import", "-window", window_, std::getenv("QUENDLE_XTERM_SHOT")});
    key("Return");
    ASSERT_TRUE(wait_shot([&](const Shot& x) { return bg(x, 10, 4) == 0; }, "the help box to close", &s));

    // The wheel moves the bar down and back up.
    wheel("5");
    ASSERT_TRUE(wait_shot([&](const Shot& x) { return bar_row(x) > 3; }, "the bar to move down with the wheel", &s));
    wheel("4");
    ASSERT_TRUE(wait_shot([&](const Shot& x) { return bar_row(x) == 3; }, "the bar to move up with the wheel", &s));

    // Alt-+ selects the members whose names have a dot: the bar's row in
    // light blue, the other in white; NOTES stays grey, and the totals
    // turn yellow.
    EXPECT_EQ(text_fg(s, 4, 1), 7);
    key("alt+plus");
    ASSERT_TRUE(wait_shot([&](const Shot& x) { return text_fg(x, 4, 1) == 15; }, "src/main.c to be selected", &s));
    EXPECT_EQ(text_fg(s, 3, 1), 12) << "readme.txt selected under the bar";
    EXPECT_EQ(text_fg(s, 5, 1), 7) << "NOTES has no dot";
    EXPECT_EQ(text_fg(s, 22, 1), 11) << "the totals";
    key("Escape");
    wait_modes(2, "after Esc");

    // SIGTERM.
    ASSERT_TRUE(wait_shot([&](const Shot& x) { return main_screen(x); }, "the main screen (second run)", &s));
    std::string pid;
    ASSERT_TRUE(wait_until([&] { return !(pid = slurp(dir_ + "/q.pid")).empty(); }, "the program's pid"));
    kill(static_cast<pid_t>(std::atoi(pid.c_str())), SIGTERM);
    wait_modes(3, "after SIGTERM");

    // Ctrl-Z, then fg: the wheel works again, then Esc.
    ASSERT_TRUE(wait_shot([&](const Shot& x) { return main_screen(x); }, "the main screen (third run)", &s));
    key("ctrl+z");
    wait_modes(4, "after Ctrl-Z");
    std::ofstream(dir_ + "/go.fg") << "\n";
    ASSERT_TRUE(wait_shot([&](const Shot& x) { return main_screen(x); }, "the main screen after fg", &s));
    wheel("5");
    ASSERT_TRUE(wait_shot([&](const Shot& x) { return bar_row(x) > 3; }, "the bar to move with the wheel after fg", &s));
    key("Escape");
    wait_modes(5, "after fg and Esc");

    const std::string v = on ? " 1 1" : " 2 2";  // DECRQM: 1 set, 2 reset
    EXPECT_EQ(slurp(dir_ + "/modes.log"),
              "before" + v + "\nesc" + v + "\nterm" + v + "\nstopped" + v + "\nfg-esc" + v + "\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, Xterm, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "BothOnBefore" : "Defaults"; });

}  // namespace
