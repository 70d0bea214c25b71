// A terminal test whose program starts with settings in its environment
// and on a terminal type of the test's choice.
#pragma once
#include "support/tmux_support.h"

namespace tt {

class EnvTerminal : public Terminal {
protected:
    // The shell in tmux has printed the marker; `before` has its say; the
    // program starts with `env` (shell assignments, "" for none) before
    // its launch line.
    Tmux& start_with(const std::string& env, const std::string& term = "xterm-256color",
                     const std::function<void(Tmux&)>& before = {}) {
        return start_line(env + (env.empty() ? "" : " ") + launch_line(archive_), 80, 25, term, "C.UTF-8", before);
    }
};

}  // namespace tt
