// Starts the separate graphical client through its launcher script and says
// whether the start could be requested; it neither waits for the client nor
// talks to it.
//
// The script is run directly, without a shell, in a session of its own, with
// its standard input on "/dev/null" and its standard output and error on the
// launch log, which is emptied at each launch. The log is opened by this
// program without following a symbolic link, kept readable and writable by
// its owner only, and refused unless it is a regular file of this user.
#pragma once

#include <string>

// The launch log every launch writes to.
extern const char* const kGuiLaunchLog;  // "/tmp/varnel-gui.log"

// Launches the client with its output on kGuiLaunchLog. True when the launch
// was requested; message says what happened in every case.
bool varnelLaunchGuiInterface(std::string& message);
// The same with the output on logPath (tests).
bool varnelLaunchGuiInterface(std::string& message, const std::string& logPath);

// A desktop session: neither SSH_CONNECTION nor SSH_TTY is set and, outside
// macOS, DISPLAY or WAYLAND_DISPLAY is.
bool varnelGraphicalSessionAvailable();

// The first of "gui_client/run.sh", "./gui_client/run.sh" and
// "../gui_client/run.sh" (from the working directory) that this process may
// execute; empty when none.
std::string varnelGuiLauncherPath();

// True when this process may execute path.
bool varnelExecutableFileExists(const std::string& path);
