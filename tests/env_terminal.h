// A terminal test whose program starts with settings in its environment
// and on a terminal type of the test's choice.
#pragma once
#include "tmux_support.h"

namespace tt {

class EnvTerminal : public Terminal {
protected:
    // The shell in tmux has printed the marker; `before` has its say; the
    // program starts with `env` (shell assignments, "" for none) before
    // its launch line.
    Tmux& start_with(const std::string& env, const std::string& term = "xterm-256color",
                     const std::function<void(Tmux&)>& before = {}) {
        tmux_.reset();
        tmux_ = std::make_unique<Tmux>(80, 25, dir_, quendle_bin(), term);
        EXPECT_TRUE(tmux_->ok());
        EXPECT_TRUE(tmux_->wait_for(at_prompt));
        tmux_->type(kMarkerLine + 2);
        std::string s;
        EXPECT_TRUE(tmux_->wait_for([](const std::string& t) { return t.find("\nMARKER-42\n") != std::string::npos; }, &s))
            << s;
        if (before) before(*tmux_);
        tmux_->type(env + (env.empty() ? "" : " ") + launch_line(archive_));
        return *tmux_;
    }
};

}  // namespace tt
