// Where the gateway keeps its state (the queue file, with the epoch of each run): systemd's
// $STATE_DIRECTORY (the first when it lists several), else $XDG_STATE_HOME/varneld, else
// ~/.local/state/varneld. Never the current directory: a queue left in a checkout or wherever
// the gateway happened to start is lost to the next start from elsewhere.
#pragma once

#include <optional>
#include <string>

namespace varneld {

// The directory from the environment; nullopt when none can be made out (no $HOME either).
std::optional<std::string> stateDirectory();

// With `create`, makes the directory that holds `file` when it is missing (0700, and its
// missing parents likewise); then checks that it can be written. "" when fine (or, without
// `create`, missing but to be made), else what is wrong.
std::string prepareDirectoryOf(const std::string& file, bool create);

}  // namespace varneld
