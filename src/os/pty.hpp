// Pseudo-terminals: a pair of a given size, a child that runs on it as a session leader with the
// terminal as its controlling terminal, and resizing. The caller's loop watches the controlling
// side; duplicates of it serve as a second reader and as the input writer.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "os/fd.hpp"
#include "os/spawn.hpp"

namespace zelk::os {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

struct Pty {
  Fd master;  // the controlling side
  Fd slave;   // the subordinate side; keep it open while the job runs
};

// Opens a pair of the given size; the error is an error number.
Result<Pty, int> open_pty(const PtySize& size);

// Sets the terminal's size; the error is an error number.
Result<void, int> resize_pty(int master, const PtySize& size);

// Starts the command on the terminal's subordinate side, which becomes its standard input, output
// and error and its controlling terminal in a new session. The command's own descriptors and
// session fields are ignored. The working folder is `dir` when set (a folder that cannot be entered
// fails the spawn with the system's text), else the home folder: HOME of the command's environment,
// else the user's entry, else "/". A program with "/" at its start must be executable; any other is
// taken from the working folder when a file of that name is there, else from PATH of the
// environment. SHELL is added when the environment has none.
Result<Child, SpawnError> spawn_on_pty(Command command, const Pty& pty);

}  // namespace zelk::os
